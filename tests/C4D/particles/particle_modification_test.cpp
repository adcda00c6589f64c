// The container pushing the host's particles along with its cached fluid.
#include <cmath>

#include "C4D/particles/fluid_frame_access.h"
#include "Core/util/system/log.h"
#include "tests/C4D/render_fixture.h"
#include "tests/support/log_capture.h"

namespace nbx::test {
namespace {

class ParticleModification : public RenderFixture {
protected:
    // Frame 0 of container `name`: 10 cells of 4 cm per axis from cell -5,
    // every velocity component uniform (metres per second); `missing`
    // leaves that channel out.
    void write_uniform(const std::string& name, Vec3f vel, const std::string& missing = "") {
        const std::string dir = cache_dir(name);
        boost::filesystem::create_directories(dir);
        std::map<std::string, MField> channels;
        const char* names[3] = {"velocity.u", "velocity.v", "velocity.w"};
        for (int k = 0; k < 3; ++k)
            if (missing != names[k]) channels[names[k]] = field_of(Int3{10, 10, 10}, [&](int, int, int) { return vel[k]; });
        write_frame(dir, 0, channels, Int3{-5, -5, -5}, 0.04);
    }

    static Particle live(Vector at) {
        Particle p;
        p.off = at;
        p.bits = 3;
        return p;
    }
};

TEST_F(ParticleModification, LiveParticlesInsideGetTheTracedVelocityTimesTheStrength) {
    BaseDocument* doc = render_scene(container_json("A", R"(, "1260": 0.5)"));
    write_uniform("A", Vec3f{0.3f, -0.2f, 0.5f});
    BaseObject* op = object(doc, "/A");
    // Cells of 4 cm from -20 cm; the grid's z runs against the host's, so
    // cell z = 5 - z / 4.
    Particle pp[6] = {live(Vector(0, 0, 0)),   live(Vector(-16, 0, 0)), live(Vector(16, 0, 0)),
                      live(Vector(0, 0, -16)), live(Vector(0, 0, 0)),   live(Vector(0, 0, 1000))};
    pp[4].bits = 1;   // alive but hidden
    BaseParticle ss[6];
    ss[0].v = Vector(1, 2, 3);
    ss[0].count = 2;
    ss[1].count = -4;
    data_of(op)->ModifyParticles(op, pp, ss, 6, 1.0 / 25);

    // 50 times the fluid's velocity, its z flipped once, added to what
    // other modifiers gave.
    const Vector expected = Vector(0.3, -0.2, -0.5) * 50.0;
    EXPECT_NEAR((ss[0].v - Vector(1, 2, 3) - expected).GetLength(), 0.0, 1e-4);
    EXPECT_EQ(ss[0].count, 3);
    // Cell coordinate 1 is inside, n - 1 = 9 is not.
    EXPECT_NEAR((ss[1].v - expected).GetLength(), 0.0, 1e-4);
    EXPECT_EQ(ss[1].count, 1);
    for (int i : {2, 3, 4, 5}) {
        EXPECT_EQ(ss[i].v, Vector()) << i;
        EXPECT_EQ(ss[i].count, 0) << i;
    }
}

TEST_F(ParticleModification, NoStrengthNoFrameOrNoVelocityLeavesTheRecordsAlone) {
    LogCapture log;
    BaseDocument* doc = render_scene(container_json("Off") + ", " + container_json("NoFrame", R"(, "1260": 1.0)") +
                                     ", " + container_json("NoW", R"(, "1260": 1.0)") + ", " +
                                     container_json("NoU", R"(, "1260": 1.0)"));
    write_uniform("Off", Vec3f{1, 1, 1});
    write_uniform("NoW", Vec3f{1, 1, 1}, "velocity.w");
    write_uniform("NoU", Vec3f{1, 1, 1}, "velocity.u");
    for (const char* name : {"/Off", "/NoFrame", "/NoW", "/NoU"}) {
        BaseObject* op = object(doc, name);
        Particle pp[1] = {live(Vector(0, 0, 0))};
        BaseParticle ss[1];
        data_of(op)->ModifyParticles(op, pp, ss, 1, 1.0 / 25);
        EXPECT_EQ(ss[0].v, Vector()) << name;
        EXPECT_EQ(ss[0].count, 0) << name;
    }
    // Only the frame with some of its velocity channels is an error.
    auto lines_with = [&](const std::string& text) {
        int n = 0;
        for (const std::string& l : log.lines()) n += l.find(text) != std::string::npos;
        return n;
    };
    EXPECT_EQ(lines_with("velocity.w"), 1);
    EXPECT_EQ(lines_with("velocity.u"), 0);
}

// XP particles keep their velocity from one step to the next: each
// evaluation adds only the change of the fluid's push since the last one.
TEST_F(ParticleModification, XPParticlesGetTheFluidVelocityOnceInAnUnchangedFlow) {
    BaseDocument* doc = render_scene(container_json("A", R"(, "1260": 0.5)") + ", " + container_json("Off") +
                                     R"(, {"name": "XP", "type": 1027133, "particles": {
        "pos": [[0, 0, 0], [-16, 0, 0], [16, 0, 0], [0, 0, 1000]],
        "vel": [[1, 2, 3], [0, 0, 0], [0, 0, 0], [0, 0, 0]]}})");
    write_uniform("A", Vec3f{0.3f, -0.2f, 0.5f});
    write_uniform("Off", Vec3f{1, 1, 1});
    BaseObject* op = object(doc, "/A");
    BaseObject* group = object(doc, "/XP");
    const String channel("nbl.prev_fluid_vel");
    auto particles = [&] {
        std::vector<XPParticle*> out;
        for (XPParticle* p = xp::First(group); p; p = xp::Next(p)) out.push_back(p);
        return out;
    };
    ASSERT_EQ(particles().size(), 4u);
    // Strength 0: nothing done, nothing remembered.
    EXPECT_FALSE(data_of(object(doc, "/Off"))->ModifyXPParticles(doc, object(doc, "/Off"), group));
    EXPECT_EQ(xp::CustomDataIndex(particles()[0], channel), -1);
    EXPECT_EQ(xp::Velocity(particles()[0]), Vector(1, 2, 3));

