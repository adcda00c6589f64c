// Scenes saved through the headless host open again with the same values,
// as a user saves and reopens them: every example, an old scene whose
// dissipation is animated in the old units, a scene whose dissipations lie
// beyond their range, old scenes whose values convert beyond their ranges
// or beyond single precision, a custom range without its times, and
// half-lives written without their dissipations, which follow from them.
// Opened twice in one process (the second time after a document of other
// times and frame rate), saved each time, the two saved files are the
// same; opened from the saved file and saved again, the same again, and
// that opening has nothing to warn about.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = std::filesystem;

// A scene of one container "C" at 25 frames per second, with the given
// parameters and further members.
std::string container_scene(const std::string& params, const std::string& members = "") {
    return R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
        "objects": [{"name": "C", "type": 1023131, "params": {)" +
           params + "}" + (members.empty() ? "" : ", " + members) + "}]}";
}

TEST(SceneRoundTrip, EverySavedSceneOpensAgainWithTheSameValues) {
    struct Scene {
        std::string name, text;
        std::string edit = "";   // steps after each opening of the scene
        size_t warnings = 0;     // of an opening of the scene
        std::vector<std::string> holds = {};  // texts of the saved file
    };
    // A document of its own times, at another frame rate than the host's
    // first: what a container takes from no document but its own shows.
    const auto timed_scene = [](const std::string& params) {
        return R"({"format": "nbxscene", "version": 1, "document": {"fps": 24, "min": {"frame": 10},
            "max": {"frame": 40}, "preview": [{"frame": 12}, {"frame": 30}]},
            "objects": [{"name": "C", "type": 1023131, "params": {)" + params + "}}]}";
    };
    std::vector<Scene> scenes = {
        // Saved before the version stamp: its dissipation, animated in a rate
        // per second, is converted on opening, keys and value alike.
        {"old_animated", container_scene(R"("1151": 1, "1015": 25.0)",
                                         R"("tracks": [{"param": 1015, "keys": [{"frame": 0, "value": 25.0},
                                                                                 {"frame": 10, "value": 50.0}]}])")},
        {"old_animated_unset", container_scene(R"("1151": 1)", R"("tracks": [{"param": 1015, "keys": [
                                                   {"frame": 0, "value": 25.0}, {"frame": 10, "value": 50.0}]}])")},
        {"beyond_range", container_scene(R"("1015": 1.5, "1013": 2, "1040": -0.5)"), "", 3},
        // A half-life of 0 typed in (as the container writes it): the
        // dissipation it gives, 1, is in range.
        {"half_life_zero", container_scene(R"("1107": true)"), "set /C 1304 0/1000000"},
        // Converted into the parameters' ranges: a negative legacy scale
        // gives no negative buoyancy, a legacy turbulence scale of -1 no
        // negative turbulence scales.
        {"negative_legacy_scale", container_scene(R"("1151": 13, "1001": -0.01)")},
        {"legacy_turbulence_scale_minus_one", container_scene(R"("1151": 14, "1147": -1.0, "1148": 3.0)")},
        // A gradient converted to a curve is saved where the scene opened
        // again holds it.
        {"old_gradient", container_scene(R"("1151": 9, "1186": 1097, "1201": {"gradient": {"interp": "linear",
            "knots": [{"pos": 0.0, "col": [1.0, 1.0, 1.0], "bright": 0.0, "bias": 0.25},
                      {"pos": 1.0, "col": [1.0, 1.0, 1.0], "bright": 1.0, "bias": 0.5}]}})")},
        // The status line is saved as the box it describes gives it.
        {"offset_moved", container_scene(R"("1219": 3.0)"), "set /C 1429 50,50,50"},
        {"ignition_3.5e38_stamp_22", container_scene(R"("1151": 22, "1039": 3.5e38)")},
        // A custom range without its start and end: the times a run reads
        // where a scene gives none, not another document's.
        {"custom_range_without_its_times", timed_scene(R"("1250": 1253)"), "", 0,
         {R"("1117": {"t":[0.0,1.0]},)", R"("1217": {"t":[3.0,1.0]},)"}},
        // A half-life without its dissipation, over the half-lives' range:
        // the dissipation follows, as an edit of the half-life sets it, at
        // the scene's frame rate.
        {"density_half_life_alone", container_scene(R"("1304": {"t": [20000, 1000000]})"), "", 0,
         {R"("1015": 0.75,)"}},
        {"temperature_half_life_alone", timed_scene(R"("1305": {"frame": 1})"), "", 0, {R"("1013": 0.5,)"}},
        {"burn_half_life_of_zero_alone", container_scene(R"("1306": {"frame": 0})"), "", 0, {R"("1040": 1.0,)"}},
        {"density_half_life_never_halving_alone", container_scene(R"("1304": {"frame": 2147483647})"), "", 0,
         {R"("1015": 0.0,)"}},
    };
    // An ignition beyond single precision, from every stamp that converts it.
    for (int stamp = 4; stamp <= 22; ++stamp)
        scenes.push_back({"ignition_1e39_stamp_" + std::to_string(stamp),
                          container_scene(R"("1151": )" + std::to_string(stamp) + R"(, "1039": 1e39)")});
    for (const fs::directory_entry& dir : fs::directory_iterator(fs::path(NBX_SOURCE_DIR) / "examples"))
        for (const fs::directory_entry& f : fs::directory_iterator(dir.path()))
            if (f.path().extension() == ".json") scenes.push_back({f.path().stem().string(), read_file(f.path().string())});
    ASSERT_GE(scenes.size(), 32u);

    for (const Scene& s : scenes) {
        SCOPED_TRACE(s.name);
        // Beside a copy of the scene, so relative cache folders stay where
        // the scene has them.
        const fs::path dir = make_temp_dir("round_trip_" + s.name);
        const std::string scene = (dir / (s.name + ".json")).string();
        const std::string first = (dir / "first.json").string(), second = (dir / "second.json").string(),
                          again = (dir / "again.json").string();
        std::ofstream(scene) << s.text;
        const std::string other = (dir / "other.json").string();
        std::ofstream(other) << timed_scene(R"("1250": 1251)");
        const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene + "' " +
                                  s.edit + " save '" + first + "' open '" + other + "' open '" + scene + "' " + s.edit +
                                  " save '" + again + "' open '" + first + "' save '" + second + "'");
        ASSERT_EQ(r.exit_code, 0) << r.text();
        // An old scene's values are converted before they are checked;
        // each opening of the scene says the same.
        EXPECT_EQ(r.of("warning").size(), 2 * s.warnings) << r.text();
        for (const std::string& w : r.of("warning")) EXPECT_EQ(w.rfind(first, 0), std::string::npos) << w;
        const std::string saved = read_file(first);
        EXPECT_FALSE(saved.empty());
        EXPECT_EQ(read_file(again), saved);
        EXPECT_EQ(read_file(second), saved);
        for (const std::string& text : s.holds) EXPECT_NE(saved.find(text), std::string::npos) << text << "\n" << saved;
    }
}

