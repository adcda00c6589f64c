/*
 * Checks a scalar channel's values through the steps of one sub-step, each called by hand on a
 * small host-side domain. The rig sets the simulation parameters and hands out channels that are
 * registered, given their record and allocated. From there a test fills values, calls
 * finishSources to prepare the decay and the conversions, and calls advect to take the decay away,
 * so the order of these calls is part of what is tested. Other tests cover buoyancy, diffusion,
 * emitters, domain moves and cache frames. Expected numbers follow from the rig's half-frame
 * sub-step.
 */
#include "Core/simulation/modules/scalar_fluid_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/simulation/modules/velocity_field.h"
#include "tests/driver/sim_driver.h"

using namespace nbx;

namespace {

// Both corners belong to the box: {0,0,0} to {7,7,7} is 8 cells along each axis.
IntBox box_of(Int3 lo, Int3 hi) {
    IntBox b;
    b.min = lo;
    b.max = hi;
    return b;
}

// Channels over an 8^3 domain at the container's origin, one sub-step of
// half a frame at 24 frames per second (of the time scale's frame: a
// negative scale runs backward), with a still velocity (advection leaves
// the values alone).
struct Rig {
    // Declared before the velocity, which is built with its address and so has to be destroyed
    // first.
    driver::SimulationDriver manager;
    VelocityField velocity{&manager};

