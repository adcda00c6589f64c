// The stand-ins of the host's particle system and of the RF library: their
// function tables, the calls that reach them through CheckLib, and the data
// behind them. The XP stand-in is xp_particles.cpp.

#include <cstddef>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <map>
#include <mutex>

#include "../internal.h"

// ---- the host's particle system: groups and handles ----------------------------------------

struct TPHandleImpl : TP_PHandle {
    const TP_PGroup* group = nullptr;
    // Address of the next element in the same group's vector, null on the last one.
    const TPHandleImpl* next = nullptr;
    // Stays -1 until GroupsChanged fills it in; record_of answers null for a negative id.
    Int32 id = -1;
};

// What really stands behind a TP_PGroup pointer. The table functions cast down to it unchecked, so
// no other kind of group may reach them.
struct TPGroupImpl : TP_PGroup {
    std::vector<TPHandleImpl> handles;
};

TP_MasterSystem::~TP_MasterSystem() = default;

// Rebuilds the group objects and their handle chains from the id lists in groups_. It has to
// follow any change to those lists, or Group() goes on giving the old groups. The system lets go
// of the earlier groups here, so pointers taken from Group() must not be kept across the call.
void TP_MasterSystem::GroupsChanged() {
    group_nodes_.clear();
    for (const std::vector<Int32>& ids : groups_) {
        auto g = std::make_shared<TPGroupImpl>();
        // Full size at once: the links below are addresses of elements, which a later growth of
        // the vector would leave dangling.
        g->handles.resize(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            g->handles[i].group = g.get();
            g->handles[i].id = ids[i];
            // Ids 4, 7, 9 chain as 4 to 7 to 9 to null; the bound test keeps the last handle from
            // pointing past the vector.
            g->handles[i].next = i + 1 < ids.size() ? &g->handles[i + 1] : nullptr;
        }
        // Moves the shared pointer, not the group, so the addresses stored in the handles still
        // hold.
        group_nodes_.push_back(std::move(g));
    }
}

// The pointer is borrowed from the system; an index out of range gives null.
TP_PGroup* TP_MasterSystem::Group(Int32 i) const {
    return i >= 0 && i < static_cast<Int32>(group_nodes_.size()) ? group_nodes_[static_cast<size_t>(i)].get() : nullptr;
}

// A request for zero bytes takes one, because calloc may answer null for zero and a caller could
// not tell that from failure.
void* NewMemClear(size_t bytes) { return std::calloc(1, bytes ? bytes : 1); }
// Pairs with NewMemClear. The caller's pointer is set to null, so a second call on it frees
// nothing.
void DeleteMem(void*& p) {
    std::free(p);
    p = nullptr;
}

