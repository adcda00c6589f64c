#pragma once
// The scenes of the runs that go on from an earlier run: a small container
// with a source in a folder of its own, the host run on it, and the frames
// and channels its cache folder holds, for comparing runs byte for byte.
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <boost/filesystem.hpp>

#include "Core/io/simulation_cache_frame.h"
#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test::restart {

namespace fs = boost::filesystem;

// A scene file in a folder of its own, with its cache folder beside it.
struct Scene {
    std::string dir, file;
    fs::path cache() const { return fs::path(dir) / "caches" / "Cache 001"; }
};

const char* const kOctahedron = R"({ "name": "Source", "type": 5100, "psr": {"pos": [0.0, -10.0, 0.0]},
      "points": [[0,8,0], [8,0,0], [0,0,8], [-8,0,0], [0,0,-8], [0,-8,0]],
      "polygons": [[0,1,2], [0,2,3], [0,3,4], [0,4,1], [5,2,1], [5,3,2], [5,4,3], [5,1,4]],
      "tags": [{ "type": 1023165, "name": "Smoke source",
                 "params": { "1001": 1.0, "1039": 1043, "1002": 1.0, "1040": 1043, "1013": 3.0, "1020": true } }] })";

// The switches of what the scene's container simulates and caches (density
// and temperature, with the velocity), for a test to replace whole.
const char* const kChannelSwitches = R"("1107": true, "1108": true, "1106": true)";

// A container of 11 x 11 x 11 cells (13 with the margin) over frames 0 to
// `last` that simulates density and temperature and caches them with the
// velocity, with an octahedron of smoke and heat at its floor; its cache is
// "caches/Cache 001" beside the scene. `emitter` replaces the emitter
// object, `params` adds container parameters; the scene runs at `fps`
// frames per second.
inline std::string scene_text(int last, const std::string& emitter = kOctahedron, const std::string& params = "",
                       int fps = 25) {
    const std::string end = std::to_string(last);
    return R"({"format": "nbxscene", "version": 1,
      "document": {"fps": )" + std::to_string(fps) + R"(, "time": {"frame": 0}, "min": {"frame": 0},
                   "max": {"frame": )" + end + R"(},
                   "preview": [{"frame": 0}, {"frame": )" + end + R"(}], "active_object": "/Box"},
      "world_prefs": {"1024510": {"container": {"1000": {"file": "."}, "1001": true, "1007": false}}},
      "objects": [
        {"name": "Box", "type": 1023131, "params": {"1033": [40.0, 40.0, 40.0], "1219": 4.0, "1250": 1252,
          )" + std::string(kChannelSwitches) + params + R"(,
          "1161": {"data": 1024587, "level": 1, "hf": [["str", "caches"], ["str", "Cache 001"], ["str", ""]]}}},
        )" + emitter + "]}";
}

inline Scene write_scene(const std::string& stem, int last, const std::string& emitter = kOctahedron,
                  const std::string& params = "", int fps = 25) {
    Scene s;
    s.dir = make_temp_dir(stem);
    s.file = s.dir + "/box.json";
    std::ofstream(s.file) << scene_text(last, emitter, params, fps);
    return s;
}

inline void rewrite(const Scene& s, const std::string& text) { std::ofstream(s.file, std::ios::trunc) << text; }

// `options` such as "--verbose " (the window's raw updates) go first; the
// R15 build unless `plugin` names another.
inline HostRun run(const Scene& s, const std::string& steps, const std::string& options = "",
                   const std::string& plugin = NBX_PLUGIN_R15) {
    return nbxhost(options + "--ui none --plugin " + plugin + " open '" + s.file + "' " + steps);
}

// The host run on `s` with `steps`, held at the fault point `point` (such
// as "simulated-frame@3", the run's third simulated frame before it is
// kept) until `ready` holds of what the host printed: what the steps ask of
// the run meanwhile meets it there, however busy the machine. HOLD in the
// steps names the hold's folder, where "wait-files HOLD held 1" waits for
// the run to get there. `options` go first; `plugin` as for run.
inline HostRun run_held(const Scene& s, const std::string& steps, const std::string& point,
                        const std::function<bool(const HostRun&)>& ready, const std::string& options = "",
                        const std::string& plugin = NBX_PLUGIN_R15) {
    const std::string hold = make_temp_dir("hold");
    const std::string quoted = "'" + hold + "'";
    std::string held_steps = steps;
    for (size_t at = 0; (at = held_steps.find("HOLD", at)) != std::string::npos; at += quoted.size())
        held_steps.replace(at, 4, quoted);
    HeldHostRun held(options + "--ui none --plugin " + plugin + " open '" + s.file + "' " +
                         held_steps,
                     point, "", hold);
    EXPECT_TRUE(held.reached()) << "the run never got to " << point << "\n" << held.lines().text();
    EXPECT_TRUE(held.wait_for(ready)) << held.lines().text();
    return held.release();
}

// Whether the host printed the line `line` whole, or a line holding `text`.
inline std::function<bool(const HostRun&)> printed_line(const std::string& line) {
    return [line](const HostRun& r) { return printed(r, line); };
}
inline std::function<bool(const HostRun&)> printed_text(const std::string& text) {
    return [text](const HostRun& r) { return r.has(text); };
}