// A value typed or made by a conversion comes back from a saved scene as the
// number it was: a time scale a float holds exactly, 0.30000001192092896 (as
// the plug-in's conversions make them), dumps as it did when the saved scene
// opens; 0.1 typed is written 0.1; a curve through the largest and smallest
// float (written 3.4028235e38 and -3.4028235e38) and through the float
// whose shortest text, 7.038531e-26, lies beside a midpoint of two floats,
// opens again, as does the autosave a run writes of the scene.
TEST(SceneRoundTrip, SavedNumbersOpenAgainAsTheyWere) {
    const std::string curve = R"({"data": 1025069, "level": 0, "hf": [["i32", 1381183538], ["i32", 4],
        ["f32", 0.0], ["f32", -3.4028234663852886e38], ["f32", 0.0], ["f32", 0.0], ["f32", 0.5], ["f32", 0.5],
        ["i32", 0], ["i32", 0],
        ["f32", 0.25], ["f32", 7.038530691851209e-26], ["f32", 0.0], ["f32", 0.0], ["f32", 0.5], ["f32", 0.5],
        ["i32", 0], ["i32", 0],
        ["f32", 0.5], ["f32", -7.038530691851209e-26], ["f32", 0.0], ["f32", 0.0], ["f32", 0.5], ["f32", 0.5],
        ["i32", 0], ["i32", 0],
        ["f32", 3.4028234663852886e38], ["f32", 1.0], ["f32", 0.0], ["f32", 0.0], ["f32", 0.5], ["f32", 0.5],
        ["i32", 0], ["i32", 0],
        ["bool", false], ["f64", 0.0], ["f64", 0.0], ["f64", 1.0], ["f64", 1.0]]})";
    const std::string text = R"({"format": "nbxscene", "version": 1,
        "document": {"fps": 24, "min": {"frame": 0}, "max": {"frame": 1}, "preview": [{"frame": 0}, {"frame": 1}]},
        "world_prefs": {"1024510": {"container": {"1001": true, "1007": false}}},
        "objects": [{"name": "C", "type": 1023131, "params": {"1033": [40.0, 40.0, 40.0], "1219": 4.0,
            "1250": 1252, "1107": true, "1201": )" + curve + R"(,
            "1161": {"data": 1024587, "level": 1, "hf": [["str", "caches"], ["str", "Cache 001"], ["str", ""]]}}},
            {"name": "Source", "type": 5100, "points": [[0,8,0], [8,0,0], [0,0,8], [-8,0,0], [0,0,-8], [0,-8,0]],
             "polygons": [[0,1,2], [0,2,3], [0,3,4], [0,4,1], [5,2,1], [5,3,2], [5,4,3], [5,1,4]],
             "tags": [{"type": 1023165, "params": {"1001": 1.0, "1020": true}}]}]})";
    const fs::path dir = make_temp_dir("saved_numbers");
    const std::string scene = (dir / "c.json").string(), saved = (dir / "saved.json").string(),
                      again = (dir / "again.json").string();
    std::ofstream(scene) << text;
    const std::string plugin = "--ui none --plugin " + std::string(NBX_PLUGIN_R15);
    const HostRun r = nbxhost(plugin + " open '" + scene + "' set /C 1002 0.30000001192092896 set /C 1248 0.1 save '" +
                              saved + "' open '" + saved + "' dump /C save '" + again + "' command simulate wait");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const std::vector<std::string> values = r.of("dump");
    EXPECT_NE(std::find(values.begin(), values.end(), "1002 = 0.30000001192092896"), values.end()) << r.text();
    EXPECT_NE(std::find(values.begin(), values.end(), "1248 = 0.1"), values.end()) << r.text();
    const std::string written = read_file(saved);
    for (const char* t : {R"("1002": 0.30000001192092896,)", R"("1248": 0.1,)", R"(["f32",3.4028235e38])",
                          R"(["f32",-3.4028235e38])", R"(["f32",7.038531e-26])", R"(["f32",-7.038531e-26])"})
        EXPECT_NE(written.find(t), std::string::npos) << t << "\n" << written;
    EXPECT_EQ(read_file(again), written);

    const std::string autosave = (dir / "caches" / "Cache 001" / "Autosave.c4d").string();
    ASSERT_TRUE(fs::is_regular_file(autosave));
    const HostRun a = nbxhost(plugin + " open '" + autosave + "' dump /C");
    ASSERT_EQ(a.exit_code, 0) << a.text();
    const std::vector<std::string> autosaved = a.of("dump");
    for (const char* v : {"1002 = 0.30000001192092896", "1248 = 0.1"})
        EXPECT_NE(std::find(autosaved.begin(), autosaved.end(), v), autosaved.end()) << v << "\n" << a.text();
}

