// Typed values.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "../internal.h"

namespace {

// Holds single typed values and id-keyed lists of them. A GeData pairs a type code with a variant:
// containers and links sit behind owning pointers, and plugin-defined payloads are created,
// copied, compared and freed through their CustomDataTypeClass. A BaseContainer stores id and
// GeData pairs in insertion order, so its copies and comparisons run through GeData and recurse
// into nested containers. An AliasTrans passed to a container copy travels down to each link
// inside it. Getters answer a missing or differently typed value with a neutral default instead of
// failing.
const BaseContainer kEmptyContainer;

// Casting a float outside the integer range is undefined behaviour, so NaN becomes 0 and large
// values are clamped before the cast. What is left truncates toward zero: 2.9 gives 2, -2.9 gives
// -2, and 3e9 gives 2147483647.
Int32 float_to_int32(Float f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483647.0) return std::numeric_limits<Int32>::max();
    if (f <= -2147483648.0) return std::numeric_limits<Int32>::min();
    return static_cast<Int32>(f);
}

}  // namespace

// Frees the payload held so far, then takes over the other one. Clearing the source's data pointer
// is enough to prevent a double free, because the destructor needs both pointers set before it
// frees anything.
GeData::Custom& GeData::Custom::operator=(Custom&& o) noexcept {
    if (this != &o) {
        if (cls && data) cls->FreeData(data);
        cls = o.cls;
        data = o.data;
        o.data = nullptr;
    }
    return *this;
}

GeData::Custom::~Custom() {
    if (cls && data) cls->FreeData(data);
}

GeData::GeData(const GeData& o) { CopyData(o, nullptr); }

GeData::GeData(GeData&& o) noexcept : type_(o.type_), v_(std::move(o.v_)) {
    // A moved-from variant keeps its alternative, for instance a null container pointer. Resetting
    // type and variant together makes the source a proper empty value.
    o.type_ = DA_NIL;
    o.v_ = std::monostate{};
}

GeData& GeData::operator=(const GeData& o) {
    if (this != &o) CopyData(o, nullptr);
    return *this;
}

GeData& GeData::operator=(GeData&& o) noexcept {
    if (this != &o) {
        type_ = o.type_;
        v_ = std::move(o.v_);
        o.type_ = DA_NIL;
        o.v_ = std::monostate{};
    }
    return *this;
}

GeData::~GeData() = default;

void GeData::Free() {
    type_ = DA_NIL;
    v_ = std::monostate{};
}

// Deep copy: containers and links get new objects, and trn is handed on to them. Returns false
// when a custom payload cannot be allocated or copied, and the value is then empty instead of
// keeping its old content. The copy constructor and copy assignment ignore that result, so a
// failed copy shows up there as DA_NIL.
Bool GeData::CopyData(const GeData& src, AliasTrans* trn) {
    if (&src == this) return true;
    switch (src.type_) {
        case DA_CONTAINER: {
            auto c = std::make_unique<BaseContainer>();
            std::get<std::unique_ptr<BaseContainer>>(src.v_)->CopyTo(c.get(), 0, trn);
            v_ = std::move(c);
            break;
        }
        case DA_ALIASLINK: {
            auto l = std::make_unique<BaseLink>();
            l->CopyFrom(std::get<std::unique_ptr<BaseLink>>(src.v_).get(), 0, trn);
            v_ = std::move(l);
            break;
        }
        default:
            if (const Custom* c = std::get_if<Custom>(&src.v_)) {
                CustomDataType* d = c->cls->AllocData();
                if (!d) {
                    Free();
                    return false;
                }
                // From here mine owns d, so the failure return below releases the half-made
                // payload through its class.
                Custom mine(c->cls, d);
                if (!nbx::host::call_plugin(nbx::host::plugin_call(c->cls, "CopyData", type_),
                                            [&] { return c->cls->CopyData(c->data, d, trn); })) {
                    Free();
                    return false;
                }
                v_ = std::move(mine);
            } else {
                std::visit(
                    [this](const auto& x) {
                        using T = std::decay_t<decltype(x)>;
                        // The visitor is instantiated for each alternative, and those holding a
                        // unique_ptr cannot be copied. The constexpr test keeps it compiling;
                        // containers, links and custom payloads were dealt with before this point.
                        if constexpr (std::is_copy_constructible_v<T>) v_ = x;
                    },
                    src.v_);
            }
    }
    type_ = src.type_;
    return true;
}

