// The plug-in builds started by the headless host: the console and log
// report of the start-up, the registration order, the host-version gates,
// a second copy, and missing string resources.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nbxtext/escape.h"
#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

// The log's lines without their time stamps.
std::vector<std::string> log_lines(const HostRun& r) {
    std::vector<std::string> out;
    const std::vector<std::string> paths = r.of("log");
    if (paths.empty()) return out;
    std::istringstream in(read_file(paths.back()));
    for (std::string l; std::getline(in, l);) {
        const auto cut = l.find("] ");
        if (!l.empty() && l[0] == '[' && cut != std::string::npos) out.push_back(l.substr(cut + 2));
    }
    return out;
}

int index_of(const std::vector<std::string>& lines, const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line) return static_cast<int>(i);
    return -1;
}

TEST(PluginStart, RegistryShowsTheStartUpReportAndTheRegistrationOrder) {
    const HostRun r = nbxhost(std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " registry");
    ASSERT_EQ(r.exit_code, 0) << r.text();

    const std::vector<std::string> console = r.of("console");
    ASSERT_EQ(console.size(), 6u) << r.text();
    const std::string rule(80, '-');
    EXPECT_EQ(console[0], rule);
    EXPECT_TRUE(std::regex_match(console[1], std::regex("Nimbrel v1\\.0 Build 1486 [A-Z][a-z]{2} [ 123][0-9] [0-9]{4}")))
        << console[1];
    EXPECT_NE(console[2].find("Korvex"), std::string::npos);
    EXPECT_EQ(console[3], "Log file:");
    EXPECT_EQ(r.of("log"), std::vector<std::string>{console[4]});
    EXPECT_EQ(console[5], rule);

    const std::vector<std::string> log = log_lines(r);
    const int first = index_of(log, "Running in GUI mode");
    ASSERT_GE(first, 0) << read_file(console[4]);
    ASSERT_GE(log.size(), static_cast<size_t>(first + 9));
    EXPECT_EQ(log[first + 1], "CINEMA 4D Version 19000 API 15000");
    EXPECT_EQ(log[first + 2].compare(0, 6, "Linux "), 0) << log[first + 2];
    EXPECT_EQ(log[first + 5].compare(0, 11, "Phys. mem: "), 0) << log[first + 5];
    EXPECT_EQ(log[first + 6], "unknown OpenGL unknown unknown unknown");
    EXPECT_EQ(log[first + 7].compare(0, 5, "C4D: "), 0);
    EXPECT_EQ(log[first + 8], "---");

    std::vector<std::string> registry;
    for (const std::string& l : r.of("registry")) {
        EXPECT_EQ(l.substr(l.size() - 5), "-> ok") << l;
        // Every icon the plug-in hands over is loaded from its folder.
        EXPECT_EQ(l.find("icon empty"), std::string::npos) << l;
        registry.push_back(l.substr(0, l.find(' ', l.find(' ') + 1)));
    }
    EXPECT_EQ(registry, (std::vector<std::string>{"command 1024833", "command 1024925", "command 1027729",
                                                  "command 1023994", "command 1023852", "command 1027554",
                                                  "command 1025073", "command 1027553", "command 1025022",
                                                  "command 1023906", "command 1025020",
                                                  "prefs 1024510", "library 1024585", "datatype 1024587",
                                                  "customgui 1024585", "library 1025068", "datatype 1025069",
                                                  "customgui 1025068", "library 1025112", "datatype 1025112",
                                                  "customgui 1025113", "object 1023131", "videopost 1023164",
                                                  "tag 1023165", "library 1023830", "opgroup 1024548",
                                                  "operator 1024545", "operator 1024547"}));
    EXPECT_TRUE(r.has("[registry] datatype 1024587 \"NBX_CACHE_LIST\" info 0x80 level 1 -> ok"));
    EXPECT_TRUE(r.has("[registry] object 1023131 \"Fluid Container\" info 0x8020 \"Ovolume\" level 0 icon 32x32 -> ok"));
    EXPECT_TRUE(r.has("[registry] tag 1023165 \"Fluid Emitter\" info 0xb \"Tvolume\" level 0 icon 32x32 -> ok"));
    EXPECT_TRUE(r.has("[registry] opgroup 1024548 \"Nimbrel\""));
    EXPECT_TRUE(r.has("[registry] operator 1024545 \"Get Fluid Data\" info 0x0 \"GVgetfluiddata\" class 1001111 "
                      "group 1024548 version 0 owner 0 icon 32x32 -> ok"));
    EXPECT_TRUE(r.has("[registry] operator 1024547 \"Fluid Particles\" info 0x0 \"PFluid\" class 1001111 "
                      "group 1024548 version 0 owner 0 icon 32x32 -> ok"));
    EXPECT_TRUE(r.has("[registry] command 1024833 \"Nimbrel Help\" info 0x0 help \"Nimbrel Help\" icon 32x32 -> ok"))
        << r.text();
    EXPECT_TRUE(r.has("[registry] command 1024925 \"Check for Nimbrel Updates\" info 0x0 help "
                      "\"Check for Nimbrel Updates\" icon 32x32 -> ok"))
        << r.text();
}