// After a run that failed or was abandoned the folder holds frames but no
// restart state: they are the unfinished start of that very run (its record
// says so), which a continue makes again from its first frame and says so;
// here it is stopped after the first frame it stores, or ends at what
// failed the run before.
inline HostRun expect_continue_to_start_again_without_a_restart_state(const Scene& s) {
    const HostRun c = run(s, "command continue wait-frames 1 command stop wait");
    EXPECT_TRUE(c.has("of a run of these settings that ended before it kept a restart state; the run makes them "
                      "again from its first frame"))
        << c.text();
    return c;
}

// The cells of every channel of a frame file, without the row padding,
// with each channel's first cell.
struct Channel {
    Int3 origin, size;
    std::vector<float> cells;
};
inline std::map<std::string, Channel> channels_of(const std::string& file) {
    std::map<std::string, Channel> out;
    SimulationCacheFrame frame(file, 4);
    if (!frame.read()) return out;
    for (const auto& [name, c] : frame.channels()) {
        MField f = frame.get_field(name);
        if (!f.valid()) continue;
        const FieldT<float>& v = f.cpu();
        Channel& ch = out[name];
        ch.origin = c.origin;
        ch.size = c.size;
        for (int k = 0; k < v.nz(); ++k)
            for (int j = 0; j < v.ny(); ++j)
                for (int i = 0; i < v.nx(); ++i) ch.cells.push_back(v(i, j, k));
    }
    return out;
}

// Where two frames differ: channels, boxes, cells that differ by more than
// a millionth of the channel's largest magnitude (the same run on another
// team of threads may sum in another order).
inline std::string difference(const std::string& a, const std::string& b) {
    const std::map<std::string, Channel> x = channels_of(a), y = channels_of(b);
    if (x.empty()) return "no channels in " + a;
    std::string out;
    for (const auto& [name, c] : x) {
        const auto it = y.find(name);
        if (it == y.end()) {
            out += name + " missing; ";
            continue;
        }
        const Channel& d = it->second;
        if (!(c.origin == d.origin) || !(c.size == d.size)) {
            out += name + " box differs; ";
            continue;
        }
        float worst = 0.0f, largest = 0.0f;
        for (size_t i = 0; i < c.cells.size(); ++i) {
            worst = std::max(worst, std::fabs(c.cells[i] - d.cells[i]));
            largest = std::max(largest, std::fabs(d.cells[i]));
        }
        if (worst > 1e-6f * largest) out += name + " differs by " + std::to_string(worst) + "; ";
    }
    if (y.size() != x.size()) out += "channel count differs; ";
    return out;
}

// The same with each file's bytes.
inline std::map<int, std::string> frames_of(const fs::path& dir) {
    std::map<int, std::string> out = cache_frame_files(dir);
    for (auto& f : out) f.second = read_file(f.second);
    return out;
}

inline std::string fraction_text(const Rational& r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

inline std::string frame_numbers(const std::map<int, std::string>& frames) {
    std::string s;
    for (const auto& f : frames) s += std::to_string(f.first) + " ";
    return s;
}

// The continued run's folder holds the uninterrupted run's frames and its
// restart state, byte for byte.
inline void expect_the_same_run(const Scene& continued, const Scene& whole, const std::map<int, std::string>& reference) {
    const std::map<int, std::string> after = frames_of(continued.cache());
    ASSERT_EQ(frame_numbers(after), frame_numbers(reference));
    for (const auto& [n, bytes] : reference) EXPECT_TRUE(after.at(n) == bytes) << "frame " << n << " differs";
    EXPECT_TRUE(read_file((continued.cache() / "LastSimState.bcf").string()) ==
                read_file((whole.cache() / "LastSimState.bcf").string()))
        << "the restart states differ";
}

// The run `a` on `scene`, stopped after frame `last` with the frames
// `before` (0 to `last`) stored: its summary counts them and says it
// stopped, its restart state is that frame's, and a continue of the scene
// made two frames longer adds them and leaves the earlier ones as they were.
// The continue's run in `b`, the frames after it in `after`.
inline void expect_stopped_then_continued(const Scene& scene, const HostRun& a, const std::map<int, std::string>& before,
                                   int last, HostRun* b, std::map<int, std::string>* after) {
    const std::string stored = std::to_string(last + 1);
    EXPECT_TRUE(a.has("[summary] simulate:    " + stored + " frames (0 to " + std::to_string(last) + " of 0 to 1000) in "))
        << a.text();
    EXPECT_TRUE(a.has(", stopped")) << a.text();
    SimulationCacheFrame state((scene.cache() / "LastSimState.bcf").string(), 4);
    ASSERT_TRUE(state.read()) << "no restart state";
    EXPECT_EQ(state.frame_time().frame, last);

    rewrite(scene, scene_text(last + 2));
    *b = run(scene, "command continue wait");
    ASSERT_EQ(b->exit_code, 0) << b->text();
    EXPECT_FALSE(b->has("cannot be used")) << b->text();
    // Its time left counts from its own first frame.
    ASSERT_FALSE(b->of("frame").empty()) << b->text();
    EXPECT_EQ(b->of("frame")[0].find("left ?"), std::string::npos) << b->text();
    *after = frames_of(scene.cache());
    ASSERT_EQ(after->size(), size_t(last) + 3) << frame_numbers(*after);
    for (const auto& [n, bytes] : before) EXPECT_TRUE(after->at(n) == bytes) << "frame " << n << " changed";
}

}  // namespace nbx::test::restart
