// The headless host with the recording test plug-in: the order of the
// entry's calls, the version gate of c4d_main, per-plug-in paths, threads,
// faults, closures and questions without a display, dialogs.

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "c4d.h"
#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/other_user.h"

namespace nbx::test {
namespace {

const std::string kPlugin = std::string("--ui none --plugin ") + NBX_TESTPLUG + " ";

std::vector<std::string> recorded(const HostRun& r) {
    std::vector<std::string> out;
    for (const std::string& l : r.of("console"))
        if (l.compare(0, 10, "testplug: ") == 0) out.push_back(l.substr(10));
    return out;
}

TEST(TestPlugin, EntryCallsComeInTheHostsOrder) {
    const HostRun r = nbxhost("--verbose " + kPlugin);
    ASSERT_EQ(r.exit_code, 0) << r.text();
    std::vector<std::string> order;
    for (const std::string& l : r.lines) {
        if (l.find(": INIT_SYS -> 1") != std::string::npos) order.push_back("INIT_SYS");
        else if (l == "[console] testplug: message 1") order.push_back("1");
        else if (l.compare(0, 25, "[console] testplug: start") == 0) order.push_back("START");
        else if (l == "[console] testplug: message 1000") order.push_back("1000");
        else if (l == "[console] testplug: message 1001") order.push_back("1001");
        else if (l == "[console] testplug: end") order.push_back("END");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"INIT_SYS", "1", "START", "1000", "1001", "END"}));
}

