// List nodes, named nodes, objects and tags.

#include <algorithm>

#include "../internal.h"

using nbx::host::call_plugin;
using nbx::host::plugin_call;
using nbx::host::PluginCall;
using nbx::host::NodeAccess;

// ---- GeListNode -------------------------------------------------------------------

GeListNode::~GeListNode() {
    // Cleans up a node that is deleted directly: it leaves its list so that siblings keep no
    // pointer to it, then its children and plug-in data go. After NodeAccess::destroy these steps
    // have already run and find nothing to do.
    Remove();
    NodeAccess::free_list(down_);
    NodeAccess::release_node_data(this);
}

GeListNode* GeListNode::GetDownLast() const {
    GeListNode* n = down_;
    while (n && n->next_) n = n->next_;
    return n;
}

// Unlinks the node from whichever list holds it, and does nothing for a loose node. head_ is the
// address of the owner's list pointer, so taking out the first node updates the owner without
// knowing whether the list holds children, tags or a cache.
void GeListNode::Remove() {
    if (!head_) return;
    if (pred_) pred_->next_ = next_;
    else *head_ = next_;
    if (next_) next_->pred_ = pred_;
    next_ = pred_ = up_ = nullptr;
    head_ = nullptr;
    owner_ = nullptr;
    role_ = ListRole::None;
}

// A node cannot go into its own subtree (children, tags, caches).
static bool within(const GeListNode* n, const GeListNode* root) {
    // The walk starts at n itself, so a node counts as within itself and cannot be inserted beside
    // or under itself.
    for (; n; n = nbx::host::NodeAccess::owner(n))
        if (n == root) return true;
    return false;
}

void GeListNode::InsertBefore(GeListNode* bl) {
    // bl must already be in a list, since its head_, owner_ and role_ are what this node takes
    // over. A refused insert leaves this node where it was.
    if (!bl || !bl->head_ || within(bl, this)) return;
    // Unlink before reading bl's neighbours. Moving A before B in the list A, B would otherwise
    // take pred_ = A from B, and A would point at itself.
    Remove();
    head_ = bl->head_;
    owner_ = bl->owner_;
    role_ = bl->role_;
    up_ = bl->up_;
    pred_ = bl->pred_;
    next_ = bl;
    if (pred_) pred_->next_ = this;
    else *head_ = this;
    bl->pred_ = this;
}

void GeListNode::InsertAfter(GeListNode* bl) {
    if (!bl || !bl->head_ || within(bl, this)) return;
    Remove();
    head_ = bl->head_;
    owner_ = bl->owner_;
    role_ = bl->role_;
    up_ = bl->up_;
    pred_ = bl;
    next_ = bl->next_;
    if (next_) next_->pred_ = this;
    bl->next_ = this;
}

// Makes this node the first child. Unlike the sibling inserts, bl need not be in a list, so a
// loose node can be given children.
void GeListNode::InsertUnder(GeListNode* bl) {
    if (!bl || within(bl, this)) return;
    NodeAccess::insert_first(this, &bl->down_, bl, ListRole::Children);
}

void GeListNode::InsertUnderLast(GeListNode* bl) {
    if (!bl || within(bl, this)) return;
    NodeAccess::insert_last(this, &bl->down_, bl, ListRole::Children);
}

// Follows owner_ rather than up_, so the walk also leads out of tag lists and caches. It starts at
// the node itself, which makes a document its own document; a chain without one gives null.
BaseDocument* GeListNode::GetDocument() const {
    for (const GeListNode* n = this; n; n = n->owner_)
        if (n->type_ == Dbase) return const_cast<BaseDocument*>(static_cast<const BaseDocument*>(n));
    return nullptr;
}

Bool GeListNode::Message(Int32 type, void* data) {
    // Particle-geometry objects of the host's particle system answer for
    // themselves.
    if (type_ == ID_TP_PARTICLE_GEOMETRY && type == MSG_TP_GEOMETRY)
        return nbx::host::tp_geometry_message(static_cast<BaseObject*>(this), static_cast<TPGeometryMessage*>(data));
    // A node without plug-in data has nobody to ask, and the message counts as handled.
    if (!data_) return true;
    return call_plugin(plugin_call(data_, "Message", type_), [&] { return data_->Message(this, type, data); });
}