TEST(PluginStart, HostVersionGatesOfBothBuilds) {
    struct Case {
        const char* library;
        std::string options;
        int exit_code;
        bool reports;               // the six console lines
        const char* log_line;       // "" when nothing is checked
    };
    const Case cases[] = {
        {NBX_PLUGIN_R15, "--host-version 20000 --require-start", 1, false, ""},
        {NBX_PLUGIN_R15, "--host-version 19999 --require-start", 0, true, "CINEMA 4D Version 19999 API 15000"},
        {NBX_PLUGIN_R15, "--host-version 14999", 4, false, ""},
        {NBX_PLUGIN_R15, "--mode commandline", 0, true, "Running in render mode"},
        {NBX_PLUGIN_R15, "--mode netclient", 0, true, "Running in GUI mode"},
        {NBX_PLUGIN_2023, "--host-version 24110", 4, false, ""},
        {NBX_PLUGIN_2023, "--mode commandline --require-start", 0, true, "Running in render mode"},
        {NBX_PLUGIN_2023, "--require-start", 0, true, "CINEMA 4D Version 2023200 API 2023000"},
    };
    for (const Case& c : cases) {
        const HostRun r = nbxhost("--ui none --plugin " + std::string(c.library) + " " + c.options);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.options << "\n" << r.text();
        EXPECT_EQ(r.of("console").size(), c.reports ? 6u : 0u) << c.options << "\n" << r.text();
        if (*c.log_line) {
            EXPECT_GE(index_of(log_lines(r), c.log_line), 0) << c.options;
        }
    }
    // The 2023 build reports no OpenGL line.
    const HostRun r = nbxhost(std::string("--ui none --plugin ") + NBX_PLUGIN_2023);
    for (const std::string& l : log_lines(r)) EXPECT_EQ(l.find(" OpenGL "), std::string::npos) << l;
}

TEST(PluginStart, ASecondCopyDeclinesWithoutAWord) {
    const std::string a = copy_plugin(NBX_PLUGIN_R15, "first");
    const std::string b = copy_plugin(NBX_PLUGIN_R15, "second");
    const HostRun r = nbxhost("--ui none --plugin " + a + " --plugin " + b + " registry");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(r.of("console").size(), 6u) << r.text();   // the first copy only
    EXPECT_TRUE(r.has(b + ": start answered false"));
    EXPECT_FALSE(r.has(a + ": start answered false"));
    int libraries = 0;
    for (const std::string& l : r.of("registry")) libraries += l.compare(0, 15, "library 1023830") == 0;
    EXPECT_EQ(libraries, 1);
}

