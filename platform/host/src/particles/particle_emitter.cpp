// The emitting form of the standard particle emitter: birth, the particle
// modifiers of the document, motion and death, one frame per step.

#include <cmath>
#include <cstdint>

#include "../internal.h"

namespace nbx::host {

namespace {

// A reproducible number in [0, 1) for particle `n` and coordinate `axis`,
// so an emitter spreads its particles alike on every run and machine.
double spread(Int32 seed, Int64 n, int axis) {
    uint64_t x = (static_cast<uint64_t>(static_cast<uint32_t>(seed)) << 32) ^ static_cast<uint64_t>(n) * 3 ^
                 static_cast<uint64_t>(axis);
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    return static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0);
}

// The frame of a time, rounded, so that a time made from a frame number
// gives that number back.
Int32 frame_of(const BaseTime& t, Int32 fps) { return static_cast<Int32>(std::llround(t.Get() * fps)); }

// How many particles an emitter has emitted up to and including `frame`.
Int64 born_until(Float rate, Int32 start, Int32 frame, Int32 fps) {
    if (frame < start) return 0;
    return static_cast<Int64>(std::floor(rate * (static_cast<Float>(frame - start) + 1.0) / fps));
}

// Every enabled object of the document that modifies particles, in
// document order.
std::vector<BaseObject*> particle_modifiers(BaseDocument* doc) {
    std::vector<BaseObject*> out;
    for_each_object(doc->GetFirstObject(), [&](BaseObject* op) {
        const NodeType* reg = NodeAccess::registration(op);
        if (reg && (reg->info & OBJECT_PARTICLEMODIFIER) && op->GetDeformMode() && op->GetNodeData<ObjectData>())
            out.push_back(op);
    });
    return out;
}

}  // namespace

bool is_emitting(const ParticleObject* op) {
    return op->GetParticleSets().empty() && op->GetDataInstance()->GetFloat(PARTICLEOBJECT_BIRTHRATE) > 0.0;
}

void NodeAccess::step_emitter(ParticleObject* op, BaseDocument* doc) {
    const Int32 fps = doc->GetFps() > 0 ? doc->GetFps() : 1;
    const BaseContainer& bc = *op->GetDataInstance();
    const Float rate = bc.GetFloat(PARTICLEOBJECT_BIRTHRATE);
    const Int32 start = frame_of(bc.GetTime(PARTICLEOBJECT_START, BaseTime(0.0)), fps);
    const Int32 stop = frame_of(bc.GetTime(PARTICLEOBJECT_STOP, doc->GetMaxTime()), fps);
    const Float lifetime = bc.GetTime(PARTICLEOBJECT_LIFETIME, BaseTime(0.0)).Get();
    const Float speed = bc.GetFloat(PARTICLEOBJECT_SPEED);
    const Float sx = bc.GetFloat(PARTICLEOBJECT_SIZEX), sy = bc.GetFloat(PARTICLEOBJECT_SIZEY);
    const Int32 seed = bc.GetInt32(PARTICLEOBJECT_SEED);
    const BaseTime now = doc->GetTime();
    const Int32 target = frame_of(now, fps);
    const Float dt = 1.0 / fps;

    EmitterState& s = op->emitter_;
    // Back in time (or never run): the emitter starts again before its
    // first frame.
    if (!s.started || target < s.frame) s = EmitterState{start - 1, true, 0, {}, {}};
    std::vector<BaseObject*> modifiers;
    if (s.frame < target) modifiers = particle_modifiers(doc);
    for (Int32 k = s.frame + 1; k <= target; ++k) {
        if (k <= start) {   // nothing moves before the first birth
            s.frame = k;
            if (k < start) continue;
        } else {
            // The modifiers see the document at the frame being made.
            doc->SetTime(BaseTime(k, fps));
            std::vector<BaseParticle> mods(s.particles.size());
            if (!s.particles.empty())
                for (BaseObject* m : modifiers) {
                    auto* d = m->GetNodeData<ObjectData>();
                    call_plugin(plugin_call(d, "ModifyParticles", m->GetType()), [&] {
                        d->ModifyParticles(m, s.particles.data(), mods.data(),
                                           static_cast<Int32>(s.particles.size()), dt);
                    });
                }
            std::vector<Particle> kept;
            std::vector<Vector> pushed;
            kept.reserve(s.particles.size());
            for (size_t i = 0; i < s.particles.size(); ++i) {
                Particle p = s.particles[i];
                const Vector push = mods[i].count > 0 ? mods[i].v / static_cast<Float>(mods[i].count) : Vector();
                p.off = p.off + (p.v2 + push) * dt;
                p.t += dt;
                if (lifetime > 0.0 && p.t > lifetime) continue;
                kept.push_back(p);
                pushed.push_back(push);
            }
            s.particles = std::move(kept);
            s.pushed = std::move(pushed);
            s.frame = k;
        }
        if (k > stop) continue;
        const Int64 total = born_until(rate, start, k, fps);
        const Matrix mg = op->GetMg();
        const Vector dir = mg.v3.GetLength() > 0.0 ? mg.v3.GetNormalized() : Vector();
        for (; s.born < total; ++s.born) {
            Particle p;
            const Float x = (spread(seed, s.born, 0) - 0.5) * sx, y = (spread(seed, s.born, 1) - 0.5) * sy;
            p.off = mg.off + mg.v1 * x + mg.v2 * y;
            p.v2 = dir * speed;
            p.bits = 3;
            s.particles.push_back(p);
            s.pushed.push_back(Vector());
        }
    }
    doc->SetTime(now);
    op->current_ = s.particles;
    for (size_t i = 0; i < op->current_.size(); ++i) op->current_[i].v2 = op->current_[i].v2 + s.pushed[i];
}

}  // namespace nbx::host