GeListNode* GeListNode::GetClone(Int32, AliasTrans*) const { return nullptr; }

namespace nbx::host {

void NodeAccess::insert_first(GeListNode* node, GeListNode** head, GeListNode* owner, Role role) {
    // Has to come first: node may itself be the head of this list, and *head is read below. It
    // also leaves pred_ null, as the first entry needs.
    node->Remove();
    node->head_ = head;
    node->owner_ = owner;
    node->role_ = role;
    // Set for children alone. A tag or cache root keeps up_ null and is tied to its object through
    // owner_, which is what GetCacheParent and GetUpMg look at once there is no parent.
    node->up_ = role == Role::Children ? owner : nullptr;
    node->next_ = *head;
    if (node->next_) node->next_->pred_ = node;
    *head = node;
}

void NodeAccess::insert_last(GeListNode* node, GeListNode** head, GeListNode* owner, Role role) {
    GeListNode* last = *head;
    while (last && last->next_) last = last->next_;
    // If node is last already, InsertAfter refuses it as its own neighbour and it stays in place.
    if (last) node->InsertAfter(last);
    else insert_first(node, head, owner, role);
}

// The loop advances because destroy unlinks the node: the node's head_ must be the address of this
// very pointer, so that Remove stores the next node in it. Given a copy of the pointer, the loop
// would meet the freed node again.
void NodeAccess::free_list(GeListNode*& head) {
    while (GeListNode* n = head) destroy(n);
}

// The plug-in's Free runs while the node is still whole, then the node's
// children go, then the node with its tags and caches.
void NodeAccess::destroy(GeListNode* n) {
    if (!n) return;
    n->Remove();
    release_node_data(n);
    free_list(n->down_);
    delete n;
}

void NodeAccess::release_node_data(GeListNode* n) {
    if (NodeData* d = n->data_) {
        call_plugin(plugin_call(d, "Free", n->type_), [&] { d->Free(n); });
        // Cleared after Free, so the plug-in still finds its data on the node while it runs, and a
        // second call, such as the destructor's after destroy, does nothing.
        n->data_ = nullptr;
        delete d;
    }
}

// A false result leaves one of two states: no data at all when the allocator gives null, or data
// still attached when Init refuses. In the second case n owns the data, and its Free is called
// when the node goes even though Init failed.
bool NodeAccess::attach_node_data(GeListNode* n, const NodeType* type) {
    n->registration_ = type;
    NodeData* d = call_plugin(PluginCall{nullptr, "allocator", type->id}, [&] { return type->alloc(); });
    if (!d) return false;
    // Both directions are connected before Init runs, so the plug-in can get from its data to the
    // node and back.
    d->node_ = n;
    n->data_ = d;
    return call_plugin(plugin_call(d, "Init", type->id), [&] { return d->Init(n); });
}

// Made on first request, so a node that was never linked carries none. Later calls return the same
// anchor, which lets the node's destructor reach all its links through one pointer.
std::shared_ptr<LinkAnchor> NodeAccess::anchor(BaseList2D* n) {
    if (!n->anchor_) {
        n->anchor_ = std::make_shared<LinkAnchor>();
        n->anchor_->node = n;
    }
    return n->anchor_;
}

void NodeAccess::copy_list2d(const BaseList2D* src, BaseList2D* dst, AliasTrans* trn) {
    dst->name_ = src->name_;
    dst->SetAllBits(src->GetAllBits());
    src->data_.CopyTo(&dst->data_, 0, trn);
    dst->tracks_.clear();
    for (const auto& t : src->tracks_) {
        // InsertTrackSorted takes the track over when it succeeds. On refusal the copy still
        // belongs to this function and is freed below.
        CTrack* c = CTrack::Alloc(dst, t->GetDescriptionID());
        *c->GetCurve() = *t->GetCurve();
        // In the source's order, which is sorted already.
        if (!dst->InsertTrackSorted(c)) CTrack::Free(c);
    }
    // Records the pair so that Translate can later move links from src to dst.
    if (trn) trn->AddNode(src, dst);
}

// Missing data on either side counts as success. Otherwise the source's plug-in data does the
// copying and writes into the destination's.
bool NodeAccess::copy_node_data(const GeListNode* src, GeListNode* dst, Int32 flags, AliasTrans* trn) {
    if (!src->data_ || !dst->data_) return true;
    return call_plugin(plugin_call(src->data_, "CopyTo", src->type_), [&] {
        return src->data_->CopyTo(dst->data_, const_cast<GeListNode*>(src), dst, flags, trn);
    });
}

}  // namespace nbx::host

