#pragma once
// Layer internals shared by the sources: access to the private parts of
// nodes, the link anchor, transform animation, the one place through which
// the layer calls into plug-in code.

#include <string>
#include <vector>

#include "c4d.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"
#include "nbxfiles/whole_file.h"

namespace nbx::host {

// A path the user named that is no regular file, in the user's words: the
// files library's, which every program's writes share.
using files::not_a_file_text;

// A PNG of 8-bit RGB (RGBA with `alpha`) rows, top to bottom, at a user's
// path, written whole as every user's file is (write_file_whole); false
// with the reason in `why`.
bool write_png_whole(const std::string& path, Int32 width, Int32 height, bool alpha, const UChar* pixels,
                     std::string* why, const std::string& mark = std::string(),
                     const std::string& note = std::string());
// The key of the text that holds a picture's mark (see write_png).
constexpr const char* kPictureMarkKey = "nbxhost";
// The extended attribute of the picture's file that holds its note.
constexpr const char* kPictureNoteAttribute = "user.nbxhost.note";

// What a link holds on to: the node while it lives, null afterwards.
struct LinkAnchor {
    BaseList2D* node = nullptr;
};

// Keyed local transform of an object (the layer's own track kind).
struct TransformAnimation {
    struct Key {
        BaseTime time;
        Psr psr;
        Int32 interpolation = CINTERPOLATION_LINEAR;
        bool operator==(const Key& o) const {
            return time.GetNumerator() == o.time.GetNumerator() &&
                   time.GetDenominator() == o.time.GetDenominator() && psr == o.psr &&
                   interpolation == o.interpolation;
        }
    };
    std::vector<Key> keys;   // in time order
    Psr evaluate(Float t) const;
};

// The PSR whose matrix is m; false (with the reason) when m has shear or a
// zero axis.
bool matrix_to_psr(const Matrix& m, Psr* psr, std::string* why);


// The shortest text that reads back as the same double.
std::string number_text(Float v);

// The times the host takes from a scene file or a user's edit name a frame
// the host counts, in 32 bits (BaseTime::GetFrame): beyond them a time
// would stand for a frame it is not. Such a frame's microseconds stay below
// 2^53, exact in a double, and its microseconds times a frame rate fit 64
// bits.
constexpr Float kMinTimeFrame = -2147483648.0;
constexpr Float kMaxTimeFrame = 2147483647.0;
// The part of a time at fault.
enum class TimePart { Numerator, Denominator, Whole };
// Empty when numerator / denominator seconds is such a time at `fps`
// frames per second (the frame is not checked when `fps` is 0), else why
// not, with the part at fault: a numerator that is not finite, a
// denominator that is not a whole number of at least 1 (the host's frames
// divide by its whole part), a frame out of range.
std::string time_fault(Float numerator, Float denominator, Int32 fps, TimePart* part = nullptr);

// Forgets node and custom data types by id (those the plug-ins registered,
// before they are unloaded).
void forget_types(const std::vector<Int32>& ids);
// Forgets the plug-ins' main loop hooks.
void release_main_loop_hooks();
// A gadget of `dlg` took a new text, value or progress: tells the watcher.
void gadget_changed(GeDialog& dlg, Int32 gadget);

// Installs a library of the host itself (no registration is recorded);
// false when the id is taken.
bool install_host_library(Int32 id, C4DLibrary* lib, Int32 version, Int32 size);

// One pass of every node graph of the document's enabled objects (xpresso.cpp).
void run_node_graphs(BaseDocument* doc);

// Gives `to` a copy of the particle system of `from` (particle_libraries.cpp).
void copy_particle_system(const BaseDocument* from, BaseDocument* to);

// The function table of the library installed under `id` when it is long
// enough to hold `member` (a member of `layout`'s type), else null.
template <class Table, class F>
const Table* library_table(Int32 id, F Table::*member, const Table& layout) {
    const size_t end = static_cast<size_t>(reinterpret_cast<const char*>(&(layout.*member)) -
                                           reinterpret_cast<const char*>(&layout)) + sizeof(F);
    return reinterpret_cast<const Table*>(CheckLib(id, static_cast<Int32>(end), nullptr));
}

// The XP stand-in (xp_particles.cpp): its library; a new emitter; the copy
// of an emitter's particles into its clone; the step of an emitter to its
// document's frame; the note that an emitter's scene particles changed.
void install_xp_library();
BaseObject* new_xp_emitter();
void copy_xp_particles(const BaseObject* from, BaseObject* to);
void step_xp_emitter(BaseObject* op, BaseDocument* doc);
void xp_particles_changed(BaseObject* op);

// An emitter without recorded sets and with a birth rate above 0.
bool is_emitting(const ParticleObject* op);

struct NodeAccess {
    using Role = GeListNode::ListRole;

    // Links `node` (out of any list) into a list as its first or last node.
    static void insert_first(GeListNode* node, GeListNode** head, GeListNode* owner, Role role);
    static void insert_last(GeListNode* node, GeListNode** head, GeListNode* owner, Role role);
    static void free_list(GeListNode*& head);
    // Frees a node (out of its list first) and everything below it.
    static void destroy(GeListNode* n);
    static void release_node_data(GeListNode* n);

