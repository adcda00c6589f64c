#pragma once
// The fluid container object: one simulation domain in a scene. It is the
// host's object data (parameters, messages, handles, execution) and the
// core's FluidContainer, through which the pipeline, the renderers and the
// viewport read its settings, transforms, channels and cache.
//
// Units: the host works in centimetres on its own axes; every length leaves
// the container times 0.01 (metres) and every direction with its z
// component negated (the grid frame).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "C4D/c4d_util.h"
#include "C4D/library/nbl_proxy.h"
#include "Core/math/mfield.h"
#include "Core/math/rational_spline.h"
#include "Core/rendering/preview/matrix_utils.h"
#include "Core/rendering/function1d.h"
#include "Core/simulation/pipeline/fluid_container.h"
#include "Core/util/common/timer.h"
#include "c4d.h"
#include "res/description/Ovolume.h"

namespace nbx {

// Values of the container's choices.
constexpr Int32 TIME_RANGE_PREVIEW = 1251;
constexpr Int32 TIME_RANGE_DOCUMENT = 1252;
constexpr Int32 TIME_RANGE_CUSTOM = 1253;
constexpr Int32 FIRE_COLOR_GRADIENT = 1179;
constexpr Int32 FIRE_COLOR_BLACKBODY = 1180;
constexpr Int32 BURN_FADE_LINEAR = 1373;
constexpr Int32 INTERPOLATION_MODE_1 = 1425;
constexpr Int32 INTERPOLATION_MODE_2 = 1430;
constexpr Int32 INTERPOLATION_DEFAULT = 1426;
constexpr Int32 DISPLAY_VELOCITY = 1096;
constexpr Int32 DISPLAY_MODE_SLICES = 1345;
constexpr Int32 DISPLAY_STYLE_DEFAULT = 1348;
constexpr Int32 DISPLAY_COLORS_GRADIENT = 1417;
constexpr Int32 RENDER_INTERPOLATION_DEFAULT = 1209;
constexpr Int32 ILLUMINATION_TRILINEAR = 1281;
constexpr Int32 RESERVED_CHOICE_DEFAULT = 1291;

// The version stamp new containers and saved scenes carry.
constexpr Int32 CONTAINER_SCENE_VERSION = 38;

// Buttons of the container's description.
constexpr Int32 BUTTON_RANGE_FROM_FRAME = 1139;
constexpr Int32 BUTTON_BLACKBODY_TO_GRADIENT = 1293;

class C4DSimulationThread;
class CacheFrameGuard;
class CacheList;
class FieldSet;
class PreviewRenderer;
class SimulationCache;
class WrappedGLContext;

// A container's renderer is not deleted with it: its GL names can go only
// while a context is current, so it waits on a process-wide list for the
// next drawing of any container.
struct RetirePreviewRenderer {
    void operator()(PreviewRenderer* r) const;
};
// Renderers waiting on that list.
size_t retired_preview_renderers();

// Display modes of parameter 1335 (DISPLAY_MODE_SLICES above is another).
constexpr Int32 DISPLAY_MODE_BOX_ONLY = 1336;
constexpr Int32 DISPLAY_MODE_SINGLE_SLICE = 1338;
// Colour sources of parameter 1416 besides DISPLAY_COLORS_GRADIENT.
constexpr Int32 DISPLAY_COLORS_FIRE = 1418;
constexpr Int32 DISPLAY_COLORS_SMOKE = 1419;

// The channel choices the render shades as smoke and as fire, read as the
// render reads them: 1097 and 1100 where the container holds none.
Int32 smoke_channel_choice(const BaseContainer& data);
Int32 fire_channel_choice(const BaseContainer& data);
// The channel choice the viewports show. Under the smoke or fire curve
// colouring it is the channel the render shades through that curve: the
// curve's x is that channel's value, and the display channel (1089, the
// temperature by default) read through the smoke curve would show smoke
// where the render has none. Otherwise the display channel.
Int32 displayed_channel_choice(const BaseContainer& data);

// What the viewport of one container did, for the status of a run and for
// tests: display fields delivered by interactive runs, volume uploads into
// the viewport's texture, volumes and boxes drawn.
struct DisplayCounters {
    std::atomic<int64_t> updates{0};
    std::atomic<int64_t> uploads{0};
    std::atomic<int64_t> volume_draws{0};
    std::atomic<int64_t> box_draws{0};
};

class C4DFluidContainer : public XPModifierObject2,
                          public FluidContainer
#if NBX_SDK_API >= 2023000
    ,
                          public kvx::c4d::NblProxyObjectI
#endif
{
public:
    static NodeData* Alloc() { return new C4DFluidContainer(); }

    C4DFluidContainer();
    ~C4DFluidContainer() override;

    // ---- host overrides --------------------------------------------------------
    Bool Init(GeListNode* node) override;
    // Ends a run started for this container and waits for its thread.
    void Free(GeListNode* node) override;
    Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, Int32 flags, AliasTrans* trn) override;
    Bool Message(GeListNode* node, Int32 type, void* data) override;
    Bool GetBubbleHelp(GeListNode* node, String& str) override;
    // The attribute manager: hidden parameters, the cache information
    // computed as it is read, and which parameters can be edited.
    Bool GetDDescription(GeListNode* node, Description* description, Int32& flags) override;
    Bool GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, Int32& flags) override;
    Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, Int32 flags,
                      const BaseContainer* itemdesc) override;
    void GetDimension(BaseObject* op, Vector* mp, Vector* rad) override;
    Bool AddToExecution(BaseObject* op, PriorityList* list) override;
    Int32 Execute(BaseObject* op, BaseDocument* doc, BaseThread* bt, Int32 priority, Int32 flags) override;
    Int32 GetHandleCount(BaseObject* op) override;
    void GetHandle(BaseObject* op, Int32 i, HandleInfo& info) override;
    void SetHandle(BaseObject* op, Int32 i, Vector p, const HandleInfo& info) override;
    // Pushes the host's particles along with the cached fluid at the
    // document's time (strength parameter 1260).
    void ModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, Int32 pcnt, Float diff) override;
    // Pushes the XP particles of `group` the same way, adding to each only
    // the change of its push since its last evaluation (kept in its custom
    // data "nbl.prev_fluid_vel"); true when the group was processed.
    Bool ModifyXPParticles(BaseDocument* doc, BaseObject* op, BaseObject* group) override;
    // The container in the host's OpenGL editor view: its box and the shown
    // channel (the R15 build; the 2023 build draws through Direct3D and
    // skips here).
    Int32 Draw(BaseObject* op, Int32 drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;

    // ---- FluidContainer ---------------------------------------------------------
    void prepareUpres(SimulationParameters& params) override;
    void getSimulationSettings(const SimulationParameters& in, SimulationParameters& out) override;
    double voxelSize() override;
    Transform3d gridTransform() override;
    void bounds(IntBox& out, double voxel_size) override;
    void getChannelSets(ChannelNameSet& simulated, ChannelNameSet& cached, bool upres) override;
    void simulationCache(std::shared_ptr<SimulationCache>& out, bool keep_current) override;
    std::shared_ptr<SimulationCache> runCache(std::string& problem) override;
    void updateCacheList(const boost::filesystem::path& base, const boost::filesystem::path& folder) override;
    void autosaveProject(const SimulationCache& runCache) override;
    // The access the document's file had as the host read it or saved the
    // document to it, kept with the document: never the path read again.
    files::SourceAccess sceneAccess() override;
    std::vector<RecordItem> runRecordItems(SimObjGroupSet* groups) override;
    // The settings of the run's record: the simulation's parameters as they
    // stand, "1005 OVOLUME_TEMPERATURE_BUOYANCY" with its value, and the keys
    // of the tracks on them.
    std::vector<SettingText> simulationSettingsText();

    // ---- the container's own operations ------------------------------------------
    // Writes every parameter default into the object's container; uses the
    // object's document (or the active one) for times and the frame rate.
    void setDefaults();
    // The cache directory from the cache list (created when asked), or an
    // empty path; the second flag starts from the list's alternate base.
    // `problem` as for CacheList::getCacheDir.
    boost::filesystem::path getCacheDir(bool create, bool use_alternate, std::string* problem = nullptr);
    // The directory the cache list names, nothing created.
    boost::filesystem::path storedCacheDir();
    // A document opened from `file`, when that is a run's autosave (its
    // container holds the mark the autosave writes), is the scene of the
    // folder the autosave lies in for that container: unless its cache list
    // names that folder (the autosave is where it was written, or in a copy
    // of the whole project), its list is pointed at it and every other
    // container keeps no cache folder; the console says so for each. The
    // mark is taken off. A file without the mark is a scene like any other,
    // whatever its name; only one that names its document's folder (an
    // earlier version's autosave) and that no cache list places in its own
    // folder leaves every container without a cache folder.
    static void settleAutosaveFolder(BaseDocument* doc, const Filename& file);
    // The container whose run wrote the autosave a document was opened from
    // keeps to the folder it lay in through the user's saves of the
    // document: before one (`before`), to `file`, a relative cache list that
    // still names that folder is written relative to the folder the
    // document moves to, so it names the same folder from there; after it,
    // written or not, relative to the folder the document is in. A run's
    // autosave, which leaves the document where it is, changes nothing.
    void keepAutosaveFolderThroughSave(BaseDocument* doc, const Filename& file, bool before);
    // Shows the locked-cache message and answers true when the cache
    // directory holds its lock file.
    bool warnIfCacheLocked();
    // The cache the container holds now; safe from render threads while the
    // main thread replaces it.
    std::shared_ptr<SimulationCache> heldCache() const { return cache_.load(); }

    // A container bound to a volume of the sibling product shows and
    // simulates nothing of its own (never in the R15 build).
    bool isProxy();
#if NBX_SDK_API >= 2023000
    // ---- the sibling binding ------------------------------------------------------
    void* proxy_cast(uint64_t type_hash) override;
    // The host owns the container: releasing the interface frees nothing.
    void proxy_release() override {}
    const char* proxy_object_id() override;
    void set_proxy_object_id(const char* text) override;
    const char* proxy_source_id() override;
    void set_proxy_source_id(const char* text) override;
    kvx::c4d::LibNblAdapterI* proxy_adapter() override;
#endif

    // Converts the parameters of a container saved by an older version
    // (and the emitter tags of its document) from its stamp to the current
    // version; a stamp above the current one is left alone.
    void migrateOldScene(BaseContainer& bc, BaseDocument* doc);

    void handleButton(GeListNode* node, Int32 id);
    void updateStatusLine();
    void refreshCacheInfo();

    void getFireColorFunction(DiscreteFunction1D<Vec3f>& table);
    void getSmokeColorFunction(DiscreteFunction1D<Vec3f>& table);
    // The same from given parameters, the gradients prepared with `render`:
    // for a render away from the main thread, which reads copies of both.
    static void fireColorTable(DiscreteFunction1D<Vec3f>& table, const BaseContainer& bc,
                               const InitRenderStruct& render);
    static void smokeColorTable(DiscreteFunction1D<Vec3f>& table, const BaseContainer& bc,
                                const InitRenderStruct& render);
    // Entry i of `count` is the function at min + i / (count - 1) x (max - min)
    // over [min(a, b), max(a, b)], times the intensity when `scaled`.
    static void sampleColorTable(DiscreteFunction1D<Vec3f>& table, const Function1D<Vec3f>& function, double a,
                                 double b, uint32_t count, float intensity, bool scaled);

    BaseObject* object() const { return static_cast<BaseObject*>(Get()); }
    // gridTransform for the object standing at `mg` in the world.
    static Transform3d gridTransformAt(const Matrix& mg);

    // ---- the display of interactive runs ----------------------------------------------
    // After each frame of an interactive run (simulation thread), and by the
    // drawing: copies the shown channel of `frame` into the display field,
    // paces the runs to one delivery per document frame, asks for a redraw
    // when `redraw` is set. The seconds since the previous delivery.
    double updateDisplayField(FieldSet& frame, bool redraw);
    const DisplayCounters& displayCounters() const { return displayCounters_; }

    // Every viewport drawing of the container (the OpenGL view's and the
    // Direct3D component's) starts here. The simulation dialog's run when
    // it is an interactive run of this container, else null; when that run
    // is active (`active`), the drawing's half of its hand-over is made:
    // one per drawing, so the run advances as the viewport draws. Without
    // such a run the display field of an earlier run is released.
    std::shared_ptr<C4DSimulationThread> drawInteractiveRun(bool& active);

    // The display members as one copy taken under displayMutex; the field
    // shares its voxels with the display field, which a later delivery
    // replaces rather than rewrites.
    struct DisplayCopy {
        MField field;
        IntBox box;
        double voxelSize = 0.0;
        double time = 0.0;
    };
    DisplayCopy displayCopy();

    // The automatic display range (parameter 1237, on when absent): when
    // `key` names other data than the range was last taken from, 1140 and
    // 1141 become the value range of `field`, the data the view draws (0
    // and 0 without a field). The drawing reads 1140 and 1141 after this.
    void applyAutoRange(BaseContainer& bc, const std::string& key, const MField& field);

    // Writes lo and hi into 1140 and 1141 when both are finite and answers
    // true; a frame without a finite value (all NaN gives +inf to -inf),
    // which no colouring can map, leaves the range as it was.
    static bool storeDisplayRange(BaseContainer& bc, float lo, float hi);

    // Guards every display and drawn member below: the simulation thread
    // writes the display members, the drawing moves them into its texture
    // and writes the drawn members.
    std::mutex displayMutex;
    MField displayField;
    // CUDA device of the OpenGL context that draws the container; -1: none.
    int displayDevice = -1;
    IntBox displayBox;
    double displayVoxelSize = 0.0;
    double displayTime = 0.0;
    bool displayUpdated = false;
    std::string displayChannel;
    double drawnVoxelSize = 0.0;
    IntBox drawnBox;

    // The context wrapper first seen by the drawing, and the drawing's GL
    // state (made by the first drawing).
    std::shared_ptr<WrappedGLContext> glContext;
    std::unique_ptr<PreviewRenderer, RetirePreviewRenderer> glState;

    // Set to a random value only while the simulation start clones the
    // document and finds this container again in the copy.
    uint64_t cloneMarker = 0;

    // The main-thread posters the simulation and the viewport call.
    MainThreadPoster redrawPoster;
    MainThreadPoster cacheInfoPoster;

private:
    void modifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, Int32 pcnt, Float diff);
    bool modifyXPParticles(BaseDocument* doc, BaseObject* op, BaseObject* group);
    // Draw's body, and the volume of its post pass.
    Int32 drawOpenGL(BaseObject* op, Int32 drawpass, BaseDraw* bd, BaseDrawHelp* bh);
    void drawVolume(BaseContainer& bc, const Matrix4d& projection, const Matrix4d& modelview, bool interactive,
                    Int32 frame_index, const std::shared_ptr<SimulationCache>& cache, CacheFrameGuard* frame,
                    const IntBox& box, double voxel_size, bool state_flag);
    // Init's body; the entry keeps every exception from the host.
    Bool init(GeListNode* node);
    BaseContainer* data() const;
    BaseDocument* document() const;
    // The cache list of the object's container; null (and logged) without one.
    CacheList* cacheList() const;
    // simulationCache's body; `problem` as for runCache.
    void cacheOf(std::shared_ptr<SimulationCache>& out, bool keep_current, std::string* problem);
    // Whether the migration of this container, opened with `stamp`,
    // converts the emitter tags of the document (container_migration.cpp).
    bool convertsEmitterTags(BaseDocument* doc, Int32 stamp) const;

    std::atomic<std::shared_ptr<SimulationCache>> cache_;
    // The object's icon, loaded by Init from the plug-in's resources.
    std::unique_ptr<BaseBitmap> icon_;
