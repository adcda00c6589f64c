#pragma once
// Nodes of a document: the list node, named nodes with parameters and
// tracks, objects and tags, and the plug-in side of a node (NodeData and
// its object and tag variants).
//
// A node in a list belongs to that list: freeing a node frees its children,
// its tags and its caches. Remove() hands a node back to the caller.

#include <memory>
#include <optional>
#include <vector>

#include "nbxsdk/containers.h"

class BaseDocument;
class BaseDraw;
class BaseDrawHelp;
class BaseObject;
struct BaseParticle;
class BaseTag;
class BaseThread;
class CTrack;
class Description;
class NodeData;
struct Particle;

namespace nbx::host {
struct LinkAnchor;
struct NodeAccess;
struct NodeType;
struct TransformAnimation;

// Position, rotation (heading, pitch, bank in degrees) and scale. The
// matrix is T(pos) * Ry(heading) * Rx(pitch) * Rz(bank) * S(scale).
struct Psr {
    Vector pos;
    Vector rot;
    Vector scale{1.0, 1.0, 1.0};
    bool operator==(const Psr& o) const { return pos == o.pos && rot == o.rot && scale == o.scale; }
};
Matrix psr_to_matrix(const Psr& psr);
}  // namespace nbx::host

using DataAllocator = NodeData*();

class GeListNode {
public:
    virtual ~GeListNode();
    GeListNode(const GeListNode&) = delete;
    GeListNode& operator=(const GeListNode&) = delete;

    GeListNode* GetNext() const { return next_; }
    GeListNode* GetPred() const { return pred_; }
    GeListNode* GetUp() const { return up_; }
    GeListNode* GetDown() const { return down_; }
    GeListNode* GetDownLast() const;

    // Each first takes this node out of the list it is in; a node is never
    // put into its own subtree (such a call does nothing).
    void InsertBefore(GeListNode* bl);
    void InsertAfter(GeListNode* bl);
    void InsertUnder(GeListNode* bl);       // as the first child
    void InsertUnderLast(GeListNode* bl);   // as the last child
    void Remove();

    // The document the node is part of (through parents, the object of a
    // tag, the generator of a cache), or null.
    BaseDocument* GetDocument() const;

    // The plug-in part of a plug-in node, else null.
    template <typename T = NodeData>
    T* GetNodeData() const { return static_cast<T*>(data_); }
    // Answers true for nodes without a plug-in part.
    Bool Message(Int32 type, void* data = nullptr);

    Int32 GetType() const { return type_; }
    Bool IsInstanceOf(Int32 type) const { return type_ == type; }

    Bool GetBit(Int32 mask) const { return (bits_ & mask) != 0; }
    void SetBit(Int32 mask) { bits_ |= mask; }
    void DelBit(Int32 mask) { bits_ &= ~mask; }
    Int32 GetAllBits() const { return bits_; }
    void SetAllBits(Int32 bits) { bits_ = bits; }

    // A copy of the node with everything below it (children, tags, caches,
    // tracks); plug-in nodes get their own part copied by NodeData::CopyTo.
    // Null when a plug-in's CopyTo refuses.
    virtual GeListNode* GetClone(Int32 flags, AliasTrans* trn) const;

protected:
    explicit GeListNode(Int32 type) : type_(type) {}

private:
    friend struct nbx::host::NodeAccess;
    enum class ListRole : unsigned char {
        None, Children, Objects, Tags, Cache, DeformCache, RenderData, VideoPosts, Materials, Shaders
    };

    Int32 type_;
    Int32 bits_ = 0;
    GeListNode* next_ = nullptr;
    GeListNode* pred_ = nullptr;
    GeListNode* up_ = nullptr;
    GeListNode* down_ = nullptr;
    GeListNode** head_ = nullptr;    // where the first node of this node's list is kept
    GeListNode* owner_ = nullptr;    // what holds that list: parent, document, object, render data
    ListRole role_ = ListRole::None;
    NodeData* data_ = nullptr;
    const nbx::host::NodeType* registration_ = nullptr;
};

class BaseList2D : public GeListNode {
public:
    ~BaseList2D() override;

    String GetName() const { return name_; }
    void SetName(const String& name) { name_ = name; }
    String GetTypeName() const;

    BaseContainer* GetDataInstance() { return &data_; }
    const BaseContainer* GetDataInstance() const { return &data_; }
    BaseContainer GetData() const { return data_; }

