// Documents, render settings, render effects and the open-document list.

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "../internal.h"

using nbx::host::call_plugin;
using nbx::host::plugin_call;
using nbx::host::NodeAccess;

namespace nbx::host {

// Implements documents and what they hold: objects, render settings with their effects, materials,
// time settings and undo, plus the list of open documents. A document owns its nodes through list
// heads, while the active object, active render settings and camera are links that can resolve to
// nothing. Cloning hands one translation table down through all levels, and the outermost call
// applies it when the copies exist. Playing a frame runs animation before expressions, and node
// graphs last.
BaseVideoPost* NodeAccess::new_video_post(Int32 type) { return new BaseVideoPost(type); }

}  // namespace nbx::host

// ---- render effects and render settings --------------------------------------------

BaseVideoPost* BaseVideoPost::Alloc(Int32 type) {
    return NodeAccess::new_registered<BaseVideoPost>(
        type, nbx::host::NodeKind::VideoPost, [type] { return NodeAccess::new_video_post(type); });
}

void BaseVideoPost::Free(BaseVideoPost*& vp) {
    NodeAccess::destroy(vp);
    vp = nullptr;
}

// Without trn this is the outermost copy, so it uses a table of its own and translates the links
// itself. With trn, the caller must translate once its whole copy is made.
BaseVideoPost* BaseVideoPost::GetClone(Int32 flags, AliasTrans* trn) const {
    AliasTrans local;
    AliasTrans* t = trn ? trn : &local;
    BaseVideoPost* c = Alloc(GetType());
    if (!c) return nullptr;
    NodeAccess::copy_list2d(this, c, t);
    if (!NodeAccess::copy_node_data(this, c, flags, t)) {
        NodeAccess::destroy(c);
        return nullptr;
    }
    if (!trn) local.Translate(true);
    return c;
}

// The effects belong to the render settings and are freed with them.
RenderData::~RenderData() { NodeAccess::free_list(first_vp_); }

RenderData* RenderData::Alloc() { return new RenderData(); }

void RenderData::Free(RenderData*& rd) {
    NodeAccess::destroy(rd);
    rd = nullptr;
}

BaseVideoPost* RenderData::GetFirstVideoPost() const { return static_cast<BaseVideoPost*>(first_vp_); }

// An effect goes after pred only if pred is in these same render settings; otherwise it becomes
// the first.
void RenderData::InsertVideoPost(BaseVideoPost* vp, BaseVideoPost* pred) {
    if (!vp) return;
    if (pred && NodeAccess::owner(pred) == this) vp->InsertAfter(pred);
    else NodeAccess::insert_first(vp, &first_vp_, this, NodeAccess::Role::VideoPosts);
}

RenderData* RenderData::GetClone(Int32 flags, AliasTrans* trn) const {
    AliasTrans local;
    AliasTrans* t = trn ? trn : &local;
    auto* c = new RenderData();
    NodeAccess::copy_list2d(this, c, t);
    c->renderer_ = renderer_;
    // If one effect cannot be cloned, the whole copy is given up, and destroying it also frees the
    // effects already attached.
    if (!NodeAccess::clone_list(GetFirstVideoPost(), &c->first_vp_, c, NodeAccess::Role::VideoPosts,
                                [&](const BaseVideoPost* vp) { return vp->GetClone(flags, t); })) {
        NodeAccess::destroy(c);
        return nullptr;
    }
    if (!trn) local.Translate(true);
    return c;
}

// ---- BaseDocument ---------------------------------------------------------------------

BaseDocument::BaseDocument() : BaseList2D(Dbase) {
    // A new document runs at 30 fps from 0 to 90/30, which is three seconds or 90 frames, with the
    // loop range equal to the full range.
    BaseContainer* bc = GetDataInstance();
    bc->SetTime(DOCUMENT_TIME, BaseTime(0, 30));
    bc->SetInt32(DOCUMENT_FPS, 30);
    bc->SetTime(DOCUMENT_MINTIME, BaseTime(0, 30));
    bc->SetTime(DOCUMENT_MAXTIME, BaseTime(90, 30));
    bc->SetTime(DOCUMENT_LOOPMINTIME, BaseTime(0, 30));
    bc->SetTime(DOCUMENT_LOOPMAXTIME, BaseTime(90, 30));
}

