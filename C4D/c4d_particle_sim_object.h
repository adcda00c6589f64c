#pragma once
// The particle sources one emitter tag covers, as one simulation particle
// object: after the host evaluated the scene for a sub-step it reads every
// particle of every source into its particle store, one named channel per
// attribute. The host's standard particle emitter is read here; sources of
// particle libraries that are not installed deliver nothing.
#include <cstdint>
#include <memory>
#include <vector>

#include "Core/simulation/simulation_object.h"
#include "c4d.h"

namespace nbx {

class C4DSimulationObjectGroup;

// Reads one standard particle emitter, particle by particle.
class C4DParticleIterator {
public:
    explicit C4DParticleIterator(ParticleObject* emitter);
    int64_t count() const { return count_; }
    // False when the emitter has no particle left.
    bool next();
    // The current particle's record; null when the emitter has none for it.
    const Particle* current() const { return current_; }

private:
    BaseTag* tag_;
    int32_t count_;
    int32_t next_ = 0;
    const Particle* current_ = nullptr;
    ParticleObject* emitter_;
};

// Writes the particles of `sources` (one kind) into slots offset ...
// offset + their count - 1 of the store, whose length the caller has set,
// and widens the store's boxes and largest velocity by the live ones. dt
// is the sub-step's length in scene seconds.
void fill_particles(ParticleSystem& store, std::vector<C4DParticleIterator>& sources, int64_t offset, float dt);

class C4DParticleSimObject : public ParticleSimulationObject {
public:
    C4DParticleSimObject(C4DSimulationObjectGroup* group, std::vector<BaseObject*> sources);
    // The store rebuilt from every source, then the base's transform.
    void updateTransform() override;

    std::vector<BaseObject*> sources;
};

}  // namespace nbx
