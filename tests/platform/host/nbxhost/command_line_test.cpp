// The headless host's command line as a user first meets it: without
// anything to run it says how it is used and fails, asked for help it
// answers on standard output (with the names `command` takes), a word that
// is no step is named on a line of its own, and a plug-in library that was
// never built is named on standard error with the build command that
// makes it.

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

struct Streams {
    int exit_code = -1;
    std::string out, err;
};

// The host run with `args` alone (no --timeout), its two streams apart;
// `prefix` goes before it (such as "cd DIR &&").
Streams run_bare(const std::string& args, const std::string& prefix = "") {
    const std::string dir = make_temp_dir("cmdline");
    const std::string cmd =
        prefix + " '" + std::string(NBX_HOST_EXE) + "' " + args + " > '" + dir + "/out' 2> '" + dir + "/err'";
    const int status = std::system(cmd.c_str());
    Streams s;
    s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    s.out = read_file(dir + "/out");
    s.err = read_file(dir + "/err");
    return s;
}

TEST(CommandLine, NothingToRunPrintsTheUsageAndFailsWhileHelpAnswersOnStandardOutput) {
    const struct {
        const char* args;
        int exit_code;
        bool on_stdout;
    } cases[] = {
        {"", 2, false},
        {"--timeout 60 --ui none", 2, false},
        {"--help", 0, true},
        {"--ui none --help", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Streams s = run_bare(c.args);
        EXPECT_EQ(s.exit_code, c.exit_code);
        const std::string& usage = c.on_stdout ? s.out : s.err;
        const std::string& other = c.on_stdout ? s.err : s.out;
        EXPECT_NE(usage.find("usage: nbxhost [OPTIONS] STEP..."), std::string::npos) << s.out << s.err;
        // The host ends no work on a limit of its own, and says what one set
        // does: no wall-clock bound.
        EXPECT_NE(usage.find("--timeout SEC             stop the steps SEC seconds after the host started (loading "
                             "the\n                            plug-in counts; default: no limit), as after Ctrl-C"),
                  std::string::npos)
            << usage;
        EXPECT_EQ(other, "");
        if (!c.on_stdout) {
            EXPECT_EQ(s.err.rfind("nbxhost: nothing to run: no plug-in (--plugin PATH) and no steps\n", 0), 0u) << s.err;
        }
    }
    // A plug-in alone is loaded, started and ended: that is something to run.
    const HostRun started = nbxhost("--ui none --plugin " + std::string(NBX_TESTPLUG));
    EXPECT_EQ(started.exit_code, 0) << started.text();
}

TEST(CommandLine, APlugInLibraryThatWasNeverBuiltIsNamedWithItsBuildTarget) {
    const std::string build = make_temp_dir("unbuilt");
    const struct {
        std::string path;
        std::string says;
    } cases[] = {
        {build + "/plugins/Nimbrel_2023/Nimbrel_2023.so",
         "[result] cannot load " + build + "/plugins/Nimbrel_2023/Nimbrel_2023.so: there is no such file: it is built "
         "by the build target Nimbrel_2023 (cmake --build " + build + " --target Nimbrel_2023)"},
        {"build/plugins/Nimbrel_R15/Nimbrel_R15.so",
         "[result] cannot load build/plugins/Nimbrel_R15/Nimbrel_R15.so: there is no such file: it is built by the "
         "build target Nimbrel_R15 (cmake --build build --target Nimbrel_R15)"},
        {build + "/elsewhere.so", "[result] cannot load " + build + "/elsewhere.so: there is no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HostRun r = run_host(NBX_HOST_EXE, "--ui none --plugin '" + c.path + "' registry", "cd '" + build + "' &&");
        EXPECT_EQ(r.exit_code, 4) << r.text();
        EXPECT_TRUE(r.has(c.says)) << r.text();
        // On standard error, as a failure that ends the host before its steps.
        const Streams s = run_bare("--ui none --plugin '" + c.path + "' registry", "cd '" + build + "' &&");
        EXPECT_EQ(s.exit_code, 4);
        EXPECT_NE(s.err.find(c.says + "\n"), std::string::npos) << s.err;
        EXPECT_EQ(s.out.find("cannot load"), std::string::npos) << s.out;
    }
}

TEST(CommandLine, HelpListsTheNamesOfCommandsAndAWordThatIsNoStepIsNamedAlone) {
    const Streams help = run_bare("--help");
    ASSERT_EQ(help.exit_code, 0);
    // The names are listed on the line after the step's.
    const size_t at = help.out.find("command ID|NAME: ");
    ASSERT_NE(at, std::string::npos) << help.out;
    const size_t from = help.out.find('\n', at) + 1;
    std::istringstream line(help.out.substr(from, help.out.find('\n', from) - from));
    std::set<std::string> listed;
    for (std::string word; line >> word;) listed.insert(word.back() == ',' ? word.substr(0, word.size() - 1) : word);
    for (const char* name : {"simulate", "continue", "upres", "stop", "interactive", "sim-window", "preview", "help",
                             "update"})
        EXPECT_EQ(listed.count(name), 1u) << name << " in " << help.out.substr(at, 200);
    // A run a second stop signal abandoned keeps no restart state: continue
    // refuses it, and the help says so.
    const size_t second = help.out.find("a second abandons the frame");
    ASSERT_NE(second, std::string::npos) << help.out;
    const std::string after = help.out.substr(second, help.out.find("An upres", second) - second);
    EXPECT_NE(after.find("the run cannot be continued"), std::string::npos) << after;
    EXPECT_EQ(after.find("starts again"), std::string::npos) << after;
    // Every exit code of docs/host.md's table is in the help's exit list,
    // as are the upres a stop or limit ends short (1) and the continue that
    // found nothing to continue (7).
    const std::string exits = help.out.substr(help.out.find("\nexit: "));
    std::istringstream docs(read_file(std::string(NBX_SOURCE_DIR) + "/docs/host.md"));
    std::set<std::string> codes;
    bool in_table = false;
    for (std::string l; std::getline(docs, l);) {
        if (l == "| code | meaning |") in_table = true;
        else if (in_table && l.empty()) break;
        else if (in_table && l.size() > 4 && l.compare(0, 2, "| ") == 0 && std::isdigit(static_cast<unsigned char>(l[2])))
            codes.insert(l.substr(2, l.find(' ', 2) - 2));
    }
    EXPECT_EQ(codes.size(), 11u) << ::testing::PrintToString(codes);
    for (const std::string& code : codes) {
        const bool listed = exits.find("exit: " + code + " ") != std::string::npos ||
                            exits.find(", " + code + " ") != std::string::npos ||
                            exits.find("\n      " + code + " ") != std::string::npos;
        EXPECT_TRUE(listed) << "exit " << code << " in " << exits;
    }
    EXPECT_NE(exits.find("7 command continue found nothing to continue"), std::string::npos) << exits;
    const size_t upres = exits.find("An upres");
    ASSERT_NE(upres, std::string::npos) << exits;
    EXPECT_NE(exits.substr(upres, exits.find(';', upres) - upres).find("exits 1"), std::string::npos) << exits;

    const std::string dir = make_temp_dir("steps");
    std::ofstream(dir + "/steps.txt") << "registry\nfrobnicate 12\n";
    const struct {
        std::string args;
        const char* word;
    } cases[] = {
        {"--ui none frobnicate", "frobnicate"},
        {"--ui none registry simualte", "simualte"},
        {"--ui none --script '" + dir + "/steps.txt'", "frobnicate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Streams s = run_bare(c.args);
        EXPECT_EQ(s.exit_code, 2);
        EXPECT_EQ(s.err, "nbxhost: unknown step \"" + std::string(c.word) + "\": nbxhost --help lists the steps\n");
        EXPECT_EQ(s.out, "");
    }
}

}  // namespace
}  // namespace nbx::test
