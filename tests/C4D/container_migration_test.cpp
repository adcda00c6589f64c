// Old scenes: containers stamped with an older version are converted on
// load, step by step, and stamped current.
#include <bit>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "C4D/ui/biased_spline_data.h"
#include "Core/util/system/message_sink.h"
#include "tests/C4D/plugin_host.h"
#include "tests/support/log_capture.h"

namespace nbx::test {
namespace {

class ContainerMigrationTest : public PluginHost {
protected:
    // A 25 fps scene of the container "C", stamped `stamp`, with the
    // parameters (and further members, such as its tracks) and, when given,
    // an emitter-tagged mesh.
    static std::string old_scene(Int32 stamp, const std::string& params, const std::string& tag_params = "",
                                 const std::string& members = "", const std::string& tag_members = "") {
        std::string objects = R"({"name": "C", "type": 1023131, "params": {"1151": )" + std::to_string(stamp) +
                              (params.empty() ? "" : ", " + params) + "}" +
                              (members.empty() ? "" : ", " + members) + "}";
        if (!tag_params.empty())
            objects += R"(, {"name": "Mesh", "type": 5100, "tags": [{"type": 1023165, "name": "E", "params": {)" +
                       tag_params + "}" + (tag_members.empty() ? "" : ", " + tag_members) + "}]}";
        return scene(objects, 25);
    }
    // That scene opened: its container.
    BaseObject* migrated(Int32 stamp, const std::string& params, const std::string& tag_params = "",
                         const std::string& members = "", const std::string& tag_members = "") {
        doc_ = load(old_scene(stamp, params, tag_params, members, tag_members));
        return object(doc_, "/C");
    }
    BaseDocument* doc_ = nullptr;
};

// One conversion per step that converts: the container (or its document's
// emitter tag) starts at the step's stamp with the old value and ends, after
// the rest of the chain, with the new one.
struct StepCase {
    Int32 stamp;
    const char* params;
    Int32 id;
    double expected;
    const char* tag_params = "";   // when set, `id` is a parameter of the emitter tag
};
const StepCase kStepCases[] = {
    {3, R"("1137": false, "1136": true)", 1162, 1099},
    {3, R"("1137": false, "1136": true)", 1137, 1},
    {4, "", 1002, 0.5, R"("1002": 1500.0)"},
    {5, R"("1219": 2.0)", 1013, 6.0, R"("1013": 3.0)"},
    {5, R"("1219": 2.0, "1040": 0.5)", 1040, 1.0 - std::exp(-1.0 / 25.0)},   // then step 8
    {6, R"("1147": 4.0)", 1147, 0.25},
    {8, R"("1063": 2.0)", 1063, 1.0 - std::exp(-2.0)},
    {10, R"("1052": 1053)", 1263, 1},
    {10, "", 1263, 0},
    {12, R"("1005": 0.2)", 1005, 80.0},                  // x100, x100 in step 17, /25 in step 30
    {13, R"("1005": 0.2)", 1005, 0.8},
    {13, R"("1001": 0.02, "1248": 10.0)", 1248, 500.0},   // halved, then times 100 in step 17
    {14, R"("1148": 3.0, "1147": 8.0)", 1147, 2.0},
    {14, R"("1148": 3.0, "1147": 8.0)", 1357, 8.0},       // step 19: 2^(3-1) x 2
    {14, R"("1148": 1.0, "1147": 8.0)", 1147, 8.0},
    // A legacy turbulence scale of -1 makes scales held to their range.
    {19, R"("1147": -1.0)", 1356, 0.0},
    {19, R"("1147": -1.0, "1148": 1.0)", 1357, 0.0},
    {15, R"("1234": 600.0, "1127": 1600.0, "1042": 2.0, "1299": 3.0, "1182": 0.0)", 1127, 2200.0},
    {15, R"("1234": 600.0, "1127": 1600.0, "1042": 2.0, "1299": 3.0, "1182": 0.0)", 1299, 1.5},
    {15, R"("1042": 0.0, "1299": 3.0, "1182": 0.0)", 1299, 3.0},
    {16, R"("1010": 5.0)", 1010, 0.2},
    {17, R"("1182": 0.02)", 1182, 2.0},
    {18, R"("1182": 4.0, "1299": 2.0, "1335": 1337, "1087": 1092, "1316": true)", 1299, 0.5},
    {18, R"("1182": 4.0, "1299": 2.0, "1335": 1337, "1087": 1092, "1316": true)", 1335, 1345},
    {18, R"("1182": 4.0, "1299": 2.0, "1335": 1337, "1087": 1092, "1316": true)", 1087, 1092},
    {18, R"("1087": 1090, "1316": true)", 1087, 1348},
    {18, R"("1087": 1090, "1316": true)", 1316, 0},
    {20, R"("1315": 1.0)", 1315, 10.0},
    {21, R"("1146": 1.0, "1356": 4.0, "1357": 4.0, "1219": 2.0)", 1146, 0.5},   // then step 23
    {23, R"("1146": 1.0, "1356": 4.0, "1357": 4.0, "1219": 2.0)", 1146, 25.0},
    {22, R"("1039": 0.5, "1012": 0.02)", 1369, 1098},
    {22, R"("1039": 0.5, "1012": 0.02)", 1371, 0.0},
    {22, R"("1039": 0.5, "1012": 0.02)", 1012, 2.0},
    {24, R"("1279": 3.0)", 1279, -3.0},
    {25, R"("1365": 3.0, "1402": 1.0, "1363": 2.0, "1403": 5.0)", 1365, 0.03},
    {25, R"("1365": 3.0, "1402": 1.0, "1363": 2.0, "1403": 5.0)", 1403, 0.0},
    {26, R"("1347": 1.0, "1219": 2.0)", 1347, 50.0},
    {30, R"("1005": 20.0, "1004": 5.0)", 1005, 0.8},
    {30, R"("1005": 20.0, "1004": 5.0)", 1004, 0.2},
    {32, R"("1428": 1.0)", 1428, 10.0},
    {34, R"("1219": 2.0, "1379": 1.0, "1392": 0.5)", 1379, 50.0},
    {34, R"("1219": 2.0, "1379": 1.0, "1392": 0.5)", 1392, 25.0},
    {36, R"("1383": true, "1280": 1284)", 1280, 1281},
    {36, R"("1383": false, "1280": 1284)", 1280, 1284},
};

TEST_F(ContainerMigrationTest, EachStepConvertsItsParameters) {
    for (const StepCase& c : kStepCases) {
        BaseObject* op = migrated(c.stamp, c.params, c.tag_params);
        const BaseContainer* bc =
            *c.tag_params ? tag(doc_, "/Mesh@E")->GetDataInstance() : op->GetDataInstance();
        const GeData* v = bc->GetDataPointer(c.id);
        ASSERT_NE(v, nullptr) << "stamp " << c.stamp << " id " << c.id;
        const double got = v->GetType() == DA_BOOL ? double(v->GetBool()) : v->GetFloat();
        EXPECT_NEAR(got, c.expected, 1e-5 * std::max(1.0, std::fabs(c.expected)))
            << "stamp " << c.stamp << " " << c.params << c.tag_params << " id " << c.id;
        EXPECT_EQ(op->GetDataInstance()->GetInt32(OVOLUME_VERSION), 38);
    }
}

// Parameters a step sets rather than converts (from others, or to a fixed
// value): their keys, if any, are left to the user.
const std::set<Int32> kSetNotConverted = {1137, 1162, 1263, 1335, 1087, 1316, 1356, 1357, 1369, 1371, 1403, 1428, 1280};

// The old value the case gives its parameter.
double old_value(const StepCase& c) {
    const std::string text = *c.tag_params ? c.tag_params : c.params;
    const std::string key = "\"" + std::to_string(c.id) + "\": ";
    const size_t at = text.find(key);
    return at == std::string::npos ? std::nan("") : std::stod(text.substr(at + key.size()));
}

// Every step that converts a value converts the keys of its animation the
// same way: animated, the parameter keeps its converted value after a time
// change (a voxel-size scaling of an animated 1040 left in the keys fell
// back from 0.0392 to 0.0198 at the first time change).
TEST_F(ContainerMigrationTest, EachStepConvertsTheKeysOfAnAnimatedParameterAsItsValue) {
    int animated = 0;
    for (const StepCase& c : kStepCases) {
        if (kSetNotConverted.count(c.id)) continue;
        const double old = old_value(c);
        ASSERT_FALSE(std::isnan(old)) << "stamp " << c.stamp << " id " << c.id;
        const std::string track = R"("tracks": [{"param": )" + std::to_string(c.id) + R"(, "keys": [{"frame": 0, "value": )" +
                                  std::to_string(old) + R"(}, {"frame": 10, "value": )" + std::to_string(old) + "}]}]";
        const bool on_tag = *c.tag_params;
        migrated(c.stamp, c.params, c.tag_params, on_tag ? "" : track, on_tag ? track : "");
        BaseList2D* node = on_tag ? static_cast<BaseList2D*>(tag(doc_, "/Mesh@E")) : object(doc_, "/C");
        const std::string what = "stamp " + std::to_string(c.stamp) + " " + c.params + c.tag_params + " id " +
                                 std::to_string(c.id);
        const double tolerance = 1e-5 * std::max(1.0, std::fabs(c.expected));
        const CCurve* curve = node->FindCTrack(DescID(DescLevel(c.id)))->GetCurve();
        ASSERT_EQ(curve->GetKeyCount(), 2) << what;
        for (Int32 k = 0; k < 2; ++k) EXPECT_NEAR(curve->GetKey(k)->GetValue(), c.expected, tolerance) << what;
        set_frame(doc_, 5);
        EXPECT_NEAR(node->GetDataInstance()->GetFloat(c.id), c.expected, tolerance) << what;
        nbx::host::kill_all_documents();
        ++animated;
    }
    EXPECT_GE(animated, 25);
}

// Emitter tags belong to no container: a document with several old
// containers converts each tag once, from the oldest stamp, with that
// container's values (temperature 1002 is divided by 3000 in step 4, and
// thickness 1013 multiplied by the voxel size 1219 in step 5).
TEST_F(ContainerMigrationTest, EachEmitterTagIsConvertedOnceHoweverManyOldContainersTheSceneHas) {
    const struct {
        const char* what;
        std::vector<std::pair<Int32, double>> containers;   // stamp, voxel size
        double temperature, thickness;
    } cases[] = {
        {"one old container", {{4, 1.25}}, 1.0 / 3000.0, 3.75},
        {"two old containers", {{4, 1.25}, {4, 1.25}}, 1.0 / 3000.0, 3.75},
        {"three, the oldest last", {{6, 3.0}, {5, 2.0}, {4, 1.25}}, 1.0 / 3000.0, 3.75},
        // Of two of the oldest stamp, the one the document walk visits
        // first: the walk takes top-level objects last to first.
        {"two of the oldest between others", {{5, 2.0}, {4, 1.25}, {4, 3.0}}, 1.0 / 3000.0, 9.0},
        {"a new and a newer one beside it", {{38, 2.0}, {5, 1.25}, {40, 3.0}}, 1.0, 3.75},
        {"none old enough for the tag's steps", {{7, 2.0}, {8, 1.25}}, 1.0, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string objects;
        for (size_t i = 0; i < c.containers.size(); ++i)
            objects += R"({"name": "C)" + std::to_string(i) + R"(", "type": 1023131, "params": {"1151": )" +
                       std::to_string(c.containers[i].first) + R"(, "1219": )" +
                       std::to_string(c.containers[i].second) + "}}, ";
        objects += R"({"name": "Mesh", "type": 5100, "tags": [{"type": 1023165, "name": "E", "params": {
            "1002": 1.0, "1013": 3.0, "1015": 4.0},
            "tracks": [{"param": 1002, "keys": [{"frame": 0, "value": 1.0}]}]}]})";
        BaseDocument* doc = load(scene(objects, 25));
        ASSERT_NE(doc, nullptr);
        BaseTag* t = tag(doc, "/Mesh@E");
        const BaseContainer* bc = t->GetDataInstance();
        EXPECT_NEAR(bc->GetFloat(1002), c.temperature, 1e-9);
        EXPECT_NEAR(t->FindCTrack(DescID(DescLevel(1002)))->GetCurve()->GetKey(0)->GetValue(), c.temperature, 1e-9);
        EXPECT_NEAR(bc->GetFloat(1013), c.thickness, 1e-6);
        nbx::host::kill_all_documents();
    }
}

