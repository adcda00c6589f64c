// A run stopped and continued writes the frames and the restart state of the
// uninterrupted run, byte for byte, whatever the scene animates. The tables
// animate, one row at a time, every setting of the container and of the
// emitter tag that a track can animate: numbers, vectors and times
// linearly over the frames across the setting's range, switches and choices
// stepping before the stop and back after it. Each row runs in both plug-in
// builds in turn; a last test holds the tables against the descriptions, so
// a setting added there without a row fails.
//
// The stop and the continue come in one process, as a user at the window
// does them: the run's last frame (1217) is set to the stop, the run
// simulated, the last frame set back and the run continued.

#include <rapidjson/document.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/test_hooks.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

constexpr int kFps = 25, kStop = 4, kLast = 8;

// The setting animated in one row: a parameter of the container ('c') or
// of the emitter tag ('t'), its value at the first key and at the second
// (JSON), the container parameters that make it matter, the frame the run
// stops after (0: Stop is pressed as the run starts, in its first frame) and
// whether the track steps whatever the values.
struct Animated {
    char node;
    int id;
    const char* from;
    const char* to;
    const char* params = "";
    const char* other_tracks = "";  // more tracks of the same node, each led by a comma
    int stop = kStop;
    bool step = false;
};

// A value written with a decimal point, a bracket or a brace (a number, a
// vector, a time, a curve) changes at every sub-step from the first frame to
// the last; the others (switches, choices, whole numbers), and the rows
// marked to step, switch at frame 2 and back at frame 6, around the stop at
// frame 4.
std::string track(const Animated& a) {
    const std::string from = a.from, to = a.to;
    const bool steps =
        a.step || from == "true" || from == "false" || from.find_first_of(".[{") == std::string::npos;
    const auto key = [](int frame, const std::string& value) {
        return R"({"frame": )" + std::to_string(frame) + R"(, "value": )" + value + "}";
    };
    const std::string keys = steps ? key(0, from) + ", " + key(2, to) + ", " + key(6, from)
                                   : key(0, from) + ", " + key(kLast, to);
    return R"("tracks": [{"param": )" + std::to_string(a.id) + R"(, "interp": ")" + (steps ? "step" : "linear") +
           R"(", "keys": [)" + keys + "]}" + a.other_tracks + "], ";
}

// A container of 11 x 11 x 11 cells over frames 0 to 8 (its own range,
// 1217 its last frame) that simulates and caches all four channels and the
// velocity, with turbulence, vorticity, a wind and up to three sub-steps a
// frame; an octahedron at its floor gives off smoke, heat and fuel.
std::string scene_text(const Animated& a) {
    const std::string container_tracks = a.node == 'c' ? track(a) : "";
    const std::string tag_tracks = a.node == 't' ? track(a) : "";
    return R"({"format": "nbxscene", "version": 1,
      "document": {"fps": 25, "time": {"frame": 0}, "min": {"frame": 0}, "max": {"frame": 8},
                   "preview": [{"frame": 0}, {"frame": 8}], "active_object": "/Box"},
      "world_prefs": {"1024510": {"container": {"1000": {"file": "."}, "1001": true, "1007": false}}},
      "objects": [
        {"name": "Box", "type": 1023131, )" + container_tracks + R"("params": {
          "1033": [40.0, 40.0, 40.0], "1219": 4.0, "1250": 1253, "1117": {"frame": 0}, "1217": {"frame": 8},
          "1107": true, "1108": true, "1109": true, "1110": true, "1106": true, "1258": 3.0,
          "1146": 60.0, "1356": 8.0, "1357": 16.0, "1003": 4.0, "1248": 30.0, "1247": [1.0, 0.0, 0.5])" +
           a.params + R"(,
          "1161": {"data": 1024587, "level": 1, "hf": [["str", "caches"], ["str", "Cache 001"], ["str", ""]]}}},
        { "name": "Source", "type": 5100, "psr": {"pos": [0.0, -10.0, 0.0]},
          "points": [[0,8,0], [8,0,0], [0,0,8], [-8,0,0], [0,0,-8], [0,-8,0]],
          "polygons": [[0,1,2], [0,2,3], [0,3,4], [0,4,1], [5,2,1], [5,3,2], [5,4,3], [5,1,4]],
          "tags": [{ "type": 1023165, "name": "Smoke source", )" +
           tag_tracks + R"("params": { "1001": 1.0, "1039": 1043, "1002": 1.0, "1040": 1043, "1004": 0.5,
                                 "1013": 3.0, "1020": true } }] }]})";
}