namespace {

using Record = TP_MasterSystem::Record;

// An id is an index into Particles(). The pointer holds only until that vector is resized or
// replaced.
const Record* record_of(const TP_MasterSystem* ps, Int32 id) {
    const auto& p = ps->Particles();
    return id >= 0 && static_cast<size_t>(id) < p.size() ? &p[static_cast<size_t>(id)] : nullptr;
}
Record* record_of(TP_MasterSystem* ps, Int32 id) {
    auto& p = ps->Particles();
    return id >= 0 && static_cast<size_t>(id) < p.size() ? &p[static_cast<size_t>(id)] : nullptr;
}

// The header must stay the first member: it is what gets installed, and library_table casts the
// pointer it gets back to the whole table. That function also measures up to the end of the wanted
// member, so a new function belongs at the end, where it moves no other.
struct TPLibrary {
    C4DLibrary header;
    Int32 (*count)(const TP_MasterSystem*);
    Bool (*alive)(const TP_MasterSystem*, Int32);
    Vector (*position)(const TP_MasterSystem*, Int32);
    Vector (*velocity)(const TP_MasterSystem*, Int32);
    BaseTime (*age)(const TP_MasterSystem*, Int32);
    Float (*mass)(const TP_MasterSystem*, Int32);
    Float (*size)(const TP_MasterSystem*, Int32);
    void (*set_velocity)(TP_MasterSystem*, Int32, const Vector&);
    void (*set_spin)(TP_MasterSystem*, Int32, const Vector&, Float);
    Vector (*spin_axis)(const TP_MasterSystem*, Int32);
    Float (*spin_amount)(const TP_MasterSystem*, Int32);
    Int32 (*group_count)(const TP_PGroup*);
    TP_PHandle* (*group_first)(const TP_PGroup*);
    TP_PHandle* (*handle_next)(const TP_PHandle*);
    Int32 (*handle_id)(const TP_PHandle*);
};

// The functions are matched to the members by position. Mass and size have the same signature, so
// swapping them would compile and give wrong values.
TPLibrary tp_library{
    C4DLibrary{},
    [](const TP_MasterSystem* ps) { return static_cast<Int32>(ps->Particles().size()); },
    [](const TP_MasterSystem* ps, Int32 id) -> Bool {
        // The alive flag is looked at here alone; the other readers return the stored values of a
        // dead particle too.
        const Record* r = record_of(ps, id);
        return r && r->alive;
    },
    [](const TP_MasterSystem* ps, Int32 id) { const Record* r = record_of(ps, id); return r ? r->pos : Vector(); },
    [](const TP_MasterSystem* ps, Int32 id) { const Record* r = record_of(ps, id); return r ? r->vel : Vector(); },
    [](const TP_MasterSystem* ps, Int32 id) {
        // An age of 0.5 s becomes 500000 / 1000000; an unknown id gets 0 / 1, a zero time with a
        // usable denominator.
        const Record* r = record_of(ps, id);
        // Ages in whole microseconds, as a time of numerator and denominator.
        return r ? BaseTime(std::round(r->age * 1e6), 1e6) : BaseTime(0.0, 1.0);
    },
    [](const TP_MasterSystem* ps, Int32 id) { const Record* r = record_of(ps, id); return r ? r->mass : 0.0; },
    [](const TP_MasterSystem* ps, Int32 id) { const Record* r = record_of(ps, id); return r ? r->size : 0.0; },
    [](TP_MasterSystem* ps, Int32 id, const Vector& v) {
        // An unknown id is ignored, and the caller is not told.
        if (Record* r = record_of(ps, id)) r->vel = v;
    },
    [](TP_MasterSystem* ps, Int32 id, const Vector& axis, Float amount) {
        // The axis is kept as given, without normalising, so SpinAxis returns the same length that
        // was set.
        if (Record* r = record_of(ps, id)) {
            r->spin_axis = axis;
            r->spin = amount;
        }
    },
    [](const TP_MasterSystem* ps, Int32 id) { const Record* r = record_of(ps, id); return r ? r->spin_axis : Vector(); },
    [](const TP_MasterSystem* ps, Int32 id) { const Record* r = record_of(ps, id); return r ? r->spin : 0.0; },
    [](const TP_PGroup* g) { return static_cast<Int32>(static_cast<const TPGroupImpl*>(g)->handles.size()); },
    [](const TP_PGroup* g) -> TP_PHandle* {
        // Null for an empty group ends a First/Next loop before its first pass.
        auto* impl = static_cast<const TPGroupImpl*>(g);
        return impl->handles.empty() ? nullptr : const_cast<TPHandleImpl*>(&impl->handles[0]);
    },
    [](const TP_PHandle* h) -> TP_PHandle* { return const_cast<TPHandleImpl*>(static_cast<const TPHandleImpl*>(h)->next); },
    [](const TP_PHandle* h) { return static_cast<const TPHandleImpl*>(h)->id; },
};

// Looks the table up on each call and runs one member of it. When the library or the member is
// absent, the caller gets a neutral result instead: nothing for void, 0 / 1 for a time, otherwise
// a value-initialised R, such as 0 or null.
template <class F, class... Args>
auto tp_call(F TPLibrary::*member, Args&&... args) -> decltype((tp_library.*member)(args...)) {
    using R = decltype((tp_library.*member)(args...));
    // The test is made per member: a table too short for this one counts as absent here, though
    // its earlier members can still be called.
    const TPLibrary* t = nbx::host::library_table(ID_TP_LIBRARY, member, tp_library);
    if (!t || !(t->*member)) {
        if constexpr (std::is_void_v<R>) return;
        else if constexpr (std::is_same_v<R, BaseTime>) return BaseTime(0.0, 1.0);
        else return R{};
    }
    return (t->*member)(args...);
}

}  // namespace

