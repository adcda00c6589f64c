// The attribute manager and the preference page through the headless host,
// as a user reads, edits and presses them.
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <rapidjson/document.h>

#include "tests/Core/framework/api_test_util.h"
#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

std::string r15(const std::string& steps) { return "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " " + steps; }

// id -> "type name" of every entry of a description resource.
std::map<Int32, std::string> resource(const std::string& name) {
    rapidjson::Document d;
    d.Parse(read_file(std::string(NBX_SOURCE_DIR) + "/res/description/" + name + ".json").c_str());
    std::map<Int32, std::string> out;
    for (const auto& p : d["params"].GetArray())
        out[p["id"].GetInt()] = std::string(p["type"].GetString()) + " " + p["name"].GetString();
    return out;
}

// "ID TYPE NAME ..." lines by id.
std::map<Int32, std::string> by_id(const std::vector<std::string>& lines) {
    std::map<Int32, std::string> out;
    for (const std::string& l : lines) {
        std::istringstream in(l);
        Int32 id = 0;
        if (in >> id) out[id] = l;
    }
    return out;
}

// The value a dump prints for a parameter ("" when not printed).
std::string dumped(const HostRun& r, Int32 id, int from_line = 0) {
    const std::string key = "[dump] " + std::to_string(id) + " = ";
    std::string last;
    for (size_t i = size_t(from_line); i < r.lines.size(); ++i)
        if (r.lines[i].compare(0, key.size(), key) == 0) last = r.lines[i].substr(key.size());
    return last;
}

TEST(AttributeManager, DescribesEveryParameterOfTheExampleAndEditsItAsAUser) {
    const std::string scene = plume_copy("describe");
    const HostRun r = nbxhost(r15("open " + scene + " describe /Plume set /Plume 1219 5 dump /Plume"));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const std::vector<std::string> lines = r.of("describe");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("icon 32x32 centre ", 0), 0u) << lines[0];
    const std::map<Int32, std::string> shown = by_id(lines);
    const std::map<Int32, std::string> known = resource("Ovolume");
    // Every parameter of the description, and nothing the generator does not know.
    EXPECT_EQ(shown.size(), known.size());
    for (const auto& [id, line] : shown) {
        ASSERT_TRUE(known.count(id)) << line;
        EXPECT_EQ(line.rfind(std::to_string(id) + " " + known.at(id), 0), 0u) << line;
    }
    EXPECT_EQ(shown.at(1219), "1219 float OVOLUME_VOXEL_SIZE = 1.25 shown enabled");
    // No fire channel in the example: the fire group is disabled.
    EXPECT_NE(shown.at(1178).find(" disabled"), std::string::npos);
    EXPECT_NE(shown.at(1218).find("\"147x243x147, 5.3MV - CPU "), std::string::npos) << shown.at(1218);
    EXPECT_EQ(dumped(r, 1219), "5");
}

// A number the description limits takes the nearest limit, as the
// manager's field keeps it: the slice density stays between 0.001 and four
// slices per voxel.
TEST(AttributeManager, ANumberKeepsWithinItsDescriptionsLimits) {
    const std::string scene = plume_copy("limits");
    const struct {
        const char* typed;
        const char* kept;
    } cases[] = {{"1e6", "4"}, {"0", "0.001"}, {"-2", "0.001"}, {"2.5", "2.5"}};
    std::string steps;
    for (const auto& c : cases) steps += std::string(" set /Plume 1346 ") + c.typed + " dump /Plume";
    const HostRun r = nbxhost(r15("open " + scene + steps));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    int from = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        from = r.find(std::string("[step] set /Plume 1346 ") + c.typed, from);
        ASSERT_GE(from, 0) << r.text();
        const int dump = r.find("[step] dump /Plume", from);
        ASSERT_GE(dump, 0);
        const int value = r.find("[dump] 1346 = ", dump);
        ASSERT_GE(value, 0);
        EXPECT_EQ(r.lines[size_t(value)], std::string("[dump] 1346 = ") + c.kept);
    }
}