// The values `dump` printed for parameter `id`, one per dump that has it.
std::vector<double> dumped(const HostRun& r, Int32 id) {
    std::vector<double> out;
    const std::string prefix = std::to_string(id) + " = ";
    for (const std::string& l : r.of("dump"))
        if (l.rfind(prefix, 0) == 0) out.push_back(std::stod(l.substr(prefix.size())));
    return out;
}
// The tag's value (its dump comes first), and the container B's.
double of_tag(const HostRun& r, Int32 id) {
    const std::vector<double> v = dumped(r, id);
    return v.empty() ? std::nan("") : v.front();
}
double of_b(const HostRun& r, Int32 id) {
    const std::vector<double> v = dumped(r, id);
    return v.empty() ? std::nan("") : v.back();
}

// The containers a run said were converted from an older version, in the
// order it said them.
std::vector<std::string> converted_said(const HostRun& r) {
    static const std::regex line(R"re(The container "(.*)" was saved by an older version of the plug-in .*)re");
    std::vector<std::string> out;
    std::smatch m;
    for (const std::string& l : r.of("console"))
        if (std::regex_match(l, m, line)) out.push_back(m[1]);
    return out;
}

// An old scene that is simulated, rendered and saved in one run says once
// that it was converted: the copies a run and a render work on, and the
// autosave, are not scenes opened.
TEST(SceneRoundTrip, AnOldSceneSaysOnceThatItWasConverted) {
    const std::string scene = reduced_plume("old_plume", 3, {{R"("1219": 4.0)", R"("1151": 30, "1219": 6.0)"}});
    const std::string saved = fs::path(scene).replace_filename("saved.json").string();
    const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                              "' command simulate wait render 3 '" + saved + ".png' 40 60 save '" + saved + "'");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(converted_said(r), std::vector<std::string>{"Plume"}) << r.text();
    EXPECT_NE(r.find("(version stamp 30 in parameter 1151; this version writes 38)"), -1) << r.text();
}