// Two curves: the one a container starts with, and another.
const char* const kCurve =
    R"({"data": 1025069, "level": 0, "hf": [["i32", 1381183538], ["i32", 2], ["f32", 0.1], ["f32", 0.0],
      ["f32", 0.0], ["f32", 0.0], ["f32", 0.5], ["f32", 0.5], ["i32", 0], ["i32", 0], ["f32", 0.3], ["f32", 1.0],
      ["f32", 0.0], ["f32", 0.0], ["f32", 0.5], ["f32", 0.5], ["i32", 0], ["i32", 0], ["bool", false],
      ["f64", 0.0], ["f64", 0.0], ["f64", 1.0], ["f64", 1.0]]})";
const char* const kOtherCurve =
    R"({"data": 1025069, "level": 0, "hf": [["i32", 1381183538], ["i32", 2], ["f32", 0.0], ["f32", 1.0],
      ["f32", 0.0], ["f32", 0.0], ["f32", 0.5], ["f32", 0.5], ["i32", 0], ["i32", 0], ["f32", 0.6], ["f32", 0.2],
      ["f32", 0.0], ["f32", 0.0], ["f32", 0.5], ["f32", 0.5], ["i32", 0], ["i32", 0], ["bool", false],
      ["f64", 0.0], ["f64", 0.0], ["f64", 1.0], ["f64", 1.0]]})";

// The container's domain and grid, and its time.
const std::vector<Animated> kDomainAndTime = {
    {'c', 1033, "[40.0, 40.0, 40.0]", "[64.0, 56.0, 48.0]"},
    {'c', 1033, "[40.0, 40.0, 40.0]", "[24.0, 32.0, 40.0]", R"(, "1123": false)"},
    {'c', 1429, "[0.0, 0.0, 0.0]", "[8.0, -6.0, 4.0]"},
    {'c', 1219, "4.0", "3.0"},
    {'c', 1123, "true", "false"},
    {'c', 1412, "false", "true"},
    {'c', 1308, "false", "true"},
    {'c', 1309, "false", "true"},
    {'c', 1310, "false", "true"},
    {'c', 1311, "false", "true"},
    {'c', 1312, "false", "true"},
    {'c', 1313, "false", "true"},
    {'c', 1279, "0.0", "6.0"},
    {'c', 1359, "1.0", "2.5"},
    // The time scale across its range, and stepping through 0: a stop, and
    // a start, inside a stretch where no time passes.
    {'c', 1002, "0.3", "1.7"},
    {'c', 1002, "1", "0"},
    {'c', 1002, "0", "1"},
    // A time scale that turns negative under a short turbulence period: the
    // time, and the turbulence's level with it, goes back before the stop.
    {'c', 1002, "1.0", "-1.5", R"(, "1261": {"frame": 2})", "", 5},
    {'c', 1258, "1.0", "8.0"},
    {'c', 1428, "1.0", "4.0"},
    // A voxel size whose track differs from its static value, and a
    // container that moves while no time passes (the time scale 0 from
    // frame 2 to 6, around the stop).
    {'c', 1219, "5.0", "3.0"},
    {'c', 1429, "[0.0, 0.0, 0.0]", "[40.0, -30.0, 20.0]", "",
     R"(, {"param": 1002, "interp": "linear", "keys": [{"frame": 0, "value": 1.0}, {"frame": 2, "value": 0.0},
       {"frame": 6, "value": 0.0}, {"frame": 7, "value": 1.0}]})"},
};