// Counts records, dead ones included. This and the methods below only forward to the table, whose
// functions must therefore read Particles() directly: calling these methods from there would come
// back through the table without end.
Int32 TP_MasterSystem::NumParticles() const { return tp_call(&TPLibrary::count, this); }
Bool TP_MasterSystem::Alive(Int32 id) const { return tp_call(&TPLibrary::alive, this, id); }
Vector TP_MasterSystem::Position(Int32 id) const { return tp_call(&TPLibrary::position, this, id); }
Vector TP_MasterSystem::Velocity(Int32 id) const { return tp_call(&TPLibrary::velocity, this, id); }
BaseTime TP_MasterSystem::Age(Int32 id) const { return tp_call(&TPLibrary::age, this, id); }
Float TP_MasterSystem::Mass(Int32 id) const { return tp_call(&TPLibrary::mass, this, id); }
Float TP_MasterSystem::Size(Int32 id) const { return tp_call(&TPLibrary::size, this, id); }
void TP_MasterSystem::SetVelocity(Int32 id, const Vector& v) { tp_call(&TPLibrary::set_velocity, this, id, v); }
void TP_MasterSystem::SetSpin(Int32 id, const Vector& axis, Float amount) {
    tp_call(&TPLibrary::set_spin, this, id, axis, amount);
}
Vector TP_MasterSystem::SpinAxis(Int32 id) const { return tp_call(&TPLibrary::spin_axis, this, id); }
Float TP_MasterSystem::SpinAmount(Int32 id) const { return tp_call(&TPLibrary::spin_amount, this, id); }
Int32 TP_PGroup::NumParticles() const { return tp_call(&TPLibrary::group_count, this); }
TP_PHandle* TP_PGroup::First() const { return tp_call(&TPLibrary::group_first, this); }
TP_PHandle* TP_PHandle::Next() const { return tp_call(&TPLibrary::handle_next, this); }
// Does not go through tp_call, whose fallback would be 0, the index of a possible particle; -1
// cannot be mistaken for one.
Int32 TP_PHandle::GetId() const {
    const TPLibrary* t = nbx::host::library_table(ID_TP_LIBRARY, &TPLibrary::handle_id, tp_library);
    return t ? t->handle_id(this) : -1;
}

// Knows one hook, the document's particle system, and gives null while none exists. Unlike
// particle_system(), it does not create one.
BaseSceneHook* BaseDocument::FindSceneHook(Int32 id) const {
    const auto& ps = nbx::host::NodeAccess::particle_system(this);
    return ps && ps->GetType() == id ? ps.get() : nullptr;
}

// ---- the RF stand-in ---------------------------------------------------------------------------

