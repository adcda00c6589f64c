#include <cmath>

#include <gtest/gtest.h>

#include "Core/simulation/pipeline/run_settings_check.h"
#include "Core/util/common/constants.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

class ContainerSettingsTest : public PluginHost {
protected:
    // The record as the pipeline hands it over: voxel size and start time
    // from the run's preparation.
    static SimulationParameters record(double voxel = 0.02, int64_t fps = 25) {
        SimulationParameters p;
        p.voxel_size = voxel;
        p.start_time.rate = Rational(fps, 1);
        return p;
    }
};

TEST_F(ContainerSettingsTest, OpenFacesWindAndBuoyancyFollowTheGridFrame) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc);
    BaseContainer* bc = op->GetDataInstance();
    // Walls on x-min, y-max and the host's -Z face (the grid's +z face).
    bc->SetBool(OVOLUME_CLOSED_X_MIN, true);
    bc->SetBool(OVOLUME_CLOSED_Y_MAX, true);
    bc->SetBool(OVOLUME_CLOSED_Z_MIN, true);
    bc->SetVector(OVOLUME_WIND_DIRECTION, Vector(0, 3, 4));
    bc->SetFloat(OVOLUME_WIND_SPEED, 250.0);
    SimulationParameters p = record();
    data_of(op)->getSimulationSettings(p, p);

    EXPECT_EQ(p.open_x_min, 0);
    EXPECT_EQ(p.open_x_max, 1);
    EXPECT_EQ(p.open_y_min, 1);
    EXPECT_EQ(p.open_y_max, 0);
    EXPECT_EQ(p.open_z_min, 1);
    EXPECT_EQ(p.open_z_max, 0);
    EXPECT_DOUBLE_EQ(p.wind_direction[0], 0.0);
    EXPECT_DOUBLE_EQ(p.wind_direction[1], 0.6);
    EXPECT_DOUBLE_EQ(p.wind_direction[2], -0.8);
    EXPECT_DOUBLE_EQ(p.wind_speed, 2.5);
    // Buoyancy per frame: factor fps x 0.01.
    EXPECT_DOUBLE_EQ(p.channel_parameters[ChannelNames::temperature].buoyancy, 20.0 * 0.25);
    EXPECT_DOUBLE_EQ(p.channel_parameters[ChannelNames::temperature].buoyancyDirection[1], 1.0);
    EXPECT_DOUBLE_EQ(p.channel_parameters[ChannelNames::density].buoyancyDirection[1], -1.0);
    EXPECT_EQ(p.container_box.min, (Int3{-100, -100, -100}));
}

TEST_F(ContainerSettingsTest, ChannelRecordsCarryDissipationConversionsAndCurves) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc);
    BaseContainer* bc = op->GetDataInstance();
    bc->SetFloat(OVOLUME_TEMPERATURE_DISSIPATION, 1.5);  // clamped below 1
    bc->SetFloat(OVOLUME_FUEL_TO_DIVERGENCE, -2.0);
    bc->SetInt32(OVOLUME_BURN_CURVE_CHANNEL, 1100);
    bc->SetInt32(OVOLUME_VORTICITY_CHANNEL, 1185);
    SimulationParameters p = record();
    data_of(op)->getSimulationSettings(p, p);

    EXPECT_DOUBLE_EQ(p.channel_parameters[ChannelNames::temperature].dissipation, 0.999999);
    const ChannelParameters& fuel = p.channel_parameters[ChannelNames::fuel];
    EXPECT_EQ(fuel.mode, 0);
    EXPECT_EQ(fuel.conversions.at(ChannelNames::divergence).factor, 0.0);
    EXPECT_TRUE(fuel.conversions.at(ChannelNames::divergence).additive);
    EXPECT_FALSE(fuel.conversions.at(ChannelNames::temperature).additive);
    EXPECT_EQ(fuel.shapeChannel, ChannelNames::burn);
    EXPECT_EQ(fuel.shapeSpline.knot_count(), 2);
    EXPECT_DOUBLE_EQ(fuel.shapeBlurRadius, 0.02);
    // The default burn fade is linear.
    EXPECT_EQ(p.channel_parameters[ChannelNames::burn].mode, 0);
    EXPECT_DOUBLE_EQ(p.channel_parameters[ChannelNames::burn].dissipation, 0.1);
    EXPECT_EQ(p.vorticity_channel, "");
    EXPECT_EQ(p.vorticity_spline.knot_count(), 2);
    EXPECT_FALSE(p.vorticity_spline.dirty());
    EXPECT_EQ(p.interpolation, 1);
    EXPECT_EQ(p.tracer, 1);
}

