// Opening a scene through the headless host, as a user writes one by hand:
// a parameter id the container's or the emitter tag's description does not
// know opens with a warning that names the id and the node, as does a choice
// outside its parameter's list and a number outside its parameter's range
// (which the node takes held to the range); a value of another type than the
// parameter's is refused, naming the parameter and the type it takes, with
// the exit code of a scene that cannot be read.

#include <string>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

HostRun open(const std::string& scene) {
    return nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene + "'");
}

const char* const kTagEnd = R"("1020": true })";
SceneEdit tag_param(const std::string& entry) { return {kTagEnd, R"("1020": true, )" + entry + " }"}; }

TEST(SceneCheck, AnUnknownIdOpensWithAWarningNamingTheIdAndTheNode) {
    struct Case {
        SceneEdit edit;
        std::string warning;
    } const cases[] = {
        // "1291" where the voxel size 1219 was meant.
        {{R"("1219": 1.25)", R"("1291": 1.25)"},
         R"(/objects/0/params/1291: parameter 1291 is not in the description of "/Plume" (type 1023131))"},
        {tag_param(R"("1093": 0.5)"),
         "/objects/1/tags/0/params/1093: parameter 1093 is not in the description of \"/Source@1023165#0\" (type "
         "1023165)"},
    };
    for (const Case& c : cases) {
        const std::string scene = plume_copy("unknown_id", {c.edit});
        const HostRun r = open(scene);
        EXPECT_EQ(r.exit_code, 0) << r.text();
        EXPECT_EQ(r.of("warning"), std::vector<std::string>{scene + ": " + c.warning}) << r.text();
    }
}

// A choice outside its parameter's list would be taken for none of them
// (the fire channel 1101 shows no fire): the scene opens with a warning that
// names the parameter, the value and its choices.
TEST(SceneCheck, AChoiceOutsideItsListOpensWithAWarningNamingItsChoices) {
    struct Case {
        SceneEdit edit;
        std::string warning;
    } const cases[] = {
        {{R"("1162": 1185)", R"("1162": 1101)"},
         R"(/objects/0/params/1162: parameter 1162 (OVOLUME_FIRE_CHANNEL) of "/Plume" (type 1023131) is 1101, none of )"
         "its choices: 1185 (none), 1097 (density), 1098 (temperature), 1099 (fuel), 1100 (burn), 1144 (solid), 1314 "
         "(divergence), 1327 (texture.u), 1328 (texture.v), 1329 (texture.w), 1404 (velocity.u), 1405 (velocity.v), "
         "1406 (velocity.w)"},
        {{R"("1280": 1282)", R"("1280": 1283)"},
         R"(/objects/0/params/1280: parameter 1280 (OVOLUME_ILLUMINATION) of "/Plume" (type 1023131) is 1283, none of )"
         "its choices: 1281 (a light grid, trilinear), 1282 (a light grid, cubic B-spline), 1284 (a shadow ray per "
         "sample), 1355 (none: unlit)"},
        {{R"("1162": 1185)", R"("1162": 1185, "1416": 123456)"},
         R"(/objects/0/params/1416: parameter 1416 (OVOLUME_DISPLAY_COLORS) of "/Plume" (type 1023131) is 123456, )"},
        {tag_param(R"("1066": 1044)"),
         R"(/objects/1/tags/0/params/1066: parameter 1066 (TVOLUME_BURN_MODE) of "/Source@1023165#0" (type )"
         "1023165) is 1044, none of its choices: 1042 (add, weighted by the sub-step), 1043 (raise the channel to at "
         "least the value)"},
    };
    for (const Case& c : cases) {
        const std::string scene = plume_copy("choice", {c.edit});
        const HostRun r = open(scene);
        EXPECT_EQ(r.exit_code, 0) << r.text();
        const std::vector<std::string> w = r.of("warning");
        ASSERT_EQ(w.size(), 1u) << r.text();
        EXPECT_EQ(w[0].rfind(scene + ": " + c.warning, 0), 0u) << w[0];
    }
    // The example itself holds only choices.
    EXPECT_TRUE(open(plume_copy("choices")).of("warning").empty());
}