// The node operators need their names; each failure is only logged and the
// start succeeds.
TEST(PluginStart, AnOperatorWithoutItsNameIsNotRegisteredAndTheStartSucceeds) {
    std::string strings = read_file(std::string(NBX_SOURCE_DIR) + "/res/strings.json");
    for (const char* id : {"\"10049\": \"Get Fluid Data\",", "\"10051\": \"Fluid Particles\","}) {
        const size_t at = strings.find(id);
        ASSERT_NE(at, std::string::npos) << id;
        strings.erase(at, std::string(id).size());
    }
    const std::string lib = copy_plugin(NBX_PLUGIN_R15, "nonodes", &strings);
    const HostRun r = nbxhost("--ui none --require-start --plugin " + lib + " registry");
    EXPECT_EQ(r.exit_code, 0) << r.text();
    const std::vector<std::string> log = log_lines(r);
    EXPECT_GE(index_of(log, "Failed to register getfluiddata node"), 0) << r.text();
    EXPECT_GE(index_of(log, "Failed to register PFluid node"), 0) << r.text();
    EXPECT_FALSE(r.has("[registry] operator"));
    EXPECT_TRUE(r.has("[registry] opgroup 1024548"));
}

TEST(PluginStart, WithoutStringResourcesTheStartFailsAtTheRenderEffect) {
    const std::string empty = "{}";
    const std::string lib = copy_plugin(NBX_PLUGIN_R15, "nostrings", &empty);
    const HostRun r = nbxhost("--ui none --require-start --plugin " + lib + " registry");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_GE(index_of(log_lines(r), "Failed to register volume renderer"), 0) << r.text();
    // Level-3 lines reach the console once the start has turned that on.
    EXPECT_TRUE(r.has("[console] NBL ERROR: Failed to register volume renderer")) << r.text();
    // Without names the container and the tag were skipped, not refused.
    for (const std::string& l : r.of("registry")) {
        EXPECT_NE(l.compare(0, 7, "object "), 0) << l;
        EXPECT_NE(l.compare(0, 4, "tag "), 0) << l;
    }
}