    explicit Rig(double time_scale = 1.0) {
        SimulationParameters& p = manager.params;
        p.container_box = box_of({0, 0, 0}, {7, 7, 7});
        // With the domain equal to the container, local and container cell indices agree until a
        // test moves the domain.
        p.domain_box = p.container_box;
        p.voxel_size = 0.1;
        p.start_time.rate = Rational(24, 1);
        p.time_scale = time_scale;
        // The scale's sign goes into both steps: at -2 the frame step is -2/24 and the sub-step
        // -1/24, still half of it.
        p.frame_step = time_scale / 24.0;
        p.time_step = time_scale * 0.5 / 24.0;
        // Allocates the velocity components, so the parameters above have to be set by now.
        velocity.domainChanged(Int3{0, 0, 0});
    }
    // A simulated channel with a record, its values allocated.
    std::shared_ptr<ScalarFluidChannel> channel(const std::string& name, ChannelParameters r = {}) {
        auto c = std::make_shared<ScalarFluidChannel>(&manager, name);
        manager.addModule(c);
        // The name and the record go in before substepBegin, which leaves a channel that is not in
        // simulated_channels without values.
        manager.params.simulated_channels.insert(name);
        manager.params.channel_parameters[name] = r;
        c->substepBegin();
        return c;
    }
};

// Reads one cell well inside the 8^3 domain, since border cells stay empty and would hide a
// result.
float cell(ScalarFluidChannel& c) { return c.values.cpu()(3, 3, 3); }

// In mode 1 a value v becomes v * (1 - dissipation)^f, in mode 0 it becomes max(v - dissipation *
// f, 0), where f is the part of a frame the sub-step covers. With f = 0.5, exponential 0.5 leaves
// 0.7071 of 1, and linear 0.8 takes 0.4 and leaves 0.6.
struct DecayCase {
    const char* what;
    int mode;
    double dissipation;
    bool shape;  // a shape input whose spline has no knots
    float before, after;
};

TEST(ScalarFluidChannel, DissipationPerSubstep) {
    const DecayCase cases[] = {
        {"exponential", 1, 0.5, false, 1.0f, 0.70710678f},
        {"linear", 0, 0.8, false, 1.0f, 0.6f},
        {"linear never below 0", 0, 1.0, false, 0.2f, 0.0f},
        {"zero-knot shape", 1, 0.5, true, 1.0f, 1.0f},
        {"zero-knot shape, linear", 0, 0.5, true, 1.0f, 1.0f},
        {"no dissipation", 1, 0.0, false, 1.0f, 1.0f},
    };
    for (const DecayCase& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ChannelParameters r;
        r.mode = c.mode;
        r.dissipation = c.dissipation;
        // Only the input is named and its spline stays without knots; the expected outcome is no
        // decay at all, in either mode.
        if (c.shape) r.shapeChannel = "temperature";
        rig.channel("temperature");
        auto ch = rig.channel("density", r);
        EXPECT_DOUBLE_EQ(ch->stepFraction, 0.5);
        ch->values.set(c.before);
        // No finishSources came before, so advect has to work out the decay itself instead of
        // using a prepared field.
        ch->advect(rig.velocity);
        EXPECT_FLOAT_EQ(cell(*ch), c.after);
    }
}

// Every channel's decay over its range (the smoke channels' and the burn's
// exponential dissipation up to the container's largest, a half-life of 0,
// and the core's 1; the burn's linear fade and the fuel's burn rate, which
// converts into the burn and the smoke, from 0 up), one sub-step of half the
// frame at time scales backward and forward: what remains is finite, no more
// than was there, and a step backward takes what the same step forward
// takes, conversions included. Going backward used to give back instead:
// (1 - d) to a negative power, a million-fold a frame at a half-life of 0.
TEST(ScalarFluidChannel, DecayOverItsRangeTakesAsMuchBackwardAsForward) {
    // With converts set, the source also feeds burn (raised to a level) and density (added,
    // doubled), so the comparison covers what the targets receive.
    struct RangeCase {
        const char* what;
        int mode;
        double dissipation;
        bool converts;
    };
    const RangeCase cases[] = {
        {"dissipation 0", 1, 0.0, false},
        {"dissipation 0.02", 1, 0.02, false},
        {"dissipation 0.5", 1, 0.5, false},
        {"half-life 0", 1, 0.999999, false},
        {"dissipation 1", 1, 1.0, false},
        {"burn fade 0", 0, 0.0, false},
        {"burn fade 0.1", 0, 0.1, false},
        {"burn fade 100", 0, 100.0, false},
        {"burn rate 0", 0, 0.0, true},
        {"burn rate 1", 0, 1.0, true},
        {"burn rate 20", 0, 20.0, true},
        {"converting, dissipation too small to take anything", 1, 1e-30, true},
        {"converting, half-life 0", 1, 0.999999, true},
    };
    struct Outcome {
        float source = 0.0f, burn = 0.0f, density = 0.0f;
    };
    // Builds a new rig for each run, so that nothing carries over between the forward and the
    // backward step.
    const auto step = [](const RangeCase& c, double scale) {
        Rig rig(scale);
        ChannelParameters r;
        r.mode = c.mode;
        r.dissipation = c.dissipation;
        if (c.converts) {
            r.conversions["burn"] = ChannelConversion{1.0, false};
            r.conversions["density"] = ChannelConversion{2.0, true};
        }
        auto source = rig.channel("fuel", r);
        auto burn = rig.channel("burn");
        auto density = rig.channel("density");
        source->values.set(0.8f);
        // The source finishes first so that its decay is prepared when the two targets finish
        // theirs; advect comes last because it uses that decay up.
        source->finishSources();
        burn->finishSources();
        density->finishSources();
        source->advect(rig.velocity);
        return Outcome{cell(*source), cell(*burn), cell(*density)};
    };
    for (const RangeCase& c : cases) {
        for (const double scale : {0.01, 1.0, 1.7, 2.0}) {
            SCOPED_TRACE(std::string(c.what) + ", time scale +/-" + std::to_string(scale));
            const Outcome forward = step(c, scale), backward = step(c, -scale);
            // The length of the sub-step in frames. At scale 2 it is 1: exponential 0.5 leaves 0.4
            // of 0.8, and a linear fade of 0.1 leaves 0.7.
            const double frames = 0.5 * scale;
            const double left = c.mode == 1 ? (c.dissipation >= 1.0 ? 0.0 : 0.8 * std::pow(1.0 - c.dissipation, frames))
                                            : std::max(0.8 - c.dissipation * frames, 0.0);
            EXPECT_NEAR(forward.source, left, 1e-6);
            for (const Outcome& o : {forward, backward}) {
                EXPECT_TRUE(std::isfinite(o.source) && std::isfinite(o.burn) && std::isfinite(o.density));
                EXPECT_GE(o.source, 0.0f);
                // The upper bound is the starting value, so a step that gives back instead of
                // taking is caught here.
                EXPECT_LE(o.source, 0.8f);
            }
            // Exact equality on purpose: the direction of time may not change even the rounding.
            EXPECT_EQ(backward.source, forward.source);
            EXPECT_EQ(backward.burn, forward.burn);
            EXPECT_EQ(backward.density, forward.density);
        }
    }
}

// Half a frame at 0.25 takes 0.125 in linear mode and 0.8 * (1 - sqrt(0.75)), about 0.107, in
// exponential mode. The additive target gets twice that amount. The non-additive one is raised to
// a level that does not shrink with the sub-step: 0.25 in linear mode, 0.8 in exponential mode.
TEST(ScalarFluidChannel, NonAdditiveConversionRaisesTheTargetToTheSourceLevel) {
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Rig rig;
        ChannelParameters fuel;
        fuel.mode = mode;
        fuel.dissipation = 0.25;
        fuel.conversions["burn"] = ChannelConversion{1.0, false};
        fuel.conversions["density"] = ChannelConversion{2.0, true};
        auto source = rig.channel("fuel", fuel);
        auto burn = rig.channel("burn");
        auto density = rig.channel("density");
        source->values.set(0.8f);
        source->finishSources();  // prepares the decay field
        ASSERT_TRUE(source->decayField.valid());
        // Copied out now, because advect below releases the field.
        const float decayed = source->decayField.cpu()(3, 3, 3);
        burn->finishSources();
        density->finishSources();
        // Linear: at least d; exponential: the source's value before decay.
        EXPECT_NEAR(cell(*burn), mode == 0 ? 0.25f : 0.8f, 1e-6f);
        EXPECT_FLOAT_EQ(cell(*density), 2.0f * decayed);
        // Borders stay empty whatever converts into them.
        EXPECT_EQ(burn->values.cpu()(0, 3, 3), 0.0f);

        // The next dissipation takes exactly the prepared amount, once.
        source->advect(rig.velocity);
        EXPECT_FLOAT_EQ(cell(*source), 0.8f - decayed);
        // Releasing the prepared decay keeps a later step from taking the same amount again.
        EXPECT_FALSE(source->decayField.valid());
    }
}