// A float counts as true whenever it differs from zero, without rounding. So 0.5 is true here
// while GetInt32 returns 0 for it, and NaN is true as well.
Bool GeData::GetBool() const {
    if (const Int32* i = std::get_if<Int32>(&v_)) return *i != 0;
    if (const Float* f = std::get_if<Float>(&v_)) return *f != 0.0;
    return false;
}

Int32 GeData::GetInt32() const {
    if (const Int32* i = std::get_if<Int32>(&v_)) return *i;
    if (const Float* f = std::get_if<Float>(&v_)) return float_to_int32(*f);
    return 0;
}

Float GeData::GetFloat() const {
    if (const Float* f = std::get_if<Float>(&v_)) return *f;
    if (const Int32* i = std::get_if<Int32>(&v_)) return *i;
    return 0.0;
}

Vector GeData::GetVector() const {
    const Vector* v = std::get_if<Vector>(&v_);
    return v ? *v : Vector();
}

BaseTime GeData::GetTime() const {
    const BaseTime* t = std::get_if<BaseTime>(&v_);
    return t ? *t : BaseTime();
}

String GeData::GetString() const {
    const String* s = std::get_if<String>(&v_);
    return s ? *s : String();
}

Filename GeData::GetFilename() const {
    // File names are kept as plain strings in the variant, so this also converts a DA_STRING
    // value, and GetString can read a DA_FILENAME value.
    const String* s = std::get_if<String>(&v_);
    return s ? Filename(*s) : Filename();
}

// The container still belongs to this value. The pointer dies when the value is reassigned or
// freed, and changes made through it change the value itself.
BaseContainer* GeData::GetContainer() const {
    const auto* c = std::get_if<std::unique_ptr<BaseContainer>>(&v_);
    return c ? c->get() : nullptr;
}

BaseLink* GeData::GetBaseLink() const {
    const auto* l = std::get_if<std::unique_ptr<BaseLink>>(&v_);
    return l ? l->get() : nullptr;
}

BaseList2D* GeData::GetLink(const BaseDocument* doc, Int32 instanceof) const {
    const BaseLink* l = GetBaseLink();
    return l ? l->GetLink(doc, instanceof) : nullptr;
}

CustomDataType* GeData::GetCustomDataType(Int32 type) const {
    // The type must match exactly, since the caller will cast the result to the class that belongs
    // to that type. The payload remains owned by this value.
    if (type_ != type) return nullptr;
    const Custom* c = std::get_if<Custom>(&v_);
    return c ? c->data : nullptr;
}

void GeData::SetBool(Bool v) {
    type_ = DA_BOOL;
    // Booleans share the Int32 alternative, so GetInt32 reads them as 0 or 1. The type code still
    // differs, which makes a true DA_BOOL unequal to a DA_LONG of 1.
    v_ = Int32(v ? 1 : 0);
}
void GeData::SetInt32(Int32 v) {
    type_ = DA_LONG;
    v_ = v;
}
void GeData::SetFloat(Float v) {
    type_ = DA_REAL;
    v_ = v;
}
void GeData::SetVector(const Vector& v) {
    type_ = DA_VECTOR;
    v_ = v;
}
void GeData::SetTime(const BaseTime& v) {
    type_ = DA_TIME;
    v_ = v;
}
void GeData::SetString(const String& v) {
    type_ = DA_STRING;
    v_ = v;
}
void GeData::SetFilename(const Filename& v) {
    type_ = DA_FILENAME;
    v_ = v.GetString();
}
void GeData::SetContainer(const BaseContainer& v) {
    auto c = std::make_unique<BaseContainer>();
    v.CopyTo(c.get(), 0, nullptr);
    // The old content is released here, after the copy is complete, so v may be the very container
    // this value holds.
    v_ = std::move(c);
    type_ = DA_CONTAINER;
}
void GeData::SetBaseLink(const BaseLink& v) {
    auto l = std::make_unique<BaseLink>();
    l->CopyFrom(&v, 0, nullptr);
    v_ = std::move(l);
    type_ = DA_ALIASLINK;
}
void GeData::SetBaseList2D(BaseList2D* node) {
    auto l = std::make_unique<BaseLink>();
    // The node is stored as the target of a new link, so the value is read back through GetLink or
    // GetBaseLink.
    l->SetLink(node);
    v_ = std::move(l);
    type_ = DA_ALIASLINK;
}