    // 50 times the fluid's velocity (strength 0.5), its z flipped once.
    const Vector push = Vector(0.3, -0.2, -0.5) * 50.0;
    const Vector want[4] = {Vector(1, 2, 3) + push, push, Vector(), Vector()};
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(data_of(op)->ModifyXPParticles(doc, op, group)) << round;
        const std::vector<XPParticle*> p = particles();
        for (int i = 0; i < 4; ++i) EXPECT_NEAR((xp::Velocity(p[i]) - want[i]).GetLength(), 0.0, 1e-4) << round << i;
        // What was added is remembered; cell n - 1 and beyond are outside.
        for (int i : {0, 1}) {
            const GeData last = xp::CustomData(p[i], xp::CustomDataIndex(p[i], channel));
            EXPECT_NEAR((last.GetVector() - push).GetLength(), 0.0, 1e-4) << round << i;
        }
        for (int i : {2, 3}) EXPECT_EQ(xp::CustomDataIndex(p[i], channel), -1) << round << i;
    }
}

TEST(VelocityTracer, AUniformFieldGivesItsVelocityWhateverTheSteps) {
    auto uniform = [](float value) {
        auto f = std::make_shared<FieldT<float>>(8, 8, 8);
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) (*f)(i, j, k) = value;
        return std::shared_ptr<const FieldT<float>>(f);
    };
    // Spans of a fraction of a step, one step, and many steps.
    for (float span : {0.001f, 0.04f, 1.0f}) {
        const VelocityTracer t(uniform(0.3f), uniform(-0.1f), uniform(0.2f), 0.04f, span);
        const Vec3f v = t.trace(3.0f, 3.0f, 3.0f);
        EXPECT_NEAR(v[0], 0.3f, 1e-5f) << span;
        EXPECT_NEAR(v[1], -0.1f, 1e-5f) << span;
        EXPECT_NEAR(v[2], 0.2f, 1e-5f) << span;
    }
    const VelocityTracer still(uniform(0), uniform(0), uniform(0), 0.04f, 1.0f);
    EXPECT_EQ(still.trace(2.5f, 2.5f, 2.5f), (Vec3f{0, 0, 0}));
}

}  // namespace
}  // namespace nbx::test