// The emitter tag's icon follows its on switch: the inactive one is grey.
TEST(AttributeManager, EmitterTagIconFollowsItsSwitch) {
    const std::string scene = plume_copy("tag_icon");
    const std::string tag = "'/Source@Smoke source'";
    const HostRun r = nbxhost(r15("open " + scene + " describe " + tag + " set " + tag + " 1057 false describe " + tag));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    std::vector<std::string> icons;
    for (const std::string& l : r.of("describe"))
        if (l.rfind("icon ", 0) == 0) icons.push_back(l);
    ASSERT_EQ(icons.size(), 2u) << r.text();
    auto centre = [](const std::string& line) {
        int red = -1, green = -1, blue = -1;
        std::sscanf(line.c_str(), "icon 32x32 centre %d,%d,%d", &red, &green, &blue);
        return std::array<int, 3>{red, green, blue};
    };
    const std::array<int, 3> on = centre(icons[0]), off = centre(icons[1]);
    EXPECT_GT(on[0], on[2] + 100) << icons[0];   // the flame
    EXPECT_GT(off[0], 0) << icons[1];
    EXPECT_EQ(off[0], off[1]) << icons[1];
    EXPECT_EQ(off[1], off[2]) << icons[1];
}

TEST(AttributeManager, RefusesWhatAUserCannotEdit) {
    const std::string scene = plume_copy("refuse");
    struct Case {
        const char* step;
        const char* why;
        int exit_code;
    } const cases[] = {
        {"set /Plume 1219 x", "set: \"x\" is no value for float parameter 1219", 2},
        {"set /Plume 1182 3", "set: parameter 1182 is disabled", 1},
        {"set /Plume 4242 3", "set: /Plume has no parameter 4242", 1},
        {"press /Plume 1219", "press: no button 1219", 1},
        {"set /Nowhere 1219 3", "set: ", 1},
        // Values no field of the manager takes, limited or not.
        {"set /Plume 1346 nan", "set: parameter 1346 (OVOLUME_DISPLAY_SLICE_SPACING) takes a finite number, not nan", 1},
        {"set /Plume 1219 -inf", "set: parameter 1219 (OVOLUME_VOXEL_SIZE) takes a finite number, not -inf", 1},
        // Numbers no double holds as written: beyond the largest, or so near
        // 0 that they would be held as 0; refused as an infinity is.
        {"set /Plume 1219 1e309",
         "set: parameter 1219 (OVOLUME_VOXEL_SIZE) takes no 1e309: a double cannot hold it (it lies beyond the "
         "largest, 1.7976931348623157e+308)",
         1},
        {"set /Plume 1219 -1e-400",
         "set: parameter 1219 (OVOLUME_VOXEL_SIZE) takes no -1e-400: a double cannot hold it (it lies between 0 and "
         "the smallest, 5e-324)",
         1},
        {"set /Plume 1033 1,1e400,1", "set: parameter 1033 (OVOLUME_SIZE) takes no 1e400: a double cannot hold it", 1},
        {"set /Plume 1033 1,nan,1", "set: parameter 1033 (OVOLUME_SIZE) takes a vector of finite numbers, not [1, nan, 1]",
         1},
        {"set /Plume 1162 1101",
         "set: parameter 1162 (OVOLUME_FIRE_CHANNEL) takes one of 1185 (none), 1097 (density), 1098 (temperature), "
         "1099 (fuel), 1100 (burn), 1144 (solid), 1314 (divergence), 1327 (texture.u), 1328 (texture.v), 1329 "
         "(texture.w), 1404 (velocity.u), 1405 (velocity.v), 1406 (velocity.w); not 1101",
         1},
        {"set /Plume 1280 1283", "set: parameter 1280 (OVOLUME_ILLUMINATION) takes one of 1281 ", 1},
        {"set /Plume 1250 1253 set /Plume 1217 1e300",
         "set: parameter 1217 (OVOLUME_END_TIME) takes no time 1e+306/1e+06: frame 2.4e+301 at 24 frames per second is "
         "out of range (a time is a frame from -2147483648 to 2147483647)",
         1},
        {"set /Plume 1250 1253 set /Plume 1117 nan/1",
         "set: parameter 1117 (OVOLUME_START_TIME) takes no time nan/1: not a finite number (nan)", 1},
    };
    for (const Case& c : cases) {
        const HostRun r = nbxhost(r15("open " + scene + " " + c.step));
        EXPECT_EQ(r.exit_code, c.exit_code) << c.step << "\n" << r.text();
        EXPECT_TRUE(r.has("[result] " + std::string(c.why))) << c.step << "\n" << r.text();
    }
}

