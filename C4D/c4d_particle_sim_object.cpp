/*
 * Gathers the particles of the host's standard emitters into one simulation particle store.
 * updateTransform wraps each source of that type in an iterator, empties the store's boxes and
 * largest velocity, sets the store's length to the summed counts and lets fill_particles write the
 * slots. Counts are taken once, when the iterators are built, so the length and the slots written
 * rest on the same numbers.
 */
#include "C4D/c4d_particle_sim_object.h"

#include <cstring>

#include "C4D/c4d_sim_obj_group.h"
#include "Core/simulation/simulation_pipeline_manager.h"

namespace nbx {

C4DParticleIterator::C4DParticleIterator(ParticleObject* emitter)
    : tag_(emitter->GetTag(Tparticle)), count_(emitter->GetParticleCount()), emitter_(emitter) {}

C4DParticleSimObject::C4DParticleSimObject(C4DSimulationObjectGroup* g, std::vector<BaseObject*> list)
    : sources(std::move(list)) {
    // An inherited field cannot stand in the member initialiser list, so it is assigned here.
    group = g;
}

// True means a slot was consumed, not that a record exists: current_ may be null afterwards and
// the caller has to test it.
bool C4DParticleIterator::next() {
    if (next_ >= count_) return false;
    current_ = emitter_->GetParticleR(tag_, next_++);
    return true;
}

void fill_particles(ParticleSystem& store, std::vector<C4DParticleIterator>& sources, int64_t offset, float dt) {
    int64_t n = 0;
    for (const C4DParticleIterator& s : sources) n += s.count();
    if (sources.empty() || n == 0) return;
    float* active = store.attributes.get("active")->cpu().data();
    float* pos[3] = {store.attributes.get("position.x")->cpu().data(), store.attributes.get("position.y")->cpu().data(),
                     store.attributes.get("position.z")->cpu().data()};
    float* vel[3] = {store.attributes.get("velocity.x")->cpu().data(), store.attributes.get("velocity.y")->cpu().data(),
                     store.attributes.get("velocity.z")->cpu().data()};
    float* age = store.attributes.get("age")->cpu().data();

    size_t source = 0;
    // Slots follow list order: with offset 0 and emitters of 2 and 3 particles, the first fills
    // slots 0 and 1, the second 2 to 4.
    for (int64_t i = offset; i < offset + n; ++i) {
        // The next particle in list order; an exhausted source hands the
        // slot to the next source.
        while (source < sources.size() && !sources[source].next()) ++source;
        // count() ignores how far an iterator has advanced, so partly read sources can run out
        // early; the slots left over are marked inactive.
        if (source == sources.size()) {
            for (int64_t k = i; k < offset + n; ++k) std::memset(&active[k], 0, 1);
            break;
        }
        const Particle* p = sources[source].current();
        // Both low bits must be set: 3 and 7 pass, 1 and 2 do not.
        const bool alive = p && (p->bits & 3) == 3;
        // The flag lives in the element's first byte only.
        const unsigned char flag = alive ? 1 : 0;
        std::memcpy(&active[i], &flag, 1);
        const Vec3f position = p ? Vec3f{float(p->off.x), float(p->off.y), float(p->off.z)} : Vec3f{0.f, 0.f, 0.f};
        const Vec3f velocity = p ? Vec3f{float(p->v2.x), float(p->v2.y), float(p->v2.z)} : Vec3f{0.f, 0.f, 0.f};
        for (int k = 0; k < 3; ++k) {
            pos[k][i] = position[k];
            vel[k][i] = velocity[k];
        }
        age[i] = p ? static_cast<float>(p->t) : 0.0f;
        // A dead particle still gets its channels written, but must not widen the boxes or raise
        // the largest velocity.
        if (!alive) continue;
        store.boundsCurrent.extend(position);
        if (dot(velocity, velocity) > dot(store.largestVelocity, store.largestVelocity))
            store.largestVelocity = velocity;
        // The earlier position is extrapolated backwards: position 10 with velocity 30 and dt 0.04
        // gives 8.8.
        store.boundsPrevious.extend(position - velocity * dt);
    }
}

void C4DParticleSimObject::updateTransform() {
    ParticleSimulationObject::updateTransform();
    std::vector<C4DParticleIterator> standard;
    for (BaseObject* op : sources)
        if (op->GetType() == Oparticle) standard.emplace_back(static_cast<ParticleObject*>(op));
    // Each kind of source writes at its own offset of one common length,
    // so several kinds in one group keep all their particles.
    int64_t total = 0;
    for (const C4DParticleIterator& s : standard) total += s.count();
    particles.boundsPrevious = FloatBox::empty_box();
    particles.boundsCurrent = FloatBox::empty_box();
    particles.largestVelocity = Vec3f{0.0f, 0.0f, 0.0f};
    if (!standard.empty()) {
        for (const char* name : {"active", "position.x", "position.y", "position.z", "velocity.x", "velocity.y",
                                 "velocity.z", "age"})
            particles.attributes.get(name);
    }
    // The length must be set before the fill, which writes through raw channel pointers without
    // checking it.
    particles.setCount(static_cast<uint64_t>(total));
    const SimulationPipelineManager* m = manager();
    // Without a manager dt is 0, which makes the previous box equal the current one.
    const float dt = m ? static_cast<float>(scene_seconds_per_substep(m->params)) : 0.0f;
    fill_particles(particles, standard, 0, dt);
}

}  // namespace nbx