TEST(TestPlugin, EntryRefusesHostsBelowTheFloorAndANullLastArgument) {
    struct Case {
        const char* library;
        Int32 version;
        bool last_argument;
        Int32 expected;
    };
    const Case cases[] = {
        {NBX_TESTPLUG, 14999, true, C4DMAIN_ERROR_VERSION},
        {NBX_TESTPLUG, 19000, false, C4DMAIN_ERROR_VERSION},
        {NBX_TESTPLUG, 15000, true, 1},
        // The 2023 build answers every R-numbered host with the version error.
        {NBX_PLUGIN_2023, 24111, true, C4DMAIN_ERROR_VERSION},
        {NBX_PLUGIN_2023, 2023000, true, 1},
    };
    for (const Case& c : cases) {
        void* lib = dlopen(c.library, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto entry = reinterpret_cast<Int32 (*)(Int32, void*, void*, void*)>(dlsym(lib, "c4d_main"));
        ASSERT_NE(entry, nullptr);
        NbxHostInterface host{c.version, c.version < 2023000 ? 15000 : 2023000, VERSIONTYPE_GUI, nullptr};
        int anything = 0;
        EXPECT_EQ(entry(C4DMAIN_INIT_SYS, &host, nullptr, c.last_argument ? &anything : nullptr), c.expected)
            << c.library << " at " << c.version;
        if (c.expected == 1) entry(C4DMAIN_END, nullptr, nullptr, nullptr);
        dlclose(lib);
    }
}

TEST(TestPlugin, TwoLoadedCopiesKnowTheirOwnFolders) {
    const std::string a = copy_plugin(NBX_TESTPLUG, "copy-a");
    const std::string b = copy_plugin(NBX_TESTPLUG, "copy-b");
    const HostRun r = nbxhost("--ui none --plugin " + a + " --plugin " + b);
    ASSERT_EQ(r.exit_code, 0) << r.text();
    std::vector<std::string> starts;
    for (const std::string& l : recorded(r))
        if (l.compare(0, 6, "start ") == 0) starts.push_back(l.substr(6));
    ASSERT_EQ(starts.size(), 2u) << r.text();
    EXPECT_EQ(starts[0], boost::filesystem::path(a).parent_path().string());
    EXPECT_EQ(starts[1], boost::filesystem::path(b).parent_path().string());
}

TEST(TestPlugin, ThreadEndWithWaitReturnsAfterMainSawTheBreak) {
    const HostRun r = nbxhost(kPlugin + "message 1900001");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const int saw = r.find("testplug: main saw break");
    const int ended = r.find("[thread] \"testplug worker\" ended");
    const int returned = r.find("testplug: end returned, running no");
    ASSERT_GE(saw, 0) << r.text();
    EXPECT_GT(ended, saw);
    EXPECT_GT(returned, ended);
    EXPECT_TRUE(r.has("[thread] \"testplug worker\" started"));
}

TEST(TestPlugin, ExceptionsEscapingPluginCodeAreFaults) {
    struct Case {
        const char* step;
        const char* fault;
    };
    const Case cases[] = {
        {"message 1900002", "exception escaped PluginMessage(1900002) of plug-in "},
        {"command 1900010", "ThrowingCommand::Execute of plug-in 1900010: boom in Execute"},
    };
    for (const Case& c : cases) {
        const HostRun r = nbxhost(kPlugin + c.step + " echo after");
        EXPECT_EQ(r.exit_code, 5) << r.text();
        EXPECT_TRUE(r.has(c.fault)) << r.text();
        // The run stops at the fault and still ends the plug-in.
        EXPECT_FALSE(r.has("[echo] after"));
        EXPECT_TRUE(r.has("testplug: end"));
    }
}

TEST(TestPlugin, HeadlessClosuresRunOnTheMainThreadAndQuestionsGetScriptedAnswers) {
    const HostRun r = nbxhost(kPlugin +
                              "--answer text:Overwrite=no message 1900006 message 1900003 message 1900004 "
                              "echo done");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(r.has("testplug: wx no"));
    // The closure ran in the loop turn after its step, before the next step.
    const int closure = r.find("testplug: closure on main thread yes");
    ASSERT_GE(closure, 0) << r.text();
    EXPECT_LT(closure, r.find("[step] message 1900004"));
    EXPECT_TRUE(r.has("[question] - \"Overwrite\" \"Overwrite the cache?\" -> no (scripted)")) << r.text();
    EXPECT_TRUE(r.has("testplug: answer 8"));   // the plug-in's No

    // wait returns once the plug-in's threads have ended and their closures ran.
    const HostRun w = nbxhost(kPlugin + "message 1900006 message 1900009 wait 5 echo done");
    ASSERT_EQ(w.exit_code, 0) << w.text();
    const int late = w.find("testplug: late closure");
    ASSERT_GE(late, 0) << w.text();
    EXPECT_LT(late, w.find("[echo] done"));

    const HostRun d = nbxhost(kPlugin + "message 1900006 message 1900004");
    EXPECT_TRUE(d.has("-> close (default)")) << d.text();
    EXPECT_TRUE(d.has("testplug: answer 2"));
}

TEST(TestPlugin, DialogsGetCoreMessagesOnTheMainThreadAndScriptedCommands) {
    // The dialog's raw updates show with --verbose.
    const HostRun r = nbxhost("--verbose " + kPlugin + "message 1900007 message 1900008 dialog 1900020 101 true command 1900011");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(r.has("[dialog 1900020] 100 \"ready\""));
    EXPECT_TRUE(r.has("testplug: core message 7 on main thread yes")) << r.text();
    EXPECT_TRUE(r.has("testplug: dialog command 101 flag yes"));
    EXPECT_TRUE(r.has("[dialog 1900020] 100 \"on\"")) << r.text();
    EXPECT_TRUE(r.has("testplug: command executed"));
}

// What the scene reader refuses, `save` refuses before any file is
// replaced: the text about to be written is read back, custom data by the
// plug-in that owns it. A value its plug-in's reader refuses (written as a
// negative count) fails the save, naming where it is, and the user's file
// keeps its bytes. Without that value the scene saves.
TEST(TestPlugin, ASaveRefusesWhatTheReaderWouldRefuseAndTheFileKeepsItsBytes) {
    const std::string dir = make_temp_dir("read_back");
    const std::string scene = dir + "/s.json", saved = dir + "/saved.json";
    std::ofstream(scene) << R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
        "objects": [{"name": "Box", "type": 5100}]})";
    std::ofstream(saved) << "the user's bytes";
    const HostRun r = nbxhost(kPlugin + "open " + scene + " command 1900012 save " + saved);
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("[result] save: " + saved + ": the scene would not open again, so it is not saved: " +
                      "/document/params/1900031: custom data type 1900030 could not read these tokens"))
        << r.text();
    EXPECT_EQ(read_file(saved), "the user's bytes");
    const HostRun ok = nbxhost(kPlugin + "open " + scene + " save " + saved);
    EXPECT_EQ(ok.exit_code, 0) << ok.text();
    EXPECT_NE(read_file(saved).find("\"Box\""), std::string::npos) << read_file(saved);
}