// What the container simulates and keeps.
const std::vector<Animated> kChannels = {
    {'c', 1107, "true", "false"}, {'c', 1108, "true", "false"}, {'c', 1109, "true", "false"},
    {'c', 1110, "true", "false"}, {'c', 1295, "true", "false"}, {'c', 1294, "true", "false"},
    {'c', 1296, "false", "true"}, {'c', 1297, "false", "true"}, {'c', 1106, "true", "false"},
    {'c', 1266, "false", "true"},
};

// Advection, velocity and turbulence: the wind in speed and direction, the
// velocity's damping over its whole range, the vorticity and the turbulence
// weighed by a channel and by a velocity component.
const std::vector<Animated> kVelocity = {
    {'c', 1070, "false", "true"},
    {'c', 1407, "false", "true"},
    {'c', 1423, "1426", "1430"},
    {'c', 1424, "1426", "1425"},
    {'c', 1364, "false", "true"},
    {'c', 1262, "0.0", "1.0"},
    {'c', 1248, "0.0", "200.0"},
    {'c', 1247, "[1.0, 0.0, 0.0]", "[-1.0, 0.3, 0.5]"},
    {'c', 1003, "0.0", "20.0"},
    {'c', 1421, "1185", "1097"},
    {'c', 1422, kCurve, kOtherCurve, R"(, "1421": 1097)"},
    {'c', 1422, kCurve, kOtherCurve, R"(, "1421": 1405)"},
    {'c', 1315, "0.1", "50.0"},
    {'c', 1350, "true", "false"},
    {'c', 1146, "0.0", "200.0"},
    {'c', 1356, "1.0", "30.0"},
    {'c', 1357, "8.0", "80.0"},
    {'c', 1261, R"({"frame": 25})", R"({"frame": 3})"},
    // A period that grows at frame 6 (from 3 frames back to 47), stopped
    // after it: the turbulence goes back from its third level to its first.
    {'c', 1261, R"({"frame": 47})", R"({"frame": 3})", "", "", 6, true},
    {'c', 1358, "0.0", "1.0"},
    {'c', 1321, "1185", "1097"},
    {'c', 1322, kCurve, kOtherCurve, R"(, "1321": 1097)"},
    {'c', 1322, kCurve, kOtherCurve, R"(, "1321": 1406)"},
};

// How each channel behaves, and the upres settings (read by runs that
// refine, which keep no restart state).
const std::vector<Animated> kChannelBehaviour = {
    {'c', 1013, "0.0", "1.0"},
    {'c', 1305, R"({"frame": 0})", R"({"frame": 20})"},
    {'c', 1012, "0.0", "20.0"},
    // A strong diffusion held from the first frame, when the domain is
    // smaller than its filter, to the last, when it is not.
    {'c', 1012, "17.5", "17.5"},
    {'c', 1005, "0.0", "100.0"},
    {'c', 1122, "[0.0, 1.0, 0.0]", "[1.0, 1.0, 0.0]"},
    {'c', 1268, "0.0", "0.2"},
    {'c', 1015, "0.0", "1.0"},
    {'c', 1304, R"({"frame": 0})", R"({"frame": 20})"},
    {'c', 1132, "0.0", "20.0"},
    {'c', 1132, "20.0", "20.0"},
    {'c', 1004, "0.0", "30.0"},
    {'c', 1121, "[0.0, -1.0, 0.0]", "[1.0, 0.0, 0.0]"},
    {'c', 1267, "0.0", "0.2"},
    {'c', 1063, "0.0", "5.0"},
    {'c', 1206, "0.0", "20.0"},
    {'c', 1010, "0.0", "5.0"},
    {'c', 1011, "0.0", "5.0"},
    {'c', 1014, "0.0", "5.0"},
    {'c', 1372, "1373", "1374"},
    {'c', 1375, "0.0", "2.0"},
    {'c', 1040, "0.0", "1.0"},
    {'c', 1306, R"({"frame": 0})", R"({"frame": 20})"},
    {'c', 1244, "0.0", "20.0"},
    {'c', 1244, "20.0", "20.0"},
    {'c', 1369, "1185", "1099"},
    {'c', 1370, kCurve, kOtherCurve, R"(, "1369": 1099)"},
    {'c', 1371, "0.0", "20.0"},
    {'c', 1270, "0.0", "0.2"},
    {'c', 1269, "0.0", "0.2"},
    {'c', 1363, "2.0", "4.0"},
    {'c', 1365, "0.0", "200.0"},
    {'c', 1366, "0.0", "1.0"},
};

