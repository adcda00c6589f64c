#pragma once
// The particle sources one emitter tag covers, as one simulation particle
// object: after the host evaluated the scene for a sub-step it reads every
// particle of every source into its particle store, one named channel per
// attribute. Four kinds of source are read, each through its own iterator:
// the host's standard emitter and the particle systems of three libraries
// (XP, RF and the host's own, TP). A missing library delivers nothing.
#include <cstdint>
#include <memory>
#include <vector>

#include "Core/simulation/objects/simulation_object.h"
#include "c4d.h"

namespace nbx {

class C4DSimulationObjectGroup;

// One particle as an iterator reads it; what the source lacks stays 0.
struct ParticleRecord {
    bool alive = false;
    Vec3f position{0.0f, 0.0f, 0.0f};
    Vec3f velocity{0.0f, 0.0f, 0.0f};
    float age = 0.0f, mass = 0.0f, size = 0.0f;
};

// The channels a kind of source supplies besides "active".
enum ParticleChannels : unsigned {
    CHANNEL_POSITION = 1,
    CHANNEL_VELOCITY = 2,
    CHANNEL_AGE = 4,
    CHANNEL_MASS = 8,
    CHANNEL_SIZE = 16,
};

// A standard particle emitter, particle by particle.
class C4DParticleIterator {
public:
    explicit C4DParticleIterator(ParticleObject* emitter);
    int64_t count() const { return count_; }
    // False when the emitter has no particle left.
    bool next();
    ParticleRecord current() const;
    static unsigned supplies(const std::vector<C4DParticleIterator>&) {
        return CHANNEL_POSITION | CHANNEL_VELOCITY | CHANNEL_AGE;
    }

private:
    BaseTag* tag_;
    int32_t count_;
    int32_t next_ = 0;
    const Particle* current_ = nullptr;
    ParticleObject* emitter_;
};

// An emitter of the XP library.
class XPParticleIterator {
public:
    explicit XPParticleIterator(BaseObject* emitter) : emitter_(emitter) {}
    int64_t count() const { return xp::Count(emitter_); }
    bool next();
    ParticleRecord current() const;
    static unsigned supplies(const std::vector<XPParticleIterator>&) {
        return CHANNEL_POSITION | CHANNEL_VELOCITY | CHANNEL_AGE | CHANNEL_MASS | CHANNEL_SIZE;
    }

private:
    BaseObject* emitter_;
    XPParticle* current_ = nullptr;
};

// A container of the RF library, with the library's arrays or copies of them.
class RFParticleIterator {
public:
    // `copied`: the container type whose arrays are copied out.
    RFParticleIterator(BaseObject* container, bool copied);
    int64_t count() const { return count_; }
    bool next();
    ParticleRecord current() const;
    static unsigned supplies(const std::vector<RFParticleIterator>& list);

private:
    int64_t count_ = 0;
    const RFVector* positions_ = nullptr;
    const RFVector* velocities_ = nullptr;
    const float* ages_ = nullptr;
    const float* masses_ = nullptr;
    std::vector<RFVector> ownPositions_, ownVelocities_;
    std::vector<float> ownAges_, ownMasses_;
    int64_t index_ = -1;
};

// A particle-geometry object of the host's particle system: every particle
// of the groups the object hands out.
class TPParticleIterator {
public:
    TPParticleIterator(BaseObject* geometry, TP_MasterSystem* master);
    ~TPParticleIterator();
    TPParticleIterator(const TPParticleIterator&) = delete;
    TPParticleIterator& operator=(const TPParticleIterator&) = delete;
    int64_t count() const { return total_; }
    bool next();
    ParticleRecord current() const;
    static unsigned supplies(const std::vector<std::unique_ptr<TPParticleIterator>>&) {
        return CHANNEL_POSITION | CHANNEL_VELOCITY | CHANNEL_AGE | CHANNEL_MASS | CHANNEL_SIZE;
    }

private:
    TPGeometryMessage message_;
    TP_PGroup** groups_ = nullptr;
    TP_MasterSystem* master_;
    int32_t groupCount_ = 0;
    int32_t nextGroup_ = 0;
    int32_t id_ = -1;
    int32_t total_ = 0;
    TP_PGroup* group_ = nullptr;
    TP_PHandle* handle_ = nullptr;
};

// Writes the particles of `sources` (one kind) into slots offset ...
// offset + their count - 1 of the store, whose channels and length the
// caller has set, and widens the store's boxes and largest velocity by the
// live ones. A channel of the store the kind does not supply gets 0 in
// those slots. dt is the sub-step's length in scene seconds.
template <class Source>
void fill_particles(ParticleSystem& store, std::vector<Source>& sources, int64_t offset, float dt);

class C4DParticleSimObject : public ParticleSimulationObject {
public:
    C4DParticleSimObject(C4DSimulationObjectGroup* group, std::vector<BaseObject*> sources);
    // The store rebuilt from every source, then the base's transform.
    void updateTransform() override;

    std::vector<BaseObject*> sources;
};

}  // namespace nbx