TEST(AttributeManager, ButtonsActOnTheContainer) {
    const std::string scene = plume_copy("buttons");
    // The blackbody ramp becomes the fire gradient, in gradient mode.
    HostRun r = nbxhost(r15("open " + scene + " set /Plume 1162 1098 press /Plume 1293 dump /Plume"));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(dumped(r, 1042), "1");
    EXPECT_EQ(dumped(r, 1178), "1179");
    int knots = 0;
    ASSERT_EQ(std::sscanf(dumped(r, 1037).c_str(), "gradient %d knots", &knots), 1) << dumped(r, 1037);
    EXPECT_GE(knots, 2);
    EXPECT_LE(knots, 40);

    // The display range: nothing without a cached frame, the shown
    // channel's range with one.
    const std::string steps = " set /Plume 1237 false press /Plume 1139 dump /Plume";
    r = nbxhost(r15("open " + scene + steps));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(dumped(r, 1140), "0");
    EXPECT_EQ(dumped(r, 1141), "1");
    const std::string cache = fs::path(scene).parent_path().string() + "/caches/Cache 001";
    fs::create_directories(cache);
    write_frame(cache, 0, {{"temperature", field_of({4, 4, 4}, [](int i, int, int) { return 0.25f + 0.5f * i; })}});
    r = nbxhost(r15("open " + scene + steps));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(dumped(r, 1140), "0.25");
    EXPECT_EQ(dumped(r, 1141), "1.75");
    // The three velocity components together: the range always holds 0.
    write_frame(cache, 0,
                {{"velocity.u", field_of({4, 4, 4}, [](int i, int, int) { return 1.0f + i; })},
                 {"velocity.v", field_of({4, 4, 4}, [](int, int j, int) { return 0.5f + j; })},
                 {"velocity.w", field_of({4, 4, 4}, [](int, int, int) { return 2.0f; })}});
    r = nbxhost(r15("open " + scene + " set /Plume 1089 1096" + steps));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(dumped(r, 1140), "0");
    EXPECT_EQ(dumped(r, 1141), "4");
    write_frame(cache, 0, {{"temperature", field_of({4, 4, 4}, [](int i, int, int) { return 0.25f + 0.5f * i; })}});
    // The cache information of that frame.
    r = nbxhost(r15("open " + scene + " describe /Plume"));
    EXPECT_TRUE(r.has("[describe] 1225 string OVOLUME_CACHE_INFO = \"4x4x4 (64V) at (0,0,0)\"")) << r.text();
}

// A frame whose shown channel holds no finite value (all NaN) has no range:
// the button leaves the range as it was and says why in the status bar.
TEST(AttributeManager, TheRangeButtonKeepsTheRangeOfAFrameWithoutFiniteValues) {
    const std::string scene = plume_copy("nanrange");
    const std::string cache = fs::path(scene).parent_path().string() + "/caches/Cache 001";
    fs::create_directories(cache);
    write_frame(cache, 0,
                {{"temperature", field_of({4, 4, 4}, [](int, int, int) { return std::nanf(""); })}});
    const HostRun r = nbxhost(r15("open " + scene + " set /Plume 1237 false press /Plume 1139 dump /Plume"));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(dumped(r, 1140), "0");
    EXPECT_EQ(dumped(r, 1141), "1");
    EXPECT_TRUE(r.has("[status] Display range: channel \"temperature\" of frame 0 has no finite range; the range "
                      "stays as it was"))
        << r.text();
}

