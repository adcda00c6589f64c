/*
 * Checks the emitter tag alone and within a scene: the values a new tag starts with, which
 * parameters it offers for editing, how tags with older version stamps are converted on load, and
 * how tag walks and change notices work across the document. Each test loads a small JSON scene
 * through the fixture and then works on the live document. The JSON gives parameters by number,
 * while the expectations mostly use the TVOLUME_ names.
 */
#include <gtest/gtest.h>

#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

class VolumeTagTest : public PluginHost {
protected:
    // Asks the tag's node data directly, with an empty value, no flags and no description, so only
    // the tag and the id vary between calls.
    static bool enabled(BaseTag* tag, Int32 id) {
        return tag->GetNodeData<VolumeTag>()->GetDEnabling(tag, DescID(id), GeData(), 0, nullptr);
    }
};

TEST_F(VolumeTagTest, NewTagIsOnAtTheCurrentVersionWithNothingEmitted) {
    BaseDocument* doc = load(scene(R"({"name": "Mesh", "type": 5100})"));
    BaseTag* tag = object(doc, "/Mesh")->MakeTag(ID_VOLUME_TAG);
    ASSERT_NE(tag, nullptr);
    const BaseContainer* bc = tag->GetDataInstance();
    EXPECT_TRUE(bc->GetBool(TVOLUME_ENABLED));
    EXPECT_EQ(bc->GetInt32(TVOLUME_VERSION), 6);
    // The fallback of -1 tells a stored zero from an entry that was never set.
    for (Int32 id : {TVOLUME_DENSITY, TVOLUME_TEMPERATURE, TVOLUME_FUEL, TVOLUME_BURN})
        EXPECT_EQ(bc->GetFloat(id, -1.0), 0.0) << id;
    EXPECT_EQ(bc->GetInt32(TVOLUME_DENSITY_MODE), TVOLUME_MODE_MAX);
    const BiasedSplineData* curve = get_biased_spline(*bc, TVOLUME_PARTICLE_WEIGHT_CURVE);
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(curve->curve.knot_count(), 2);
    // The curve links back to the tag that holds it, resolved through the document.
    EXPECT_EQ(curve->link.GetLink(doc), tag);
}

TEST_F(VolumeTagTest, EnablingFollowsTheSwitchTheSolidFlagAndTheWeighting) {
    BaseDocument* doc = load(scene(R"({"name": "Mesh", "type": 5100})"));
    BaseTag* tag = object(doc, "/Mesh")->MakeTag(ID_VOLUME_TAG);
    // This is the tag's own container, so each write below shows in the next enabled() call
    // without any notice being sent.
    BaseContainer* bc = tag->GetDataInstance();
    EXPECT_TRUE(enabled(tag, TVOLUME_FILL));
    EXPECT_FALSE(enabled(tag, TVOLUME_PARTICLE_WEIGHT_CURVE));  // no weighting attribute
    bc->SetInt32(TVOLUME_PARTICLE_WEIGHT, 1053);
    EXPECT_TRUE(enabled(tag, TVOLUME_PARTICLE_WEIGHT_CURVE));
    bc->SetBool(TVOLUME_SOLID, true);
    // Solid closes fill and particle velocity but leaves density open.
    EXPECT_FALSE(enabled(tag, TVOLUME_FILL));
    EXPECT_FALSE(enabled(tag, TVOLUME_PARTICLE_VELOCITY));
    EXPECT_TRUE(enabled(tag, TVOLUME_DENSITY));
    bc->SetBool(TVOLUME_ENABLED, false);
    // With the main switch off the other parameters close, but the switch itself has to stay open,
    // or the user could not turn the tag back on.
    for (Int32 id : {TVOLUME_DENSITY, TVOLUME_THICKNESS, TVOLUME_VERSION}) EXPECT_FALSE(enabled(tag, id)) << id;
    EXPECT_TRUE(enabled(tag, TVOLUME_ENABLED));
}