TEST(Host, BadCommandLinesAndMissingPluginsHaveTheirExitCodes) {
    struct Case {
        std::string args;
        int code;
        std::string says;
        // Said by a step that must not run: a later step's numbers are
        // read before the first step.
        const char* not_said = nullptr;
        // Before the host program: limits it runs under.
        std::string prefix = "";
    };
    // Scenes of no plug-in: one of every frame a time holds, one of frames
    // 0 to 10 whose render settings ask for a picture no PNG is written
    // at.
    const std::string dir = make_temp_dir("words");
    const std::string every = dir + "/every.json", short_scene = dir + "/short.json";
    std::ofstream(every) << R"({"format": "nbxscene", "version": 1, "document": {"fps": 25, "min": {"frame": -2147483648},
        "max": {"frame": 2147483647}}})";
    std::ofstream(short_scene) << R"({"format": "nbxscene", "version": 1, "document": {"fps": 25, "min": {"frame": 0},
        "max": {"frame": 10}}, "render_data": [{"name": "R", "active": true, "params": {"5008": 2000000.0}}]})";
    // No limit on the address space means anything under the sanitizers,
    // which keep their own reservations.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool limits = false;
#else
    const bool limits = true;
#endif
    // Threads of a stack each that together are more than the address
    // space the host is given.
    const std::string small = "prlimit --as=400000000 --stack=16777216 ";
    const Case cases[] = {
        {"--ui none frobnicate", 2, "unknown step"},
        {"--ui none draw 1 out.png", 1, "draw: no document is open"},
        {"--ui none draw 0..4 out.png", 2, "several frames need %04d"},
        {"--ui none render 1 out.png", 1, "render: no document is open"},
        {"--ui none render 0..4 out.png", 2, "several frames need %04d"},
        {"--ui none --plugin /nonexistent/lib.so registry", 4, "cannot load /nonexistent/lib.so"},
        {"--ui none --plugin " + std::string(NBX_TESTPLUG) + " --host-version 14999", 4, "refused the host"},
        {"--ui none --plugin " + std::string(NBX_TESTPLUG) + " command 4242", 1, "not registered"},
        {"--ui none wait-files /nonexistent '*.bcf' 1 0.05", 3, "0 of 1 files"},
        {"--ui none echo ran wait -1", 2, "nbxhost: wait: seconds, a number of at least 0, given as \"-1\"", "[echo]"},
        {"--ui none echo ran wait nan", 2, "nbxhost: wait: seconds, a number of at least 0, given as \"nan\"", "[echo]"},
        // A limit that would stop the steps before they began.
        {"--timeout 0 --ui none echo ran", 2, "nbxhost: --timeout: seconds, a number greater than 0, given as \"0\"",
         "[echo]"},
        {"--timeout -1 --ui none echo ran", 2, "nbxhost: --timeout: seconds, a number greater than 0, given as \"-1\"",
         "[echo]"},
        {"--timeout nan --ui none echo ran", 2,
         "nbxhost: --timeout: seconds, a number greater than 0, given as \"nan\"", "[echo]"},
        {"--ui none echo ran wait-frames 2 -0.5", 2, "wait-frames: seconds, a number of at least 0", "[echo]"},
        {"--ui none echo ran wait-files /tmp '*' -1", 2, "wait-files: a number of files, given as \"-1\"", "[echo]"},
        {"--ui none echo ran wait-core 1025021 x", 2, "wait-core: an id and a count", "[echo]"},
        {"--ui none echo ran sleep 1.5", 2, "sleep: milliseconds, given as \"1.5\"", "[echo]"},
        {"--ui none echo ran time x", 2, "time: a frame number", "[echo]"},
        {"--ui none echo ran render 4..2 out.png", 2, "render: frames N, A..B or A..B:S", "[echo]"},
        {"--ui none echo ran draw 1 out.png 0 10", 2, "draw: width and height in pixels", "[echo]"},
        // A picture whose pixels cannot be had, a thread count beyond
        // reason, a frame the scene does not hold: refused before the work
        // of the steps before them, with --check too.
        {"--ui none echo ran render 0 out.png 2147483647 2147483647", 2,
         "nbxhost: render: a picture of 2147483647 x 2147483647 pixels is larger than a PNG picture is written (at "
         "most 1000000 x 1000000 pixels)", "[echo]"},
        {"--ui none echo ran render 0 out.png 1000000 1000000", 2,
         "nbxhost: render: a picture of 1000000 x 1000000 pixels needs 18626.5 GiB for its pixels (20 bytes each), "
         "more than this machine's memory", "[echo]"},
        {"--check --ui none render 0 out.png 1000001 1", 2, "is larger than a PNG picture is written"},
        // Under a limit smaller than the machine's memory (a farm job's),
        // the pixels are weighed against the limit: the check refuses what
        // the render, after the whole simulation, could not have.
        {"--check --ui none render 0 out.png 8000 8000", 2,
         "nbxhost: render: a picture of 8000 x 8000 pixels needs 1.2 GiB for its pixels (20 bytes each), more than "
         "this process's address-space limit (0.4 GiB)",
         nullptr, small},
        {"--ui none --render-threads 100000 echo ran", 2, "nbxhost: --render-threads: a number of threads from 1 to ",
         "[echo]"},
        {"--ui none open '" + short_scene + "' echo ran render 0..20:5 '" + dir + "/f%04d.png' 8 8", 2,
         "[result] render: frame 20 of \"0..20:5\" is after the scene's last frame (the scene's frames are 0 to 10)",
         "[echo]"},
        {"--check --ui none open '" + short_scene + "' render -1..4 '" + dir + "/f%04d.png' 8 8", 2,
         "[result] render: frame -1 of \"-1..4\" is before the scene's first frame (the scene's frames are 0 to 10)"},
        {"--check --ui none open '" + short_scene + "' render 0..10 '" + dir + "/f%04d.png'", 2,
         "[result] render: the picture size of the scene's render settings: a picture of 2000000 x 240 pixels is "
         "larger than a PNG picture is written (at most 1000000 x 1000000 pixels); give the render a width and height"},
        {"--check --ui none open '" + short_scene + "' render 0..10 '" + dir + "/f%04d.png' 8 8", 0, "[result] exit 0"},
        // The particles step plays frames of the scene's range only, as a
        // render renders them: past it an emitter is stepped from the
        // document's start with no end in sight.
        {"--ui none echo ran particles /Emitter 3 2", 2,
         "nbxhost: particles: frames FIRST LAST, two whole numbers with FIRST <= LAST, given as \"3 2\"", "[echo]"},
        {"--ui none open '" + short_scene + "' echo ran particles /Emitter 2147483646 2147483647", 2,
         "[result] particles: frame 2147483647 of \"2147483646 2147483647\" is after the scene's last frame (the "
         "scene's frames are 0 to 10)",
         "[echo]"},
        {"--check --ui none open '" + short_scene + "' particles /Emitter -1 4", 2,
         "[result] particles: frame -1 of \"-1 4\" is before the scene's first frame (the scene's frames are 0 to 10)"},
        // Frames at the ends of what a time holds, their pictures named and
        // counted without overflowing; the render again with --resume
        // finds them there.
        {"--ui none open '" + every + "' render 2147483646..2147483647 '" + dir + "/f%04d.png' 8 8", 0,
         "[render] frame 2147483647 -> " + dir + "/f2147483647.png"},
        {"--ui none --resume open '" + every + "' render 2147483646..2147483647 '" + dir + "/f%04d.png' 8 8", 0,
         "[render] every picture of 2147483646..2147483647 is there, whole: nothing is left to render"},
        {"--ui none open '" + every + "' render -2147483648 '" + dir + "/f%04d.png' 8 8", 0,
         "[render] frame -2147483648 -> " + dir + "/f-2147483648.png"},
        // What the host cannot have for a step (the memory of its picture,
        // within the limit but not beside what the process already holds;
        // the threads of its render) fails that step, and says so.
        {"--ui none open '" + every + "' render 0 '" + dir + "/big.png' 4400 4400", 1,
         "[failure] render 0 " + dir + "/big.png 4400 4400: the memory it needs could not be had", nullptr, small},
        {"--ui none --render-threads 64 open '" + every + "' render 0 '" + dir + "/many.png' 8 8", 1,
         "[failure] render 0 " + dir + "/many.png 8 8: the system did not give it what it needs (a thread, memory): ",
         nullptr, small},
    };
    for (const Case& c : cases) {
        if (!c.prefix.empty() && !limits) continue;
        const HostRun r = run_host(NBX_HOST_EXE, c.args, c.prefix);
        EXPECT_EQ(r.exit_code, c.code) << c.args << "\n" << r.text();
        EXPECT_TRUE(r.has(c.says)) << c.args << "\n" << r.text();
        if (c.not_said) {
            EXPECT_FALSE(r.has(c.not_said)) << c.args << "\n" << r.text();
        }
    }
    const HostRun w = run_host(NBX_HOST_EXE, "--ui wx registry", "env -u DISPLAY");
    EXPECT_EQ(w.exit_code, 2) << w.text();
}

