/*
 * Gathers the particles of several emitter kinds into one particle store. updateTransform() sorts
 * the source objects by type into four lists of iterators, adds up their counts and channels,
 * creates the attributes and sizes the store; fill_particles() then writes each list into its own
 * stretch of the common arrays. The iterators share one protocol: count() gives the slots to
 * reserve, next() steps, and current() may be read only after next() has returned true. Bounds and
 * largest velocity build up over the fill calls, so they are reset before the first one.
 */
#include "C4D/objects/c4d_particle_sim_object.h"

#include <algorithm>
#include <cstring>

#include "C4D/objects/c4d_sim_obj_group.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"

namespace nbx {

namespace {

// Containers of these types lend pointers to their own arrays, while the copied type fills arrays
// that the iterator owns. The object's type alone picks the way in updateTransform().
constexpr Int32 kRFShared[] = {ID_RF_CONTAINER_A, ID_RF_CONTAINER_B, ID_RF_CONTAINER_C};
constexpr Int32 kRFCopied = ID_RF_CONTAINER_COPIED;

Vec3f to_float(const Vector& v) { return Vec3f{float(v.x), float(v.y), float(v.z)}; }

// The iterator itself, whether the list holds it or a handle on it.
template <class T>
T& source_of(T& s) {
    return s;
}
template <class T>
T& source_of(std::unique_ptr<T>& s) {
    return *s;
}

}  // namespace

// ---- the standard emitter ----------------------------------------------------------

C4DParticleIterator::C4DParticleIterator(ParticleObject* emitter)
    : tag_(emitter->GetTag(Tparticle)), count_(emitter->GetParticleCount()), emitter_(emitter) {}

// next_ is already one past the particle in current_. At the end current_ stays on the last
// particle, so only the result tells that the list is done.
bool C4DParticleIterator::next() {
    if (next_ >= count_) return false;
    current_ = emitter_->GetParticleR(tag_, next_++);
    return true;
}

// Mass and size are not set here and keep the record's defaults.
ParticleRecord C4DParticleIterator::current() const {
    ParticleRecord r;
    if (!current_) return r;
    // Both low bits have to be set: a value of 1 or 2 alone counts as not alive.
    r.alive = (current_->bits & 3) == 3;
    r.position = to_float(current_->off);
    r.velocity = to_float(current_->v2);
    r.age = static_cast<float>(current_->t);
    return r;
}

// ---- XP -------------------------------------------------------------------------------

bool XPParticleIterator::next() {
    // A null current_ means start at the first particle. It is null again after the last one, so a
    // further call would begin the list anew; fill_particles() leaves a source at its first false.
    current_ = current_ ? xp::Next(current_) : xp::First(emitter_);
    return current_ != nullptr;
}

// Takes current_ unchecked, so a successful next() must come first. Each particle the list yields
// counts as alive.
ParticleRecord XPParticleIterator::current() const {
    ParticleRecord r;
    r.alive = true;
    r.position = to_float(xp::Position(current_));
    r.velocity = to_float(xp::Velocity(current_));
    r.age = static_cast<float>(xp::Age(current_));
    r.mass = static_cast<float>(xp::Mass(current_));
    r.size = static_cast<float>(xp::Size(current_));
    return r;
}

// ---- RF -------------------------------------------------------------------------------

RFParticleIterator::RFParticleIterator(BaseObject* container, bool copied) {
    if (!copied) {
        count_ = rf::Count(container);
        // A failed call may have set one of the two pointers. Both go back to null, which
        // current() and supplies() read as "not supplied".
        if (!rf::SharedPositionsAndVelocities(container, &positions_, &velocities_)) {
            positions_ = nullptr;
            velocities_ = nullptr;
        }
        ages_ = rf::SharedAges(container);
        masses_ = rf::SharedMasses(container);
        return;
    }
    // Clamped before the cast: a count of -1 would turn into a huge size_t and the resizes below
    // would fail.
    count_ = std::max<int64_t>(rf::CopiedCount(container), 0);
    const size_t n = static_cast<size_t>(count_);
    ownPositions_.resize(n);
    ownVelocities_.resize(n);
    ownAges_.resize(n);
    ownMasses_.resize(n);
    // A pointer is set only when its copy succeeded, so a failed channel stays null although its
    // array exists. The pointers aim into this object's own vectors: moving the vectors keeps them
    // valid, while a memberwise copy would still point into the source's buffers.
    if (rf::CopyPositionsAndVelocities(container, ownPositions_.data(), ownVelocities_.data(), count_)) {
        positions_ = ownPositions_.data();
        velocities_ = ownVelocities_.data();
    }
    if (rf::CopyAges(container, ownAges_.data(), count_)) ages_ = ownAges_.data();
    if (rf::CopyMasses(container, ownMasses_.data(), count_)) masses_ = ownMasses_.data();
}

bool RFParticleIterator::next() {
    // index_ stands on the current particle, so with a count of 2 the step from index 1 is
    // refused.
    if (index_ + 1 >= count_) return false;
    ++index_;
    return true;
}

ParticleRecord RFParticleIterator::current() const {
    ParticleRecord r;
    r.alive = true;
    const size_t i = static_cast<size_t>(index_);
    // The library works in metres.
    if (positions_) r.position = Vec3f{positions_[i].x, positions_[i].y, positions_[i].z} * 100.0f;
    // Velocity takes the same factor as position: 1.5 metres per second becomes 150.
    if (velocities_) r.velocity = Vec3f{velocities_[i].x, velocities_[i].y, velocities_[i].z} * 100.0f;
    if (ages_) r.age = ages_[i];
    if (masses_) r.mass = masses_[i];
    return r;
}

// One container with a channel is enough to report it for the whole list; particles of the others
// then get the record's default there.
unsigned RFParticleIterator::supplies(const std::vector<RFParticleIterator>& list) {
    unsigned c = 0;
    for (const RFParticleIterator& s : list) {
        if (s.positions_) c |= CHANNEL_POSITION;
        if (s.velocities_) c |= CHANNEL_VELOCITY;
        if (s.ages_) c |= CHANNEL_AGE;
        if (s.masses_) c |= CHANNEL_MASS;
    }
    return c;
}

// ---- TP -------------------------------------------------------------------------------

TPParticleIterator::TPParticleIterator(BaseObject* geometry, TP_MasterSystem* master) : master_(master) {
    message_.master = master;
    message_.groups = &groups_;
    // The geometry object answers by writing the array through the address of groups_. message_
    // therefore points into this very object, which must not move while the message is in use.
    geometry->Message(MSG_TP_GEOMETRY, &message_);
    if (!groups_) return;
    groupCount_ = message_.count;
    for (int32_t g = 0; g < groupCount_; ++g)
        if (groups_[g]) total_ += groups_[g]->NumParticles();
}

// The array handed over by the message is freed here, but not the groups it lists. A copied
// iterator would free it a second time, which is why updateTransform() holds these through
// unique_ptr.
TPParticleIterator::~TPParticleIterator() {
    void* p = groups_;
    DeleteMem(p);
}

bool TPParticleIterator::next() {
    for (;;) {
        if (group_) {
            // A null handle_ means the group has just been entered. With groups of 2, null, 0 and
            // 1 particles, next() gives the two, passes over the null and the empty group, gives
            // the last one and then stays false.
            handle_ = handle_ ? handle_->Next() : group_->First();
            if (handle_) {
                id_ = handle_->GetId();
                return true;
            }
        }
        // This group is done: the next one of the array.
        group_ = nullptr;
        handle_ = nullptr;
        while (!group_ && nextGroup_ < groupCount_) group_ = groups_[nextGroup_++];
        if (!group_) return false;
    }
}

ParticleRecord TPParticleIterator::current() const {
    ParticleRecord r;
    r.alive = master_->Alive(id_);
    r.position = to_float(master_->Position(id_));
    r.velocity = to_float(master_->Velocity(id_));
    const BaseTime age = master_->Age(id_);
    // A zero denominator gives age 0 instead of a division by zero.
    r.age = age.GetDenominator() != 0.0 ? static_cast<float>(age.GetNumerator() / age.GetDenominator()) : 0.0f;
    r.mass = static_cast<float>(master_->Mass(id_));
    r.size = static_cast<float>(master_->Size(id_));
    return r;
}

// ---- filling --------------------------------------------------------------------------

template <class Source>
void fill_particles(ParticleSystem& store, std::vector<Source>& sources, int64_t offset, float dt) {
    int64_t n = 0;
    for (Source& s : sources) n += source_of(s).count();
    if (sources.empty() || n <= 0) return;
    auto data = [&](const char* name) -> float* {
        MField* f = store.find(name);
        return f ? f->cpu().data() : nullptr;
    };
    // The one attribute used without a null test: updateTransform() creates it as soon as any list
    // has an entry. The others may be missing and are skipped.
    float* active = data("active");
    float* pos[3] = {data("position.x"), data("position.y"), data("position.z")};
    float* vel[3] = {data("velocity.x"), data("velocity.y"), data("velocity.z")};
    float* age = data("age");
    float* mass = data("mass");
    float* size = data("size");

    size_t source = 0;
    for (int64_t i = offset; i < offset + n; ++i) {
        // The next particle in list order; an exhausted source hands the
        // slot to the next source.
        while (source < sources.size() && !source_of(sources[source]).next()) ++source;
        // The sources gave fewer particles than they counted, so the remaining slots are marked
        // dead and their other channels left alone. With offset 10, a count of 5 and 3 particles
        // delivered, slots 13 and 14 are cleared.
        if (source == sources.size()) {
            for (int64_t k = i; k < offset + n; ++k) std::memset(&active[k], 0, 1);
            break;
        }
        const ParticleRecord p = source_of(sources[source]).current();
        // The flag lives in the element's first byte only.
        const unsigned char flag = p.alive ? 1 : 0;
        std::memcpy(&active[i], &flag, 1);
        for (int k = 0; k < 3; ++k) {
            if (pos[k]) pos[k][i] = p.position[k];
            if (vel[k]) vel[k][i] = p.velocity[k];
        }
        if (age) age[i] = p.age;
        if (mass) mass[i] = p.mass;
        if (size) size[i] = p.size;
        // Dead particles keep their slot and values but must not widen the bounds or raise the
        // largest velocity.
        if (!p.alive) continue;
        store.boundsCurrent.extend(p.position);
        // Squared lengths order the same way as lengths and spare the roots.
        if (dot(p.velocity, p.velocity) > dot(store.largestVelocity, store.largestVelocity))
            store.largestVelocity = p.velocity;
        // The earlier position is estimated by stepping back along the velocity: x = 10 at speed
        // 50 with dt 0.04 gives 8.
        store.boundsPrevious.extend(p.position - p.velocity * dt);
    }
}

// The template's body stands only in this source file, so other files can link just the list types
// instantiated here.
template void fill_particles(ParticleSystem&, std::vector<C4DParticleIterator>&, int64_t, float);
template void fill_particles(ParticleSystem&, std::vector<XPParticleIterator>&, int64_t, float);
template void fill_particles(ParticleSystem&, std::vector<RFParticleIterator>&, int64_t, float);
template void fill_particles(ParticleSystem&, std::vector<std::unique_ptr<TPParticleIterator>>&, int64_t, float);

// ---- the object -----------------------------------------------------------------------

C4DParticleSimObject::C4DParticleSimObject(C4DSimulationObjectGroup* g, std::vector<BaseObject*> list)
    : sources(std::move(list)) {
    group = g;
}

void C4DParticleSimObject::updateTransform() {
    ParticleSimulationObject::updateTransform();
    std::vector<C4DParticleIterator> standard;
    std::vector<XPParticleIterator> xps;
    std::vector<std::unique_ptr<TPParticleIterator>> tps;
    std::vector<RFParticleIterator> rfs;
    const bool xp_there = xp::Available().Content();
    for (BaseObject* op : sources) {
        const Int32 type = op->GetType();
        if (type == Oparticle) {
            standard.emplace_back(static_cast<ParticleObject*>(op));
        } else if (type == ID_XP_EMITTER) {
            if (xp_there) xps.emplace_back(op);
        } else if (type == ID_TP_PARTICLE_GEOMETRY) {
            BaseObject* cache = op->GetCache();
            if (cache && cache->GetDown()) continue;   // read as geometry
            BaseDocument* doc = op->GetDocument();
            BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TP_MASTERSYSTEM) : nullptr;
            // The type is checked again because the cast below is unchecked.
            if (!hook || hook->GetType() != ID_TP_MASTERSYSTEM) continue;
            tps.push_back(std::make_unique<TPParticleIterator>(op, static_cast<TP_MasterSystem*>(hook)));
        } else if (type == kRFCopied) {
            rfs.emplace_back(op, true);
        } else if (std::find(std::begin(kRFShared), std::end(kRFShared), type) != std::end(kRFShared)) {
            rfs.emplace_back(op, false);
        }
    }
    // Every kind writes at its own offset of one common length, so several
    // kinds in one group keep all their particles; each channel any kind
    // supplies exists for all.
    unsigned channels = 0;
    // An absent kind adds no channels, but emitters that merely have no particles at the moment
    // still do.
    auto add = [&](auto& list, unsigned supplied) {
        if (list.empty()) return int64_t(0);
        channels |= supplied;
        int64_t n = 0;
        for (auto& s : list) n += source_of(s).count();
        return n;
    };
    const int64_t nStandard = add(standard, C4DParticleIterator::supplies(standard));
    const int64_t nXP = add(xps, XPParticleIterator::supplies(xps));
    const int64_t nTP = add(tps, TPParticleIterator::supplies(tps));
    const int64_t nRF = add(rfs, RFParticleIterator::supplies(rfs));
    const int64_t total = nStandard + nXP + nTP + nRF;