#if NBX_SDK_API >= 2023000
    // Reads both identifiers when they changed and asks the sibling's
    // factory for an adapter when both are set.
    void ensureAdapter();
    void setProxyParameter(Int32 id, const char* text);
    struct AdapterRelease {
        void operator()(kvx::c4d::LibNblAdapterI* a) const {
            if (a) a->release();
        }
    };
    std::mutex proxyMutex_;
    std::unique_ptr<kvx::c4d::LibNblAdapterI, AdapterRelease> proxyAdapter_;
    std::string proxyObjectId_;
    std::string proxySourceId_;
    bool proxyRead_ = false;
#endif
    // The version stamp the container was opened with, kept once its
    // migration has stamped it current: the old containers of a document
    // agree through it on which of them converts the emitter tags (none
    // before the migration).
    std::optional<Int32> openedStamp_;
    // Each dissipation and its half-life as setDefaults wrote them: a value
    // still equal to its own was not written by the scene read over it.
    BaseContainer madePairs_;
    // The folder of the autosave the document was opened from, when this
    // container's run wrote it; empty otherwise, or once the cache list
    // names another folder.
    boost::filesystem::path autosaveFolder_;
    // A save of the document is under way with the cache list written for
    // the folder it moves to.
    bool listForSave_ = false;
    // Key of the texture data the automatic display range was last taken from.
    std::string rangeData_;
    // Paces interactive display deliveries.
    Timer displayTimer_;
    DisplayCounters displayCounters_;
    // Tested by queued closures: expired once the container is gone.
    std::shared_ptr<C4DFluidContainer*> alive_;
};