// Copies data into a payload made by the class registered for type; data must really be of that
// class. An unknown type, a failed allocation or a failed copy empties the value and returns
// false.
Bool GeData::SetCustomDataType(Int32 type, const CustomDataType& data) {
    CustomDataTypeClass* cls = nbx::host::DataTypeRegistry::find(type);
    CustomDataType* d = cls ? cls->AllocData() : nullptr;
    if (!d) {
        Free();
        return false;
    }
    Custom mine(cls, d);
    if (!nbx::host::call_plugin(nbx::host::plugin_call(cls, "CopyData", type),
                                [&] { return cls->CopyData(&data, d, nullptr); })) {
        Free();
        return false;
    }
    v_ = std::move(mine);
    type_ = type;
    return true;
}

bool GeData::operator==(const GeData& o) const {
    // Values of different types are never equal, even if they would convert to the same number.
    if (type_ != o.type_) return false;
    if (const Custom* c = std::get_if<Custom>(&v_)) {
        const Custom* d = std::get_if<Custom>(&o.v_);
        // The class decides about its own payloads, and a Compare result of 0 means equal.
        return d && nbx::host::call_plugin(nbx::host::plugin_call(c->cls, "Compare", type_),
                                         [&] { return c->cls->Compare(c->data, d->data); }) == 0;
    }
    if (const BaseContainer* c = GetContainer()) {
        const BaseContainer* d = o.GetContainer();
        return d && *c == *d;
    }
    if (const BaseLink* l = GetBaseLink()) {
        const BaseLink* m = o.GetBaseLink();
        // Links are equal when they point at the same target, whichever link objects hold it.
        return m && l->GetTarget() == m->GetTarget();
    }
    // Exact comparison (NaN equal to NaN, times by numerator and
    // denominator): a value equals its stored and reloaded self.
    auto same = [](Float a, Float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    // std::get throws on the wrong alternative. This check lets the lines below call it on the
    // other value without testing again.
    if (v_.index() != o.v_.index()) return false;
    if (const Int32* i = std::get_if<Int32>(&v_)) return *i == std::get<Int32>(o.v_);
    if (const Float* f = std::get_if<Float>(&v_)) return same(*f, std::get<Float>(o.v_));
    if (const Vector* v = std::get_if<Vector>(&v_)) {
        const Vector& w = std::get<Vector>(o.v_);
        return same(v->x, w.x) && same(v->y, w.y) && same(v->z, w.z);
    }
    if (const BaseTime* t = std::get_if<BaseTime>(&v_)) {
        const BaseTime& u = std::get<BaseTime>(o.v_);
        // No reduction takes place: a time held as 1/25 differs from one held as 2/50, although
        // both name the same moment.
        return same(t->GetNumerator(), u.GetNumerator()) && same(t->GetDenominator(), u.GetDenominator());
    }
    if (const String* s = std::get_if<String>(&v_)) return *s == std::get<String>(o.v_);
    return true;   // both empty
}

// ---- CustomDataTypeClass defaults ----------------------------------------------

void CustomDataTypeClass::GetDefaultProperties(BaseContainer&) {}

// The default reports that the type supports no calculation and leaves the result argument
// untouched.
Bool CustomDataTypeClass::Calculate(Int32, const CustomDataType*, const CustomDataType*, CustomDataType*, Float) {
    return false;
}

Bool CustomDataTypeClass::InterpolateKeys(GeData&, const GeData&, const GeData&, Float, Int32) { return false; }

// ---- BaseContainer ---------------------------------------------------------------

namespace {
// GetData returns a reference, so a missing id needs an object that outlives the call. One shared
// empty value serves all containers.
const GeData kNil;
}  // namespace

// Returns the position of id or -1. While ascending_ holds, the ids are strictly increasing and a
// binary search works; otherwise the entries are scanned from the front.
std::ptrdiff_t BaseContainer::find_index(Int32 id) const {
    if (ascending_) {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                   [](const auto& e, Int32 key) { return e.first < key; });
        return it != entries_.end() && it->first == id ? it - entries_.begin() : -1;
    }
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == id) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