// A number outside its parameter's range opens with a warning that names
// the parameter, the value and the range; the container takes it held to
// the range, as an edit is, and the half-life beside a dissipation follows.
TEST(SceneCheck, ANumberOutsideItsRangeOpensWithAWarningAndIsHeldToIt) {
    const std::string scene =
        plume_copy("range", {{R"("1162": 1185)", R"("1162": 1185, "1015": 1.5, "1013": 2, "1004": -3.0)"}});
    const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                              "' describe /Plume");
    EXPECT_EQ(r.exit_code, 0) << r.text();
    const std::string plume = R"( of "/Plume" (type 1023131) is )";
    EXPECT_EQ(r.of("warning"),
              (std::vector<std::string>{
                  scene + ": /objects/0/params/1015: parameter 1015 (OVOLUME_DENSITY_DISSIPATION)" + plume +
                      "1.5, outside its range 0 to 1: taken as 1",
                  scene + ": /objects/0/params/1013: parameter 1013 (OVOLUME_TEMPERATURE_DISSIPATION)" + plume +
                      "2, outside its range 0 to 1: taken as 1",
                  scene + ": /objects/0/params/1004: parameter 1004 (OVOLUME_DENSITY_BUOYANCY)" + plume +
                      "-3, outside its range from 0: taken as 0"}))
        << r.text();
    for (const char* row : {"1015 float OVOLUME_DENSITY_DISSIPATION = 1 ", "1304 time OVOLUME_DENSITY_HALF_LIFE = time 0/",
                            "1013 float OVOLUME_TEMPERATURE_DISSIPATION = 1 ", "1004 float OVOLUME_DENSITY_BUOYANCY = 0 "})
        EXPECT_TRUE(r.has("[describe] " + std::string(row))) << row << "\n" << r.text();
}

TEST(SceneCheck, AValueOfAnotherTypeIsRefusedNamingTheParameterAndItsType) {
    struct Case {
        SceneEdit edit;
        std::string says;
    } const cases[] = {
        {voxel_size(R"("2.5")"),
         "/objects/0/params/1219: parameter 1219 (OVOLUME_VOXEL_SIZE) of \"/Plume\" (type 1023131) takes a float (a "
         "number such as 2.5), not a string"},
        {{R"("1250": 1252)", R"("1250": 1252, "1028": 2.5)"},
         R"(parameter 1028 (OVOLUME_CACHE_PATH) of "/Plume" (type 1023131) takes a string ("text"), not a float)"},
        {tag_param(R"("1047": 2.5)"),
         "/objects/1/tags/0/params/1047: parameter 1047 (TVOLUME_TEXTURE) of \"/Source@1023165#0\" (type 1023165) "
         R"(takes a link ({"link": "/Path"}), not a float)"},
        {{R"("1018": 60.0)", R"("1018": [60.0, 60.0, 60.0])"},
         "parameter 1018 (OVOLUME_SMOKE_DENSITY) of \"/Plume\" (type 1023131) takes a float (a number such as 2.5), "
         "not an array"},
        {{R"("1186": 1097)", R"("1186": true)"},
         "parameter 1186 (OVOLUME_SMOKE_CHANNEL) of \"/Plume\" (type 1023131) takes an int32 (a whole number such as "
         "12), not a bool"},
    };
    for (const Case& c : cases) {
        const std::string scene = plume_copy("wrong_type", {c.edit});
        const HostRun r = open(scene);
        EXPECT_EQ(r.exit_code, 2) << r.text();
        // The file is named once, then the place in it.
        EXPECT_TRUE(r.has("[result] scene " + scene + ": /")) << r.text();
        EXPECT_FALSE(r.has(scene + ": " + scene)) << r.text();
        EXPECT_TRUE(r.has(c.says)) << c.says << "\n" << r.text();
    }
}

// A scene whose objects need a plug-in the host was not given (the host
// started without --plugin, or with the other build's library only for a
// type it lacks) is refused, saying that no loaded plug-in registers the
// type and how plug-ins are loaded.
TEST(SceneCheck, AnObjectTypeNoLoadedPlugInRegistersNamesTheOptionThatLoadsOne) {
    const std::string scene = plume_copy("no_plugin");
    const HostRun r = nbxhost("--ui none open '" + scene + "'");
    EXPECT_EQ(r.exit_code, 2) << r.text();
    ASSERT_FALSE(r.of("result").empty()) << r.text();
    const std::string said = r.of("result").front();
    EXPECT_EQ(said.rfind("scene " + scene + ": ", 0), 0u) << said;
    EXPECT_NE(said.find("/objects/0/type: unknown object type 1023131: no loaded plug-in registers it (the host "
                        "loads plug-ins with --plugin FILE)"),
              std::string::npos)
        << said;
}

}  // namespace
}  // namespace nbx::test