// The cache information of a frame as the attribute manager shows it:
// "200x100x50 (1.00MV) at (-10,0,5)", "1m15.250s", "12", whatever the
// process's locale.
struct CacheInfoTexts {
    std::string cells, time, frame;
};
CacheInfoTexts cache_info_texts(const IntBox& box, double seconds, int64_t frame);

// A host gradient used as a curve, as rational-spline knots: one knot per
// gradient knot (position, brightness) and, where a knot's bias is off the
// middle, one more at the biased half-way point to the next knot.
void gradientToSpline(RationalSpline& spline, const Gradient* gradient);
// Stores under `id` the curve a new container holds there.
void set_curve_default(BaseContainer* bc, BaseList2D* owner, Int32 id);

// Registers the container object with the host (string 10000 as its name,
// the "Ovolume" description and its icon); an empty name resource skips
// the registration and counts as success.
bool registerFluidContainer();

// Keeps a dissipation (the fraction lost per frame of `frame_duration`
// seconds) and its half-life time in step.
void setHalfLifeFromDissipation(BaseContainer& data, Int32 dissipation_id, Int32 half_life_id,
                                double frame_duration);
void setDissipationFromHalfLife(BaseContainer& data, Int32 dissipation_id, Int32 half_life_id,
                                double frame_duration);