// ---- BaseList2D ---------------------------------------------------------------------

BaseList2D::BaseList2D(Int32 type) : GeListNode(type) {}

BaseList2D::~BaseList2D() {
    if (anchor_) anchor_->node = nullptr;
}

String BaseList2D::GetTypeName() const {
    if (const auto* r = NodeAccess::registration(this)) return String(r->name);
    switch (GetType()) {
        case Opolygon: return "Polygon";
        case Oparticle: return "Emitter";
        case Onull: return "Null";
        case Olight: return "Light";
        case Ocamera: return "Camera";
        case Tpolygonselection: return "Polygon Selection";
        case Tuvw: return "UVW";
        case Tvertexmap: return "Vertex Map";
        case Ttexture: return "Texture";
        case Tparticle: return "Particle";
        case Tcompositing: return "Compositing";
        case Mmaterial: return "Material";
        case Xbase: return "Shader";
        case Rbase: return "Render Settings";
        case Dbase: return "Document";
        default: return "Object";
    }
}

// Asks the plug-in first, then the node's container. The plug-in claims the answer by setting
// DESCFLAGS_GET_PARAM_GET in its copy of the flags; the default GetDParameter returns true without
// that bit, so plain values come from the container. An id the container does not hold gives
// false.
Bool BaseList2D::GetParameter(const DescID& id, GeData& t_data, Int32 flags) {
    if (id.GetDepth() < 1) return false;
    if (NodeData* d = GetNodeData()) {
        Int32 f = flags;
        const Bool ok = call_plugin(plugin_call(d, "GetDParameter", GetType()),
                                    [&] { return d->GetDParameter(this, id, t_data, f); });
        if (ok && (f & DESCFLAGS_GET_PARAM_GET)) return true;
    }
    if (id.GetDepth() != 1) return false;   // parts of values are not addressable here
    const GeData* v = data_.GetDataPointer(id[0].id);
    if (!v) return false;
    t_data = *v;
    return true;
}

// Works like GetParameter: a plug-in that sets DESCFLAGS_SET_PARAM_SET has taken the value, and
// the container is left alone. Otherwise an id of depth 1 is stored there, and a deeper one is
// refused.
Bool BaseList2D::SetParameter(const DescID& id, const GeData& t_data, Int32 flags) {
    if (id.GetDepth() < 1) return false;
    if (NodeData* d = GetNodeData()) {
        Int32 f = flags;
        const Bool ok = call_plugin(plugin_call(d, "SetDParameter", GetType()),
                                    [&] { return d->SetDParameter(this, id, t_data, f); });
        if (ok && (f & DESCFLAGS_SET_PARAM_SET)) return true;
    }
    if (id.GetDepth() != 1) return false;
    data_.SetData(id[0].id, t_data);
    return true;
}

// All bits other than DIRTYFLAGS_DATA share one counter, so a call with two of them adds 1, not 2.
void BaseList2D::SetDirty(Int32 flags) {
    if (flags & DIRTYFLAGS_DATA) ++dirty_data_;
    if (flags & ~DIRTYFLAGS_DATA) ++dirty_other_;
}