// An old scene whose legacy scale 1001 is 0, or so small that no factor
// comes of it, opens in either build with its wind speed, turbulence,
// buoyancies and diffusions left as the scale's step found them, each
// named on the console; the saved scene holds no NaN or infinity, and it
// runs (a turbulence that was infinite refused the run).
TEST(SceneRoundTrip, AnOldSceneWhoseLegacyScaleGivesNoFactorOpensSavesAndRuns) {
    const std::string wind = R"("tracks": [{"param": 1248, "keys": [{"frame": 0, "value": 2.5},
                                                                  {"frame": 2, "value": 0.0}]}], "psr")";
    for (const char* scale : {"0.0", "-0.0", "1.401298464324817e-45"}) {
        for (const char* plugin : {NBX_PLUGIN_R15, NBX_PLUGIN_2023}) {
            SCOPED_TRACE(std::string(scale) + " " + plugin);
            const std::string scene = reduced_plume(
                "legacy_scale", 2,
                {{R"("1219": 4.0)", R"("1219": 4.0, "1151": 13, "1001": )" + std::string(scale) +
                                        R"(, "1248": 2.5, "1012": 0.5, "1004": 1.0, "1132": 0.0)"},
                 {R"("psr")", wind}});
            const std::string saved = fs::path(scene).replace_filename("saved.json").string();
            const HostRun r = nbxhost("--ui none --plugin " + std::string(plugin) + " open '" + scene + "' save '" +
                                      saved + "' command simulate wait");
            ASSERT_EQ(r.exit_code, 0) << r.text();
            EXPECT_NE(r.find("[console] The container \"Plume\" holds old values that a step of their conversion "
                             "cannot convert"),
                      -1)
                << r.text();
            for (const char* named : {"the key at frame 0 of parameter 1248: 2.5 would become ",
                                      "the key at frame 2 of parameter 1248: 0 would become ", "parameter 1146: 60 ",
                                      "parameter 1012: 0.5 ", "parameter 1004: 1 ", "parameter 1132: 0 "})
                EXPECT_NE(r.find(named), -1) << named << "\n" << r.text();
            const std::string text = read_file(saved);
            for (const char* word : {"nan", "inf"}) EXPECT_EQ(text.find(word), std::string::npos) << word;
            const fs::path frames = fs::path(scene).parent_path() / "caches" / "Cache 001";
            EXPECT_EQ(cache_frame_files(frames.string()).size(), 3u) << r.text();
        }
    }
}