// A quiet run leaves out the start-up report between its two rules, of both
// builds, and keeps what tells the user something: the host's [log] line
// (with the reason when the plug-in makes no log), an error the plug-in
// meets as it starts, another plug-in's own lines.
TEST(PluginStart, AQuietStartLeavesOutTheStartUpReportButNotTheLogLineOrAnError) {
    const std::string rule(80, '-');
    const std::string no_strings = "{}";
    const std::string filehome = make_temp_dir("quietfilehome");
    std::ofstream(filehome + "/korvex") << "not a folder";
    struct Case {
        std::string plugins;
        std::string prefix;
        const char* log;    // the [log] line, "" for a path of a file
        const char* kept;   // a console line that stays, "" for none
    };
    const Case cases[] = {
        {std::string(NBX_PLUGIN_R15) + " --plugin " + NBX_TESTPLUG, "", "", "testplug: start "},
        {NBX_PLUGIN_2023, "", "", ""},
        {NBX_PLUGIN_R15, "env HOME='" + filehome + "'", "none (", ""},
        {copy_plugin(NBX_PLUGIN_R15, "quietnostrings", &no_strings), "", "",
         "NBL ERROR: Failed to register volume renderer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugins + " " + c.prefix);
        const HostRun loud = run_host(NBX_HOST_EXE, "--ui none --plugin " + c.plugins + " registry", c.prefix);
        const HostRun quiet =
            run_host(NBX_HOST_EXE, "--quiet --ui none --plugin " + c.plugins + " registry", c.prefix);
        EXPECT_EQ(quiet.exit_code, loud.exit_code) << quiet.text();
        ASSERT_GE(loud.of("console").size(), 6u) << loud.text();
        EXPECT_EQ(loud.of("console")[0], rule) << loud.text();
        for (const std::string& l : quiet.of("console")) {
            EXPECT_NE(l, rule) << quiet.text();
            EXPECT_EQ(l.find("Build 1486"), std::string::npos) << quiet.text();
            EXPECT_NE(l, "Log file:") << quiet.text();
        }
        const std::vector<std::string> log = quiet.of("log");
        ASSERT_EQ(log.size(), 1u) << quiet.text();
        EXPECT_EQ(log, loud.of("log"));
        if (*c.log) {
            EXPECT_EQ(log[0].rfind(c.log, 0), 0u) << log[0];
        } else {
            EXPECT_TRUE(boost::filesystem::is_regular_file(log[0])) << log[0];
        }
        if (*c.kept) {
            EXPECT_GE(quiet.find("[console] " + std::string(c.kept)), 0) << quiet.text();
        }
    }
}

HostRun simulate_at_home(const std::string& scene, const std::string& home, const std::string& prefix,
                         const std::string& options = "") {
    return run_host(NBX_HOST_EXE,
                    "--ui none " + options + " --plugin " + NBX_PLUGIN_R15 + " registry open '" + scene +
                        "' command simulate wait",
                    "env HOME='" + home + "' " + prefix);
}

// The log is an aid, not a condition: with no folder for it the plug-in
// starts without a log, says why once in its start-up report, registers
// and simulates; the host shows the reason where it shows the log's path
// and keeps no copy. Gives the scene.
std::string starts_and_simulates_without_a_log(const std::string& home, const std::string& prefix,
                                               const std::string& reason) {
    const std::string scene = reduced_plume("nolog", 2);
    const HostRun r = simulate_at_home(scene, home, prefix);
    EXPECT_EQ(r.exit_code, 0) << r.text();
    const std::vector<std::string> console = r.of("console");
    EXPECT_GE(console.size(), 6u) << r.text();
    if (console.size() >= 6) {
        EXPECT_EQ(console[3], "Log file:");
        EXPECT_EQ(console[4], "none (" + reason + ")");
    }
    EXPECT_EQ(r.of("log"), std::vector<std::string>{"none (" + reason + ")"}) << r.text();
    int told = 0;
    for (const std::string& l : r.lines) told += l.find(reason) != std::string::npos;
    EXPECT_EQ(told, 2) << r.text();   // the console and the host's [log] line
    EXPECT_TRUE(r.has("[registry] object 1023131 \"Fluid Container\"")) << r.text();
    EXPECT_EQ(cache_frame_files(boost::filesystem::path(scene).parent_path() / "caches" / "Cache 001").size(), 3u)
        << r.text();
    EXPECT_TRUE(r.of("log copy").empty()) << r.text();
    return scene;
}

// The host learns where the log is from the console line that names it,
// which it shows escaped: a home folder whose name holds a backslash and
// an "n", or a line break, still gives the log, a copy of it, and the copy
// asked for.
TEST(PluginStart, TheLogIsFoundAndKeptWhateverItsFolderIsNamed) {
    for (const std::string name : {"home\\nhere", "home\nhere"}) {
        SCOPED_TRACE(text::escape_control_characters(name));
        const std::string home = make_temp_dir("named") + "/" + name;
        boost::filesystem::create_directories(home);
        const std::string kept = make_temp_dir("kept") + "/kept.log";
        const HostRun r = run_host(NBX_HOST_EXE, "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " echo hello",
                                   "env HOME='" + home + "'");
        EXPECT_EQ(r.exit_code, 0) << r.text();
        const std::string log = home + "/korvex/nimbrel.log";
        EXPECT_EQ(r.of("log"), std::vector<std::string>{text::escape_control_characters(log)}) << r.text();
        ASSERT_EQ(r.of("log copy").size(), 1u) << r.text();
        const std::string runs = text::escape_control_characters(home + "/korvex/runs/");
        EXPECT_EQ(r.of("log copy")[0].rfind(runs, 0), 0u) << r.text();
        const HostRun asked = run_host(NBX_HOST_EXE,
                                       "--ui none --keep-log '" + kept + "' --plugin " + std::string(NBX_PLUGIN_R15) +
                                           " echo hello",
                                       "env HOME='" + home + "'");
        EXPECT_EQ(asked.exit_code, 0) << asked.text();
        EXPECT_EQ(asked.of("log copy"), std::vector<std::string>{kept}) << asked.text();
        EXPECT_EQ(read_file(kept), read_file(log));
    }
}

TEST(PluginStart, WithAFileWhereTheLogFolderShouldBeThePluginStartsWithoutALog) {
    const std::string home = make_temp_dir("filehome");
    std::ofstream(home + "/korvex") << "not a folder";
    const std::string reason = home + "/korvex is a file, not a folder";
    const std::string scene = starts_and_simulates_without_a_log(home, "", reason);

    // A run that fails (a folder where a frame file goes) points the user to
    // no log file, but says why there is none; a copy asked for says there
    // is nothing to copy.
    const boost::filesystem::path blocked =
        cache_frame_files(boost::filesystem::path(scene).parent_path() / "caches" / "Cache 001").at(1);
    boost::filesystem::remove(blocked);
    boost::filesystem::create_directory(blocked);
    const std::string kept = home + "/kept.log";
    const HostRun failed = simulate_at_home(scene, home, "", "--keep-log '" + kept + "'");
    EXPECT_EQ(failed.exit_code, 1) << failed.text();
    EXPECT_EQ(failed.of("log copy"), std::vector<std::string>{"not kept: " + kept + ": the plug-in wrote no log"})
        << failed.text();
    const int question = failed.find("[question] 10132");
    ASSERT_GE(question, 0) << failed.text();
    std::string asked;
    for (size_t i = size_t(question); i < failed.lines.size(); ++i) asked += failed.lines[i] + "\n";
    EXPECT_NE(asked.find("none (" + reason + ")"), std::string::npos) << failed.text();
}

TEST(PluginStart, WithAReadOnlyHomeThePluginStartsWithoutALog) {
    const std::string home = make_temp_dir("rohome");
    ASSERT_EQ(::chmod(home.c_str(), 0555), 0);
    // Root writes through folder permissions: the home is then mounted
    // read-only in a mount namespace of the host's own.
    std::string prefix;
    if (::mkdir((home + "/probe").c_str(), 0755) == 0) {
        ::rmdir((home + "/probe").c_str());
        prefix = "unshare -m sh -c 'mount --bind \"$HOME\" \"$HOME\" && mount -o remount,bind,ro \"$HOME\" && "
                 "exec \"$@\"' sh";
        const std::string probe = "env HOME='" + home + "' " + prefix + " sh -c '! mkdir \"$HOME/probe\"' 2>/dev/null";
        if (std::system(probe.c_str()) != 0) {
            ::chmod(home.c_str(), 0755);
            GTEST_SKIP() << "running as root without a mount namespace of its own: no read-only home to try";
        }
    }
    const int reason = ::geteuid() == 0 ? EROFS : EACCES;
    starts_and_simulates_without_a_log(home, prefix,
                                       "cannot make the folder " + home + "/korvex: " + std::strerror(reason));
    ::chmod(home.c_str(), 0755);
}

TEST(PluginStart, ScenesGetThePluginsOwnContainerAndTagUpgradedOnLoad) {
    // An emitter tag of the first version at 25 frames per second: its
    // density is divided by the frame rate and the stamp brought up to date.
    // Plain integers are floats where the tag's description says so.
    const boost::filesystem::path dir = make_temp_dir("scene");
    const std::string scene = (dir / "scene.json").string(), saved = (dir / "saved.json").string();
    std::ofstream(scene) << R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
        "objects": [{"name": "Fire", "type": 1023131},
                    {"name": "Emitter", "type": 5100, "tags": [{"type": 1023165, "name": "Source",
                                                                "params": {"1044": 1, "1001": 10, "1067": 3}}]}]})";
    const HostRun r = nbxhost(std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open " + scene +
                              " dump /Emitter@Source dump /Fire save " + saved);
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_NE(read_file(saved).find("\"1067\": 3.0"), std::string::npos) << read_file(saved);
    const std::vector<std::string> dump = r.of("dump");
    EXPECT_NE(std::find(dump.begin(), dump.end(), "1044 = 6"), dump.end()) << r.text();
    EXPECT_NE(std::find(dump.begin(), dump.end(), "1001 = 0.3999999761581421"), dump.end()) << r.text();   // 0.4f
    // The container's Init wrote its defaults, the scene version among them.
    EXPECT_NE(std::find(dump.begin(), dump.end(), "1151 = 38"), dump.end()) << r.text();
}

}  // namespace
}  // namespace nbx::test