// The tag's dissipation 1015 of old versions is read by nothing and is no
// parameter of the tag: it goes, with its animation, so the saved scene
// holds only what the tag describes.
TEST_F(ContainerMigrationTest, TheTagsRetiredDissipationGoesWithItsAnimation) {
    const std::string track = R"("tracks": [{"param": 1015, "keys": [{"frame": 0, "value": 4.0}]},
                                            {"param": 1002, "keys": [{"frame": 0, "value": 1.0}]}])";
    for (Int32 stamp : {1, 6}) {
        SCOPED_TRACE(stamp);
        migrated(stamp, "", R"("1015": 4.0, "1002": 1.0)", "", track);
        BaseTag* t = tag(doc_, "/Mesh@E");
        EXPECT_EQ(t->GetDataInstance()->GetDataPointer(1015), nullptr);
        EXPECT_EQ(t->FindCTrack(DescID(DescLevel(1015))), nullptr);
        ASSERT_EQ(t->GetCTrackCount(), 1);
        EXPECT_NE(t->FindCTrack(DescID(DescLevel(1002))), nullptr);
        // Saved, it opens again with nothing the tag does not describe.
        nbx::host::SceneError error;
        BaseDocument* again = nbx::host::load_scene(save(doc_), Filename(), &error);
        ASSERT_NE(again, nullptr) << error.text;
        EXPECT_TRUE(error.warnings.empty()) << error.warnings.front();
        EXPECT_EQ(tag(again, "/Mesh@E")->GetDataInstance()->GetDataPointer(1015), nullptr);
        BaseDocument::Free(again);
        nbx::host::kill_all_documents();
    }
}