TEST(Host, ScenesOpenDumpAndSaveAndBadScenesAreRefused) {
    const std::string dir = make_temp_dir("scene");
    const std::string scene = dir + "/s.json";
    std::ofstream(scene) << R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
        "objects": [{"name": "Box", "type": 5100, "params": {"1001": 0.4, "1044": 6},
                     "children": [{"name": "Lamp", "type": "light"}]}]})";
    const HostRun r = nbxhost("--ui none open " + scene + " tree dump /Box time 3 save " + dir + "/out.json");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(r.of("tree"), (std::vector<std::string>{"/Box (5100)", "  /Box/Lamp (90002)"}));
    EXPECT_EQ(r.of("dump"), (std::vector<std::string>{"1001 = 0.4", "1044 = 6"}));
    EXPECT_NE(read_file(dir + "/out.json").find("\"1044\": 6"), std::string::npos);

    // Preferences: read from a file, merged with those a scene carries, written back.
    const std::string prefs = dir + "/prefs.json";
    std::ofstream(prefs) << R"({"1024510": {"container": {"1001": false}}})";
    std::ofstream(dir + "/p.json") << R"({"format": "nbxscene", "version": 1, "world_prefs": {"1008": 1}})";
    const HostRun p = nbxhost("--ui none --prefs " + prefs + " --save-prefs open " + dir + "/p.json");
    ASSERT_EQ(p.exit_code, 0) << p.text();
    const std::string saved = read_file(prefs);
    EXPECT_NE(saved.find("\"1001\": false"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"1008\": 1"), std::string::npos) << saved;
    // Written whole: a link the user made at the path stays, and the file
    // it names is written (read first, then written whole).
    const std::string linked = dir + "/linked.json", elsewhere = make_temp_dir("elsewhere") + "/prefs.json";
    std::ofstream(elsewhere) << R"({"1024510": {"container": {"1001": true}}})";
    boost::filesystem::create_symlink(elsewhere, linked);
    const HostRun l = nbxhost("--ui none --prefs " + linked + " --save-prefs open " + dir + "/p.json");
    ASSERT_EQ(l.exit_code, 0) << l.text();
    EXPECT_TRUE(boost::filesystem::is_symlink(linked));
    EXPECT_NE(read_file(elsewhere).find("\"1008\": 1"), std::string::npos) << read_file(elsewhere);
    EXPECT_NE(read_file(elsewhere).find("\"1001\": true"), std::string::npos) << read_file(elsewhere);

    std::ofstream(dir + "/bad.json") << R"({"format": "nbxscene", "version": 1, "objects": [{"name": "X", "type": 4242}]})";
    const HostRun bad = nbxhost("--ui none open " + dir + "/bad.json");
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_TRUE(bad.has("/objects/0/type")) << bad.text();
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The files a user names are theirs: `save` and `--save-prefs` write them
// whole, keeping the mode they had and a link the user made at the path
// (the file it names is written), and the next save of a name removes the
// temporary a killed save left.
TEST(Host, SavesKeepTheModeAndTheLinkOfTheUsersFile) {
    const mode_t old_umask = ::umask(022);
    const std::string scene = R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
        "objects": [{"name": "Box", "type": 5100, "params": {"1044": 6}}]})";
    const std::string prefs = R"({"1024510": {"container": {"1001": false}}})";
    struct Case {
        const char* what;
        bool prefs;      // --save-prefs, else save
        bool linked;     // the path is a link to the file
        mode_t mode;
    };
    const Case cases[] = {
        {"a private scene", false, false, 0600},   {"a scene the group reads", false, false, 0640},
        {"a scene the group writes", false, false, 0660}, {"a scene through a link", false, true, 0600},
        {"private preferences", true, false, 0600}, {"preferences through a link", true, true, 0640},
    };
    pid_t gone = ::fork();
    if (gone == 0) std::_Exit(0);
    ::waitpid(gone, nullptr, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = make_temp_dir("users"), there = make_temp_dir("there");
        const std::string path = dir + (c.prefs ? "/prefs.json" : "/scene.json");
        const std::string file = c.linked ? there + "/file.json" : path;
        std::ofstream(file) << (c.prefs ? prefs : scene);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.linked) boost::filesystem::create_symlink(file, path);
        // What a save killed before its rename left.
        const std::string stale = file + ".tmp-" + std::to_string(gone) + "-9c1e";
        std::ofstream(stale) << "{\"format\":";
        std::ofstream(dir + "/in.json") << scene;
        const HostRun r = c.prefs ? nbxhost("--ui none --prefs " + path + " --save-prefs open " + dir + "/in.json")
                                  : nbxhost("--ui none open " + path + " save " + path);
        ASSERT_EQ(r.exit_code, 0) << r.text();
        EXPECT_EQ(mode_of(file), c.mode);
        EXPECT_EQ(boost::filesystem::is_symlink(path), c.linked);
        EXPECT_NE(read_file(file).find(c.prefs ? "\"1001\": false" : "\"1044\": 6"), std::string::npos);
        EXPECT_FALSE(boost::filesystem::exists(stale));
    }
    ::umask(old_umask);
}