// Parameter 1044 holds the version stamp. A tag enters the upgrade at the step of its own stamp
// and runs the later ones too, so one value can be converted more than once. The scene runs at 25
// frames per second, which is the divisor in the rate conversions.
TEST_F(VolumeTagTest, OldScenesAreUpgradedOnLoad) {
    BaseDocument* doc = load(scene(R"(
        {"name": "Domain A", "type": 1023131, "params": {"1001": 0.02, "1219": 2.0}},
        {"name": "Domain B", "type": 1023131, "params": {"1001": 0.01, "1219": 2.0}},
        {"name": "Stamp1", "type": 5100, "tags": [{"type": 1023165, "params": {"1044": 1, "1001": 10.0}}]},
        {"name": "Animated", "type": 5100, "tags": [{"type": 1023165, "params": {"1044": 1},
            "tracks": [{"param": 1001, "keys": [{"frame": 0, "value": 10.0}, {"frame": 10, "value": 50.0}]}]}]},
        {"name": "Stamp2", "type": 5100, "tags": [{"type": 1023165, "params": {"1044": 2, "1032": 50.0}}]},
        {"name": "Stamp3", "type": 5100, "tags": [{"type": 1023165, "params": {"1044": 3, "1005": 1.0,
            "1035": [1.0, 2.0, 4.0], "1013": 1.0}}]},
        {"name": "Stamp4", "type": 5100, "tags": [{"type": 1023165, "params": {"1044": 4, "1032": 50.0}}]})",
                                   25));
    auto params = [&](const char* name) { return object(doc, name)->GetFirstTag()->GetDataInstance(); };

    // 10 / 25 = 0.4.
    EXPECT_FLOAT_EQ(params("/Stamp1")->GetFloat(TVOLUME_DENSITY), 0.4f);
    EXPECT_EQ(params("/Stamp1")->GetInt32(TVOLUME_VERSION), 6);

    const CCurve* keys = object(doc, "/Animated")->GetFirstTag()->FindCTrack(DescID(TVOLUME_DENSITY))->GetCurve();
    // Keys must be converted like the static value, or playing the animation would bring back the
    // old units: 10 / 25 = 0.4 and 50 / 25 = 2.
    EXPECT_FLOAT_EQ(keys->GetKey(0)->GetValue(), 0.4f);
    EXPECT_FLOAT_EQ(keys->GetKey(1)->GetValue(), 2.0f);

    // Steps 2 and 4 both divide the divergence by the frame rate.
    EXPECT_FLOAT_EQ(params("/Stamp2")->GetFloat(TVOLUME_DIVERGENCE), 50.0f / 25 / 25);
    // Stamp 4 is past step 2, so one division is left: 50 / 25 = 2.
    EXPECT_FLOAT_EQ(params("/Stamp4")->GetFloat(TVOLUME_DIVERGENCE), 2.0f);

    // Scaled once per container (0.5 and 1), then by 100.
    const BaseContainer* s3 = params("/Stamp3");
    // 1 * 0.5 * 1 * 100 = 50, and in the same way the velocity's z of 4 becomes 200.
    EXPECT_FLOAT_EQ(s3->GetFloat(TVOLUME_FORCE), 50.0f);
    EXPECT_FLOAT_EQ(s3->GetVector(TVOLUME_VELOCITY).z, 200.0f);
    EXPECT_FLOAT_EQ(s3->GetFloat(TVOLUME_THICKNESS), static_cast<float>(2.0f * 1.7320508075688772));
}

TEST_F(VolumeTagTest, TagWalksAndTheSolidSwitchReachTheContainers) {
    BaseDocument* doc = load(scene(R"(
        {"name": "C", "type": 1023131},
        {"name": "Off", "type": "null", "enabled": false,
         "tags": [{"type": 1023165}],
         "children": [{"name": "Child", "type": 5100, "tags": [{"type": 1023165, "params": {"1003": true}}]}]},
        {"name": "Switched off", "type": 5100, "tags": [{"type": 1023165, "params": {"1057": false}}]})"));
    TagList tags;
    collect_emitter_tags(doc, tags);
    // The tag on the disabled object and the one switched off by its own parameter drop out, while
    // Child is kept although its parent is disabled.
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0]->GetObject()->GetName(), String("Child"));
    EXPECT_TRUE(any_tag_is_solid(tags));

    int visited = 0;
    for_each_volume_tag(doc, [&](BaseTag*) { ++visited; });
    // This walk filters nothing: all three tags count, enabled or not.
    EXPECT_EQ(visited, 3);

    BaseContainer* status = object(doc, "/C")->GetDataInstance();
    // A marker text makes the update visible: a notice sent to the tag has to end in the
    // container's status being rewritten.
    status->SetString(OVOLUME_STATUS, String("stale"));
    changed(tags[0], TVOLUME_SOLID);
    EXPECT_NE(status->GetString(OVOLUME_STATUS), String("stale"));
}

}  // namespace
}  // namespace nbx::test