    // Through the plug-in's GetDParameter / SetDParameter first; otherwise
    // the container entry of a one-level id. GetParameter answers false for
    // an absent entry; ids of parts of values (two levels and more) reach
    // only the plug-in.
    Bool GetParameter(const DescID& id, GeData& t_data, Int32 flags);
    Bool SetParameter(const DescID& id, const GeData& t_data, Int32 flags);

    // Counts changes; GetDirty answers the count for the flags' kinds.
    void SetDirty(Int32 flags);
    UInt32 GetDirty(Int32 flags) const;

    // The track of a parameter, or null.
    CTrack* FindCTrack(const DescID& id) const;
    // Takes the track (its parameter must have none yet).
    Bool InsertTrackSorted(CTrack* track);
    Int32 GetCTrackCount() const { return static_cast<Int32>(tracks_.size()); }
    CTrack* GetCTrack(Int32 index) const;

protected:
    explicit BaseList2D(Int32 type);

private:
    friend struct nbx::host::NodeAccess;
    friend class CTrack;
    String name_;
    BaseContainer data_;
    std::vector<std::unique_ptr<CTrack>> tracks_;
    UInt32 dirty_data_ = 0;
    UInt32 dirty_other_ = 0;
    std::shared_ptr<nbx::host::LinkAnchor> anchor_;
};

// The plug-in part of a node, made by the registered allocator.
class NodeData {
public:
    virtual ~NodeData() = default;
    // The node this part belongs to.
    GeListNode* Get() const { return node_; }

    virtual Bool Init(GeListNode* node) { (void)node; return true; }
    virtual void Free(GeListNode* node) { (void)node; }
    virtual Bool Read(GeListNode* node, HyperFile* hf, Int32 level);
    virtual Bool Write(GeListNode* node, HyperFile* hf);
    virtual Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, Int32 flags, AliasTrans* trn);
    virtual Bool Message(GeListNode* node, Int32 type, void* data);
    virtual Bool GetDDescription(GeListNode* node, Description* description, Int32& flags);
    virtual Bool GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, Int32& flags);
    virtual Bool SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, Int32& flags);
    virtual Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, Int32 flags,
                              const BaseContainer* itemdesc);
    virtual Bool GetBubbleHelp(GeListNode* node, String& str);

private:
    friend struct nbx::host::NodeAccess;
    GeListNode* node_ = nullptr;
};

// Payload of MSG_DESCRIPTION_COMMAND: the element that was used.
struct DescriptionCommand {
    DescID id;
};

// Payload of MSG_DESCRIPTION_CHECKUPDATE: the parameter that changed.
struct DescriptionCheckUpdate {
    const DescID* descid = nullptr;
    BaseDocument* doc = nullptr;
    Int32 drawflags = 0;
};

// Payload of MSG_GETCUSTOMICON: the node fills the icon record with its own
// icon and sets `filled`.
struct IconData;
struct GetCustomIconData {
    IconData* dat = nullptr;
    Bool filled = false;
};

struct HandleInfo {
    Vector position;
    Vector direction;
    Int32 type = 0;
};

// Collected by the host before it runs the objects' Execute: lower
// priorities run first, equal ones in document order.
class PriorityList {
public:
    Bool Add(GeListNode* node, Int32 priority, Int32 flags);

    struct Item {
        GeListNode* node;
        Int32 priority;
        Int32 flags;
    };
    const std::vector<Item>& GetItems() const { return items_; }

private:
    std::vector<Item> items_;
};

class ObjectData : public NodeData {
public:
    virtual void GetDimension(BaseObject* op, Vector* mp, Vector* rad);
    // DRAWRESULT_ERROR, DRAWRESULT_OK or DRAWRESULT_SKIP.
    virtual Int32 Draw(BaseObject* op, Int32 drawpass, BaseDraw* bd, BaseDrawHelp* bh);
    // Called for objects registered with OBJECT_CALL_ADDEXECUTION.
    virtual Bool AddToExecution(BaseObject* op, PriorityList* list);
    virtual Int32 Execute(BaseObject* op, BaseDocument* doc, BaseThread* bt, Int32 priority, Int32 flags);
    virtual void ModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, Int32 pcnt, Float diff);
    virtual Int32 GetHandleCount(BaseObject* op);
    virtual void GetHandle(BaseObject* op, Int32 i, HandleInfo& info);
    virtual void SetHandle(BaseObject* op, Int32 i, Vector p, const HandleInfo& info);
};

class TagData : public NodeData {
public:
    virtual Int32 Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread* bt, Int32 priority,
                          Int32 flags);
};