// A user's file is replaced only as writing it in place would be, and
// only by a file that stays its owner's. As an unprivileged user, in a
// folder every user may write (sticky, as /tmp is, or not), `save` over
// another user's file is refused and the host fails: a file the user may
// not write with the system's reason, one they may write saying that the
// new file would be theirs. The file keeps its bytes, owner and mode, and
// no temporary is left beside it. The user's own file is saved.
TEST(Host, ASaveOverAnotherUsersFileIsRefusedAndTheFileKeepsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run the host as another user";
    constexpr uid_t kThird = 65534;  // neither the test's user nor the one saving
    const std::string scene = R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
        "objects": [{"name": "Box", "type": 5100, "params": {"1044": 6}}]})";
    struct Case {
        const char* what;
        uid_t uid;
        mode_t mode;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {"another user's file", kThird, 0644, 1, ": cannot be written (Permission denied)"},
        {"another user's file all may write", kThird, 0666, 1,
         ": cannot be written (Operation not permitted): it is another user's file, and the file written in its "
         "place would be this user's"},
        {"its own file", kOtherUser, 0644, 0, ""},
    };
    for (const mode_t folder_mode : {mode_t(01777), mode_t(0777)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (folder_mode == 01777 ? ", sticky folder" : ", plain folder"));
            const std::string dir = make_shared_dir("save", folder_mode);
            ASSERT_FALSE(dir.empty());
            std::ofstream(dir + "/in.json") << scene;
            const std::string alice = dir + "/alice.json";
            std::ofstream(alice) << "alice's bytes";
            ASSERT_EQ(::chown(alice.c_str(), c.uid, c.uid), 0);
            ASSERT_EQ(::chmod(alice.c_str(), c.mode), 0);
            const HostRun r = run_host(NBX_HOST_EXE, "--ui none open " + dir + "/in.json save " + alice,
                                       as_other_user() + " env HOME=" + dir);
            EXPECT_EQ(r.exit_code, c.code) << r.text();
            struct stat st;
            ASSERT_EQ(::lstat(alice.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            if (c.code) {
                EXPECT_TRUE(r.has("[result] save: " + alice + c.says)) << r.text();
                EXPECT_EQ(read_file(alice), "alice's bytes");
            } else {
                EXPECT_NE(read_file(alice).find("\"1044\": 6"), std::string::npos) << read_file(alice);
            }
            std::vector<std::string> names;
            for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it)
                names.push_back(it->path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"alice.json", "in.json"}));
            boost::filesystem::remove_all(dir);
        }
    }
}

