// The biased-spline control in the attribute manager, drawn by the host
// layer into an image: what it draws for a curve, and the histogram it asks
// for (nothing without a channel or without an editor).

#include <cmath>

#include <gtest/gtest.h>

#include "nbxsdk/ui/attribute_manager.h"
#include "nbxsdk/ui/user_area.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

constexpr Int32 kSmokeCurve = 1201;

class BiasedSplineGuiTest : public PluginHost {
protected:
    void SetUp() override {
        PluginHost::SetUp();
        op = add_container(load(scene("")), "Plume");
        ASSERT_TRUE(manager.select(op, 0, nullptr));
        std::string why;
        gui = dynamic_cast<BiasedSplineGui*>(manager.gui(kSmokeCurve, &why));
        ASSERT_NE(gui, nullptr) << why;
    }
    BaseObject* op = nullptr;
    nbx::host::AttributeManager manager;
    BiasedSplineGui* gui = nullptr;
};

TEST(BiasedSplineControl, RowsPutZeroOnTheBottomAndOneOnTheTopRow) {
    const Int32 h = 60;
    EXPECT_EQ(biased_spline_control_row(0.0f, h), h - 2);
    EXPECT_EQ(biased_spline_control_row(1.0f, h), 1);
    EXPECT_EQ(biased_spline_control_row(0.5f, h), 30);
    EXPECT_EQ(biased_spline_control_row(2.0f, h), -56);  // not clamped: above the area
}

// A control 100 pixels wide shows curve values in columns 1 to 98: each of
// them has its area (0.5 grey) or its line (0.3 grey); the frame columns 0
// and 99 have neither.
TEST_F(BiasedSplineGuiTest, AControlOneHundredPixelsWideDrawsColumnsOneToNinetyEight) {
    BiasedSplineControl& control = gui->control();
    control.Resize(100, 60);
    const nbx::host::RgbImage& image = control.GetImage();
    ASSERT_EQ(image.width(), 100);
    // The image keeps floats: the greys as they were asked for, to float
    // precision.
    auto grey = [&](Int32 x, Int32 y, double g) {
        const Vector p = image.pixel(x, y);
        return std::abs(p.x - g) < 1e-6 && std::abs(p.y - g) < 1e-6 && std::abs(p.z - g) < 1e-6;
    };
    for (Int32 x = 0; x < 100; ++x) {
        bool curve = false;
        for (Int32 y = 0; y < 60; ++y) curve |= grey(x, y, 0.5) || grey(x, y, 0.3);
        EXPECT_EQ(curve, x >= 1 && x <= 98) << "column " << x;
    }
    // The container's smoke curve starts at 0: column 1 has only its line,
    // on the bottom row; the area fills the columns to the right from there.
    EXPECT_TRUE(grey(1, 58, 0.3));
    EXPECT_FALSE(grey(1, 57, 0.5) || grey(1, 57, 0.3));
    EXPECT_TRUE(grey(60, 58, 0.5));
}

// A parameter the host passes on to the GUI: other value types are
// refused; the GUI's value goes back with its view.
TEST_F(BiasedSplineGuiTest, TakesOnlyBiasedSplineValues) {
    TriState<GeData> number;
    number.Add(GeData(Float(1.5)));
    EXPECT_FALSE(gui->SetData(number));
    const GeData back = gui->GetData().GetValue();
    ASSERT_EQ(back.GetType(), CUSTOMDATATYPE_BIASED_SPLINE);
    const auto* v = static_cast<const BiasedSplineData*>(back.GetCustomDataType(CUSTOMDATATYPE_BIASED_SPLINE));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->curve.knot_count(), get_biased_spline(*op->GetDataInstance(), kSmokeCurve)->curve.knot_count());
}

// Without an editor the GUI asks for no histogram, forced or not, and a
// click needs a window toolkit to open one.
TEST_F(BiasedSplineGuiTest, WithoutAnEditorNoHistogramIsAskedFor) {
    gui->refreshHistogram(true);
    gui->refreshHistogram(false);
    EXPECT_EQ(gui->editor(), nullptr);
    EXPECT_FALSE(gui->openEditor());  // no wx application in this process
    EXPECT_EQ(gui->editor(), nullptr);
}

}  // namespace
}  // namespace nbx::test