// A divergence conversion has no target channel to collect it, so the prepared decay must outlive
// afterEmission until addDivergence reads it. The sub-step is 1/48 s, so a factor of 3 adds 144
// times the decayed amount to each cell.
TEST(ScalarFluidChannel, DivergenceConversionKeepsTheDecayForTheProjection) {
    Rig rig;
    ChannelParameters fuel;
    fuel.dissipation = 0.5;
    fuel.conversions["divergence"] = ChannelConversion{3.0, true};
    auto ch = rig.channel("fuel", fuel);
    ch->values.set(1.0f);
    ch->finishSources();
    ch->afterEmission();
    ASSERT_TRUE(ch->decayField.valid());
    MField divergence;
    divergence.copy_from(ch->values);
    // The copy only supplies the shape; from zero, what is read afterwards is just what the
    // channel added.
    divergence.set(0.0f);
    EXPECT_TRUE(ch->addDivergence(divergence));
    const float d = ch->decayField.cpu()(3, 3, 3);
    EXPECT_FLOAT_EQ(divergence.cpu()(3, 3, 3), static_cast<float>(3.0 / rig.manager.params.time_step) * d);
    ch->substepEnd();
    EXPECT_FALSE(ch->decayField.valid());
    // Without a prepared decay the channel adds nothing and reports so by returning false.
    EXPECT_FALSE(ch->addDivergence(divergence));
}

// Fuel converts into the others, so its decay has to be prepared before they finish their sources.
// It is registered third here, which means registration order alone cannot give the expected
// result.
TEST(ScalarFluidChannel, HostChannelsRunFuelFirst) {
    Rig rig;
    ChannelParameters fuel;
    for (const char* t : {"burn", "divergence", "temperature", "density"}) fuel.conversions[t] = {};
    for (const char* n : {"temperature", "density", "fuel", "burn"})
        rig.channel(n, std::string(n) == "fuel" ? fuel : ChannelParameters());
    sort_channels(rig.manager.channels);
    std::vector<std::string> order;
    for (auto& c : rig.manager.channels) order.push_back(c->name());
    EXPECT_EQ(order, (std::vector<std::string>{"fuel", "burn", "density", "temperature"}));
}

// Values belong to container cells: when the low corner moves to (3,1,0), container cell (5,2,2)
// becomes local cell (2,1,2). The new domain is 12 - 3 + 1 = 10 cells wide in x.
TEST(ScalarFluidChannel, DomainMoveKeepsValuesAtContainerCells) {
    Rig rig;
    auto ch = rig.channel("density");
    ch->values.cpu()(5, 2, 2) = 7.0f;
    rig.manager.params.domain_box = box_of({3, 1, 0}, {12, 8, 7});
    ch->domainChanged(Int3{3, 1, 0});
    EXPECT_EQ(ch->values.dims(), (Int3{10, 8, 8}));
    EXPECT_EQ(ch->values.cpu()(2, 1, 2), 7.0f);
    // Container cell (12,6,5), outside the old domain, so it starts at zero.
    EXPECT_EQ(ch->values.cpu()(9, 5, 5), 0.0f);

    IntBox content;
    ch->contentBox(content);
    EXPECT_EQ(content, box_of({4, 1, 1}, {6, 3, 3}));  // container cells, one cell of margin

    // An empty domain releases the values, and the next real one starts from zero instead of
    // bringing old content back.
    rig.manager.params.domain_box = IntBox::empty_box();
    ch->domainChanged(Int3{0, 0, 0});
    EXPECT_FALSE(ch->values.valid());
    rig.manager.params.domain_box = box_of({0, 0, 0}, {3, 3, 3});
    ch->domainChanged(Int3{0, 0, 0});
    EXPECT_EQ(ch->values.cpu()(1, 1, 1), 0.0f);
}

