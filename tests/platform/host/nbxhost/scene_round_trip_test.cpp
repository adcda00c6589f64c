// Scenes saved through the headless host open again with the same values,
// as a user saves and reopens them: every example, an old scene whose
// dissipation is animated in the old units, and a scene whose dissipations
// lie beyond their range. Opened, saved, opened from the saved file and
// saved again, the two saved files are the same and the second opening has
// nothing to warn about.

#include <filesystem>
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
        std::string edit = "";   // steps after the first opening
        size_t warnings = 0;     // of the first opening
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
    };
    for (const fs::directory_entry& dir : fs::directory_iterator(fs::path(NBX_SOURCE_DIR) / "examples"))
        for (const fs::directory_entry& f : fs::directory_iterator(dir.path()))
            if (f.path().extension() == ".json") scenes.push_back({f.path().stem().string(), read_file(f.path().string())});
    ASSERT_GE(scenes.size(), 8u);

    for (const Scene& s : scenes) {
        SCOPED_TRACE(s.name);
        // Beside a copy of the scene, so relative cache folders stay where
        // the scene has them.
        const fs::path dir = make_temp_dir("round_trip_" + s.name);
        const std::string scene = (dir / (s.name + ".json")).string();
        const std::string first = (dir / "first.json").string(), second = (dir / "second.json").string();
        std::ofstream(scene) << s.text;
        const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene + "' " + s.edit + " save '" +
                                  first + "' open '" + first + "' save '" + second + "'");
        ASSERT_EQ(r.exit_code, 0) << r.text();
        // An old scene's values are converted before they are checked.
        EXPECT_EQ(r.of("warning").size(), s.warnings) << r.text();
        for (const std::string& w : r.of("warning")) EXPECT_EQ(w.rfind(first, 0), std::string::npos) << w;
        const std::string saved = read_file(first);
        EXPECT_FALSE(saved.empty());
        EXPECT_EQ(read_file(second), saved);
    }
}

}  // namespace
}  // namespace nbx::test
