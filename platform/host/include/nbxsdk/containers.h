#pragma once
// Values and parameter containers: GeData (one typed value), BaseContainer
// (values by id), custom data types, links between nodes and the alias
// translation that re-targets links when nodes are copied.

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "nbxsdk/basetime.h"
#include "nbxsdk/ids.h"
#include "nbxsdk/strings.h"
#include "nbxsdk/types.h"

class AliasTrans;
class BaseContainer;
class BaseDocument;
class BaseLink;
class BaseList2D;
class GeData;
class HyperFile;

namespace nbx::host {
struct LinkAnchor;
}

// Base of every custom data value. Values are allocated, copied, compared
// and freed by their type's CustomDataTypeClass, never by the holder.
class CustomDataType {};

class CustomDataTypeClass {
public:
    virtual ~CustomDataTypeClass() = default;
    virtual Int32 GetId() = 0;
    virtual CustomDataType* AllocData() = 0;
    virtual void FreeData(CustomDataType* data) = 0;
    // Links inside the value are copied through `aliastrans` when given, so a
    // document copy can re-target them.
    virtual Bool CopyData(const CustomDataType* src, CustomDataType* dst, AliasTrans* aliastrans) = 0;
    // 0 when equal; otherwise -1 or 1.
    virtual Int32 Compare(const CustomDataType* d1, const CustomDataType* d2) = 0;
    virtual Bool WriteData(const CustomDataType* data, HyperFile* hf) = 0;
    // `level` is the disk level the value was written with.
    virtual Bool ReadData(CustomDataType* data, HyperFile* hf, Int32 level) = 0;
    virtual const Char* GetResourceSym() = 0;
    // Description settings of a new parameter of this type (DESC_CUSTOMGUI,
    // DESC_ANIMATE, ...).
    virtual void GetDefaultProperties(BaseContainer& data);
    // Bit set of the calculation codes Calculate supports.
    virtual Int32 GetCalculationFlags() { return 0; }
    virtual Bool Calculate(Int32 calculation, const CustomDataType* d1, const CustomDataType* d2,
                           CustomDataType* res, Float parm);
    virtual Bool InterpolateKeys(GeData& res, const GeData& t_data1, const GeData& t_data2,
                                 Float mix, Int32 flags);
};

// A weak link to a list node: it never keeps the node alive and answers
// null once the node is gone. Not copyable; copy it with CopyFrom.
class BaseLink {
public:
    BaseLink() = default;
    ~BaseLink();
    BaseLink(const BaseLink&) = delete;
    BaseLink& operator=(const BaseLink&) = delete;

    static BaseLink* Alloc();
    static void Free(BaseLink*& link);

    // The node, when it still exists and, for a non-null `doc`, is part of
    // that document; with `instanceof` non-zero also only when the node has
    // that type.
    BaseList2D* GetLink(const BaseDocument* doc, Int32 instanceof = 0) const;
    void SetLink(BaseList2D* node);
    // Links the same node as `src`. With an alias translation the link is
    // re-targeted by AliasTrans::Translate when that node was copied.
    Bool CopyFrom(const BaseLink* src, Int32 flags, AliasTrans* trn);
    BaseLink* GetClone(Int32 flags, AliasTrans* trn) const;

    // Layer access: the node whatever its document (null once it is gone).
    BaseList2D* GetTarget() const;

private:
    friend class AliasTrans;
    std::shared_ptr<nbx::host::LinkAnchor> anchor_;
    AliasTrans* trans_ = nullptr;   // registered for re-targeting
};

// Collects, during a copy of nodes, which node became which and which links
// were copied; Translate then points every copied link whose node was
// copied at that node's copy.
class AliasTrans {
public:
    AliasTrans() = default;
    ~AliasTrans();
    AliasTrans(const AliasTrans&) = delete;
    AliasTrans& operator=(const AliasTrans&) = delete;

    static AliasTrans* Alloc();
    static void Free(AliasTrans*& trn);

    Bool Init(const BaseDocument* doc);
    // connect_oldgoals: links to nodes that were not copied keep them;
    // otherwise they are cleared.
    void Translate(Bool connect_oldgoals);

    // Layer side of copying.
    void AddNode(const BaseList2D* original, BaseList2D* copy);
    void AddLink(BaseLink* link);
    void RemoveLink(BaseLink* link);

private:
    std::unordered_map<const BaseList2D*, BaseList2D*> nodes_;
    std::vector<BaseLink*> links_;
};

