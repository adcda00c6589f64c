// The display field of interactive runs: what the simulation thread hands
// the viewport after each frame, and how often.

#include <memory>
#include <map>

#include "C4D/c4d_fluid_container.h"
#include "Core/math/field_set.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

// A frame of named channels.
class TestFrame : public FieldSet {
public:
    MField get_field(const std::string& name) override {
        auto it = fields.find(name);
        return it == fields.end() ? MField() : it->second;
    }
    double voxel_size() override { return 0.25; }
    IntBox bbox() override { return IntBox{{-2, 0, 1}, {3, 4, 5}}; }
    double time_seconds() override { return 1.5; }
    double frame_duration() override { return 0.04; }
    FrameTime frame_time() override { return FrameTime(); }

    std::map<std::string, MField> fields;
};

MField filled(float value) {
    auto f = std::make_shared<FieldT<float>>(Int3{6, 5, 5});
    for (int k = 0; k < 5; ++k)
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 6; ++i) (*f)(i, j, k) = value + float(i);
    return MField(f);
}

class DisplayField : public PluginHost {
protected:
    C4DFluidContainer* container() {
        BaseDocument* doc = load(scene(R"({"name": "C", "type": 1023131})", 25));
        C4DFluidContainer* c = data_of(object(doc, "/C"));
        c->redrawPoster = std::make_shared<const std::function<void()>>([this] { ++redraws_; });
        return c;
    }
    int redraws_ = 0;
};

TEST_F(DisplayField, TheShownChannelIsCopiedWithItsFrameAndTheViewportAskedToRedraw) {
    C4DFluidContainer* c = container();
    c->object()->GetDataInstance()->SetInt32(OVOLUME_DISPLAY_CHANNEL, 1097);
    TestFrame frame;
    frame.fields["density"] = filled(2.0f);
    frame.fields["temperature"] = filled(7.0f);
    c->updateDisplayField(frame, true);
    {
        std::lock_guard<std::mutex> lock(c->displayMutex);
        EXPECT_TRUE(c->displayUpdated);
        EXPECT_EQ(c->displayChannel, "density");
        EXPECT_EQ(c->displayVoxelSize, 0.25);
        EXPECT_EQ(c->displayTime, 1.5);
        EXPECT_EQ(c->displayBox.min.x, -2);
        EXPECT_EQ(c->displayBox.max.z, 5);
        ASSERT_TRUE(c->displayField.valid());
        EXPECT_EQ(c->displayField.memory_type(), FieldMemoryType::CPU);
        EXPECT_EQ(c->displayField.cpu()(3, 1, 2), 5.0f);
    }
    // A copy: the run goes on writing its own field.
    frame.fields["density"].cpu()(3, 1, 2) = -1.0f;
    EXPECT_EQ(c->displayField.cpu()(3, 1, 2), 5.0f);
    EXPECT_EQ(redraws_, 1);
    EXPECT_EQ(c->displayCounters().updates, 1);

    // A channel the frame does not have leaves nothing to show: zeros of
    // the same size, in a new field, so the copy a drawing still holds
    // keeps the voxels it took.
    C4DFluidContainer::DisplayCopy drawn = c->displayCopy();
    EXPECT_EQ(drawn.time, 1.5);
    c->object()->GetDataInstance()->SetInt32(OVOLUME_DISPLAY_CHANNEL, 1099);
    c->updateDisplayField(frame, false);
    EXPECT_EQ(c->displayChannel, "fuel");
    EXPECT_TRUE(c->displayUpdated);
    EXPECT_EQ(redraws_, 1);
    EXPECT_EQ(c->displayField.dims(), (Int3{6, 5, 5}));
    EXPECT_EQ(c->displayField.cpu()(3, 1, 2), 0.0f);
    EXPECT_EQ(drawn.field.cpu()(3, 1, 2), 5.0f);
}

// Coloured by the smoke or the fire curve, the display shows the channel
// the render shades through that curve, whatever the display channel; by
// the gradient, the display channel.
TEST_F(DisplayField, CurveColouringShowsTheChannelTheRenderShadesThroughTheCurve) {
    C4DFluidContainer* c = container();
    TestFrame frame;
    for (const char* name : {"density", "temperature", "fuel", "burn"}) frame.fields[name] = filled(1.0f);
    const struct {
        Int32 colours, display, smoke, fire;
        const char* shown;
    } cases[] = {
        {DISPLAY_COLORS_GRADIENT, 1099, 1097, 1100, "fuel"},
        {DISPLAY_COLORS_SMOKE, 1098, 1097, 1100, "density"},
        {DISPLAY_COLORS_SMOKE, 1097, 1099, 1100, "fuel"},
        {DISPLAY_COLORS_FIRE, 1098, 1097, 1100, "burn"},
        {DISPLAY_COLORS_SMOKE, 1098, CHANNEL_CHOICE_NONE, 1100, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.shown);
        BaseContainer* bc = c->object()->GetDataInstance();
        bc->SetInt32(OVOLUME_DISPLAY_COLORS, k.colours);
        bc->SetInt32(OVOLUME_DISPLAY_CHANNEL, k.display);
        bc->SetInt32(OVOLUME_SMOKE_CHANNEL, k.smoke);
        bc->SetInt32(OVOLUME_FIRE_CHANNEL, k.fire);
        c->updateDisplayField(frame, false);
        std::lock_guard<std::mutex> lock(c->displayMutex);
        EXPECT_EQ(c->displayChannel, k.shown);
    }
}

TEST_F(DisplayField, BoxOnlyDisplayLeavesTheDisplayFieldAlone) {
    C4DFluidContainer* c = container();
    c->object()->GetDataInstance()->SetInt32(OVOLUME_DISPLAY_MODE, DISPLAY_MODE_BOX_ONLY);
    TestFrame frame;
    frame.fields["temperature"] = filled(7.0f);
    c->updateDisplayField(frame, true);
    EXPECT_FALSE(c->displayUpdated);
    EXPECT_FALSE(c->displayField.valid());
    EXPECT_TRUE(c->displayChannel.empty());
    EXPECT_EQ(c->displayCounters().updates, 0);
    EXPECT_EQ(redraws_, 1);
}

TEST_F(DisplayField, DeliveriesComeNoFasterThanOnePerDocumentFrame) {
    C4DFluidContainer* c = container();
    TestFrame frame;
    frame.fields["temperature"] = filled(1.0f);
    c->updateDisplayField(frame, false);
    // Each delivery waits out the rest of the frame interval of 1/25 s (to
    // the whole millisecond) since the previous one.
    for (int i = 0; i < 3; ++i) EXPECT_GE(c->updateDisplayField(frame, false), 0.04 - 0.001) << i;
}

}  // namespace
}  // namespace nbx::test