class BaseObject : public BaseList2D {
public:
    ~BaseObject() override;

    // A new object of a built-in type (Opolygon, Oparticle, Onull, Olight,
    // Ocamera), a registered object plug-in (Init has run) or a known type of
    // another product; null for anything else.
    static BaseObject* Alloc(Int32 type);
    static void Free(BaseObject*& op);

    BaseObject* GetNext() const { return static_cast<BaseObject*>(GeListNode::GetNext()); }
    BaseObject* GetPred() const { return static_cast<BaseObject*>(GeListNode::GetPred()); }
    BaseObject* GetUp() const { return static_cast<BaseObject*>(GeListNode::GetUp()); }
    BaseObject* GetDown() const { return static_cast<BaseObject*>(GeListNode::GetDown()); }
    BaseObject* GetDownLast() const { return static_cast<BaseObject*>(GeListNode::GetDownLast()); }

    // Local matrix (relative to the parent, or for the root of a cache to
    // its generator) and global matrix.
    Matrix GetMl() const { return ml_; }
    void SetMl(const Matrix& m);
    Matrix GetMg() const;
    void SetMg(const Matrix& m);
    // The global matrix of the parent (of the generator for a cache's root).
    Matrix GetUpMg() const;

    // Bounding box centre and half size in local coordinates: from the
    // plug-in's GetDimension, from the points of a polygon object, else 0.
    Vector GetMp() const;
    Vector GetRad() const;

    BaseObject* GetCache() const;
    BaseObject* GetDeformCache() const;
    // The generator whose cache holds this object, or null.
    BaseObject* GetCacheParent() const;

    BaseTag* GetFirstTag() const;
    // The nr-th tag of that type, or null.
    BaseTag* GetTag(Int32 type, Int32 nr = 0) const;
    // After `pred`, or first when null.
    void InsertTag(BaseTag* tag, BaseTag* pred = nullptr);
    BaseTag* MakeTag(Int32 type, BaseTag* pred = nullptr);

    // The enabled switch.
    Bool GetDeformMode() const { return enabled_; }
    void SetDeformMode(Bool on) { enabled_ = on; }
    // MODE_ON, MODE_OFF or MODE_UNDEF (follow the parent).
    Int32 GetEditorMode() const { return editor_mode_; }
    void SetEditorMode(Int32 mode) { editor_mode_ = mode; }
    Int32 GetRenderMode() const { return render_mode_; }
    void SetRenderMode(Int32 mode) { render_mode_ = mode; }
    // The object's unique number (may be 0 or below, e.g. inside caches).
    Int32 GetUniqueIP() const { return uip_; }
    void SetUniqueIP(Int32 uip) { uip_ = uip; }

    BaseObject* GetClone(Int32 flags, AliasTrans* trn) const override;

    // Layer access: the keys of the object's transform track (the layer's
    // own track of its local position, rotation and scale), in time order.
    Int32 GetTransformKeyCount() const;
    // Key `i`: its time, the local transform it holds and how it
    // interpolates to the next (CINTERPOLATION_*); false beyond the keys.
    Bool GetTransformKey(Int32 i, BaseTime* time, nbx::host::Psr* psr, Int32* interpolation) const;

protected:
    explicit BaseObject(Int32 type);

private:
    friend struct nbx::host::NodeAccess;
    Matrix ml_;
    std::optional<nbx::host::Psr> psr_;   // the form ml_ was made from, while unchanged
    std::unique_ptr<nbx::host::TransformAnimation> anim_;
    GeListNode* first_tag_ = nullptr;
    GeListNode* cache_ = nullptr;
    GeListNode* deform_cache_ = nullptr;
    Bool enabled_ = true;
    Int32 editor_mode_ = MODE_UNDEF;
    Int32 render_mode_ = MODE_UNDEF;
    Int32 uip_ = 0;
};

class BaseTag : public BaseList2D {
public:
    // A new tag of a built-in type or a registered tag plug-in; null otherwise.
    static BaseTag* Alloc(Int32 type);
    static void Free(BaseTag*& tag);

    BaseObject* GetObject() const;
    BaseTag* GetNext() const { return static_cast<BaseTag*>(GeListNode::GetNext()); }
    BaseTag* GetPred() const { return static_cast<BaseTag*>(GeListNode::GetPred()); }

    BaseTag* GetClone(Int32 flags, AliasTrans* trn) const override;

protected:
    explicit BaseTag(Int32 type) : BaseList2D(type) {}

private:
    friend struct nbx::host::NodeAccess;
};
