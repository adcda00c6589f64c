// The XP stand-in: emitters stepped frame by frame with the document's XP
// modifiers, the particles' custom data, and copies of stepped emitters.
#include <gtest/gtest.h>

#include <vector>

#include "c4d.h"
#include "test_host.h"

namespace {

constexpr Int32 kNudge = 1099102;

// Gives every particle 25 units per second upwards once (remembered in its
// custom data) and records the frame and group of each call.
class Nudge : public XPModifierObject2 {
public:
    static NodeData* Alloc() { return new Nudge(); }
    Bool ModifyXPParticles(BaseDocument* doc, BaseObject*, BaseObject* group) override {
        seen.push_back({doc->GetTime().GetFrame(25), group});
        for (XPParticle* p = xp::First(group); p; p = xp::Next(p))
            if (xp::CustomDataIndex(p, String("nudged")) < 0) {
                xp::AddCustomData(p, String("nudged"), GeData(true));
                xp::SetVelocity(p, xp::Velocity(p) + Vector(0, 25, 0));
            }
        return true;
    }
    struct Call {
        Int32 frame;
        BaseObject* group;
    };
    static inline std::vector<Call> seen;
};

class XPParticles : public nbx::host::TestHost {
protected:
    void SetUp() override {
        TestHost::SetUp();
        static const bool registered =
            RegisterObjectPlugin(kNudge, String("Nudge"), 0, &Nudge::Alloc, String(), nullptr, 0);
        ASSERT_TRUE(registered);
        Nudge::seen.clear();
    }

    // Two particles at 25 fps, the first moving along x at 25 units per
    // second, and the modifier switched on or off.
    BaseDocument* scene(bool nudge_on) {
        return load(std::string(R"({"format": "nbxscene", "version": 1,
          "document": {"fps": 25, "min": {"frame": 0}, "max": {"frame": 40}},
          "objects": [{"name": "Nudge", "type": 1099102, "enabled": )") + (nudge_on ? "true" : "false") + R"(},
                      {"name": "XP", "type": 1027133, "particles": {"pos": [[0.0, 0.0, 0.0], [10.0, 0.0, 0.0]],
                       "vel": [[25.0, 0.0, 0.0], [0.0, 0.0, 0.0]], "age": [1.0, 0.0]}}]})");
    }
    static std::vector<Vector> positions(BaseObject* op) {
        std::vector<Vector> out;
        for (XPParticle* p = xp::First(op); p; p = xp::Next(p)) out.push_back(xp::Position(p));
        return out;
    }
};

TEST_F(XPParticles, EmittersStepFromTheirSceneParticlesCallingTheModifiersEachFrame) {
    BaseDocument* doc = scene(true);
    BaseObject* xp_emitter = object(doc, "/XP");
    // Unevaluated: the scene's particles.
    EXPECT_EQ(positions(xp_emitter), (std::vector<Vector>{Vector(0, 0, 0), Vector(10, 0, 0)}));

    set_frame(doc, 5);
    // The modifier ran at frames 1 to 5, on the emitter, before each move.
    ASSERT_EQ(Nudge::seen.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Nudge::seen[i].frame, Int32(i) + 1);
        EXPECT_EQ(Nudge::seen[i].group, xp_emitter);
    }
    EXPECT_EQ(positions(xp_emitter), (std::vector<Vector>{Vector(5, 5, 0), Vector(10, 5, 0)}));
    XPParticle* first = xp::First(xp_emitter);
    EXPECT_EQ(xp::Velocity(first), Vector(25, 25, 0));
    EXPECT_DOUBLE_EQ(xp::Age(first), 1.0 + 5 / 25.0);

    // A copy goes on from where the emitter stands; the original stays.
    BaseDocument* copy = doc->GetClone(0, nullptr);
    ASSERT_NE(copy, nullptr);
    BaseObject* copied = copy->GetFirstObject()->GetNext();
    EXPECT_EQ(positions(copied), positions(xp_emitter));
    Nudge::seen.clear();
    copy->SetTime(BaseTime(6, 25));
    copy->ExecutePasses(nullptr, true, true, true, 0);
    EXPECT_EQ(Nudge::seen.size(), 1u);
    EXPECT_EQ(positions(copied)[0], Vector(6, 6, 0));
    EXPECT_EQ(positions(xp_emitter)[0], Vector(5, 5, 0));
    BaseDocument::Free(copy);

    // Back in time: from the scene's particles again.
    Nudge::seen.clear();
    set_frame(doc, 2);
    EXPECT_EQ(Nudge::seen.size(), 2u);
    EXPECT_EQ(positions(xp_emitter), (std::vector<Vector>{Vector(2, 2, 0), Vector(10, 2, 0)}));
}

TEST_F(XPParticles, WithoutModifiersParticlesKeepTheirOwnVelocity) {
    BaseDocument* doc = scene(false);
    set_frame(doc, 5);
    EXPECT_TRUE(Nudge::seen.empty());
    EXPECT_EQ(positions(object(doc, "/XP")), (std::vector<Vector>{Vector(5, 0, 0), Vector(10, 0, 0)}));
}

TEST_F(XPParticles, CustomDataByNameAndIndex) {
    BaseDocument* doc = scene(false);
    XPParticle* p = xp::First(object(doc, "/XP"));
    XPParticle* other = xp::Next(p);
    EXPECT_EQ(xp::CustomDataIndex(p, String("a")), -1);
    EXPECT_EQ(xp::AddCustomData(p, String("a"), GeData(Vector(1, 2, 3))), 0);
    EXPECT_EQ(xp::AddCustomData(p, String("a"), GeData(Vector())), -1);   // one channel per name
    EXPECT_EQ(xp::AddCustomData(p, String("b"), GeData(2.5)), 1);
    EXPECT_EQ(xp::CustomDataIndex(p, String("b")), 1);
    EXPECT_EQ(xp::CustomData(p, 0).GetVector(), Vector(1, 2, 3));
    EXPECT_TRUE(xp::SetCustomData(p, 0, GeData(Vector(4, 5, 6))));
    EXPECT_EQ(xp::CustomData(p, 0).GetVector(), Vector(4, 5, 6));
    EXPECT_EQ(xp::CustomData(p, 2).GetType(), DA_NIL);
    EXPECT_FALSE(xp::SetCustomData(p, 2, GeData(1.0)));
    // Each particle has its own.
    EXPECT_EQ(xp::CustomDataIndex(other, String("a")), -1);
}

}  // namespace