BaseDocument::~BaseDocument() {
    NodeAccess::free_list(first_object_);
    NodeAccess::free_list(first_rd_);
    NodeAccess::free_list(first_material_);
}

BaseDocument* BaseDocument::Alloc() { return new BaseDocument(); }

void BaseDocument::Free(BaseDocument*& doc) {
    NodeAccess::destroy(doc);
    doc = nullptr;
}

BaseObject* BaseDocument::GetFirstObject() const { return static_cast<BaseObject*>(first_object_); }

// pred takes precedence over parent, and either counts only if it is in this document. With
// neither, the object becomes the first at the top level.
void BaseDocument::InsertObject(BaseObject* op, BaseObject* parent, BaseObject* pred) {
    if (!op) return;
    if (pred && pred->GetDocument() == this) op->InsertAfter(pred);
    else if (parent && parent->GetDocument() == this) op->InsertUnder(parent);
    else NodeAccess::insert_first(op, &first_object_, this, NodeAccess::Role::Objects);
}

BaseObject* BaseDocument::GetActiveObject() const {
    return static_cast<BaseObject*>(active_object_.GetLink(this));
}

void BaseDocument::SetActiveObject(BaseObject* op, Int32) { active_object_.SetLink(op); }

BaseObject* BaseDocument::GetSceneCamera() const { return static_cast<BaseObject*>(camera_.GetLink(this)); }

void BaseDocument::SetSceneCamera(BaseObject* op) { camera_.SetLink(op); }

// The times and the frame rate live in the document's container and not in members, so code
// reading the container sees the same values as these methods.
BaseTime BaseDocument::GetTime() const { return GetDataInstance()->GetTime(DOCUMENT_TIME); }
void BaseDocument::SetTime(const BaseTime& t) { GetDataInstance()->SetTime(DOCUMENT_TIME, t); }
Int32 BaseDocument::GetFps() const { return GetDataInstance()->GetInt32(DOCUMENT_FPS, 30); }
void BaseDocument::SetFps(Int32 fps) { GetDataInstance()->SetInt32(DOCUMENT_FPS, fps); }
BaseTime BaseDocument::GetMinTime() const { return GetDataInstance()->GetTime(DOCUMENT_MINTIME); }
void BaseDocument::SetMinTime(const BaseTime& t) { GetDataInstance()->SetTime(DOCUMENT_MINTIME, t); }
BaseTime BaseDocument::GetMaxTime() const { return GetDataInstance()->GetTime(DOCUMENT_MAXTIME); }
void BaseDocument::SetMaxTime(const BaseTime& t) { GetDataInstance()->SetTime(DOCUMENT_MAXTIME, t); }
BaseTime BaseDocument::GetLoopMinTime() const { return GetDataInstance()->GetTime(DOCUMENT_LOOPMINTIME); }
void BaseDocument::SetLoopMinTime(const BaseTime& t) { GetDataInstance()->SetTime(DOCUMENT_LOOPMINTIME, t); }
BaseTime BaseDocument::GetLoopMaxTime() const { return GetDataInstance()->GetTime(DOCUMENT_LOOPMAXTIME); }
void BaseDocument::SetLoopMaxTime(const BaseTime& t) { GetDataInstance()->SetTime(DOCUMENT_LOOPMAXTIME, t); }

RenderData* BaseDocument::GetFirstRenderData() const { return static_cast<RenderData*>(first_rd_); }

// Falls back to the first render settings when the link finds nothing, so null means the document
// has none at all.
RenderData* BaseDocument::GetActiveRenderData() const {
    auto* rd = static_cast<RenderData*>(active_rd_.GetLink(this));
    return rd ? rd : GetFirstRenderData();
}

void BaseDocument::SetActiveRenderData(RenderData* rd) { active_rd_.SetLink(rd); }

void BaseDocument::InsertRenderData(RenderData* rd, RenderData*, RenderData* pred) {
    if (!rd) return;
    if (pred && pred->GetDocument() == this) rd->InsertAfter(pred);
    else NodeAccess::insert_first(rd, &first_rd_, this, NodeAccess::Role::RenderData);
}