TEST_F(ContainerSettingsTest, TurbulenceScalesAndOctaves) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc);
    BaseContainer* bc = op->GetDataInstance();
    bc->SetFloat(OVOLUME_TURBULENCE_MIN_SCALE, 16.0);  // given in the other order
    bc->SetFloat(OVOLUME_TURBULENCE_MAX_SCALE, 4.0);
    bc->SetTime(OVOLUME_TURBULENCE_PERIOD, BaseTime(2.0, 1.0));
    SimulationParameters p = record(0.02);
    p.frame_start_time = 1.5;
    p.elapsed_in_frame = 0.25;
    data_of(op)->getSimulationSettings(p, p);
    EXPECT_FLOAT_EQ(p.noise_octaves, 3.0f);     // log2(0.16 / 0.04) + 1
    EXPECT_FLOAT_EQ(p.noise_frequency, 0.125f);  // 0.02 / 0.16
    EXPECT_FLOAT_EQ(p.noise_time_frequency, 0.5f);
    EXPECT_FLOAT_EQ(p.noise_time_origin, 1.75f);

    // Zero voxel size and zero scales: one octave, base scale 0.
    bc->SetFloat(OVOLUME_TURBULENCE_MIN_SCALE, 0.0);
    bc->SetFloat(OVOLUME_TURBULENCE_MAX_SCALE, 0.0);
    SimulationParameters z = record(0.0);
    data_of(op)->getSimulationSettings(z, z);
    EXPECT_FLOAT_EQ(z.noise_octaves, 1.0f);
    EXPECT_FLOAT_EQ(z.noise_frequency, 0.0f);
    EXPECT_TRUE(z.container_box.empty());
}

TEST_F(ContainerSettingsTest, HalfLifeAndDissipationStayInStep) {
    BaseContainer bc;
    bc.SetFloat(OVOLUME_DENSITY_DISSIPATION, 0.02);
    setHalfLifeFromDissipation(bc, OVOLUME_DENSITY_DISSIPATION, OVOLUME_DENSITY_HALF_LIFE, 1.0 / 25);
    const BaseTime h = bc.GetTime(OVOLUME_DENSITY_HALF_LIFE);
    EXPECT_EQ(h.GetNumerator(), 1372385.0);
    EXPECT_EQ(h.GetDenominator(), 1000000.0);

    bc.SetTime(OVOLUME_DENSITY_HALF_LIFE, BaseTime(0.04));
    setDissipationFromHalfLife(bc, OVOLUME_DENSITY_DISSIPATION, OVOLUME_DENSITY_HALF_LIFE, 1.0 / 25);
    EXPECT_DOUBLE_EQ(bc.GetFloat(OVOLUME_DENSITY_DISSIPATION), 0.5);

    // A dissipation of 0 never halves the channel: the longest half-life
    // there is, which gives it back; a half-life of 0 empties a frame.
    bc.SetFloat(OVOLUME_DENSITY_DISSIPATION, 0.0);
    setHalfLifeFromDissipation(bc, OVOLUME_DENSITY_DISSIPATION, OVOLUME_DENSITY_HALF_LIFE, 1.0 / 25);
    EXPECT_EQ(bc.GetTime(OVOLUME_DENSITY_HALF_LIFE).GetNumerator(), std::floor(2147483647.0 * 0.04 * 1000000.0));
    setDissipationFromHalfLife(bc, OVOLUME_DENSITY_DISSIPATION, OVOLUME_DENSITY_HALF_LIFE, 1.0 / 25);
    EXPECT_EQ(bc.GetFloat(OVOLUME_DENSITY_DISSIPATION), 0.0);
    bc.SetTime(OVOLUME_DENSITY_HALF_LIFE, BaseTime(0.0));
    setDissipationFromHalfLife(bc, OVOLUME_DENSITY_DISSIPATION, OVOLUME_DENSITY_HALF_LIFE, 1.0 / 25);
    EXPECT_EQ(bc.GetFloat(OVOLUME_DENSITY_DISSIPATION), 1.0);
}