// A file the user names to be read that is a named pipe would hold the
// host for good: it is refused at once, naming it, and the host fails.
TEST(Host, ANamedPipeWhereTheUserNamesAFileIsRefused) {
    const std::string dir = make_temp_dir("pipes");
    const std::string pipe = dir + "/pipe.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    struct Case {
        std::string args;
        int code;
    };
    const Case cases[] = {
        {"--ui none --prefs " + pipe + " echo hello", 2},
        {"--ui none --prefs " + pipe + " --save-prefs echo hello", 2},
        {"--ui none open " + pipe, 2},
        {"--ui none --script " + pipe, 2},
        {"--ui none --plugin " + pipe + " echo hello", 4},
    };
    for (const Case& c : cases) {
        // A host that waits on the pipe ends with the test's kill.
        const HostRun r = run_host(NBX_HOST_EXE, c.args, "timeout -s KILL 30");
        EXPECT_EQ(r.exit_code, c.code) << c.args << "\n" << r.text();
        EXPECT_TRUE(r.has("\"" + pipe + "\" is a named pipe, not a file: it is not read")) << c.args << "\n" << r.text();
    }
    // Nor is one written: a save there fails, naming it.
    const std::string scene = dir + "/in.json";
    std::ofstream(scene) << R"({"format": "nbxscene", "version": 1, "document": {"fps": 25}, "objects": []})";
    const HostRun saved = run_host(NBX_HOST_EXE, "--ui none open " + scene + " save " + pipe, "timeout -s KILL 30");
    EXPECT_EQ(saved.exit_code, 1) << saved.text();
    EXPECT_TRUE(saved.has("\"" + pipe + "\" is a named pipe, not a file: it is not written")) << saved.text();
    // Nothing was written in its place.
    struct stat st;
    ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A file the user asked for that is not made fails the run, as a save