// Null means the id is absent, which GetData cannot tell apart from a stored empty value. The
// pointer leads into the entry vector, so adding or removing entries can invalidate it.
const GeData* BaseContainer::GetDataPointer(Int32 id) const {
    const std::ptrdiff_t i = find_index(id);
    return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
}
GeData* BaseContainer::GetDataPointer(Int32 id) {
    const std::ptrdiff_t i = find_index(id);
    return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
}
const GeData& BaseContainer::GetData(Int32 id) const {
    const GeData* d = GetDataPointer(id);
    return d ? *d : kNil;
}

Bool BaseContainer::GetBool(Int32 id, Bool preset) const {
    const GeData* d = GetDataPointer(id);
    // The preset replaces a missing entry, not one of another type. With a string stored under the
    // id, GetInt32(id, 5) returns 0, not 5. The typed getters below follow the same rule.
    return d ? d->GetBool() : preset;
}
Int32 BaseContainer::GetInt32(Int32 id, Int32 preset) const {
    const GeData* d = GetDataPointer(id);
    return d ? d->GetInt32() : preset;
}
Float BaseContainer::GetFloat(Int32 id, Float preset) const {
    const GeData* d = GetDataPointer(id);
    return d ? d->GetFloat() : preset;
}
Vector BaseContainer::GetVector(Int32 id, const Vector& preset) const {
    const GeData* d = GetDataPointer(id);
    return d ? d->GetVector() : preset;
}
BaseTime BaseContainer::GetTime(Int32 id, const BaseTime& preset) const {
    const GeData* d = GetDataPointer(id);
    return d ? d->GetTime() : preset;
}
String BaseContainer::GetString(Int32 id, const String& preset) const {
    const GeData* d = GetDataPointer(id);
    return d ? d->GetString() : preset;
}
Filename BaseContainer::GetFilename(Int32 id, const Filename& preset) const {
    const GeData* d = GetDataPointer(id);
    return d ? d->GetFilename() : preset;
}
// Returns a separate copy, so edits to it do not reach this container; GetContainerInstance gives
// access to the stored one.
BaseContainer BaseContainer::GetContainer(Int32 id) const {
    const BaseContainer* c = GetContainerInstance(id);
    return c ? *c : kEmptyContainer;
}
BaseContainer* BaseContainer::GetContainerInstance(Int32 id) {
    GeData* d = GetDataPointer(id);
    return d ? d->GetContainer() : nullptr;
}
const BaseContainer* BaseContainer::GetContainerInstance(Int32 id) const {
    const GeData* d = GetDataPointer(id);
    return d ? d->GetContainer() : nullptr;
}
BaseList2D* BaseContainer::GetLink(Int32 id, const BaseDocument* doc, Int32 instanceof) const {
    const GeData* d = GetDataPointer(id);
    return d ? d->GetLink(doc, instanceof) : nullptr;
}
CustomDataType* BaseContainer::GetCustomDataType(Int32 id, Int32 datatype) const {
    const GeData* d = GetDataPointer(id);
    return d ? d->GetCustomDataType(datatype) : nullptr;
}

