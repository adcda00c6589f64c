// The gradient display: the fire colours of the active container as a strip
// inside a frame, in sRGB, paler when disabled.
#include <cmath>

#include "C4D/render/c4d_color_function.h"
#include "C4D/ui/gradient_display.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

// Draws the gradient strip into the host's in-memory image and compares single pixels with the
// expected colours. The fixture opens a Holder dialog whose layout creates the custom GUI, and
// area() reaches the control inside it. Each drawing test loads a scene, adds a container and
// makes it active, then triggers drawing by resizing, redrawing or sending a document event. The
// three tint ids are set to zero to get a black ramp.
constexpr Int32 kTintR = 1300, kTintG = 1301, kTintB = 1302;

// A dialog holding the strip, as the attribute manager does.
class Holder : public GeDialog {
public:
    Bool CreateLayout() override {
        return AddCustomGui(1, CUSTOMGUI_GRADIENT_DISPLAY, String(), BFH_SCALEFIT, 0, 0, BaseContainer());
    }
    // Valid only while the dialog is open, since the GUI is looked up by id on each call and the
    // result is not checked; SetUp asserts that it exists.
    GradientDisplayControl& area() {
        return static_cast<GradientDisplayGui*>(FindCustomGui(1, CUSTOMGUI_GRADIENT_DISPLAY))->area;
    }
};

class GradientDisplay : public PluginHost {
protected:
    void SetUp() override {
        PluginHost::SetUp();
        // SetUp runs for every test, but the static limits registration to once per process and
        // keeps its result for later asserts.
        static const bool once = register_gradient_display_gui();
        ASSERT_TRUE(once);
        ASSERT_TRUE(holder.Open(DLG_TYPE_ASYNC, 1999201));
        ASSERT_NE(holder.FindCustomGui(1, CUSTOMGUI_GRADIENT_DISPLAY), nullptr);
    }
    void TearDown() override {
        // The dialog is closed while the host it was opened on is still up, the reverse of the
        // order in SetUp.
        holder.Close();
        PluginHost::TearDown();
    }
    Holder holder;
};

bool near(const Vector& a, const Vector& b) {
    return std::abs(a.x - b.x) < 1e-6 && std::abs(a.y - b.y) < 1e-6 && std::abs(a.z - b.z) < 1e-6;
}

TEST(GradientDisplayChannel, EncodesInSrgbClampsAndPalesWhenDisabled) {
    struct Case {
        float linear;
        bool enabled;
        float shown;
    };
    // 0.002 lies on the linear part of the sRGB curve: 0.002 * 12.92 = 0.02584. 3.0 clamps to 1.
    // Disabled, black rises to 0.5 while white stays at 1.
    for (const Case& c : {Case{0.002f, true, 0.02584f}, Case{1.0f, true, 1.0f}, Case{3.0f, true, 1.0f},
                          Case{0.0f, true, 0.0f}, Case{0.0f, false, 0.5f}, Case{1.0f, false, 1.0f}})
        EXPECT_NEAR(gradient_display_channel(c.linear, c.enabled), c.shown, 1e-5) << c.linear << " " << c.enabled;
}

TEST_F(GradientDisplay, ThreePixelsShowTheFirstEntryInsideTheFrame) {
    BaseDocument* doc = load(scene(""));
    ASSERT_TRUE(doc);
    BaseObject* op = add_container(doc);
    GradientDisplayControl& area = holder.area();
    // Not the active object yet: only the background and the frame.
    area.Resize(3, 8);
    // Kept by reference, so the checks after Redraw read the new drawing through the same name.
    const nbx::host::RgbImage& img = area.GetImage();
    EXPECT_TRUE(near(img.pixel(1, 4), nbx::host::interface_color(COLOR_BG)));
    EXPECT_TRUE(near(img.pixel(0, 4), nbx::host::interface_color(COLOR_EDGELT)));
    EXPECT_TRUE(near(img.pixel(2, 4), nbx::host::interface_color(COLOR_EDGEDK)));

    doc->SetActiveObject(op);
    area.Redraw();
    DiscreteFunction1D<Vec3f> ramp;
    blackbody_from_params(ramp, *op->GetDataInstance());
    const Vec3f first = ramp.values.front();
    const Vector expected(gradient_display_channel(first[0], true), gradient_display_channel(first[1], true),
                          gradient_display_channel(first[2], true));
    // At 3 by 8 the frame takes columns 0 and 2 and rows 0 and 7, which leaves column 1, rows 1 to
    // 6, for colour.
    for (Int32 y = 1; y <= 6; ++y) EXPECT_TRUE(near(img.pixel(1, y), expected)) << y;
    EXPECT_TRUE(near(img.pixel(1, 0), nbx::host::interface_color(COLOR_EDGELT)));
    EXPECT_TRUE(near(img.pixel(1, 7), nbx::host::interface_color(COLOR_EDGEDK)));

    // Two pixels leave no room for colour.
    area.Resize(2, 8);
    // With a width of 2, column 1 is already the right edge, so the dark frame colour shows there.
    EXPECT_TRUE(near(area.GetImage().pixel(1, 4), nbx::host::interface_color(COLOR_EDGEDK)));
}

TEST_F(GradientDisplay, ADisabledBlackRampIsHalfGreyAndADocumentChangeRedraws) {
    BaseDocument* doc = load(scene(""));
    ASSERT_TRUE(doc);
    BaseObject* op = add_container(doc);
    doc->SetActiveObject(op);
    for (Int32 id : {kTintR, kTintG, kTintB}) op->GetDataInstance()->SetFloat(id, 0.0);
    holder.Enable(1, false);
    GradientDisplayControl& area = holder.area();
    area.Resize(40, 10);
    // Columns 0 and 39 are frame; the 38 between them all show black paled to 0.5.
    for (Int32 x = 1; x <= 38; ++x) EXPECT_TRUE(near(area.GetImage().pixel(x, 5), Vector(0.5, 0.5, 0.5))) << x;

    const Int32 draws = area.GetDrawCount();
    // The redraw is expected after one turn of the main loop, and exactly one: the count must rise
    // by 1.
    EventAdd();
    nbx::host::main_loop_turn();
    EXPECT_EQ(area.GetDrawCount(), draws + 1);
}

}  // namespace
}  // namespace nbx::test