// Rows that need their own stop: a run stopped in its first frame under a
// wind; an adaptive domain a track turns on before the stop, in a run that
// starts without it.
const std::vector<Animated> kStops = {
    {'c', 1248, "60.0", "20.0", "", "", 0},
    {'c', 1123, "false", "true"},
};

// The emitter tag.
const std::vector<Animated> kEmitter = {
    {'t', 1057, "true", "false"},
    {'t', 1045, "0.0", "1.0"},
    {'t', 1001, "0.0", "2.0"},
    {'t', 1002, "0.0", "3.0"},
    {'t', 1004, "0.0", "3.0"},
    {'t', 1067, "0.0", "3.0"},
    {'t', 1039, "1043", "1042"},
    {'t', 1040, "1043", "1042"},
    {'t', 1041, "1043", "1042"},
    {'t', 1066, "1043", "1042"},
    {'t', 1046, "0.0", "2.0"},
    {'t', 1005, "0.0", "50.0"},
    {'t', 1035, "[0.0, 0.0, 0.0]", "[0.0, 50.0, 20.0]"},
    {'t', 1032, "0.0", "5.0"},
    {'t', 1003, "false", "true"},
    {'t', 1059, "1060", "1061"},
    {'t', 1058, "false", "true"},
    {'t', 1013, "0.5", "6.0"},
    {'t', 1020, "true", "false"},
    {'t', 1050, "1052", "1053"},
    {'t', 1051, kCurve, kOtherCurve, R"()"},
};

// Settings a track may animate that no row does, and why.
const std::map<int, const char*> kContainerNotAnimated = {
    {1250, "the run's frames: the rows set their own"},
    {1117, "the run's frames: the rows set their own"},
    {1217, "the run's frames: the stop and the continue set it"},
};
const std::map<int, const char*> kTagNotAnimated = {
    {1044, "the version stamp of the tag's values, not a setting"},
};

std::string build_name(bool r15) { return r15 ? "R15" : "2023"; }