// Scenes of the first versions named their cache folder by a path text.
TEST_F(ContainerMigrationTest, AnOldCachePathBecomesTheCacheList) {
    const std::string folder = make_temp_dir("old_cache");
    BaseObject* op = migrated(1, R"("1028": ")" + folder + R"(")");
    EXPECT_EQ(data_of(op)->storedCacheDir().string(), folder);
    op = migrated(1, R"("1028": ")" + folder + R"(/missing")");
    EXPECT_NE(data_of(op)->storedCacheDir().string(), folder + "/missing");
}

// A dissipation animated in an old scene, its value and its keys in the old
// units (a rate per second).
constexpr const char* kAnimatedDissipation = R"("1015": 25.0)";
constexpr const char* kDissipationTrack =
    R"("tracks": [{"param": 1015, "keys": [{"frame": 0, "value": 25.0}, {"frame": 10, "value": 50.0}]}])";

TEST_F(ContainerMigrationTest, CurvesGradientsAndTracksAreConverted) {
    // Step 7 converts every key of an animated dissipation, and its value,
    // which the half-life beside it follows.
    BaseObject* c = migrated(1, kAnimatedDissipation, "", kDissipationTrack);
    const CCurve* curve = c->FindCTrack(DescID(DescLevel(1015)))->GetCurve();
    ASSERT_EQ(curve->GetKeyCount(), 2);
    EXPECT_NEAR(curve->GetKey(0)->GetValue(), 1.0 - std::exp(-1.0), 1e-6);
    EXPECT_NEAR(curve->GetKey(1)->GetValue(), 1.0 - std::exp(-2.0), 1e-6);
    const BaseContainer* bc = c->GetDataInstance();
    EXPECT_NEAR(bc->GetFloat(OVOLUME_DENSITY_DISSIPATION), 1.0 - std::exp(-1.0), 1e-6);
    // -ln(1 - d) is 1, so the half-life is ln 2 frames.
    EXPECT_NEAR(bc->GetTime(OVOLUME_DENSITY_HALF_LIFE).Get(), 0.04 * std::log(2.0), 1e-6);

    // Step 9: a gradient used as a curve becomes a spline, a biased knot
    // adding one half-way knot.
    BaseObject* op = migrated(9, R"("1186": 1097, "1201": {"gradient": {"interp": "linear", "knots": [
        {"pos": 0.0, "col": [1.0, 1.0, 1.0], "bright": 0.0, "bias": 0.25},
        {"pos": 1.0, "col": [1.0, 1.0, 1.0], "bright": 1.0, "bias": 0.5}]}})");
    const BiasedSplineData* smoke = get_biased_spline(*op->GetDataInstance(), OVOLUME_SMOKE_CURVE);
    ASSERT_NE(smoke, nullptr);
    EXPECT_EQ(smoke->channel, "density");
    const double knots[][2] = {{0.0, 0.0}, {0.25, 0.5}, {1.0, 1.0}};
    ASSERT_EQ(smoke->curve.knot_count(), 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(smoke->curve.knots()[size_t(k)].x, knots[k][0]) << k;
        EXPECT_FLOAT_EQ(smoke->curve.knots()[size_t(k)].y, knots[k][1]) << k;
    }

    // Step 20: old colour vectors become one-knot gradients.
    op = migrated(20, R"("1202": [0.5, 0.25, 0.125])");
    const auto* g = static_cast<const Gradient*>(op->GetDataInstance()->GetCustomDataType(1202, CUSTOMDATATYPE_GRADIENT));
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->GetKnotCount(), 1);
    EXPECT_EQ(g->GetKnot(0).col, Vector(0.5, 0.25, 0.125));
    EXPECT_FALSE(g->IsSmooth());

    // Step 22: an ignition value becomes the burn curve.
    op = migrated(22, R"("1039": 0.5)");
    const BiasedSplineData* burn = get_biased_spline(*op->GetDataInstance(), OVOLUME_BURN_CURVE);
    ASSERT_NE(burn, nullptr);
    ASSERT_EQ(burn->curve.knot_count(), 2);
    EXPECT_FLOAT_EQ(burn->curve.knots()[0].x, 0.499f);
    EXPECT_FLOAT_EQ(burn->curve.knots()[1].x, 0.5f);
    EXPECT_FLOAT_EQ(burn->curve.knots()[1].y, 1.0f);
}