namespace {

// Where an object keeps the particles its scene entry gave it: a
// sub-container of count and one entry per value.
constexpr Int32 kForeignParticles = 990001;

// A local static is made at first use, so callers do not depend on the order in which globals are
// initialised.
std::mutex& foreign_mutex() {
    static std::mutex m;
    return m;
}

// Lengths count as well, so an optional array that appears or vanishes is a change. So is a new
// size, though the RF arrays do not carry sizes.
bool same(const nbx::host::ForeignParticles& a, const nbx::host::ForeignParticles& b) {
    return a.pos == b.pos && a.vel == b.vel && a.age == b.age && a.mass == b.mass && a.size == b.size;
}

// RF containers: arrays in float form, rebuilt when the content changes.
struct RFCacheEntry {
    // The values the float arrays were made from, kept for comparison at the next access.
    nbx::host::ForeignParticles data;
    std::vector<RFVector> pos, vel;
    std::vector<float> age, mass;
};

// Answers false for null, which spares the table functions a check of their own.
bool is_rf(const BaseObject* op) {
    if (!op) return false;
    const Int32 t = op->GetType();
    return t == ID_RF_CONTAINER_COPIED || t == ID_RF_CONTAINER_A || t == ID_RF_CONTAINER_B || t == ID_RF_CONTAINER_C;
}

// Reads the object's particles anew on each call and rebuilds the arrays only if they differ. The
// shared functions hand out pointers into this entry, so those hold only until a call finds
// changed content. Adding other objects does not move the entry, since std::map keeps its elements
// in place.
RFCacheEntry& rf_entry(BaseObject* op) {
    static std::map<const BaseObject*, RFCacheEntry> cache;
    std::lock_guard<std::mutex> lock(foreign_mutex());
    RFCacheEntry& e = cache[op];
    nbx::host::ForeignParticles now = nbx::host::foreign_particles(op);
    if (!same(now, e.data) || e.pos.size() != now.pos.size()) {
        // The loops below must read e.data, as `now` is emptied by this move.
        e.data = std::move(now);
        auto f3 = [](const Vector& v) { return RFVector{float(v.x), float(v.y), float(v.z)}; };
        e.pos.clear();
        e.vel.clear();
        e.age.clear();
        e.mass.clear();
        for (const Vector& v : e.data.pos) e.pos.push_back(f3(v));
        for (const Vector& v : e.data.vel) e.vel.push_back(f3(v));
        for (Float a : e.data.age) e.age.push_back(float(a));
        for (Float m : e.data.mass) e.mass.push_back(float(m));
    }
    return e;
}

// Offers the same data in two ways: the shared functions point into the cache entry, the copy
// functions fill a buffer of the caller's. The header comes first for the same reason as in
// TPLibrary.
struct RFLibrary {
    C4DLibrary header;
    Int64 (*count)(BaseObject*);
    Bool (*shared_pos_vel)(BaseObject*, const RFVector**, const RFVector**);
    const float* (*shared_ages)(BaseObject*);
    const float* (*shared_masses)(BaseObject*);
    Int64 (*copied_count)(BaseObject*);
    Bool (*copy_pos_vel)(BaseObject*, RFVector*, RFVector*, Int64);
    Bool (*copy_ages)(BaseObject*, float*, Int64);
    Bool (*copy_masses)(BaseObject*, float*, Int64);
};

// Copies the first n values into a buffer that must have room for them. With 5 values held, n = 3
// copies three and succeeds, while n = 6 fails and writes nothing.
template <class T>
Bool copy_out(const std::vector<T>& from, T* to, Int64 n) {
    if (!to || from.size() < static_cast<size_t>(std::max<Int64>(n, 0))) return false;
    std::copy(from.begin(), from.begin() + n, to);
    return true;
}

// Matched by position as well; the age and mass functions share their types, so the compiler would
// not notice a swap.
RFLibrary rf_library{
    C4DLibrary{},
    [](BaseObject* op) -> Int64 { return is_rf(op) ? static_cast<Int64>(rf_entry(op).pos.size()) : 0; },
    [](BaseObject* op, const RFVector** pos, const RFVector** vel) -> Bool {
        // Cleared before any test, so a caller that overlooks a false result finds null and not an
        // old pointer.
        if (pos) *pos = nullptr;
        if (vel) *vel = nullptr;
        if (!is_rf(op) || !pos || !vel) return false;
        RFCacheEntry& e = rf_entry(op);
        // Positions are required but velocities are not: true with a null *vel means that the
        // object has none.
        if (e.pos.empty()) return false;
        *pos = e.pos.data();
        *vel = e.vel.empty() ? nullptr : e.vel.data();
        return true;
    },
    [](BaseObject* op) -> const float* {
        if (!is_rf(op)) return nullptr;
        RFCacheEntry& e = rf_entry(op);
        // Null stands both for no particles and for particles without ages.
        return e.age.empty() ? nullptr : e.age.data();
    },
    [](BaseObject* op) -> const float* {
        if (!is_rf(op)) return nullptr;
        RFCacheEntry& e = rf_entry(op);
        return e.mass.empty() ? nullptr : e.mass.data();
    },
    [](BaseObject* op) -> Int64 { return is_rf(op) ? static_cast<Int64>(rf_entry(op).pos.size()) : 0; },
    [](BaseObject* op, RFVector* pos, RFVector* vel, Int64 n) -> Bool {
        if (!is_rf(op)) return false;
        RFCacheEntry& e = rf_entry(op);
        // Without stored velocities the result is still true and `vel` is left untouched.
        // Positions go first, so they may already be written when the velocities fail.
        return copy_out(e.pos, pos, n) && (e.vel.empty() || copy_out(e.vel, vel, n));
    },
    [](BaseObject* op, float* out, Int64 n) -> Bool { return is_rf(op) && copy_out(rf_entry(op).age, out, n); },
    [](BaseObject* op, float* out, Int64 n) -> Bool { return is_rf(op) && copy_out(rf_entry(op).mass, out, n); },
};

// Needs no branch for void or times as tp_call has: the results here are counts, flags and
// pointers, and R{} makes them 0, false or null.
template <class F, class... Args>
auto rf_call(F RFLibrary::*member, Args&&... args) -> decltype((rf_library.*member)(args...)) {
    using R = decltype((rf_library.*member)(args...));
    const RFLibrary* t = nbx::host::library_table(ID_RF_LIBRARY, member, rf_library);
    if (!t || !(t->*member)) return R{};
    return (t->*member)(args...);
}

}  // namespace