// One typed value. Numbers convert among Bool, Int32 and Float, strings and
// file names into each other; other getters of a value of another type
// answer the type's empty value.
class GeData {
public:
    GeData() = default;
    GeData(bool v) { SetBool(v); }
    GeData(Int32 v) { SetInt32(v); }
    GeData(Float v) { SetFloat(v); }
    GeData(const Vector& v) { SetVector(v); }
    GeData(const BaseTime& v) { SetTime(v); }
    GeData(const String& v) { SetString(v); }
    GeData(const Char* v) { SetString(String(v)); }
    GeData(const Filename& v) { SetFilename(v); }
    GeData(const BaseContainer& v) { SetContainer(v); }
    GeData(BaseList2D* link) { SetBaseList2D(link); }
    // A copy of `data`, a value of the custom data type `type`; an empty
    // value when that type is not registered.
    GeData(Int32 type, const CustomDataType& data) { SetCustomDataType(type, data); }

    GeData(const GeData& o);
    GeData(GeData&& o) noexcept;
    GeData& operator=(const GeData& o);
    GeData& operator=(GeData&& o) noexcept;
    ~GeData();

    // DA_* or the custom data type's id; DA_NIL when empty.
    Int32 GetType() const { return type_; }
    void Free();

    Bool GetBool() const;
    Int32 GetInt32() const;
    Float GetFloat() const;
    Vector GetVector() const;
    BaseTime GetTime() const;
    String GetString() const;
    Filename GetFilename() const;
    // The sub-container, or null.
    BaseContainer* GetContainer() const;
    BaseList2D* GetLink(const BaseDocument* doc, Int32 instanceof = 0) const;
    // The link of a DA_ALIASLINK value, or null.
    BaseLink* GetBaseLink() const;
    // The custom value when this holds one of type `type`, else null.
    CustomDataType* GetCustomDataType(Int32 type) const;

    void SetBool(Bool v);
    void SetInt32(Int32 v);
    void SetFloat(Float v);
    void SetVector(const Vector& v);
    void SetTime(const BaseTime& v);
    void SetString(const String& v);
    void SetFilename(const Filename& v);
    void SetContainer(const BaseContainer& v);
    void SetBaseLink(const BaseLink& v);
    void SetBaseList2D(BaseList2D* node);
    Bool SetCustomDataType(Int32 type, const CustomDataType& data);

    // Links and custom values are copied through `trn` (see AliasTrans).
    Bool CopyData(const GeData& src, AliasTrans* trn);

    bool operator==(const GeData& o) const;
    bool operator!=(const GeData& o) const { return !(*this == o); }

private:
    // Owns a custom value and frees it through its class.
    struct Custom {
        CustomDataTypeClass* cls = nullptr;
        CustomDataType* data = nullptr;
        Custom(CustomDataTypeClass* c, CustomDataType* d) : cls(c), data(d) {}
        Custom(Custom&& o) noexcept : cls(o.cls), data(o.data) { o.data = nullptr; }
        Custom& operator=(Custom&& o) noexcept;
        Custom(const Custom&) = delete;
        Custom& operator=(const Custom&) = delete;
        ~Custom();
    };
    using Value = std::variant<std::monostate, Int32, Float, Vector, BaseTime, String,
                               std::unique_ptr<BaseContainer>, std::unique_ptr<BaseLink>, Custom>;

    Int32 type_ = DA_NIL;
    Value v_;
};

// Values by id, in the order they were first set.
class BaseContainer {
public:
    BaseContainer() = default;
    explicit BaseContainer(Int32 id) : id_(id) {}

    Int32 GetId() const { return id_; }
    void SetId(Int32 id) { id_ = id; }

    // Each getter answers `preset` only when `id` is absent.
    Bool GetBool(Int32 id, Bool preset = false) const;
    Int32 GetInt32(Int32 id, Int32 preset = 0) const;
    Float GetFloat(Int32 id, Float preset = 0.0) const;
    Vector GetVector(Int32 id, const Vector& preset = Vector()) const;
    BaseTime GetTime(Int32 id, const BaseTime& preset = BaseTime()) const;
    String GetString(Int32 id, const String& preset = String()) const;
    Filename GetFilename(Int32 id, const Filename& preset = Filename()) const;
    // A copy of the sub-container (empty when absent).
    BaseContainer GetContainer(Int32 id) const;
    BaseContainer* GetContainerInstance(Int32 id);
    const BaseContainer* GetContainerInstance(Int32 id) const;
    BaseList2D* GetLink(Int32 id, const BaseDocument* doc, Int32 instanceof = 0) const;
    CustomDataType* GetCustomDataType(Int32 id, Int32 datatype) const;
    // The value, or null when absent.
    const GeData* GetDataPointer(Int32 id) const;
    GeData* GetDataPointer(Int32 id);
    // The value, or an empty one when absent.
    const GeData& GetData(Int32 id) const;