// The sum means something just in comparison with an earlier one for the same flags: a difference
// shows that the node was marked in between.
UInt32 BaseList2D::GetDirty(Int32 flags) const {
    UInt32 n = 0;
    if (flags & DIRTYFLAGS_DATA) n += dirty_data_;
    if (flags & ~DIRTYFLAGS_DATA) n += dirty_other_;
    return n;
}

CTrack* BaseList2D::FindCTrack(const DescID& id) const {
    for (const auto& t : tracks_)
        if (t->GetDescriptionID() == id) return t.get();
    return nullptr;
}

Bool BaseList2D::InsertTrackSorted(CTrack* track) {
    // On false, for a null track or an id that is already present, the caller still owns the
    // track; on true the node does.
    if (!track || FindCTrack(track->GetDescriptionID())) return false;
    const DescID& id = track->GetDescriptionID();
    // Stops at the first track with a greater top id, so equal ones keep their order of insertion.
    // With top ids 10, 20, 30, another 20 that differs at a deeper level goes between 20 and 30.
    auto it = std::find_if(tracks_.begin(), tracks_.end(), [&](const std::unique_ptr<CTrack>& t) {
        const DescID& o = t->GetDescriptionID();
        return o.GetDepth() > 0 && id.GetDepth() > 0 && o[0].id > id[0].id;
    });
    tracks_.insert(it, std::unique_ptr<CTrack>(track));
    track->owner_ = this;
    return true;
}

void CTrack::Remove() {
    if (!owner_) return;
    std::vector<std::unique_ptr<CTrack>>& tracks = owner_->tracks_;
    auto it = std::find_if(tracks.begin(), tracks.end(), [&](const std::unique_ptr<CTrack>& t) { return t.get() == this; });
    if (it != tracks.end()) {
        // Gives up ownership before the erase, which would otherwise delete this object while its
        // own function is running. The caller owns the track afterwards.
        it->release();
        tracks.erase(it);
    }
    owner_ = nullptr;
}

CTrack* BaseList2D::GetCTrack(Int32 index) const {
    return index >= 0 && index < GetCTrackCount() ? tracks_[static_cast<size_t>(index)].get() : nullptr;
}

// ---- NodeData defaults --------------------------------------------------------------

Bool NodeData::Read(GeListNode*, HyperFile*, Int32) { return true; }
Bool NodeData::Write(GeListNode*, HyperFile*) { return true; }
Bool NodeData::CopyTo(NodeData*, GeListNode*, GeListNode*, Int32, AliasTrans*) { return true; }
Bool NodeData::Message(GeListNode*, Int32, void*) { return true; }
Bool NodeData::GetDDescription(GeListNode*, Description*, Int32&) { return true; }
Bool NodeData::GetDParameter(GeListNode*, const DescID&, GeData&, Int32&) { return true; }
Bool NodeData::SetDParameter(GeListNode*, const DescID&, const GeData&, Int32&) { return true; }
Bool NodeData::GetDEnabling(GeListNode*, const DescID&, const GeData&, Int32, const BaseContainer*) {
    return true;
}
Bool NodeData::GetBubbleHelp(GeListNode*, String&) { return true; }

void ObjectData::GetDimension(BaseObject*, Vector* mp, Vector* rad) {
    if (mp) *mp = Vector();
    if (rad) *rad = Vector();
}
Int32 ObjectData::Draw(BaseObject*, Int32, BaseDraw*, BaseDrawHelp*) { return DRAWRESULT_SKIP; }
Bool ObjectData::AddToExecution(BaseObject*, PriorityList*) { return false; }
Int32 ObjectData::Execute(BaseObject*, BaseDocument*, BaseThread*, Int32, Int32) { return EXECUTIONRESULT_OK; }
void ObjectData::ModifyParticles(BaseObject*, Particle*, BaseParticle*, Int32, Float) {}
Int32 ObjectData::GetHandleCount(BaseObject*) { return 0; }
void ObjectData::GetHandle(BaseObject*, Int32, HandleInfo&) {}
void ObjectData::SetHandle(BaseObject*, Int32, Vector, const HandleInfo&) {}
Int32 TagData::Execute(BaseTag*, BaseDocument*, BaseObject*, BaseThread*, Int32, Int32) {
    return EXECUTIONRESULT_OK;
}