// An old scene with two old containers converts its emitter tag once
// (temperature 1002 divided by 3000, thickness 1013 times the voxel size
// 1.25), drops the tag's retired dissipation 1015, and converts an animated
// parameter's keys with its value, so the value holds after a time change;
// saved, it opens again without a warning and with the same values.
TEST(SceneRoundTrip, AnOldSceneWithTwoOldContainersConvertsItsTagOnceAndOpensAgainWithoutWarning) {
    const std::string old = R"({"format": "nbxscene", "version": 1, "document": {"fps": 25}, "objects": [
        {"name": "A", "type": 1023131, "params": {"1151": 4, "1219": 1.25}},
        {"name": "B", "type": 1023131, "params": {"1151": 4, "1219": 1.25, "1040": 0.4},
         "tracks": [{"param": 1040, "keys": [{"frame": 0, "value": 0.4}, {"frame": 20, "value": 0.4}]}]},
        {"name": "Mesh", "type": 5100, "tags": [{"type": 1023165, "name": "E",
         "params": {"1002": 1.0, "1013": 3.0, "1015": 4.0},
         "tracks": [{"param": 1015, "keys": [{"frame": 0, "value": 4.0}]}]}]}]})";
    const fs::path dir = make_temp_dir("two_old_containers");
    const std::string scene = (dir / "old.json").string(), saved = (dir / "saved.json").string();
    std::ofstream(scene) << old;
    const std::string plugin = "--ui none --plugin " + std::string(NBX_PLUGIN_R15);
    const std::string look = " dump /Mesh@E time 10 dump /B";
    const HostRun first = nbxhost(plugin + " open '" + scene + "'" + look + " save '" + saved + "'");
    ASSERT_EQ(first.exit_code, 0) << first.text();
    // The tag's 1015 and its track are not in its description.
    EXPECT_EQ(first.of("warning").size(), 2u) << first.text();
    const double converted_1040 = 1.0 - std::exp(-(0.4 * 1.25) / 25.0);
    EXPECT_NEAR(of_tag(first, 1002), 1.0 / 3000.0, 1e-9) << first.text();
    EXPECT_NEAR(of_tag(first, 1013), 3.75, 1e-6) << first.text();
    EXPECT_EQ(dumped(first, 1015).size(), 1u) << first.text();   // the container's only
    EXPECT_NEAR(of_b(first, 1040), converted_1040, 1e-6) << first.text();
    // Each container says once that it was converted, with its stamp.
    EXPECT_EQ(converted_said(first), (std::vector<std::string>{"A", "B"})) << first.text();
    EXPECT_NE(first.find("[console] The container \"B\" was saved by an older version of the plug-in (version stamp 4 "
                         "in parameter 1151; this version writes 38): its values were converted to this version's as "
                         "the scene opened, so they differ from the file's; saving the scene keeps them"),
              -1)
        << first.text();

    const HostRun again = nbxhost(plugin + " open '" + saved + "'" + look);
    ASSERT_EQ(again.exit_code, 0) << again.text();
    EXPECT_TRUE(converted_said(again).empty()) << again.text();
    EXPECT_TRUE(again.of("warning").empty()) << again.text();
    EXPECT_NEAR(of_tag(again, 1002), 1.0 / 3000.0, 1e-9) << again.text();
    EXPECT_NEAR(of_tag(again, 1013), 3.75, 1e-6) << again.text();
    EXPECT_NEAR(of_b(again, 1040), converted_1040, 1e-6) << again.text();
}

}  // namespace
}  // namespace nbx::test