// The row's scene simulated whole, and stopped and continued, in the build
// given: both leave the same frames and restart state.
void expect_continue_equals_whole(const Animated& a, bool r15) {
    // Stop pressed in the first frame holds the run there.
    if (a.stop == 0 && !kTestHooks) return;
    const std::string plugin = r15 ? NBX_PLUGIN_R15 : NBX_PLUGIN_2023;
    const auto scene = [&](const std::string& stem) {
        const fs::path dir = make_temp_dir(stem);
        std::ofstream((dir / "box.json").string()) << scene_text(a);
        return dir;
    };
    const auto run = [&](const fs::path& dir, const std::string& steps) {
        return nbxhost("--ui none --plugin " + plugin + " open '" + (dir / "box.json").string() + "' " + steps);
    };
    const auto at = [](int frame) { return std::to_string(frame) + "/" + std::to_string(kFps); };

    const fs::path whole = scene("whole");
    const HostRun w = run(whole, "command simulate wait");
    ASSERT_EQ(w.exit_code, 0) << w.text();
    ASSERT_TRUE(w.has("[summary] simulate:    9 frames (0 to 8 of 0 to 8)")) << w.text();

    const fs::path part = scene("part");
    const std::string stop = std::to_string(a.stop), next = std::to_string(a.stop + 1);
    HostRun p;
    if (a.stop == 0) {
        // Stop pressed while the run is held in its first frame.
        const std::string hold = make_temp_dir("hold");
        HeldHostRun held("--ui none --plugin " + plugin + " open '" + (part / "box.json").string() +
                             "' command simulate wait-files '" + hold +
                             "' held 1 command stop wait command continue wait",
                         "first-frame", "", hold);
        EXPECT_TRUE(held.reached()) << held.lines().text();
        EXPECT_TRUE(held.wait_for([](const HostRun& h) { return printed(h, "[step] wait"); })) << held.lines().text();
        p = held.release();
    } else {
        p = run(part, "set /Box 1217 " + at(a.stop) + " command simulate wait set /Box 1217 " + at(kLast) +
                          " command continue wait");
    }
    ASSERT_EQ(p.exit_code, 0) << p.text();
    // The stopped run reports the frame it kept, the first one too.
    const std::string range = "0 to " + (a.stop == 0 ? std::to_string(kLast) : stop);
    EXPECT_TRUE(p.has("[frame] " + stop + " (" + next + " of ")) << p.text();
    EXPECT_TRUE(p.has("[summary] simulate:    " + next + " frames (0 to " + stop + " of " + range + ")")) << p.text();
    EXPECT_TRUE(p.has("[summary] continue:    " + std::to_string(kLast - a.stop) + " frames (" + next + " to " +
                      std::to_string(kLast) + " of 0 to " + std::to_string(kLast) + ")"))
        << p.text();

    const fs::path reference = whole / "caches" / "Cache 001", continued = part / "caches" / "Cache 001";
    const std::map<int, std::string> frames = cache_frame_files(reference), after = cache_frame_files(continued);
    ASSERT_EQ(frames.size(), size_t(kLast + 1));
    ASSERT_EQ(after.size(), frames.size());
    for (const auto& [n, file] : frames)
        EXPECT_TRUE(after.count(n) && read_file(after.at(n)) == read_file(file)) << "frame " << n << " differs";
    EXPECT_TRUE(read_file((continued / "LastSimState.bcf").string()) ==
                read_file((reference / "LastSimState.bcf").string()))
        << "the restart states differ";
}

void expect_continues_equal_whole_runs(const std::vector<Animated>& table) {
    for (size_t i = 0; i < table.size(); ++i) {
        const Animated& a = table[i];
        const bool r15 = i % 2 == 0;
        SCOPED_TRACE(std::string(a.node == 'c' ? "container " : "tag ") + std::to_string(a.id) + " from " + a.from +
                     " to " + a.to + a.params + ", " + build_name(r15));
        expect_continue_equals_whole(a, r15);
    }
}

TEST(AnimatedContinue, DomainAndTimeSettings) { expect_continues_equal_whole_runs(kDomainAndTime); }
TEST(AnimatedContinue, ChannelSettings) { expect_continues_equal_whole_runs(kChannels); }
TEST(AnimatedContinue, VelocityAndTurbulenceSettings) { expect_continues_equal_whole_runs(kVelocity); }
TEST(AnimatedContinue, ChannelBehaviourSettings) { expect_continues_equal_whole_runs(kChannelBehaviour); }
TEST(AnimatedContinue, EmitterTagSettings) { expect_continues_equal_whole_runs(kEmitter); }
TEST(AnimatedContinue, SettingsThatNeedTheirOwnStop) { expect_continues_equal_whole_runs(kStops); }

// The ids of a description's parameters that a track can animate, in the
// groups given (all groups when none).
std::set<int> animatable(const std::string& description, const std::set<int>& groups) {
    rapidjson::Document d;
    d.Parse(read_file(std::string(NBX_SOURCE_DIR) + "/res/description/" + description + ".json").c_str());
    std::set<int> out;
    if (d.HasParseError() || !d.HasMember("params")) return out;
    for (const auto& p : d["params"].GetArray()) {
        const std::string type = p["type"].GetString();
        const bool kind = type == "float" || type == "vector" || type == "bool" || type == "int32" ||
                          type == "time" || type == "custom:1025069";
        const int group = p.HasMember("group") ? p["group"].GetInt() : 0;
        if (kind && (groups.empty() || groups.count(group))) out.insert(p["id"].GetInt());
    }
    return out;
}