namespace {

void evaluate_tracks(BaseList2D* node, Float t) {
    for (Int32 i = 0; i < node->GetCTrackCount(); ++i) {
        const CTrack* track = node->GetCTrack(i);
        // A track without keys has nothing to say about its parameter, which keeps its present
        // value.
        if (track->GetCurve()->GetKeyCount() == 0) continue;
        node->SetParameter(track->GetDescriptionID(), track->GetCurve()->Evaluate(t), 0);
    }
}

template <typename F>
void for_each_cache_object(BaseObject* op, F&& f) {
    // Siblings are walked in a loop and the levels below by recursion. The children and caches are
    // fetched after f has run, so the walk sees changes f makes to them.
    for (; op; op = op->GetNext()) {
        f(op);
        for_each_cache_object(op->GetDown(), f);
        for_each_cache_object(op->GetCache(), f);
        for_each_cache_object(op->GetDeformCache(), f);
    }
}

}  // namespace

// The animation pass comes first so that expressions work with the values of the current time.
// Either pass can be left out by its argument.
Bool BaseDocument::ExecutePasses(BaseThread* bt, Bool animation, Bool expressions, Bool, Int32 flags) {
    const Float t = GetTime().Get();
    const Int32 fps = GetFps();
    if (animation) {
        nbx::host::for_each_node(this, [&](BaseList2D* node) {
            evaluate_tracks(node, t);
            // These nodes have their tracks evaluated but are not objects, so they must not reach
            // the cast below.
            if (node->GetType() == Dbase || NodeAccess::role(node) == NodeAccess::Role::Tags ||
                NodeAccess::role(node) == NodeAccess::Role::VideoPosts)
                return;
            auto* op = static_cast<BaseObject*>(node);
            // Without transform keys the object keeps the position, scale and rotation it has.
            if (const nbx::host::TransformAnimation* a = NodeAccess::animation(op); a && !a->keys.empty()) {
                const nbx::host::Psr psr = a->evaluate(t);
                // The evaluated components are stored as they are, beside the matrix made from
                // them. Deriving them back from the matrix would lose, for instance, a turn of
                // more than a full circle.
                NodeAccess::set_ml_keep_psr(op, nbx::host::psr_to_matrix(psr));
                NodeAccess::psr(op) = psr;
            }
        });
        // Emitters play back wherever they are, caches included.
        for_each_cache_object(GetFirstObject(), [&](BaseObject* op) {
            if (op->GetType() == ID_XP_EMITTER) nbx::host::step_xp_emitter(op, this);
            if (op->GetType() != Oparticle) return;
            auto* emitter = static_cast<ParticleObject*>(op);
            // An emitter that is emitting is stepped by the document; otherwise its existing
            // particles are just moved for the current time.
            if (nbx::host::is_emitting(emitter)) NodeAccess::step_emitter(emitter, this);
            else NodeAccess::move_particles(emitter, t, fps);
        });
    }
    if (expressions) {
        // All objects enter their requests before any is executed, because priorities order the
        // calls across the whole scene and not within one object.
        PriorityList list;
        nbx::host::for_each_object(GetFirstObject(), [&](BaseObject* op) {
            const nbx::host::NodeType* reg = NodeAccess::registration(op);
            auto* d = op->GetNodeData<ObjectData>();
            // Only types registered with OBJECT_CALL_ADDEXECUTION are asked.
            if (d && reg && (reg->info & OBJECT_CALL_ADDEXECUTION))
                call_plugin(plugin_call(d, "AddToExecution", op->GetType()),
                            [&] { return d->AddToExecution(op, &list); });
        });
        std::vector<PriorityList::Item> items = list.GetItems();
        // Equal priorities keep the order in which they were added. Requests A at 10, B at 0 and C
        // at 10 run as B, A, C.
        std::stable_sort(items.begin(), items.end(),
                         [](const PriorityList::Item& a, const PriorityList::Item& b) { return a.priority < b.priority; });
        for (const PriorityList::Item& it : items) {
            if (it.node->GetDocument() != this) continue;   // only objects of this document
            auto* op = static_cast<BaseObject*>(it.node);
            if (auto* d = op->GetNodeData<ObjectData>())
                call_plugin(plugin_call(d, "Execute", op->GetType()),
                            [&] { return d->Execute(op, this, bt, it.priority, flags); });
        }
        // Graphs run after every expression, so they start from the results of those.
        nbx::host::run_node_graphs(this);
    }
    return true;
}