// that is not made does: a log copy at a named pipe or a folder. With no
// preference set, --save-prefs writes an empty set, which reads back.
TEST(Host, AFileTheUserAskedForThatIsNotMadeFailsTheRun) {
    const std::string dir = make_temp_dir("asked");
    const std::string pipe = dir + "/pipe.log", folder = dir + "/folder.log";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    boost::filesystem::create_directory(folder);
    for (const std::string& target : {pipe, folder}) {
        const HostRun r = run_host(NBX_HOST_EXE,
                                   "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " --keep-log " + target +
                                       " echo hello",
                                   "timeout -s KILL 60");
        EXPECT_EQ(r.exit_code, 1) << r.text();
        EXPECT_EQ(r.of("log copy").size(), 1u) << r.text();
        EXPECT_TRUE(r.has("[log copy] not kept: \"" + target + "\" is a ")) << r.text();
    }
    const std::string prefs = dir + "/none.json";
    const HostRun saved = nbxhost("--ui none --prefs " + prefs + " --save-prefs echo hello");
    EXPECT_EQ(saved.exit_code, 0) << saved.text();
    EXPECT_EQ(read_file(prefs), "{}\n");
    const HostRun read = nbxhost("--ui none --prefs " + prefs + " echo hello");
    EXPECT_EQ(read.exit_code, 0) << read.text();
}

}  // namespace
}  // namespace nbx::test