namespace rf {
Int64 Count(BaseObject* c) { return rf_call(&RFLibrary::count, c); }
Bool SharedPositionsAndVelocities(BaseObject* c, const RFVector** pos, const RFVector** vel) {
    // Cleared here too, because the table function that does so is not reached when the library is
    // absent.
    if (pos) *pos = nullptr;
    if (vel) *vel = nullptr;
    return rf_call(&RFLibrary::shared_pos_vel, c, pos, vel);
}
const float* SharedAges(BaseObject* c) { return rf_call(&RFLibrary::shared_ages, c); }
const float* SharedMasses(BaseObject* c) { return rf_call(&RFLibrary::shared_masses, c); }
Int64 CopiedCount(BaseObject* c) { return rf_call(&RFLibrary::copied_count, c); }
Bool CopyPositionsAndVelocities(BaseObject* c, RFVector* pos, RFVector* vel, Int64 n) {
    return rf_call(&RFLibrary::copy_pos_vel, c, pos, vel, n);
}
Bool CopyAges(BaseObject* c, float* ages, Int64 n) { return rf_call(&RFLibrary::copy_ages, c, ages, n); }
Bool CopyMasses(BaseObject* c, float* masses, Int64 n) { return rf_call(&RFLibrary::copy_masses, c, masses, n); }
}  // namespace rf

