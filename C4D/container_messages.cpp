// The container's reaction to host messages: buttons, parameter edits that
// keep dependent parameters consistent, the status request, and the loading
// and saving of its document.

#include <algorithm>
#include <exception>

#include "C4D/c4d_fluid_container.h"
#include "C4D/ui/cache_list.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/fault_point.h"
#include "Core/util/system/log.h"

namespace nbx {
namespace {

constexpr Int32 MSG_CONTAINER_STATUS = 32;
constexpr Int32 MSG_OBJECT_FLAGS_QUERY = 1029569;
#if NBX_SDK_API >= 2023000
// The sibling's adapter library asks for the proxy interface, and the host
// for a text naming the object's kind.
constexpr Int32 MSG_PROXY_INTERFACE = 1054713;
constexpr Int32 MSG_OBJECT_KIND_TEXT = 1054802;
struct ObjectKindText {
    void* first;
    const char* text;
};
#endif

// The parameters the status line reflects.
constexpr Int32 kStatusParameters[] = {
    OVOLUME_SIZE, OVOLUME_VOXEL_SIZE, OVOLUME_CACHE_VELOCITY, OVOLUME_CACHE_SOLID, OVOLUME_CACHE_TEMPERATURE,
    OVOLUME_CACHE_DENSITY, OVOLUME_CACHE_FUEL, OVOLUME_CACHE_BURN, OVOLUME_SIM_DENSITY, OVOLUME_SIM_TEMPERATURE,
    OVOLUME_SIM_FUEL, OVOLUME_SIM_BURN, OVOLUME_RESERVED_1325, OVOLUME_TURBULENCE_INTENSITY,
    OVOLUME_NO_VELOCITY_ADVECTION, OVOLUME_UPRES_FACTOR};

double frame_duration(BaseDocument* doc) { return doc && doc->GetFps() > 0 ? 1.0 / doc->GetFps() : 0.04; }

// `made`: each dissipation and half-life as the container gave them to
// itself before the scene was read over them.
void refresh_half_lives(BaseContainer& bc, BaseDocument* doc, const BaseContainer& made) {
    const double frame = frame_duration(doc);
    for (const DissipationPair& p : DISSIPATION_PAIRS) {
        // A scene keeps its half-life where that gives its dissipation, as
        // the single-precision number a dissipation is (a saved scene holds
        // the dissipation's shortest form, whose double may give a half-life
        // a microsecond apart), or where its dissipation gives it (as the
        // microseconds a half-life is kept in, which may give the
        // dissipation back a float apart).
        const GeData* h = bc.GetDataPointer(p.half_life);
        const bool time = h && h->GetType() == DA_TIME;
        const double d_value = bc.GetFloat(p.dissipation);
        if (time && (dissipation_of_half_life(h->GetTime().Get(), frame) == static_cast<float>(d_value) ||
                     h->GetTime() == half_life_of_dissipation(d_value, frame)))
            continue;
        // A half-life the scene wrote beside no dissipation of its own (the
        // dissipation is still the one the container made) sets the
        // dissipation, which the run reads, as an edit of the half-life
        // does; otherwise the dissipation sets the half-life.
        const GeData* d = bc.GetDataPointer(p.dissipation);
        const GeData* made_h = made.GetDataPointer(p.half_life);
        const GeData* made_d = made.GetDataPointer(p.dissipation);
        if (time && d && made_h && made_d && *d == *made_d && !(*h == *made_h))
            setDissipationFromHalfLife(bc, p.dissipation, p.half_life, frame);
        else
            setHalfLifeFromDissipation(bc, p.dissipation, p.half_life, frame);
    }
}

void refresh_channel_curves(BaseContainer& bc, BaseList2D* node, Int32 only_channel = 0) {
    for (const ChannelCurve& c : CHANNEL_CURVES)
        if (only_channel == 0 || only_channel == c.channel)
            refresh_biased_spline_parameter(bc, c.title, c.curve, c.channel, node);
}

// An edit that moves the simulated range away from the followed range
// switches the range mode to custom.
void follow_or_leave_range(BaseContainer& bc, BaseDocument* doc) {
    if (!doc) return;
    const Int32 mode = bc.GetInt32(OVOLUME_TIME_RANGE, TIME_RANGE_PREVIEW);
    BaseTime start, end;
    if (mode == TIME_RANGE_PREVIEW) {
        start = doc->GetLoopMinTime();
        end = doc->GetLoopMaxTime();
    } else if (mode == TIME_RANGE_DOCUMENT) {
        start = doc->GetMinTime();
        end = doc->GetMaxTime();
    } else {
        return;
    }
    if (bc.GetTime(OVOLUME_START_TIME) != start || bc.GetTime(OVOLUME_END_TIME) != end)
        bc.SetInt32(OVOLUME_TIME_RANGE, TIME_RANGE_CUSTOM);
}

}  // namespace

Bool C4DFluidContainer::Message(GeListNode* node, Int32 type, void* msg) {
    try {
#if NBX_SDK_API >= 2023000
        if (type == MSG_PROXY_INTERFACE) {
            if (!msg) return ObjectData::Message(node, type, msg);
            *static_cast<kvx::c4d::NblProxyObjectI**>(msg) = this;
            return true;
        }
#endif
        auto* op = static_cast<BaseObject*>(node);
        BaseDocument* doc = node->GetDocument();
        BaseContainer* bc = op->GetDataInstance();
        switch (type) {
            case MSG_DESCRIPTION_COMMAND: {
                auto* d = static_cast<DescriptionCommand*>(msg);
                if (d && d->id.GetDepth() > 0 && d->id[0].dtype == DTYPE_BUTTON) handleButton(node, d->id[0].id);
                break;
            }
            case MSG_DESCRIPTION_CHECKUPDATE: {
                auto* d = static_cast<DescriptionCheckUpdate*>(msg);
                if (!d || !d->descid || d->descid->GetDepth() < 1) break;
                const Int32 id = (*d->descid)[0].id;
                if (id == OVOLUME_CACHE_PATH) {
                    if (auto* list = static_cast<CacheList*>(
                            bc->GetCustomDataType(OVOLUME_CACHE_LIST, CUSTOMDATATYPE_CACHE_LIST))) {
                        const boost::filesystem::path path =
                            bc->GetDataPointer(OVOLUME_CACHE_PATH)
                                ? boost::filesystem::path(bc->GetString(OVOLUME_CACHE_PATH).Utf8())
                                : storedCacheDir();
                        list->setCacheDir(doc, path);
                    }
                } else if (id == OVOLUME_CACHE_LIST) {
                    refreshCacheInfo();
                } else if (std::find(std::begin(kStatusParameters), std::end(kStatusParameters), id) !=
                           std::end(kStatusParameters)) {
                    updateStatusLine();
                } else if (id == OVOLUME_START_TIME || id == OVOLUME_END_TIME) {
                    follow_or_leave_range(*bc, doc);
                } else if (id == OVOLUME_CACHE_LOCKED) {
                    const bool locked = bc->GetBool(OVOLUME_CACHE_LOCKED, false);
                    std::shared_ptr<SimulationCache> cache;
                    simulationCache(cache, locked);
                    if (cache) cache->set_lock(locked);
                } else {
                    for (const DissipationPair& p : DISSIPATION_PAIRS) {
                        if (id == p.dissipation)
                            setHalfLifeFromDissipation(*bc, p.dissipation, p.half_life, frame_duration(doc));
                        else if (id == p.half_life)
                            setDissipationFromHalfLife(*bc, p.dissipation, p.half_life, frame_duration(doc));
                    }
                }
                // The curve editor shows the histogram of the channel now chosen.
                refresh_channel_curves(*bc, op, id);
                break;
            }
            case MSG_CONTAINER_STATUS: updateStatusLine(); break;
            case MSG_DOCUMENTINFO: {
                auto* d = static_cast<DocumentInfoData*>(msg);
                if (!d) break;
                if (d->type == MSG_DOCUMENTINFO_TYPE_LOAD) {
                    // Where a test holds a scene's opening, and its saving
                    // below, while the host is asked to stop.
                    fault_point("scene-opening");
                    migrateOldScene(*bc, doc ? doc : d->doc);
                    settleAutosaveFolder(doc ? doc : d->doc, d->filename);
                    refreshCacheInfo();
                    updateStatusLine();
                    refresh_channel_curves(*bc, op);
                    refresh_half_lives(*bc, doc ? doc : d->doc, madePairs_);
                } else if (d->type == MSG_DOCUMENTINFO_TYPE_SAVE_BEFORE) {
                    fault_point("scene-saving");
                    // Loading converted older containers, so a saved scene
                    // holds this version's parameters; a scene of a newer
                    // version keeps its stamp and is not downgraded.
                    if (read_scene_version_stamp(*bc) <= CONTAINER_SCENE_VERSION)
                        bc->SetInt32(OVOLUME_VERSION, CONTAINER_SCENE_VERSION);
                    // The status line is saved as what is saved gives it, not
                    // as an earlier state did: the scene opened and saved
                    // again writes the same text.
                    updateStatusLine();
                    keepAutosaveFolderThroughSave(doc ? doc : d->doc, d->filename, true);
                } else if (d->type == MSG_DOCUMENTINFO_TYPE_SAVE_AFTER) {
                    keepAutosaveFolderThroughSave(doc ? doc : d->doc, d->filename, false);
                }
                break;
            }
            case MSG_GETCUSTOMICON: {
                // The icon only once its file has loaded.
                auto* d = static_cast<GetCustomIconData*>(msg);
                if (d && d->dat && icon_->GetBw() >= 1) {
                    d->dat->bmp = icon_.get();
                    d->dat->x = 0;
                    d->dat->y = 0;
                    d->dat->w = icon_->GetBw();
                    d->dat->h = icon_->GetBh();
                    d->filled = true;
                }
                break;
            }
#if NBX_SDK_API >= 2023000
            case MSG_OBJECT_KIND_TEXT: {
                auto* d = static_cast<ObjectKindText*>(msg);
                if (d && GetC4DVersion() > 23999) d->text = "container";
                break;
            }
#endif
            case MSG_OBJECT_FLAGS_QUERY: {
                if (auto* flags = static_cast<Int32*>(msg)) *flags |= 8;
                break;
            }
            default: break;
        }
    } catch (...) {
        log_current_exception("C4DFluidContainer::Message()");
    }
    return ObjectData::Message(node, type, msg);
}

}  // namespace nbx