    // fill_particles() only ever widens the boxes and raises the velocity, so values of the last
    // update would otherwise remain.
    particles.boundsPrevious = FloatBox::empty_box();
    particles.boundsCurrent = FloatBox::empty_box();
    particles.largestVelocity = Vec3f{0.0f, 0.0f, 0.0f};
    // Asks for emitters and not for particles, so the attributes exist even while total is 0.
    if (!standard.empty() || !xps.empty() || !tps.empty() || !rfs.empty()) {
        particles.attributes.get("active");
        if (channels & CHANNEL_POSITION)
            for (const char* name : {"position.x", "position.y", "position.z"}) particles.attributes.get(name);
        if (channels & CHANNEL_VELOCITY)
            for (const char* name : {"velocity.x", "velocity.y", "velocity.z"}) particles.attributes.get(name);
        if (channels & CHANNEL_AGE) particles.attributes.get("age");
        if (channels & CHANNEL_MASS) particles.attributes.get("mass");
        if (channels & CHANNEL_SIZE) particles.attributes.get("size");
    }
    // Must come before the fills, which write by plain index up to total.
    particles.setCount(static_cast<uint64_t>(total));
    const SimulationPipelineManager* m = manager();
    // Without a manager dt is 0, and the previous bounds equal the current ones.
    const float dt = m ? static_cast<float>(scene_seconds_per_substep(m->params)) : 0.0f;
    // The offsets must add up in the same order as total. With 100 standard, 50 XP, 0 TP and 20 RF
    // particles, XP starts at 100, TP and RF both at 150, and total is 170.
    fill_particles(particles, standard, 0, dt);
    fill_particles(particles, xps, nStandard, dt);
    fill_particles(particles, tps, nStandard + nXP, dt);
    fill_particles(particles, rfs, nStandard + nXP + nTP, dt);
}

}  // namespace nbx