// The numbers and vectors of `b`'s parameters but those `except`, and the
// keys of its tracks, are those of `a`.
void expect_same_numbers(const BaseList2D* a, const BaseList2D* b, const std::set<Int32>& except) {
    const BaseContainer& x = *a->GetDataInstance();
    const BaseContainer& y = *b->GetDataInstance();
    for (Int32 i = 0; i < x.GetEntryCount(); ++i) {
        const Int32 id = x.GetIndexId(i);
        const GeData* v = y.GetDataPointer(id);
        const Int32 type = x.GetIndexData(i)->GetType();
        if (except.count(id) || (type != DA_REAL && type != DA_VECTOR)) continue;
        ASSERT_NE(v, nullptr) << id;
        EXPECT_TRUE(*x.GetIndexData(i) == *v) << id;
    }
    ASSERT_EQ(a->GetCTrackCount(), b->GetCTrackCount());
    for (Int32 t = 0; t < a->GetCTrackCount(); ++t) {
        const CCurve* p = a->GetCTrack(t)->GetCurve();
        const CCurve* q = b->GetCTrack(t)->GetCurve();
        ASSERT_EQ(p->GetKeyCount(), q->GetKeyCount());
        for (Int32 k = 0; k < p->GetKeyCount(); ++k) EXPECT_EQ(p->GetKey(k)->GetValue(), q->GetKey(k)->GetValue()) << k;
    }
}

