#pragma once
// Running the headless host with the test plug-in and the plug-in builds.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "c4d.h"
#include "tests/support/host_run.h"
#include "tests/support/test_env.h"

namespace nbx::test {

inline HostRun nbxhost(const std::string& args) { return run_host(NBX_HOST_EXE, args); }

// A host run held at a test fault point of the plug-in (`point`, such as
// "cache-file-rename", or "simulated-frame@3" for the third arrival there):
// the thread that gets there waits, so the test can act on the files, or
// ask the host's steps to act, at that very moment, until `release` lets it
// go on (or `kill` ends it there). `prefix` goes before the program (as for
// run_host); the host makes a file in `hold`, which it must be able to
// write, and writes its output there, which the test reads as it comes.
class HeldHostRun {
public:
    HeldHostRun(const std::string& args, const std::string& point, const std::string& prefix = "",
                const std::string& hold = make_temp_dir("hold"))
        : hold_(hold), out_(hold_ / "host.out") {
        runner_ = std::thread([this, args, point, prefix] {
            run_ = run_host(NBX_HOST_EXE, args + " > '" + out_.string() + "'",
                            prefix + " env 'NBX_HOLD_POINT=" + point + " " + hold_.string() + "'");
            done_ = true;
        });
        wait_for([this](const HostRun&) { return reached(); });
    }
    ~HeldHostRun() { release(); }
    // Whether the run waits at the point (it may have ended without it).
    bool reached() const { return std::filesystem::exists(hold_ / "held"); }
    // What the host has printed so far.
    HostRun lines() const {
        HostRun now;
        std::istringstream text(read_file(out_.string()));
        for (std::string l; std::getline(text, l);) now.lines.push_back(l);
        return now;
    }
    // Waits until `ready` holds of what the host printed so far, for as
    // long as the host runs (two minutes at most: a busy machine's pace);
    // whether it holds.
    bool wait_for(const std::function<bool(const HostRun&)>& ready) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done_ && !ready(lines()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ready(lines());
    }
    // Lets the run go on and waits for its end.
    const HostRun& release() { return end("release"); }
    // Ends the host with SIGKILL where it is held, as a lost node ends,
    // and waits for that end.
    const HostRun& kill() { return end("kill"); }

private:
    const HostRun& end(const char* file) {
        if (runner_.joinable()) {
            std::ofstream((hold_ / file).string()) << "";
            runner_.join();
            const int code = run_.exit_code;
            run_ = lines();
            run_.exit_code = code;
        }
        return run_;
    }

