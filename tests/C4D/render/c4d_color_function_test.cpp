/*
 * Checks how colour gradients and blackbody settings become lookup tables and single colours. The
 * gradient tests start from one black-to-white ramp and change its knots, alpha or clamping before
 * sampling it, so the expected numbers can be worked out by hand. The later tests go through a
 * container object's parameters, and the last one presses the button that turns the blackbody ramp
 * into a stored gradient. The tables have 256 entries, with entry i at position i/255.
 */
#include <gtest/gtest.h>

#include "C4D/render/c4d_color_function.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

class ColorFunctionTest : public PluginHost {
protected:
    // Black at 0 to white at 1, linear.
    static Gradient ramp() {
        Gradient g;
        g.SetData(GRADIENT_INTERPOLATION_R15, GeData(GRADIENT_INTERPOLATION_LINEAR_R15));
        ::GradientKnot k;
        k.col = Vector(0, 0, 0);
        k.pos = 0.0;
        g.InsertKnot(k);
        k.col = Vector(1, 1, 1);
        k.pos = 1.0;
        g.InsertKnot(k);
        return g;
    }
};

TEST(SrgbToLinear, SwitchesBranchesAboveTheThreshold) {
    // In single precision 0.04045f lies just below 0.04045, so it still takes the linear segment
    // (times 1/12.92). 0.5 takes the power segment: ((0.5 + 0.055) / 1.055)^2.4 = 0.21404.
    const Vec3f c = srgb_to_linear(Vec3f{0.04045f, 1.0f, 0.5f});
    EXPECT_EQ(c[0], static_cast<float>(static_cast<double>(0.04045f) * 0.07739938080495357));
    EXPECT_FLOAT_EQ(c[1], 1.0f);
    EXPECT_NEAR(c[2], 0.21404f, 1e-5f);
}

TEST_F(ColorFunctionTest, TableSamplesEveryEntryAtItsFraction) {
    Gradient g = ramp();
    DiscreteFunction1D<Vec4f> table;
    sample_gradient_rgba(table, &g, 2.0f, 0.5f, false, false, 256);
    ASSERT_EQ(table.values.size(), 256u);
    for (int i : {0, 1, 128, 254, 255}) {
        const float t = static_cast<float>(i) / 255.0f;
        // The scale of 2 is not clamped: entry 128 is about 1.004 and entry 255 is 2.
        EXPECT_FLOAT_EQ(table.values[i][0], 2.0f * t) << i;
        EXPECT_EQ(table.values[i][3], 0.5f) << i;  // no alpha gradient: alpha is b
    }
}

TEST_F(ColorFunctionTest, PremultipliedTableIsBlackWhereAlphaIsZero) {
    Gradient g = ramp();
    g.SetData(GRADIENT_MODE, GeData(GRADIENTMODE_COLORALPHA));
    Gradient* alpha = g.GetAlphaGradient();
    ::GradientKnot k;
    k.col = Vector(0, 0, 0);
    k.pos = 0.5;
    alpha->InsertKnot(k);
    k.col = Vector(1, 1, 1);
    k.pos = 1.0;
    alpha->InsertKnot(k);
    DiscreteFunction1D<Vec4f> table;
    sample_gradient_rgba(table, &g, 1.0f, 1.0f, true, false, 256);
    // Entry 100 sits at about 0.39, before the first alpha knot at 0.5, so alpha is 0 there. The
    // ramp itself is grey at that point, and only multiplying by alpha makes it black.
    EXPECT_EQ(table.values[100], (Vec4f{0, 0, 0, 0}));
    EXPECT_GT(table.values[255][0], 0.9f);
}

TEST_F(ColorFunctionTest, ScaledCopyDoublesColoursButNotBrightness) {
    Gradient g = ramp();
    ::GradientKnot k = g.GetKnot(1);
    k.col = Vector(0.25, 0.5, 0.125);
    k.brightness = 3.0;
    g.SetKnot(1, k);
    const C4DColorFunction f(nullptr, &g, 2.0f);
    EXPECT_EQ(f.evaluate(1.0), (Vec3f{1.0f, 1.0f, 0.75f}));  // clamped: 0.5x3, 1x3, 0.25x3
    g.SetData(GRADIENT_UNCLAMPED, GeData(true));
    // The scale reaches the colour but not the brightness: 0.25 x 2 x 3 = 1.5. Doubling both would
    // give 3 in red.
    const C4DColorFunction u(nullptr, &g, 2.0f);
    EXPECT_EQ(u.evaluate(1.0), (Vec3f{1.5f, 3.0f, 0.75f}));
    const C4DColorFunction none(nullptr, nullptr, 1.0f);
    EXPECT_EQ(none.evaluate(0.5), (Vec3f{0, 0, 0}));
}