// A step that would make an old value no finite number (a division by a
// legacy scale 1001 of 0, or by one so small that the factor or a later
// product overflows; a division by a voxel size of 0) leaves that value as
// it was and names it, so no NaN or infinity is stored or saved; the other
// steps convert it as usual. Where the legacy scale gives no factor at all,
// the values end as with the default scale 0.01. A curve a step would make
// of such a value is not made, and a value a step makes beyond its range is
// held to it: the saved scene opens again with nothing to warn about.
TEST_F(ContainerMigrationTest, AValueAStepCannotConvertIsLeftAsItWasAndNamed) {
    const std::string scaled = R"("1248": 2.5, "1146": 1.0, "1012": 0.5, "1005": 0.0, "1132": 0.25, "1004": 1.0,
                                  "1206": 0.0, "1244": 0.2)";
    const std::string wind_track =
        R"("tracks": [{"param": 1248, "keys": [{"frame": 0, "value": 2.5}, {"frame": 10, "value": 0.0}]}])";
    const std::string old_tag = R"("1044": 3, "1005": 2.0, "1035": [0.0, 1.0, 0.0])";
    const std::vector<std::string> all_scaled = {"parameter 1248: 2.5 would become inf", "parameter 1146: ",
                                                 "parameter 1012: ", "parameter 1005: 0 would become nan",
                                                 "parameter 1132: ", "parameter 1004: ", "parameter 1206: ",
                                                 "parameter 1244: "};
    struct Case {
        std::string what;
        Int32 stamp;
        std::string scale;   // the legacy scale 1001 ("": none written)
        std::string params, tag_params, members;
        std::vector<std::string> named;       // each in the container's notice
        std::vector<std::string> tag_named;   // each in the emitter tag's notice
        bool as_with_default;                 // the values are those of the legacy scale 0.01
    };
    std::vector<Case> cases = {
        {"legacy scale 0", 13, "0.0", scaled, "", "", all_scaled, {}, true},
        {"legacy scale 0 from the first step", 1, "0.0", scaled, "", "", all_scaled, {}, true},
        {"legacy scale the smallest float", 13, "1.401298464324817e-45", scaled, "", "", all_scaled, {}, true},
        {"legacy scale -0", 13, "-0.0", scaled, "", "", {"parameter 1248: 2.5 would become -inf"}, {}, true},
        // A factor of about 1e38: the product of step 13, or that of step
        // 17 after it, overflows.
        {"legacy scale 1e-40", 13, "1e-40", scaled, "", "", {"parameter 1248: ", "parameter 1146: "}, {}, false},
        {"legacy scale 0, the wind speed animated", 13, "0.0", R"("1248": 2.5)", "", wind_track,
         {"the key at frame 0 of parameter 1248: 2.5 would become inf",
          "the key at frame 10 of parameter 1248: 0 would become nan", "parameter 1248: 2.5 would become inf"},
         {}, true},
        {"legacy scale 0, an old emitter tag", 38, "0.0", "", old_tag, "", {},
         {"parameter 1005: 2 would become inf", "x of parameter 1035: 0 would become nan",
          "y of parameter 1035: 1 would become inf"},
         true},
        // Old values beyond single precision read as an infinity, which no
        // step can convert; a step that writes a value from others (the
        // turbulence scales of step 19) keeps the value it would replace.
        {"buoyancy beyond single precision", 30, "", R"("1005": 1e39)", "", "",
         {"parameter 1005: 1e+39 would become inf"}, {}, false},
        {"wind speed beyond single precision", 13, "0.01", R"("1248": 1e300)", "", "",
         {"parameter 1248: 1e+300 would become inf"}, {}, false},
        {"legacy octaves 200", 19, "", R"("1148": 200.0, "1147": 2.0, "1357": 8.0)", "", "",
         {"parameter 1357: 8 would become inf"}, {}, false},
        {"legacy turbulence scale beyond single precision", 14, "", R"("1147": 1e300, "1356": 3.0, "1357": 5.0)", "",
         "", {"parameter 1356: 3 would become inf", "parameter 1357: 5 would become inf"}, {}, false},
        {"voxel size 0", 5, "",
         R"("1219": 0.0, "1040": 0.5, "1379": 2.0, "1201": {"gradient": {"knots": [{"pos": 0.0, "bright": 1.0}]}})",
         R"("1013": 3.0)", "",
         {"the brightness of knot 0 of parameter 1201: 1 would become inf", "parameter 1146: ",
          "parameter 1379: 0.08 would become inf"},   // divided by the frame rate in step 25
         {}, false},
        // A gradient knot beyond single precision: the curve step 9 makes
        // of it would hold an infinite knot, so the curve is the default one.
        {"a gradient knot beyond single precision", 7, "",
         R"("1201": {"gradient": {"knots": [{"pos": 0.0, "bright": 1e39}, {"pos": 1.0, "bright": 1.0}]}})", "",
         "", {"a knot of the curve in parameter 1201: 1e+39 would become inf"}, {}, false},
        // Values a step makes beyond their range, held to it: a negative
        // legacy scale makes the buoyancy the container held negative, and
        // a legacy turbulence scale of -1 negative turbulence scales.
        {"legacy scale negative", 13, "-0.01", "", "", "", {}, {}, false},
        {"legacy turbulence scale -1", 14, "", R"("1147": -1.0, "1148": 3.0)", "", "", {}, {}, false},
        {"an ignition beyond single precision at stamp 22", 22, "", R"("1039": 3.5e38)", "", "",
         {"the knots of the burn curve (parameter 1370) made of parameter 1039: 3.5e+38 would become inf"}, {},
         false},
    };
    // An ignition beyond single precision, from every stamp whose steps
    // make the burn curve of it: step 4 divides it into the range from 0 to
    // 1, the stamps after it leave it to step 22, which then makes no curve.
    for (Int32 stamp = 4; stamp <= 22; ++stamp)
        cases.push_back({"an ignition beyond single precision at stamp " + std::to_string(stamp), stamp, "",
                         R"("1039": 1e39)", "", "",
                         stamp == 4 ? std::vector<std::string>{}
                                    : std::vector<std::string>{"the knots of the burn curve (parameter 1370) made "
                                                               "of parameter 1039: 1e+39 would become inf"},
                         {}, false});
    auto with_scale = [](const std::string& scale, const std::string& params) {
        if (scale.empty()) return params;
        return R"("1001": )" + scale + (params.empty() ? "" : ", " + params);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> notices;
        {
            LogCapture log;
            migrated(c.stamp, with_scale(c.scale, c.params), c.tag_params, c.members);
            notices = log.notices();
        }
        auto notice_of = [&](const std::string& owner) {
            for (const std::string& n : notices)
                if (n.rfind(owner, 0) == 0 && n.find("cannot convert") != std::string::npos) return n;
            return std::string();
        };
        const std::string container = notice_of("The container \"C\"");
        const std::string emitter = notice_of("The emitter tag on \"Mesh\"");
        for (const std::string& n : c.named) EXPECT_NE(container.find(n), std::string::npos) << n << "\n" << container;
        for (const std::string& n : c.tag_named) EXPECT_NE(emitter.find(n), std::string::npos) << n << "\n" << emitter;
        EXPECT_EQ(container.empty(), c.named.empty()) << container;
        EXPECT_EQ(emitter.empty(), c.tag_named.empty()) << emitter;

        const std::string text = save(doc_);
        for (const char* word : {"nan", "inf"}) EXPECT_EQ(text.find(word), std::string::npos) << word;
        // The saved scene opens again, with nothing to warn about.
        nbx::host::SceneError error;
        BaseDocument* again = nbx::host::load_scene(text, Filename(), &error);
        EXPECT_NE(again, nullptr) << error.text;
        EXPECT_TRUE(error.warnings.empty()) << error.warnings.front();
        if (again) BaseDocument::Free(again);
        if (c.as_with_default) {
            BaseDocument* reference = load(old_scene(c.stamp, with_scale("0.01", c.params), c.tag_params, c.members));
            ASSERT_NE(reference, nullptr);
            expect_same_numbers(object(reference, "/C"), object(doc_, "/C"), {OVOLUME_LEGACY_SCALE});
            if (!c.tag_params.empty()) expect_same_numbers(tag(reference, "/Mesh@E"), tag(doc_, "/Mesh@E"), {});
        }
        nbx::host::kill_all_documents();
    }
}