    std::filesystem::path hold_, out_;
    std::atomic<bool> done_{false};
    HostRun run_;
    std::thread runner_;
};

// Whether the host printed `line` whole: a step's line, such as
// "[step] wait", shows that the steps before it were done.
inline bool printed(const HostRun& r, const std::string& line) {
    return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
}

// The R15 plug-in in the headless host without a display running `steps`,
// `options` (such as "--answer 10085=yes ") first.
inline HostRun r15_host(const std::string& steps, const std::string& options = "") {
    return nbxhost(options + "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " " + steps);
}

// A path as one argument of the shell the host's arguments go through.
inline std::string shell_quoted(const std::filesystem::path& p) { return '\'' + p.string() + '\''; }

// The cache folder of the example's scene at `scene` ("caches/Cache 001"
// beside it).
inline std::filesystem::path plume_cache(const std::filesystem::path& scene) {
    return scene.parent_path() / "caches" / "Cache 001";
}

// A copy of a plug-in library in a folder of its own, with its resources
// (or with the strings file given).
inline std::string copy_plugin(const std::string& library, const std::string& stem,
                               const std::string* strings = nullptr) {
    namespace fs = boost::filesystem;
    const fs::path dir = make_temp_dir(stem);
    const fs::path from(library);
    fs::copy_file(from, dir / from.filename());
    const fs::path res = from.parent_path() / "res";
    if (fs::exists(res))
        std::filesystem::copy(res.string(), (dir / "res").string(), std::filesystem::copy_options::recursive);
    if (strings) {
        fs::create_directories(dir / "res");
        std::ofstream(dir / "res" / "strings.json", std::ios::trunc) << *strings;
    }
    return (dir / from.filename()).string();
}

// A scene text edit: the first occurrence of `from` becomes `to`.
using SceneEdit = std::pair<std::string, std::string>;

// The text with each edit applied; an edit that finds nothing fails the
// test, so a changed scene cannot silently leave a test on other settings.
inline std::string edited(std::string text, const std::vector<SceneEdit>& edits) {
    for (const auto& [from, to] : edits) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

// The example plume in a folder of its own (its cache folder is relative to
// the scene), with each edit applied.
inline std::string plume_copy(const std::string& stem, const std::vector<SceneEdit>& edits) {
    namespace fs = boost::filesystem;
    const fs::path dir = make_temp_dir(stem);
    std::ofstream(dir / "plume.json")
        << edited(read_file(std::string(NBX_SOURCE_DIR) + "/examples/plume/plume.json"), edits);
    return (dir / "plume.json").string();
}

// The same with one edit, or none when `from` is empty.
inline std::string plume_copy(const std::string& stem, const std::string& from = "", const std::string& to = "") {
    if (from.empty()) return plume_copy(stem, std::vector<SceneEdit>{});
    return plume_copy(stem, std::vector<SceneEdit>{{from, to}});
}

// A copy of `scene` beside it (so it shares the scene's cache folder), named
// `name`, with each edit applied.
inline std::string scene_copy_beside(const std::string& scene, const std::string& name,
                                     const std::vector<SceneEdit>& edits) {
    const std::string copy = boost::filesystem::path(scene).parent_path().string() + "/" + name;
    std::ofstream(copy) << edited(read_file(scene), edits);
    return copy;
}

// The example's voxel size as its scene file writes it, and an edit to
// another one: tests simulate the example on coarser grids, so the suite
// stays fast however fine the example itself is.
constexpr const char* kExampleVoxelSize = R"("1219": 1.25)";
inline SceneEdit voxel_size(const std::string& value) { return {kExampleVoxelSize, "\"1219\": " + value}; }

// The example as the tests simulate it: cells 3.2 times the example's (a
// thirtieth of its cells), frames 0 to `last`, with the edits given.
inline std::string reduced_plume(const std::string& stem, int last, std::vector<SceneEdit> edits = {}) {
    edits.insert(edits.begin(), {voxel_size("4.0"),
                                 {R"("max": {"frame": 48})", R"("max": {"frame": )" + std::to_string(last) + "}"}});
    return plume_copy(stem, edits);
}

// Pixels of a PNG whose 8-bit colour satisfies `keep(r, g, b)`; -1 when the
// file cannot be read.
template <class Keep>
int count_pixels(const std::string& png, Keep keep) {
    BaseBitmap bmp;
    if (bmp.Init(Filename(String(png))) != IMAGERESULT_OK) return -1;
    int n = 0;
    for (Int32 y = 0; y < bmp.GetBh(); ++y)
        for (Int32 x = 0; x < bmp.GetBw(); ++x) {
            UInt16 r, g, b;
            bmp.GetPixel(x, y, &r, &g, &b);
            n += keep(int(r), int(g), int(b)) ? 1 : 0;
        }
    return n;
}

// The complete frame files of a cache folder by frame number (a write in
// progress has another name); none when the folder does not exist. The
// number is padded with zeros before its sign ("0000000-12").
inline std::map<int, std::string> cache_frame_files(const boost::filesystem::path& dir) {
    static const boost::regex name(R"(.*nbx_sim_cache_0*(-?[0-9]+)\.bcf)");
    std::map<int, std::string> out;
    if (!boost::filesystem::is_directory(dir)) return out;
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) {
        boost::smatch m;
        const std::string file = it->path().filename().string();
        if (boost::regex_match(file, m, name)) out[std::stoi(m[1])] = it->path().string();
    }
    return out;
}

// Waits until the folder holds `n` complete frame files (two minutes at
// most: the frame cache writes them on a thread of its own, which a run
// held at a point does not stop); whether it does.
inline bool wait_for_frame_files(const boost::filesystem::path& dir, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (cache_frame_files(dir).size() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cache_frame_files(dir).size() >= n;
}

}  // namespace nbx::test
