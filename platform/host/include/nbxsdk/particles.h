#pragma once
// Stand-ins of three particle libraries other products add to the host,
// reached as a plug-in reaches them: through function tables installed as
// host libraries, looked up by id. A missing library (or a table too short
// for a function) makes every query answer its neutral value: 0, false, a
// zero vector, null.
//
// - The host's particle system (library 1001428): a master system per
//   document (its scene hook of that id) holding particles by id, in groups.
//   A particle-geometry object (type 1001414) answers message 1001428 with
//   a TPGeometryMessage by handing out the document's groups.
// - The "XP" library (1055351): emitter objects (type 1027133) with
//   particles walked by handle, each carrying named custom data. Each
//   emitter is one particle group: evaluating a document steps every
//   emitter frame by frame from its scene particles (at the document's
//   first frame) to the document's frame, calling the document's XP
//   modifiers (XPModifierObject2) and then moving the particles by their
//   velocities over the frame.
// - The "RF" library (310005123): containers (types 310005001, 310005002,
//   310005102, 310005104) with particle arrays, shared or copied.
//
// The particles of the XP and RF stand-ins come from their object's scene
// entry ("particles": {"pos", "vel", "age", "mass", "size"}); the master
// system's from the document's "particle_groups". ids.h has the type ids.

#include <memory>
#include <vector>

#include "nbxsdk/nodes.h"
#include "nbxsdk/plugins.h"

class BaseDocument;

constexpr Int32 ID_TP_LIBRARY = 1001428;
constexpr Int32 ID_TP_MASTERSYSTEM = 1001428;    // the scene hook
constexpr Int32 MSG_TP_GEOMETRY = 1001428;
constexpr Int32 TP_MSG_GET_PGROUPS = 1000006;
constexpr Int32 ID_TP_PARTICLE_DATATYPE = 1001395;   // a particle on an XPresso port
constexpr Int32 ID_XP_LIBRARY = 1055351;
constexpr Int32 ID_RF_LIBRARY = 310005123;

// A scene hook: a document's part that belongs to another product.
class BaseSceneHook : public BaseList2D {
protected:
    explicit BaseSceneHook(Int32 type) : BaseList2D(type) {}
};

class TP_PGroup;
class TP_PHandle;   // one particle of a group, walked in order

// The host's particle system of one document.
class TP_MasterSystem : public BaseSceneHook {
public:
    // Particle ids run from 0 to NumParticles() - 1, dead ones included.
    Int32 NumParticles() const;
    Bool Alive(Int32 id) const;
    Vector Position(Int32 id) const;
    Vector Velocity(Int32 id) const;
    BaseTime Age(Int32 id) const;
    Float Mass(Int32 id) const;
    Float Size(Int32 id) const;
    void SetVelocity(Int32 id, const Vector& v);
    // Rotation about `axis` (unit length) by `amount` radians per second.
    void SetSpin(Int32 id, const Vector& axis, Float amount);
    Vector SpinAxis(Int32 id) const;
    Float SpinAmount(Int32 id) const;

    // Layer access.
    struct Record {
        Bool alive = true;
        Vector pos, vel;
        Float age = 0, mass = 1, size = 1;
        Vector spin_axis;
        Float spin = 0;
        bool operator==(const Record& o) const = default;
    };
    TP_MasterSystem() : BaseSceneHook(ID_TP_MASTERSYSTEM) {}
    ~TP_MasterSystem() override;
    std::vector<Record>& Particles() { return particles_; }
    const std::vector<Record>& Particles() const { return particles_; }
    // Each group: the ids of its particles, in order. Call GroupsChanged
    // after changing them.
    std::vector<std::vector<Int32>>& Groups() { return groups_; }
    const std::vector<std::vector<Int32>>& Groups() const { return groups_; }
    void GroupsChanged();
    TP_PGroup* Group(Int32 i) const;
    Int32 GroupCount() const { return static_cast<Int32>(groups_.size()); }

private:
    std::vector<Record> particles_;
    std::vector<std::vector<Int32>> groups_;
    std::vector<std::shared_ptr<TP_PGroup>> group_nodes_;
};