TEST(ScalarFluidChannel, ChannelNotSimulatedIsNeverAllocated) {
    Rig rig;
    // Built by hand because the rig's helper would add the name to simulated_channels.
    auto ch = std::make_shared<ScalarFluidChannel>(&rig.manager, "burn");
    rig.manager.addModule(ch);
    ch->substepBegin();
    ch->domainChanged(Int3{0, 0, 0});
    ch->finishSources();
    EXPECT_FALSE(ch->values.valid());
    EXPECT_FALSE(rig.manager.field("burn").valid());
}

// Does nothing on a domain change, since the test needs a group only for its channelValues.
struct Group : SimulationObjectGroup {
    void domainChanged() override {}
};

// The emitter's amount is multiplied by the mask, 0.5 everywhere. Additive: 0.75 + 1 * 0.5 = 1.25.
// Maximum: 0.5 stays below 0.75 and changes nothing, while an amount of 4 gives 2 and replaces it.
// These numbers are exact in binary, hence the exact comparisons.
TEST(ScalarFluidChannel, EmitterValuesAddOrTakeTheMaximum) {
    Rig rig;
    auto density = rig.channel("density");
    auto temperature = rig.channel("temperature");
    auto burn = rig.channel("burn");
    MField mask;
    mask.copy_from(density->values);
    mask.set(0.5f);
    density->values.set(0.75f);
    temperature->values.set(0.75f);
    Group g;
    g.channelValues["density"] = EmitterValue{1.0, true};
    g.channelValues["temperature"] = EmitterValue{1.0, false};
    g.channelValues["burn"] = EmitterValue{1e-50, true};  // 0 as a float
    for (auto c : {density, temperature, burn}) c->addEmitterValue(g, mask);
    EXPECT_EQ(cell(*density), 1.25f);
    EXPECT_EQ(cell(*temperature), 0.75f);
    EXPECT_EQ(cell(*burn), 0.0f);
    g.channelValues["temperature"].amount = 4.0;
    temperature->addEmitterValue(g, mask);
    EXPECT_EQ(cell(*temperature), 2.0f);
}

TEST(ScalarFluidChannel, BuoyancyPushesAlongItsDirection) {
    // A direction as short as 1e-21 counts as none and gives no force. At length 1 the face gains
    // 2 * (1/48 * 0.5 * 2) = 1/24.
    for (const double length : {1.0, 1e-21}) {
        Rig rig;
        ChannelParameters t;
        t.buoyancy = 2.0;
        t.buoyancyDirection = Vec3d{0.0, length, 0.0};
        auto ch = rig.channel("temperature", t);
        ch->values.set(1.0f);
        ch->addForces(rig.velocity);
        // Two cells of value 1 beside the face, dt/2 x buoyancy each.
        const float expected = length > 1e-20 ? static_cast<float>(rig.manager.params.time_step * 0.5 * 2.0) * 2.0f : 0.0f;
        EXPECT_FLOAT_EQ(rig.velocity.v.cpu()(3, 3, 3), expected);
        EXPECT_EQ(rig.velocity.u.cpu()(3, 3, 3), 0.0f);
    }
}

TEST(ScalarFluidChannel, DiffusionSpreadsAndKeepsTheTotalInside) {
    Rig rig;
    ChannelParameters r;
    r.diffusion = 0.01;
    auto ch = rig.channel("density", r);
    ch->values.set(0.0f);
    // A single filled cell away from the borders, so that the spreading shows in its neighbour and
    // the total can be compared with 1.
    ch->values.cpu()(3, 3, 3) = 1.0f;
    ch->diffuse();
    EXPECT_LT(cell(*ch), 1.0f);
    EXPECT_GT(ch->values.cpu()(4, 3, 3), 0.0f);
    EXPECT_NEAR(ch->values.cpu().sum(), 1.0f, 1e-3f);
}

TEST(ScalarFluidChannel, SaveAndLoadThroughACacheFrame) {
    Rig rig;
    // This list decides what save writes; the simulated temperature channel is left out of it.
    rig.manager.params.cached_channels = {"density"};
    auto ch = rig.channel("density");
    auto other = rig.channel("temperature");
    ch->values.cpu()(2, 3, 4) = 0.5f;
    auto frame = std::make_shared<SimulationCacheFrame>(boost::filesystem::path(), 4);
    ch->save(*frame, rig.manager.params);
    other->save(*frame, rig.manager.params);  // not cached
    EXPECT_FALSE(frame->has_field("temperature"));
    CacheFrameGuard guard(0, frame);
    // Cleared first, so the value found after load can only have come from the frame.
    ch->values.set(0.0f);
    ch->load(guard);
    EXPECT_EQ(ch->values.cpu()(2, 3, 4), 0.5f);
    // Set to a non-zero value so that the reset on a missing field is visible.
    other->values.set(1.0f);
    other->load(guard);  // lacks it: reset
    EXPECT_EQ(cell(*other), 0.0f);
}

}  // namespace