// Fuel burning along each channel the burn curve can follow, with up to
// three sub-steps a frame, stopped after frame 3: what the burn prepares for
// the next step outlives the frame. The plume at its reduced size shows it,
// its sub-steps changing from frame to frame.
TEST(AnimatedContinue, FuelBurningAlongEachBurnCurveChannel) {
    const char* const channels[] = {"1097", "1098", "1099", "1100", "1144", "1314",
                                    "1327", "1328", "1329", "1404", "1405", "1406"};
    for (size_t i = 0; i < std::size(channels); ++i) {
        const std::string plugin = i % 2 == 0 ? NBX_PLUGIN_R15 : NBX_PLUGIN_2023;
        SCOPED_TRACE(std::string("burn curve channel ") + channels[i] + ", " + build_name(i % 2 == 0));
        const std::vector<SceneEdit> fire = {
            {R"("1109": false)", R"("1109": true, "1369": )" + std::string(channels[i]) + R"(, "1258": 3.0)"},
            {R"("1040": 1043,)", R"("1040": 1043, "1004": 0.6,)"}};
        const std::string whole = reduced_plume("fire_whole", kLast, fire), part = reduced_plume("fire_part", kLast, fire);
        const auto run = [&](const std::string& scene, const std::string& steps) {
            return nbxhost("--ui none --plugin " + plugin + " open '" + scene + "' " + steps);
        };
        const HostRun w = run(whole, "command simulate wait");
        ASSERT_EQ(w.exit_code, 0) << w.text();
        const HostRun p = run(part, "set /Plume 1217 3/24 command simulate wait set /Plume 1217 8/24 command continue wait");
        ASSERT_EQ(p.exit_code, 0) << p.text();
        EXPECT_TRUE(p.has("[summary] continue:    5 frames (4 to 8 of 0 to 8)")) << p.text();
        const std::map<int, std::string> frames = cache_frame_files(plume_cache(whole).string()),
                                         after = cache_frame_files(plume_cache(part).string());
        ASSERT_EQ(frames.size(), size_t(kLast + 1));
        ASSERT_EQ(after.size(), frames.size());
        for (const auto& [n, file] : frames)
            EXPECT_TRUE(after.count(n) && read_file(after.at(n)) == read_file(file)) << "frame " << n << " differs";
        EXPECT_TRUE(read_file((plume_cache(part) / "LastSimState.bcf").string()) ==
                    read_file((plume_cache(whole) / "LastSimState.bcf").string()))
            << "the restart states differ";
    }
}

// The container's settings are its groups from "Domain and grid" to
// "Upres", and which of the cache's channels it keeps; its bookkeeping,
// its display and rendering and the values only the conversion of old
// scenes reads are not what a run simulates.
TEST(AnimatedContinue, TheTablesAnimateEverySettingOfTheContainerAndTheTag) {
    std::set<int> container = animatable("Ovolume", {1501, 1502, 1503, 1504, 1505, 1506, 1507});
    container.insert({1106, 1266});
    const std::set<int> tag = animatable("Tvolume", {});
    ASSERT_GT(container.size(), 60u);
    ASSERT_GT(tag.size(), 20u);
    std::set<int> rows_c, rows_t;
    for (const auto* table : {&kDomainAndTime, &kChannels, &kVelocity, &kChannelBehaviour, &kEmitter, &kStops})
        for (const Animated& a : *table) (a.node == 'c' ? rows_c : rows_t).insert(a.id);
    const auto check = [](const std::set<int>& settings, const std::set<int>& rows,
                          const std::map<int, const char*>& left_out, const char* what) {
        for (int id : settings)
            EXPECT_TRUE(rows.count(id) || left_out.count(id)) << what << " setting " << id << " has no row";
        for (int id : rows) EXPECT_TRUE(settings.count(id)) << what << " row " << id << " is no setting";
        for (const auto& [id, why] : left_out) EXPECT_TRUE(settings.count(id)) << what << " " << id << ": " << why;
    };
    check(container, rows_c, kContainerNotAnimated, "container");
    check(tag, rows_t, kTagNotAnimated, "tag");
}

}  // namespace
}  // namespace nbx::test