template <typename V>
GeData* BaseContainer::set(Int32 id, V&& v) {
    // An id above the last one in an ascending list cannot exist yet, so filling in increasing
    // order appends without any search. With ids 10 and 20, setting 30 appends directly, setting
    // 20 overwrites in place, and setting 15 is searched for, not found, and appended as 10, 20,
    // 15.
    if (!ascending_ || (!entries_.empty() && id <= entries_.back().first)) {
        if (GeData* d = GetDataPointer(id)) {
            // The caller may pass the stored entry itself, in which case there is nothing to
            // assign.
            if (d != &v) *d = std::forward<V>(v);
            return d;
        }
        // The new id goes to the end and breaks the order, so lookups must scan from now on.
        // Sorting it in instead would change the order that index access exposes.
        ascending_ = false;
    }
    entries_.emplace_back(id, std::forward<V>(v));
    return &entries_.back().second;
}

GeData* BaseContainer::SetData(Int32 id, const GeData& v) { return set(id, v); }
GeData* BaseContainer::SetData(Int32 id, GeData&& v) { return set(id, std::move(v)); }

Bool BaseContainer::RemoveData(Int32 id) {
    const std::ptrdiff_t i = find_index(id);
    if (i < 0) return false;
    entries_.erase(entries_.begin() + i);   // the others keep their order
    // Erasing cannot break an ascending order, so the flag may stay set. A cleared flag returns to
    // true once the list is empty; removing 15 from 10, 20, 15 leaves it cleared, which costs
    // speed but not correctness.
    if (entries_.empty()) ascending_ = true;
    return true;
}

Int32 BaseContainer::GetType(Int32 id) const {
    const GeData* d = GetDataPointer(id);
    return d ? d->GetType() : DA_NIL;
}

// The index counts entries in stored order, which need not be id order. Outside the range the
// result is NOTOK.
Int32 BaseContainer::GetIndexId(Int32 index) const {
    return index >= 0 && index < GetEntryCount() ? entries_[static_cast<size_t>(index)].first : NOTOK;
}

const GeData* BaseContainer::GetIndexData(Int32 index) const {
    return index >= 0 && index < GetEntryCount() ? &entries_[static_cast<size_t>(index)].second : nullptr;
}

// Order does not matter: the same ids with equal values match however they were inserted. Equal
// sizes plus unique ids, which set maintains, make the one-way lookup sufficient.
bool BaseContainer::operator==(const BaseContainer& o) const {
    if (id_ != o.id_ || entries_.size() != o.entries_.size()) return false;
    for (const auto& e : entries_) {
        const GeData* d = o.GetDataPointer(e.first);
        if (!d || !(e.second == *d)) return false;
    }
    return true;
}

// The caller owns the returned container.
BaseContainer* BaseContainer::GetClone(Int32 flags, AliasTrans* trn) const {
    auto* c = new BaseContainer();
    CopyTo(c, flags, trn);
    return c;
}

void BaseContainer::CopyTo(BaseContainer* dst, Int32, AliasTrans* trn) const {
    if (!dst || dst == this) return;
    std::vector<std::pair<Int32, GeData>> copy;
    copy.reserve(entries_.size());
    for (const auto& e : entries_) {
        copy.emplace_back(e.first, GeData());
        // The copy constructor would pass no AliasTrans, so each entry is created empty and filled
        // through CopyData. An entry whose copy fails keeps its id with an empty value.
        copy.back().second.CopyData(e.second, trn);
    }
    dst->entries_ = std::move(copy);
    dst->id_ = id_;
    dst->ascending_ = ascending_;
}

// True when this id is a leading part of cmp or equal to it: levels A, B are part of A, B, C but
// not of A, C. An id without levels is part of every id. On false, pos is not written.
Bool DescID::IsPartOf(const DescID& cmp, Int32* pos) const {
    if (levels_.size() > cmp.levels_.size()) return false;
    for (size_t i = 0; i < levels_.size(); ++i)
        if (!(levels_[i] == cmp.levels_[i])) return false;
    if (pos) *pos = GetDepth();
    return true;
}