    void SetBool(Int32 id, Bool v) { SetData(id, GeData(v)); }
    void SetInt32(Int32 id, Int32 v) { SetData(id, GeData(v)); }
    void SetFloat(Int32 id, Float v) { SetData(id, GeData(v)); }
    void SetVector(Int32 id, const Vector& v) { SetData(id, GeData(v)); }
    void SetTime(Int32 id, const BaseTime& v) { SetData(id, GeData(v)); }
    void SetString(Int32 id, const String& v) { SetData(id, GeData(v)); }
    void SetFilename(Int32 id, const Filename& v) { SetData(id, GeData(v)); }
    void SetContainer(Int32 id, const BaseContainer& v) { SetData(id, GeData(v)); }
    void SetLink(Int32 id, BaseList2D* node) { SetData(id, GeData(node)); }
    GeData* SetData(Int32 id, const GeData& v);
    GeData* SetData(Int32 id, GeData&& v);

    Bool RemoveData(Int32 id);
    void FlushAll() {
        entries_.clear();
        ascending_ = true;
    }

    // The entry type of `id` (DA_STRING 130, DA_ALIASLINK 133, a custom
    // type's id, ...); DA_NIL when absent.
    Int32 GetType(Int32 id) const;

    // Browsing in order: the id and value of entry `index`, NOTOK / null past
    // the end.
    Int32 GetIndexId(Int32 index) const;
    const GeData* GetIndexData(Int32 index) const;
    Int32 GetEntryCount() const { return static_cast<Int32>(entries_.size()); }

    // Equal ids and the same ids with equal values, in any order.
    bool operator==(const BaseContainer& o) const;
    bool operator!=(const BaseContainer& o) const { return !(*this == o); }

    BaseContainer* GetClone(Int32 flags, AliasTrans* trn) const;
    // dst becomes a copy of this; links and custom values through `trn`.
    void CopyTo(BaseContainer* dst, Int32 flags, AliasTrans* trn) const;

private:
    // The entry of `id`, -1 when absent.
    std::ptrdiff_t find_index(Int32 id) const;
    template <typename V>
    GeData* set(Int32 id, V&& v);

    std::vector<std::pair<Int32, GeData>> entries_;
    Int32 id_ = 0;
    // The ids ascend in entry order, as they do in most containers (set
    // in order, or read back from a file written in order): a lookup then
    // halves the entries and a new greatest id is appended without one, so
    // filling a container of a million entries (a particle set's) takes
    // linear time instead of quadratic.
    bool ascending_ = true;
};

struct DescLevel {
    Int32 id = 0;
    Int32 dtype = 0;
    Int32 creator = 0;
    DescLevel() = default;
    DescLevel(Int32 id_, Int32 dtype_ = 0, Int32 creator_ = 0) : id(id_), dtype(dtype_), creator(creator_) {}
    // Levels match by id; data types only when both are given.
    bool operator==(const DescLevel& o) const {
        return id == o.id && (dtype == 0 || o.dtype == 0 || dtype == o.dtype);
    }
};

// The address of a parameter: one level per step into a value.
class DescID {
public:
    DescID() = default;
    DescID(const DescLevel& l1) : levels_{l1} {}
    DescID(const DescLevel& l1, const DescLevel& l2) : levels_{l1, l2} {}
    DescID(const DescLevel& l1, const DescLevel& l2, const DescLevel& l3) : levels_{l1, l2, l3} {}

    Int32 GetDepth() const { return static_cast<Int32>(levels_.size()); }
    const DescLevel& operator[](Int32 pos) const { return levels_[static_cast<size_t>(pos)]; }
    void PushId(const DescLevel& l) { levels_.push_back(l); }
    // True when `cmp` begins with all levels of this id; *pos receives the
    // number of levels that matched.
    Bool IsPartOf(const DescID& cmp, Int32* pos) const;
    bool operator==(const DescID& o) const { return levels_ == o.levels_; }
    bool operator!=(const DescID& o) const { return !(*this == o); }

private:
    std::vector<DescLevel> levels_;
};