// Stamp 1 (a scene from before the stamp) runs the whole chain; stamp 21
// only the steps from 21 on; a newer stamp nothing at all.
TEST_F(ContainerMigrationTest, TheChainStartsAtTheStampAndNeverTouchesNewerScenes) {
    const BaseContainer* full = migrated(1, R"("1428": 1.0)")->GetDataInstance();
    EXPECT_TRUE(full->GetBool(1245));              // step 6
    EXPECT_NE(full->GetDataPointer(1263), nullptr);   // step 10
    EXPECT_EQ(full->GetFloat(1428), 10.0);          // step 32
    EXPECT_EQ(full->GetInt32(OVOLUME_VERSION), 38);

    const BaseContainer* late = migrated(21, R"("1428": 1.0)")->GetDataInstance();
    EXPECT_EQ(late->GetDataPointer(1245), nullptr);
    EXPECT_EQ(late->GetDataPointer(1263), nullptr);
    EXPECT_EQ(late->GetFloat(1428), 10.0);
    EXPECT_EQ(late->GetInt32(OVOLUME_VERSION), 38);

    const BaseContainer* newer = migrated(40, R"("1428": 1.0, "1279": 3.0, "1335": 1337)")->GetDataInstance();
    EXPECT_EQ(newer->GetInt32(OVOLUME_VERSION), 40);
    EXPECT_EQ(newer->GetFloat(1428), 1.0);
    EXPECT_EQ(newer->GetFloat(1279), 3.0);
    EXPECT_EQ(newer->GetInt32(1335), 1337);
}