// ---- undo ------------------------------------------------------------------------------

Bool BaseDocument::StartUndo() {
    // Calls nest, and only the outermost opens a group. Two starts followed by two ends therefore
    // make a single undo step.
    if (undo_depth_++ == 0) undo_.emplace_back();
    return true;
}

// Stores a copy of the node's container as it is now, so call this before changing the node,
// between StartUndo and EndUndo. The data must point to a BaseList2D, and nothing but its
// container is recorded.
Bool BaseDocument::AddUndo(Int32 kind, void* data) {
    (void)kind;
    auto* node = static_cast<BaseList2D*>(data);
    if (!node || undo_depth_ == 0) return false;
    // The node is held by a link and not by a bare pointer, so DoUndo can skip it when the link no
    // longer finds it in the document.
    UndoStep step{std::shared_ptr<BaseLink>(BaseLink::Alloc(), [](BaseLink* l) { BaseLink::Free(l); }),
                  *node->GetDataInstance()};
    step.node->SetLink(node);
    undo_.back().push_back(std::move(step));
    return true;
}

Bool BaseDocument::EndUndo() {
    if (undo_depth_ == 0) return false;
    // A group that recorded nothing is dropped; otherwise a later DoUndo would spend a step
    // without changing anything.
    if (--undo_depth_ == 0 && undo_.back().empty()) undo_.pop_back();
    return true;
}

Bool BaseDocument::DoUndo() {
    // Refuses while a group is open, since the last group is still being filled and EndUndo
    // expects to find it.
    if (undo_depth_ != 0 || undo_.empty()) return false;
    std::vector<UndoStep> group = std::move(undo_.back());
    undo_.pop_back();
    // Later steps first, so the earliest copy of a node stands.
    for (auto it = group.rbegin(); it != group.rend(); ++it)
        if (BaseList2D* node = it->node->GetLink(this)) {
            *node->GetDataInstance() = it->data;
            node->SetDirty(DIRTYFLAGS_DATA);
        }
    EventAdd();
    return true;
}

// Copies the document's own fields first, then the three node lists, and last the links between
// them. It returns null if any node cannot be cloned.
BaseDocument* BaseDocument::GetClone(Int32 flags, AliasTrans* trn) const {
    AliasTrans local;
    AliasTrans* t = trn ? trn : &local;
    auto* c = new BaseDocument();
    NodeAccess::copy_list2d(this, c, t);
    c->path_ = path_;
    c->file_name_ = file_name_;
    c->file_access_ = file_access_;
    prefs_.CopyTo(&c->prefs_, 0, t);
    nbx::host::copy_particle_system(this, c);
    // The first failing list stops the rest. Destroying the partial copy then frees the lists
    // already filled, through the destructor.
    const bool cloned =
        NodeAccess::clone_list(GetFirstObject(), &c->first_object_, c, NodeAccess::Role::Objects,
                               [&](const BaseObject* op) { return NodeAccess::clone_object(op, flags, t); }) &&
        NodeAccess::clone_list(GetFirstRenderData(), &c->first_rd_, c, NodeAccess::Role::RenderData,
                               [&](const RenderData* rd) { return rd->GetClone(flags, t); }) &&
        NodeAccess::clone_list(GetFirstMaterial(), &c->first_material_, c, NodeAccess::Role::Materials,
                               [&](const BaseMaterial* m) { return m->GetClone(flags, t); });
    if (!cloned) {
        NodeAccess::destroy(c);
        return nullptr;
    }
    // These links refer to nodes of the source document. Copying them with the table lets the
    // translation point them at the clones, so this must come before Translate.
    c->active_object_.CopyFrom(&active_object_, 0, t);
    c->active_rd_.CopyFrom(&active_rd_, 0, t);
    c->camera_.CopyFrom(&camera_, 0, t);
    if (!trn) local.Translate(true);
    return c;
}

// ---- open documents -------------------------------------------------------------------

namespace {

// The mutex guards both fields. The active document is either null or one of docs, which the
// functions below maintain.
struct OpenDocuments {
    std::mutex mutex;
    std::vector<BaseDocument*> docs;
    BaseDocument* active = nullptr;
};

OpenDocuments& open_documents() {
    static OpenDocuments d;
    return d;
}

}  // namespace