    static Role role(const GeListNode* n) { return n->role_; }
    static GeListNode* owner(const GeListNode* n) { return n->owner_; }
    static const NodeType* registration(const GeListNode* n) { return n->registration_; }
    // Gives a new node its plug-in part and runs Init; false when Init fails.
    static bool attach_node_data(GeListNode* n, const NodeType* type);
    // A node of a plug-in type registered as `kind`, made by make() and
    // given its plug-in part; null (nothing left behind) when the type is
    // not registered so or its Init fails.
    template <class T, class Make>
    static T* new_registered(Int32 type, NodeKind kind, Make&& make) {
        const NodeType* reg = NodeRegistry::find(type);
        if (!reg || reg->kind != kind) return nullptr;
        T* n = make();
        if (!attach_node_data(n, reg)) {
            destroy(n);
            return nullptr;
        }
        return n;
    }

    static BaseObject* new_object(Int32 type);   // no plug-in part, no Init
    static BaseTag* new_tag(Int32 type);
    static BaseVideoPost* new_video_post(Int32 type);

    static std::vector<std::unique_ptr<CTrack>>& tracks(BaseList2D* n) { return n->tracks_; }
    static std::shared_ptr<LinkAnchor> anchor(BaseList2D* n);

    static GeListNode*& first_tag(BaseObject* op) { return op->first_tag_; }
    static GeListNode*& cache(BaseObject* op) { return op->cache_; }
    static GeListNode*& deform_cache(BaseObject* op) { return op->deform_cache_; }
    static std::optional<Psr>& psr(BaseObject* op) { return op->psr_; }
    static const std::optional<Psr>& psr(const BaseObject* op) { return op->psr_; }
    static std::unique_ptr<TransformAnimation>& anim(BaseObject* op) { return op->anim_; }
    static const TransformAnimation* animation(const BaseObject* op) { return op->anim_.get(); }
    static void set_ml_keep_psr(BaseObject* op, const Matrix& m) { op->ml_ = m; }

    static std::vector<Vector>& points(PolygonObject* op) { return op->points_; }
    static std::vector<CPolygon>& polygons(PolygonObject* op) { return op->polygons_; }
    static std::vector<UVWStruct>& uvw(UVWTag* t) { return t->uvw_; }
    static std::vector<Float32>& weights(VertexMapTag* t) { return t->weights_; }
    // Moves the emitter's particles to time t of a document at `fps`.
    static void move_particles(ParticleObject* op, Float t, Int32 fps);
    // Steps an emitting emitter to the document's frame (particle_emitter.cpp).
    static void step_emitter(ParticleObject* op, BaseDocument* doc);

    // Copies the BaseList2D part (name, bits, container, tracks) of `src`
    // into `dst` and records the pair for link re-targeting.
    static void copy_list2d(const BaseList2D* src, BaseList2D* dst, AliasTrans* trn);
    // Runs the plug-in's CopyTo when both have a plug-in part.
    static bool copy_node_data(const GeListNode* src, GeListNode* dst, Int32 flags, AliasTrans* trn);
    static BaseObject* clone_object(const BaseObject* src, Int32 flags, AliasTrans* trn);
    // Appends clone(n) of every node of the list from `first` on, in order,
    // to the (empty) list at head; false at the first clone that fails.
    template <class T, class Clone>
    static bool clone_list(const T* first, GeListNode** head, GeListNode* owner, Role role,
                           Clone&& clone) {
        GeListNode* last = nullptr;
        for (const T* n = first; n; n = n->GetNext()) {
            GeListNode* c = clone(n);
            if (!c) return false;
            if (last) c->InsertAfter(last);
            else insert_first(c, head, owner, role);
            last = c;
        }
        return true;
    }
    static BaseTag* clone_tag(const BaseTag* src, Int32 flags, AliasTrans* trn);

    static GeListNode*& first_object(BaseDocument* d) { return d->first_object_; }
    static GeListNode*& first_render_data(BaseDocument* d) { return d->first_rd_; }
    static GeListNode*& first_material(BaseDocument* d) { return d->first_material_; }
    static GeListNode*& first_shader(BaseMaterial* m) { return m->first_shader_; }
    static BaseShader* new_shader() { return new BaseShader(); }
    static BaseMaterial* new_material() { return new BaseMaterial(); }
    static GeListNode*& first_video_post(RenderData* rd) { return rd->first_vp_; }
    static const BaseLink& active_render_data(const BaseDocument* d) { return d->active_rd_; }
    static std::shared_ptr<BaseSceneHook>& particle_system(BaseDocument* d) { return d->particle_system_; }
    static const std::shared_ptr<BaseSceneHook>& particle_system(const BaseDocument* d) { return d->particle_system_; }
};

// Document order: every object before its tags and children, caches not
// included.
template <typename F>
void for_each_object(BaseObject* first, F&& f) {
    for (BaseObject* op = first; op; op = op->GetNext()) {
        f(op);
        for_each_object(op->GetDown(), f);
    }
}

// Every node that can carry plug-in code or tracks, in document order:
// objects each followed by its tags, then every render setting's effects.
template <typename F>
void for_each_node(BaseDocument* doc, F&& f) {
    for_each_object(doc->GetFirstObject(), [&](BaseObject* op) {
        f(static_cast<BaseList2D*>(op));
        for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext()) f(static_cast<BaseList2D*>(t));
    });
    for (RenderData* rd = doc->GetFirstRenderData(); rd; rd = rd->GetNext())
        for (BaseVideoPost* vp = rd->GetFirstVideoPost(); vp; vp = vp->GetNext())
            f(static_cast<BaseList2D*>(vp));
}

}  // namespace nbx::host