TEST_F(ColorFunctionTest, SmokeColoursGrowWithTheChannelValue) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc);
    // A negative intensity has to give black. A plain product would leave 0.5 x 15 x -1 = -7.5 in
    // the last red entry.
    op->GetDataInstance()->SetFloat(OVOLUME_SMOKE_COLOR_INTENSITY, -1.0);
    DiscreteFunction1D<Vec3f> off;
    data_of(op)->getSmokeColorFunction(off);
    op->GetDataInstance()->SetFloat(OVOLUME_SMOKE_COLOR_INTENSITY, 2.0);
    DiscreteFunction1D<Vec3f> table;
    data_of(op)->getSmokeColorFunction(table);
    ASSERT_EQ(table.values.size(), 256u);
    EXPECT_EQ(table.values[0], (Vec3f{0, 0, 0}));
    // Default colour (0.5, 0.47, 0.44) x density 15 x intensity 2 x position.
    EXPECT_FLOAT_EQ(table.values[255][0], 15.0f);
    EXPECT_FLOAT_EQ(table.values[51][1], 0.47f * 30.0f * 0.2f);
    EXPECT_EQ(off.values[255], (Vec3f{0, 0, 0}));
}

TEST_F(ColorFunctionTest, BlackbodyWithoutNormalisationUsesTheEpsilonScale) {
    BaseContainer bc;
    DiscreteFunction1D<Vec3f> absent, unit;
    blackbody_from_params(absent, bc);
    bc.SetFloat(OVOLUME_BLACKBODY_NORMALISATION, 1.0);
    blackbody_from_params(unit, bc);
    ASSERT_EQ(absent.values.size(), 256u);
    // Dividing the two results cancels the blackbody colour and leaves only the scale, so the test
    // needs no reference colours.
    EXPECT_FLOAT_EQ(absent.values[255][0] / unit.values[255][0], static_cast<float>(1.0 / 2.220446049250313e-16));
}

TEST_F(ColorFunctionTest, BlackbodyButtonStoresASmoothGradientOfAtMostFortyKnots) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc);
    BaseContainer* bc = op->GetDataInstance();
    // A value other than 1, so that the reset to 1 checked below can only come from the button.
    bc->SetFloat(OVOLUME_FIRE_GRADIENT_INTENSITY, 7.0);
    DescriptionCommand press;
    press.id = DescID(DescLevel(BUTTON_BLACKBODY_TO_GRADIENT, DTYPE_BUTTON, 0));
    op->Message(MSG_DESCRIPTION_COMMAND, &press);
    const auto* g = static_cast<const Gradient*>(bc->GetCustomDataType(OVOLUME_FIRE_GRADIENT, CUSTOMDATATYPE_GRADIENT));
    ASSERT_NE(g, nullptr);
    EXPECT_GE(g->GetKnotCount(), 2);
    EXPECT_LE(g->GetKnotCount(), 40);
    EXPECT_TRUE(g->IsSmooth());
    EXPECT_TRUE(g->GetData(GRADIENT_UNCLAMPED).GetBool());
    for (Int32 i = 0; i < g->GetKnotCount(); ++i) {
        const ::GradientKnot k = g->GetKnot(i);
        // Knot colours stay within 1; larger values need the knot's brightness, which the
        // unclamped flag lets through.
        EXPECT_LE(std::max({k.col.x, k.col.y, k.col.z}), 1.0) << i;
    }
    EXPECT_EQ(bc->GetFloat(OVOLUME_FIRE_GRADIENT_INTENSITY), 1.0);
    EXPECT_EQ(bc->GetInt32(OVOLUME_FIRE_COLOR_MODE), FIRE_COLOR_GRADIENT);
    // The gradient reproduces the ramp it came from, up to the smooth
    // interpolation between fewer knots.
    DiscreteFunction1D<Vec3f> ramp, fire;
    blackbody_from_params(ramp, *bc);
    data_of(op)->getFireColorFunction(fire);
    ASSERT_EQ(fire.values.size(), 256u);
    // Steps of 51 visit six entries including both ends. The tolerance grows with the value: 0.2
    // is allowed at a ramp value of 2.
    for (int i = 0; i < 256; i += 51)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(fire.values[i][c], ramp.values[i][c], 0.1 + 0.05 * std::fabs(ramp.values[i][c])) << i;
}

}  // namespace
}  // namespace nbx::test
