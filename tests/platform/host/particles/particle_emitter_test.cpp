// The emitting standard emitter: birth, motion, death, restarts, and the
// particle modifiers it calls on every step.
#include <gtest/gtest.h>

#include <vector>

#include "c4d.h"
#include "test_host.h"

namespace {

constexpr Int32 kPushUp = 1099101;

// Pushes every particle up by 100 units per second and records the
// document frame it saw and how many particles it got.
class PushUp : public ObjectData {
public:
    static NodeData* Alloc() { return new PushUp(); }
    void ModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, Int32 pcnt, Float diff) override {
        seen.push_back({op->GetDocument()->GetTime().GetFrame(25), pcnt, diff});
        for (Int32 i = 0; i < pcnt; ++i) {
            EXPECT_EQ(pp[i].bits & 3, 3);
            ss[i].v = ss[i].v + Vector(0, 100, 0);
            ss[i].count += 1;
        }
    }
    struct Call {
        Int32 frame, count;
        Float diff;
    };
    static inline std::vector<Call> seen;
};

class ParticleEmitter : public nbx::host::TestHost {
protected:
    void SetUp() override {
        TestHost::SetUp();
        static const bool registered = RegisterObjectPlugin(kPushUp, String("Push up"), OBJECT_PARTICLEMODIFIER,
                                                            &PushUp::Alloc, String(), nullptr, 0);
        ASSERT_TRUE(registered);
        PushUp::seen.clear();
    }

    // An emitter at (0, 50, 0) pointing along +z (2 particles a frame at 25
    // fps, speed 10, 20 wide along x, a line) and the modifier, switched on or off.
    BaseDocument* scene(bool modifier_on, const std::string& extra = "") {
        return load(std::string(R"({"format": "nbxscene", "version": 1,
          "document": {"fps": 25, "min": {"frame": 0}, "max": {"frame": 40}},
          "objects": [{"name": "Push", "type": 1099101, "enabled": )") + (modifier_on ? "true" : "false") + R"(},
                      {"name": "E", "type": 5109, "psr": {"pos": [0.0, 50.0, 0.0]},
                       "params": {"1000": 50.0, "1004": 10.0, "1005": 20.0, "1006": 0.0)" + extra + "}}]}");
    }
    static std::vector<Particle> particles(BaseObject* op) {
        auto* e = static_cast<ParticleObject*>(op);
        std::vector<Particle> out;
        for (Int32 i = 0; i < e->GetParticleCount(); ++i) out.push_back(*e->GetParticleR(e->GetTag(Tparticle), i));
        return out;
    }
};

TEST_F(ParticleEmitter, EmitsMovesAndCallsTheModifiersEveryStep) {
    BaseDocument* doc = scene(true);
    set_frame(doc, 10);
    const std::vector<Particle> p = particles(object(doc, "/E"));
    ASSERT_EQ(p.size(), 22u);   // 2 at each of frames 0..10
    // The first-born moved 10 frames: own velocity (0, 0, 10) plus the push.
    EXPECT_NEAR(p[0].off.y, 50.0 + 100.0 * 10 / 25.0, 1e-9);
    EXPECT_NEAR(p[0].off.z, 10.0 * 10 / 25.0, 1e-9);
    EXPECT_NEAR(p[0].t, 10 / 25.0, 1e-12);
    EXPECT_LE(std::abs(p[0].off.x), 10.0);
    EXPECT_EQ(p[0].v2, Vector(0, 100, 10));
    // The newborn have not moved yet.
    EXPECT_EQ(p[21].off.y, 50.0);
    EXPECT_EQ(p[21].v2, Vector(0, 0, 10));
    // One call per step with particles, at the frame being made.
    ASSERT_EQ(PushUp::seen.size(), 10u);
    for (size_t i = 0; i < PushUp::seen.size(); ++i) {
        EXPECT_EQ(PushUp::seen[i].frame, Int32(i) + 1);
        EXPECT_EQ(PushUp::seen[i].count, 2 * (Int32(i) + 1));
        EXPECT_DOUBLE_EQ(PushUp::seen[i].diff, 1 / 25.0);
    }
    EXPECT_EQ(doc->GetTime().GetFrame(25), 10);

    // Back in time the emitter starts again and arrives at the same state.
    set_frame(doc, 4);
    set_frame(doc, 10);
    const std::vector<Particle> again = particles(object(doc, "/E"));
    ASSERT_EQ(again.size(), p.size());
    for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(again[i].off, p[i].off) << i;
}

TEST_F(ParticleEmitter, ADisabledModifierLeavesTheParticlesTheirOwnVelocity) {
    BaseDocument* doc = scene(false, R"(, "1003": {"frame": 5.5})");
    set_frame(doc, 10);
    EXPECT_TRUE(PushUp::seen.empty());
    const std::vector<Particle> p = particles(object(doc, "/E"));
    // A lifetime of 5.5 frames keeps the particles of frames 5..10.
    ASSERT_EQ(p.size(), 12u);
    for (const Particle& q : p) {
        EXPECT_EQ(q.off.y, 50.0);
        EXPECT_EQ(q.v2, Vector(0, 0, 10));
    }
}

}  // namespace