BaseDocument* GetActiveDocument() {
    OpenDocuments& o = open_documents();
    std::lock_guard<std::mutex> lock(o.mutex);
    return o.active;
}

void SetActiveDocument(BaseDocument* doc) {
    OpenDocuments& o = open_documents();
    std::lock_guard<std::mutex> lock(o.mutex);
    // A document made active is also entered in the list if it is not there yet. Null clears the
    // active document and leaves the list alone.
    if (doc && std::find(o.docs.begin(), o.docs.end(), doc) == o.docs.end()) o.docs.push_back(doc);
    o.active = doc;
}

void InsertBaseDocument(BaseDocument* doc) {
    if (!doc) return;
    OpenDocuments& o = open_documents();
    std::lock_guard<std::mutex> lock(o.mutex);
    // A document is listed once at most, because kill_all_documents frees each entry and a
    // duplicate would be freed twice.
    if (std::find(o.docs.begin(), o.docs.end(), doc) == o.docs.end()) o.docs.push_back(doc);
}

// Removes the document from the list before freeing it, so it can no longer be found there.
// Documents that were never listed can be freed this way too.
void KillDocument(BaseDocument*& doc) {
    if (!doc) return;
    {
        OpenDocuments& o = open_documents();
        std::lock_guard<std::mutex> lock(o.mutex);
        o.docs.erase(std::remove(o.docs.begin(), o.docs.end(), doc), o.docs.end());
        // When the active document goes, the last one in the list takes over, or none if the list
        // is empty.
        if (o.active == doc) o.active = o.docs.empty() ? nullptr : o.docs.back();
    }
    // Freed after the lock is released: the mutex is not recursive, and teardown code that asks
    // for the active document would block on it.
    BaseDocument::Free(doc);
}

BaseDocument* LoadDocument(const Filename& name) {
    nbx::host::SceneError error;
    BaseDocument* doc = nbx::host::load_scene_file(name, &error);
    // Warnings are reported even when the load succeeds; the error text is printed only when there
    // is no document.
    for (const std::string& w : error.warnings) nbx::host::output_line("warning", w);
    if (!doc) std::fprintf(stderr, "%s\n", error.text.c_str());
    return doc;
}

Bool SaveDocument(BaseDocument* doc, const Filename& name, Int32 saveflags, Int32 format) {
    if (!doc || format != FORMAT_NATIVE_SCENE) return false;
    nbx::host::SceneError error;
    // An autosave is a copy under a name of the plug-in's own, in a cache
    // folder where a link is someone else's: the document stays where it
    // is. Any other save is the user's save of the document to their path.
    const bool autosave = (saveflags & SAVEDOCUMENTFLAGS_AUTOSAVE) == SAVEDOCUMENTFLAGS_AUTOSAVE;
    const nbx::host::SaveAs as = autosave ? nbx::host::SaveAs::Copy : nbx::host::SaveAs::Document;
    // Saved into memory, the document stays where it is: no file is its.
    if (MemoryFileStruct* memory = name.MemoryWriteTarget()) {
        // The scene is built in a local string and handed over only on success, so after a failure
        // the target's bytes are not replaced here.
        std::string json;
        if (nbx::host::save_scene(doc, name, &json, &error, as)) {
            memory->SetBytes(std::move(json));
            return true;
        }
        std::fprintf(stderr, "%s\n", error.text.c_str());
        return false;
    }
    if (nbx::host::save_scene_file(doc, name,
                                   autosave ? nbx::host::WriteTarget::own_name : nbx::host::WriteTarget::user_path,
                                   &error, as))
        return true;
    std::fprintf(stderr, "%s\n", error.text.c_str());
    return false;
}

namespace nbx::host {

// Empties the list and clears the active document under the lock, then frees the documents outside
// it. Code that runs during the teardown can thus take the lock and finds none of them.
void kill_all_documents() {
    std::vector<BaseDocument*> docs;
    {
        OpenDocuments& o = open_documents();
        std::lock_guard<std::mutex> lock(o.mutex);
        docs.swap(o.docs);
        o.active = nullptr;
    }
    for (BaseDocument* d : docs) BaseDocument::Free(d);
}

}  // namespace nbx::host