TEST_F(ContainerMigrationTest, TurbulenceNoticeOnlyForSceneWithTurbulence) {
    std::vector<std::string> shown;
    set_message_sink([&](const std::string& title, const std::string&) { shown.push_back(title); });
    migrated(28, R"("1146": 0.0)");
    EXPECT_TRUE(shown.empty());
    migrated(28, R"("1146": 1.0)");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Turbulence parameter change");
    set_message_sink({});
}

// A value as a saved scene gives it back: the same double, bit for bit (a
// number the migration computed in single precision among them); every
// other value the same.
bool same_when_saved(const GeData& saved, const GeData& opened) {
    if (saved.GetType() == DA_REAL && opened.GetType() == DA_REAL)
        return std::bit_cast<uint64_t>(saved.GetFloat()) == std::bit_cast<uint64_t>(opened.GetFloat());
    return saved == opened;
}
bool same_when_saved(Float saved, Float opened) { return same_when_saved(GeData(saved), GeData(opened)); }

// Every migrated scene (that of each step above, an animated dissipation,
// dissipations beyond what a fraction per frame can be) is saved and opens
// again with the same values, parameters and keys alike, and saves the same.
TEST_F(ContainerMigrationTest, ASavedMigratedSceneLoadsUnchanged) {
    std::vector<std::string> scenes = {
        old_scene(1, R"("1005": 0.2, "1146": 0.0, "1147": 4.0, "1219": 2.0, "1039": 300.0)"),
        old_scene(1, kAnimatedDissipation, "", kDissipationTrack),
        old_scene(7, kAnimatedDissipation, "", kDissipationTrack),
        // This version's scenes, beyond the range.
        old_scene(38, R"("1013": 2, "1015": 1.5, "1040": -0.5)"),
        // A gradient that step 9 makes a curve of: saved where the scene
        // opened again holds it.
        old_scene(9, R"("1186": 1097, "1201": {"gradient": {"interp": "linear", "knots": [
            {"pos": 0.0, "col": [1.0, 1.0, 1.0], "bright": 0.0, "bias": 0.25},
            {"pos": 1.0, "col": [1.0, 1.0, 1.0], "bright": 1.0, "bias": 0.5}]}})"),
    };
    for (const StepCase& c : kStepCases) scenes.push_back(old_scene(c.stamp, c.params, c.tag_params));
    for (const std::string& json : scenes) {
        SCOPED_TRACE(json);
        BaseDocument* doc = load(json);
        ASSERT_NE(doc, nullptr);
        const BaseObject* op = object(doc, "/C");
        const std::string text = save(doc);
        ASSERT_FALSE(text.empty());
        BaseDocument* again = load(text);
        ASSERT_NE(again, nullptr);
        const BaseObject* op2 = object(again, "/C");
        const BaseContainer& first = *op->GetDataInstance();
        const BaseContainer& second = *op2->GetDataInstance();
        for (Int32 i = 0; i < first.GetEntryCount(); ++i) {
            const Int32 id = first.GetIndexId(i);
            const GeData* v = second.GetDataPointer(id);
            ASSERT_NE(v, nullptr) << id;
            EXPECT_TRUE(same_when_saved(*first.GetIndexData(i), *v)) << id;
        }
        ASSERT_EQ(op->GetCTrackCount(), op2->GetCTrackCount());
        for (Int32 t = 0; t < op->GetCTrackCount(); ++t) {
            const CCurve* a = op->GetCTrack(t)->GetCurve();
            const CCurve* b = op2->GetCTrack(t)->GetCurve();
            ASSERT_EQ(a->GetKeyCount(), b->GetKeyCount());
            for (Int32 k = 0; k < a->GetKeyCount(); ++k)
                EXPECT_TRUE(same_when_saved(a->GetKey(k)->GetValue(), b->GetKey(k)->GetValue())) << k;
        }
        EXPECT_EQ(save(again), text);
        nbx::host::kill_all_documents();
    }
}

}  // namespace
}  // namespace nbx::test