namespace nbx::host {

// Has to run before the first tp_call or rf_call, which until then return their fallbacks. The
// sizes passed are the full table lengths, against which library_table's request for a member is
// checked.
void install_particle_libraries() {
    // A second host start in one process finds them installed.
    install_host_library(ID_TP_LIBRARY, &tp_library.header, 1, sizeof tp_library);
    install_xp_library();
    install_host_library(ID_RF_LIBRARY, &rf_library.header, 1, sizeof rf_library);
}

// Creates the system at the first request, so asking for it changes the document. The cast relies
// on this slot holding no other kind of hook.
TP_MasterSystem* particle_system(BaseDocument* doc) {
    if (!doc) return nullptr;
    std::shared_ptr<BaseSceneHook>& ps = NodeAccess::particle_system(doc);
    if (!ps) ps = std::make_shared<TP_MasterSystem>();
    return static_cast<TP_MasterSystem*>(ps.get());
}

void copy_particle_system(const BaseDocument* from, BaseDocument* to) {
    const auto& ps = NodeAccess::particle_system(from);
    // A source without a system leaves `to` as it is, including any particles it already has.
    if (!ps) return;
    auto* src = static_cast<const TP_MasterSystem*>(ps.get());
    TP_MasterSystem* dst = particle_system(to);
    dst->Particles() = src->Particles();
    dst->Groups() = src->Groups();
    // Groups are rebuilt, not copied, because handles point into their own group; the two
    // documents thus share none.
    dst->GroupsChanged();
}

// Answers with a new array of group pointers. The caller must free the array with DeleteMem, but
// not the groups, which still belong to the system and last until its next GroupsChanged.
Bool tp_geometry_message(BaseObject* op, TPGeometryMessage* msg) {
    if (!msg || msg->type != TP_MSG_GET_PGROUPS || !msg->groups) return false;
    BaseDocument* doc = op->GetDocument();
    BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TP_MASTERSYSTEM) : nullptr;
    // A message that names a master system is answered only if it is this document's; a null
    // master accepts whichever is there.
    if (!hook || (msg->master && msg->master != hook)) return false;
    auto* ps = static_cast<TP_MasterSystem*>(hook);
    const Int32 n = ps->GroupCount();
    // With no groups this is still a real allocation, returned with a count of 0.
    auto** groups = static_cast<TP_PGroup**>(NewMemClear(sizeof(TP_PGroup*) * static_cast<size_t>(n)));
    for (Int32 i = 0; i < n; ++i) groups[i] = ps->Group(i);
    *msg->groups = groups;
    msg->count = n;
    return true;
}

// Replaces what the object held before. Each array of `p` that is not empty must be as long as
// `pos`, whose index is used for them all.
void set_foreign_particles(BaseObject* op, const ForeignParticles& p) {
    BaseContainer c;
    c.SetInt32(0, static_cast<Int32>(p.pos.size()));
    // Records which arrays exist: 1 velocity, 2 age, 4 mass, 8 size, so velocities with masses
    // give 5. Without it, an absent array would read back as one of default values.
    c.SetInt32(1, (p.vel.empty() ? 0 : 1) | (p.age.empty() ? 0 : 2) | (p.mass.empty() ? 0 : 4) |
                      (p.size.empty() ? 0 : 8));
    for (size_t i = 0; i < p.pos.size(); ++i) {
        // Five ids per particle from 10 on, clear of the count and flags at 0 and 1: particle 2
        // has 20 to 24. A missing value leaves its id unused, so the spacing stays fixed.
        // foreign_particles must use the same formula.
        const Int32 at = 10 + static_cast<Int32>(i) * 5;
        c.SetVector(at, p.pos[i]);
        if (!p.vel.empty()) c.SetVector(at + 1, p.vel[i]);
        if (!p.age.empty()) c.SetFloat(at + 2, p.age[i]);
        if (!p.mass.empty()) c.SetFloat(at + 3, p.mass[i]);
        if (!p.size.empty()) c.SetFloat(at + 4, p.size[i]);
    }
    op->GetDataInstance()->SetContainer(kForeignParticles, c);
    // Comes after the container is stored, so that a reader prompted by it finds the new
    // particles. The RF cache needs no such call, as it compares at each access.
    xp_particles_changed(op);
}

// The reverse of set_foreign_particles; an object that was given no particles yields empty arrays.
ForeignParticles foreign_particles(const BaseObject* op) {
    ForeignParticles p;
    const BaseContainer* c = op->GetDataInstance()->GetContainerInstance(kForeignParticles);
    if (!c) return p;
    // A negative stored count is read as no particles.
    const Int32 n = std::max(c->GetInt32(0), 0);
    const Int32 has = c->GetInt32(1);
    for (Int32 i = 0; i < n; ++i) {
        const Int32 at = 10 + i * 5;
        p.pos.push_back(c->GetVector(at));
        // The flags decide for the whole array, so each optional one ends up either empty or as
        // long as `pos`.
        if (has & 1) p.vel.push_back(c->GetVector(at + 1));
        if (has & 2) p.age.push_back(c->GetFloat(at + 2));
        if (has & 4) p.mass.push_back(c->GetFloat(at + 3));
        if (has & 8) p.size.push_back(c->GetFloat(at + 4));
    }
    return p;
}

}  // namespace nbx::host