// Every dissipation shows a half-life a scene holds: 1 or more (a scene's
// value, an old scene's unconverted one) empties a frame, as a half-life of
// 0 does; 0 or less, or no number (a run takes both as 0), never halves the
// channel, and neither does one too small to halve it within the frames a
// time counts: both show the longest time there is.
TEST_F(ContainerSettingsTest, EveryDissipationShowsAHalfLifeASceneHolds) {
    const double longest = std::floor(2147483647.0 * 0.04 * 1000000.0);
    const struct {
        double dissipation, micro;
    } cases[] = {
        {1.0, 0.0},        {1.5, 0.0},       {25.0, 0.0},         {std::nan(""), longest},  {-0.5, longest},
        {0.0, longest},    {-0.0, longest},
        {1e-12, longest},  {1e-300, longest}, {0.999999, 2007.0}, {0.02, 1372385.0},
    };
    for (const auto& c : cases) {
        BaseContainer bc;
        bc.SetFloat(OVOLUME_DENSITY_DISSIPATION, c.dissipation);
        setHalfLifeFromDissipation(bc, OVOLUME_DENSITY_DISSIPATION, OVOLUME_DENSITY_HALF_LIFE, 1.0 / 25);
        const BaseTime h = bc.GetTime(OVOLUME_DENSITY_HALF_LIFE);
        EXPECT_EQ(h.GetNumerator(), c.micro) << c.dissipation;
        EXPECT_EQ(h.GetDenominator(), 1000000.0) << c.dissipation;
        EXPECT_LE(h.Get() * 25, 2147483647.0) << c.dissipation;
    }
}

TEST_F(ContainerSettingsTest, AContainerWithoutParametersReadsTheFallbacks) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc);
    op->GetDataInstance()->FlushAll();
    C4DFluidContainer* c = data_of(op);
    SimulationParameters p = record(0.02);
    c->getSimulationSettings(p, p);
    EXPECT_EQ(p.container_box.min, (Int3{-50, -50, -50}));  // size read as 200
    EXPECT_DOUBLE_EQ(p.channel_parameters[ChannelNames::temperature].buoyancy, 4.0 * 0.25);
    EXPECT_DOUBLE_EQ(p.channel_parameters[ChannelNames::density].buoyancy, 1.0 * 0.25);
    EXPECT_TRUE(p.solid_fill);
    ChannelNameSet simulated, cached;
    c->getChannelSets(simulated, cached, false);
    EXPECT_EQ(simulated, (ChannelNameSet{"burn", "density", "fuel", "temperature"}));
    EXPECT_EQ(cached, (ChannelNameSet{"burn", "density", "solid", "temperature", "velocity.u", "velocity.v",
                                      "velocity.w"}));
}

TEST_F(ContainerSettingsTest, RunSetUpTakesTheRangeVoxelSizeAndRestartOptions) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc, "Smoke");
    BaseContainer* bc = op->GetDataInstance();
    bc->SetInt32(OVOLUME_TIME_RANGE, TIME_RANGE_CUSTOM);
    bc->SetTime(OVOLUME_START_TIME, BaseTime(10.0, 25.0));
    bc->SetTime(OVOLUME_END_TIME, BaseTime(2.0, 1.0));
    bc->SetFloat(OVOLUME_UPRES_FACTOR, 3.9);
    bc->SetBool(OVOLUME_CACHE_OPTION_A, false);
    SimulationParameters p;
    data_of(op)->prepareUpres(p);
    EXPECT_EQ(p.start_time.frame, 10);
    EXPECT_EQ(p.start_time.rate, Rational(25, 1));
    EXPECT_EQ(p.resume_time.frame, 10);
    EXPECT_EQ(p.end_time.frame, 50);
    EXPECT_DOUBLE_EQ(p.voxel_size, 0.02);
    EXPECT_EQ(p.upres_factor, 3);
    EXPECT_FALSE(p.empty_start);
    EXPECT_TRUE(p.resume_at_state);
    EXPECT_EQ(p.cache_codec, 4);
    EXPECT_EQ(p.container_label, "Smoke");
}