// An old scene is converted on load; saved and opened again, nothing more
// changes, to the last bit of the numbers the conversion computed in single
// precision; a scene of a newer version is left alone.
TEST(AttributeManager, OldScenesAreConvertedOnceOnLoad) {
    const std::string dir = make_temp_dir("old");
    const std::string saved = dir + "/saved.json";
    const std::string old = std::string(NBX_SOURCE_DIR) + "/tests/data/host/old_container.json";
    HostRun first = nbxhost(r15("open " + old + " dump /Old dump /Newer save " + saved));
    ASSERT_EQ(first.exit_code, 0) << first.text();
    const int newer = first.find("[step] dump /Newer");
    EXPECT_EQ(dumped(first, 1151), "40");
    EXPECT_EQ(dumped(first, 1428, newer), "1");
    const std::vector<std::string> old_values(first.lines.begin(), first.lines.begin() + (newer < 0 ? 0 : newer));
    HostRun before;
    before.lines = old_values;
    EXPECT_EQ(dumped(before, 1151), "38");
    EXPECT_EQ(dumped(before, 1428), "10");
    EXPECT_EQ(dumped(before, 1279), "-3");
    EXPECT_EQ(dumped(before, 1263), "true");
    EXPECT_EQ(dumped(before, 1162), "1099");
    EXPECT_EQ(dumped(before, 1280), "1281");
    // Only the container with turbulence was told about it.
    int notices = 0;
    for (const std::string& l : first.lines) notices += l.find("Turbulence parameter change") != std::string::npos;
    EXPECT_EQ(notices, 1) << first.text();

    const HostRun second = nbxhost(r15("open " + saved + " dump /Old"));
    ASSERT_EQ(second.exit_code, 0) << second.text();
    EXPECT_EQ(second.of("dump"), before.of("dump"));
}

TEST(AttributeManager, PreferencePageOpensWithDefaultsAndKeepsItsValues) {
    const std::string dir = make_temp_dir("prefs");
    const std::string prefs = dir + "/prefs.json";
    const std::string folder = dir + "/caches";
    HostRun r = nbxhost(r15("--prefs " + prefs + " --save-prefs prefs-open 1024510 prefs-set 1024510 1000 " + folder +
                            " prefs-set 1024510 1007 false"));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const std::map<Int32, std::string> first = by_id([&] {
        std::vector<std::string> out;
        for (const std::string& l : r.of("prefs")) out.push_back(l.substr(l.find(' ') + 1));
        return out;
    }());
    EXPECT_EQ(first.at(1000), "1000 filename PNIMBREL_CACHE_ROOT = file \"" + temp_home() + "\" shown enabled");
    for (Int32 id : {1001, 1002, 1007}) EXPECT_NE(first.at(id).find(" = true "), std::string::npos) << first.at(id);
    EXPECT_NE(first.at(1003).find(" = 1004 "), std::string::npos) << first.at(1003);
    // The log line of the new folder.
    ASSERT_EQ(r.of("log").size(), 1u);
    EXPECT_NE(read_file(r.of("log")[0]).find("set: " + folder), std::string::npos);

    // A new start reads the settings file.
    r = nbxhost(r15("--prefs " + prefs + " prefs-open 1024510"));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(r.has("[prefs] 1024510 1000 filename PNIMBREL_CACHE_ROOT = file \"" + folder + "\"")) << r.text();
    EXPECT_TRUE(r.has("[prefs] 1024510 1007 bool PNIMBREL_ASK_BEFORE_REUSE = false")) << r.text();
    EXPECT_EQ(nbxhost(r15("prefs-open 4242")).exit_code, 1);
}

}  // namespace
}  // namespace nbx::test