class TP_PGroup {
public:
    Int32 NumParticles() const;
    // The group's first particle, or null.
    TP_PHandle* First() const;
};

class TP_PHandle {
public:
    // The next particle of the same group, or null.
    TP_PHandle* Next() const;
    Int32 GetId() const;
};

// Payload of MSG_TP_GEOMETRY to a particle-geometry object: the host sets
// `*groups` to an array it allocates (free it with DeleteMem) and `count`.
struct TPGeometryMessage {
    Int32 type = TP_MSG_GET_PGROUPS;
    TP_MasterSystem* master = nullptr;
    TP_PGroup*** groups = nullptr;
    Int32 count = 0;
};

void* NewMemClear(size_t bytes);
void DeleteMem(void*& p);

// ---- the XP library ----------------------------------------------------------------

class XPParticle;   // one particle of an emitter, walked in order

// The base of object plug-ins that modify XP particles: every enabled object
// of a document whose plug-in part derives from it is called at each step
// of each group, before the group's particles move.
class XPModifierObject2 : public ObjectData {
public:
    ~XPModifierObject2() override;
    // `group` is the emitter whose particles to modify; true when the
    // modifier processed the group.
    virtual Bool ModifyXPParticles(BaseDocument* doc, BaseObject* op, BaseObject* group);
};

namespace xp {
// Non-empty while the library is there.
String Available();
Int32 Count(BaseObject* emitter);
XPParticle* First(BaseObject* emitter);
XPParticle* Next(XPParticle* p);
Vector Position(XPParticle* p);
Vector Velocity(XPParticle* p);
Float Age(XPParticle* p);
Float Mass(XPParticle* p);
Float Size(XPParticle* p);
void SetVelocity(XPParticle* p, const Vector& v);
// Custom data: values a particle carries by name. Calls for different
// particles may run at once; one particle is for one thread at a time.
// The index of the particle's channel of that name, -1 when it has none.
Int32 CustomDataIndex(XPParticle* p, const String& name);
// The value at an index, empty (DA_NIL) when there is none.
GeData CustomData(XPParticle* p, Int32 index);
Bool SetCustomData(XPParticle* p, Int32 index, const GeData& value);
// Adds a channel with its value: its index, or -1 when the particle has a
// channel of that name already.
Int32 AddCustomData(XPParticle* p, const String& name, const GeData& value);
}  // namespace xp

// ---- the RF library ----------------------------------------------------------------

struct RFVector {
    float x, y, z;
};

namespace rf {
Int64 Count(BaseObject* container);
// Both arrays, valid while the container is unchanged; false (both null)
// when the container has none.
Bool SharedPositionsAndVelocities(BaseObject* container, const RFVector** pos, const RFVector** vel);
const float* SharedAges(BaseObject* container);
const float* SharedMasses(BaseObject* container);
// The copying variant (container type 310005001).
Int64 CopiedCount(BaseObject* container);
Bool CopyPositionsAndVelocities(BaseObject* container, RFVector* pos, RFVector* vel, Int64 count);
Bool CopyAges(BaseObject* container, float* ages, Int64 count);
Bool CopyMasses(BaseObject* container, float* masses, Int64 count);
}  // namespace rf

namespace nbx::host {
// Installs the three libraries (the host does this at its start; a test of
// their absence does not).
void install_particle_libraries();
// The document's master system, made on the first request.
TP_MasterSystem* particle_system(BaseDocument* doc);
// The particles of an XP emitter or RF container as its scene entry gave
// them (kept in its container).
struct ForeignParticles {
    std::vector<Vector> pos, vel;
    std::vector<Float> age, mass, size;
};
void set_foreign_particles(BaseObject* op, const ForeignParticles& p);
ForeignParticles foreign_particles(const BaseObject* op);
// A particle-geometry object's answer to MSG_TP_GEOMETRY.
Bool tp_geometry_message(BaseObject* op, TPGeometryMessage* msg);
}  // namespace nbx::host