Bool PriorityList::Add(GeListNode* node, Int32 priority, Int32 flags) {
    if (!node) return false;
    items_.push_back({node, priority, flags});
    return true;
}

// ---- BaseObject -----------------------------------------------------------------------

BaseObject::BaseObject(Int32 type) : BaseList2D(type) {}

BaseObject::~BaseObject() {
    // These three lists are members of this class, so they are freed here; the base destructor,
    // which runs next, deals with the children.
    NodeAccess::free_list(first_tag_);
    NodeAccess::free_list(cache_);
    NodeAccess::free_list(deform_cache_);
}

BaseObject* BaseObject::Alloc(Int32 type) {
    // Types that new_object does not make go on to new_registered, along with a way to create a
    // plain BaseObject of that type.
    if (BaseObject* op = NodeAccess::new_object(type)) return op;
    return NodeAccess::new_registered<BaseObject>(type, nbx::host::NodeKind::Object,
                                                  [type] { return new BaseObject(type); });
}

void BaseObject::Free(BaseObject*& op) {
    NodeAccess::destroy(op);
    op = nullptr;
}

void BaseObject::SetMl(const Matrix& m) {
    ml_ = m;
    // The stored position, rotation and scale describe the previous matrix, so they are dropped
    // with it.
    psr_.reset();
}

// Gives the frame that ml_ is relative to. A cache root has no parent and takes the matrix of the
// object whose cache it is, so cached geometry follows that object.
Matrix BaseObject::GetUpMg() const {
    if (const BaseObject* up = GetUp()) return up->GetMg();
    const auto role = NodeAccess::role(this);
    if (role == NodeAccess::Role::Cache || role == NodeAccess::Role::DeformCache)
        return static_cast<const BaseObject*>(NodeAccess::owner(this))->GetMg();
    return Matrix();
}

// Goes up to the root on every call, so the cost grows with depth and a moved parent shows at
// once.
Matrix BaseObject::GetMg() const { return GetUpMg() * ml_; }

// Solves GetUpMg() * ml_ = m for ml_. A singular parent matrix inverts to all zeros, and ml_ then
// becomes zero as well.
void BaseObject::SetMg(const Matrix& m) { SetMl(~GetUpMg() * m); }

// Centre and half size: the plug-in's dimension, a polygon object's point
// bounds, otherwise 0.
static void object_dimension(const BaseObject* op, Vector* mp, Vector* rad) {
    *mp = *rad = Vector();
    // Plug-in data has the last word: if GetDimension leaves both results at 0, the point bounds
    // are not tried.
    if (auto* d = op->GetNodeData<ObjectData>()) {
        call_plugin(plugin_call(d, "GetDimension", op->GetType()),
                    [&] { d->GetDimension(const_cast<BaseObject*>(op), mp, rad); });
        return;
    }
    if (op->GetType() != Opolygon) return;
    const auto* p = static_cast<const PolygonObject*>(op);
    if (p->GetPointCount() == 0) return;
    // Starts from the first point, not the origin: x values 2 and 6 give centre 4 and half size 2,
    // while starting from 0 would give 3 and 3.
    Vector lo = p->GetPointR()[0], hi = lo;
    for (Int32 i = 1; i < p->GetPointCount(); ++i) {
        const Vector& v = p->GetPointR()[i];
        lo = Vector(std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z));
        hi = Vector(std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z));
    }
    *mp = (lo + hi) * 0.5;
    *rad = (hi - lo) * 0.5;
}

Vector BaseObject::GetMp() const {
    Vector mp, rad;
    object_dimension(this, &mp, &rad);
    return mp;
}

Vector BaseObject::GetRad() const {
    Vector mp, rad;
    object_dimension(this, &mp, &rad);
    return rad;
}