// The dissipation per frame of a half-life in seconds (1 for none), and
// the half-life of a dissipation, in whole microseconds.
float dissipation_of_half_life(double half_life, double frame_duration);
BaseTime half_life_of_dissipation(double dissipation, double frame_duration);

// The pairs of a dissipation and its half-life: temperature, density, burn.
struct DissipationPair {
    Int32 dissipation, half_life;
};
inline constexpr DissipationPair DISSIPATION_PAIRS[3] = {
    {OVOLUME_DENSITY_DISSIPATION, OVOLUME_DENSITY_HALF_LIFE},
    {OVOLUME_TEMPERATURE_DISSIPATION, OVOLUME_TEMPERATURE_HALF_LIFE},
    {OVOLUME_BURN_DISSIPATION, OVOLUME_BURN_HALF_LIFE},
};

// The channel-mapped curves: channel choice, curve, title string.
struct ChannelCurve {
    Int32 channel, curve, title;
};
inline constexpr ChannelCurve CHANNEL_CURVES[7] = {
    {OVOLUME_TURBULENCE_CHANNEL, OVOLUME_TURBULENCE_CURVE, 10080},
    {OVOLUME_VORTICITY_CHANNEL, OVOLUME_VORTICITY_CURVE, 10129},
    {OVOLUME_BURN_CURVE_CHANNEL, OVOLUME_BURN_CURVE, 10092},
    {OVOLUME_SMOKE_CHANNEL, OVOLUME_SMOKE_CURVE, 10073},
    {OVOLUME_SMOKE_COLOR_CHANNEL, OVOLUME_SMOKE_COLOR_CURVE, 10103},
    {OVOLUME_FIRE_CHANNEL, OVOLUME_FIRE_CURVE, 10074},
    {OVOLUME_FIRE_COLOR_CHANNEL, OVOLUME_FIRE_COLOR_CURVE, 10072},
};

}  // namespace nbx