// Times a run cannot reach (no number, or frames beyond what a run counts)
// reach the run's start check as such, never clamped to a time it would set
// out for; far times within reach keep their frame.
TEST_F(ContainerSettingsTest, TimesBeyondReachStayBeyondItForTheStartCheck) {
    BaseDocument* doc = load(scene(""));  // 25 frames per second
    BaseObject* op = add_container(doc, "Smoke");
    BaseContainer* bc = op->GetDataInstance();
    bc->SetInt32(OVOLUME_TIME_RANGE, TIME_RANGE_CUSTOM);
    const double nan = std::nan("");
    const struct {
        BaseTime end;
        int64_t frame;  // -1: beyond every countable frame
    } cases[] = {
        {BaseTime(2.0, 1.0), 50},
        {BaseTime(1.0e6, 3.0), 8333333},
        {BaseTime(7.0e7, 3.0), 583333333},
        // Whole frames beyond 2^29 frames, whose seconds times the rate
        // fall just short of them in a double.
        {BaseTime(838865212.0, 25.0), 838865212},
        {BaseTime(2147483640.0, 25.0), 2147483640},
        {BaseTime(1.0e8, 1.0), 2500000000},
        {BaseTime(1.0e8 + 0.5), 2500000012},
        {BaseTime(1.0e300, 1.0), -1},
        {BaseTime(1.0, 1.0e-300), -1},
        {BaseTime(nan, 1.0), -1},
        {BaseTime(INFINITY, 1.0), -1},
    };
    for (const auto& c : cases) {
        bc->SetTime(OVOLUME_END_TIME, c.end);
        SimulationParameters p;
        data_of(op)->prepareUpres(p);
        if (c.frame >= 0) EXPECT_EQ(p.end_time.frame, c.frame) << c.end.Get();
        else EXPECT_GT(p.end_time.frame, kLastCountableFrame) << c.end.Get();
        EXPECT_EQ(time_range_problem(p, true).empty(), p.end_time.frame <= kLastCountableFrame) << c.end.Get();
    }
    bc->SetTime(OVOLUME_START_TIME, BaseTime(-INFINITY, 1.0));
    SimulationParameters p;
    data_of(op)->prepareUpres(p);
    EXPECT_NE(time_range_problem(p, false).find("start time lies before frame"), std::string::npos);
}

TEST_F(ContainerSettingsTest, GridTransformScalesAxesAndReversesZ) {
    BaseDocument* doc = load(scene(R"({"name": "C", "type": 1023131, "psr": {"pos": [10.0, 20.0, 30.0]}})"));
    C4DFluidContainer* c = data_of(object(doc, "/C"));
    const Transform3d t = c->gridTransform();
    const Vec3d p = transform_point(t, Vec3d{0.01, 0.02, 0.03});
    EXPECT_DOUBLE_EQ(p[0], 11.0);
    EXPECT_DOUBLE_EQ(p[1], 22.0);
    EXPECT_DOUBLE_EQ(p[2], 27.0);
    // An offset along the host's +z moves the box to negative grid z.
    c->object()->GetDataInstance()->SetVector(OVOLUME_CENTER_OFFSET, Vector(0, 0, 100));
    IntBox box;
    c->bounds(box, 0.02);
    EXPECT_EQ(box.min.z, -150);
    EXPECT_EQ(box.max.z, 50);
}

}  // namespace
}  // namespace nbx::test