BaseObject* BaseObject::GetCache() const { return static_cast<BaseObject*>(cache_); }
BaseObject* BaseObject::GetDeformCache() const { return static_cast<BaseObject*>(deform_cache_); }

// Climbs to the top of the hierarchy first, because the cache role is on the root alone and the
// nodes below it are ordinary children. In nested caches this gives the nearest enclosing owner;
// outside a cache it gives null.
BaseObject* BaseObject::GetCacheParent() const {
    const BaseObject* root = this;
    while (root->GetUp()) root = root->GetUp();
    const auto role = NodeAccess::role(root);
    if (role == NodeAccess::Role::Cache || role == NodeAccess::Role::DeformCache)
        return static_cast<BaseObject*>(NodeAccess::owner(root));
    return nullptr;
}

Int32 BaseObject::GetTransformKeyCount() const { return anim_ ? static_cast<Int32>(anim_->keys.size()) : 0; }

Bool BaseObject::GetTransformKey(Int32 i, BaseTime* time, nbx::host::Psr* psr, Int32* interpolation) const {
    if (i < 0 || i >= GetTransformKeyCount()) return false;
    const nbx::host::TransformAnimation::Key& key = anim_->keys[static_cast<size_t>(i)];
    if (time) *time = key.time;
    if (psr) *psr = key.psr;
    if (interpolation) *interpolation = key.interpolation;
    return true;
}

BaseTag* BaseObject::GetFirstTag() const { return static_cast<BaseTag*>(first_tag_); }

// nr counts from 0 among tags of the wanted type, as the type test comes before the decrement. For
// tags of types A, B, A, asking for A with nr = 1 gives the third tag.
BaseTag* BaseObject::GetTag(Int32 type, Int32 nr) const {
    for (BaseTag* t = GetFirstTag(); t; t = t->GetNext())
        if (t->GetType() == type && nr-- == 0) return t;
    return nullptr;
}

void BaseObject::InsertTag(BaseTag* tag, BaseTag* pred) {
    if (!tag) return;
    // A pred that sits on another object is ignored and the tag goes first. Both ways unlink the
    // tag from its present list, so a tag of another object is moved, not shared.
    if (pred && pred->GetObject() == this) tag->InsertAfter(pred);
    else NodeAccess::insert_first(tag, &first_tag_, this, NodeAccess::Role::Tags);
}

BaseTag* BaseObject::MakeTag(Int32 type, BaseTag* pred) {
    BaseTag* t = BaseTag::Alloc(type);
    if (t) InsertTag(t, pred);
    return t;
}

BaseObject* BaseObject::GetClone(Int32 flags, AliasTrans* trn) const {
    AliasTrans local;
    BaseObject* c = NodeAccess::clone_object(this, flags, trn ? trn : &local);
    // Without a caller's translator the links are settled here, and true keeps links to nodes
    // outside the clone on their old targets. A caller that passes trn has to call Translate
    // itself once its copies are made.
    if (!trn) local.Translate(true);
    return c;
}

// ---- BaseTag ----------------------------------------------------------------------------

BaseTag* BaseTag::Alloc(Int32 type) {
    if (BaseTag* t = NodeAccess::new_tag(type)) return t;
    return NodeAccess::new_registered<BaseTag>(type, nbx::host::NodeKind::Tag,
                                               [type] { return new BaseTag(type); });
}

void BaseTag::Free(BaseTag*& tag) {
    NodeAccess::destroy(tag);
    tag = nullptr;
}

BaseObject* BaseTag::GetObject() const {
    // The role is checked before the cast, so a loose tag, whose role is None, gives null.
    return NodeAccess::role(this) == NodeAccess::Role::Tags ? static_cast<BaseObject*>(NodeAccess::owner(this))
                                                            : nullptr;
}

BaseTag* BaseTag::GetClone(Int32 flags, AliasTrans* trn) const {
    AliasTrans local;
    BaseTag* c = NodeAccess::clone_tag(this, flags, trn ? trn : &local);
    if (!trn) local.Translate(true);
    return c;
}
