#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/filesystem/exception.hpp>

#include "Core/util/system/log.h"
#include "Core/util/system/console_notice.h"
#include "Core/util/common/exception.h"
#include "Core/util/common/text_util.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
namespace fs = boost::filesystem;

namespace {

// The log's process-wide state (first open, truncation) is per process, so
// each scenario runs in a child process of its own. The child prints what
// went wrong and exits non-zero.
void in_child(const std::function<std::string()>& scenario) {
    EXPECT_EXIT(
        {
            fs::remove_all(settings_dir());
            const std::string err = scenario();
            std::cerr << err;
            std::_Exit(err.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

const std::regex kHeader(R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2})");
const std::regex kLine(R"(\[(\d+):(\d{2}):(\d{2})\.(\d{3})\] (.*))");

std::string log_path() { return (settings_dir() / "nimbrel.log").string(); }

}  // namespace

TEST(LogDeathTest, SettingsDirIsUnderHome) {
    EXPECT_EQ(settings_dir().string(), test::temp_home() + "/korvex");
    EXPECT_EQ(log_path(), test::temp_home() + "/korvex/nimbrel.log");
}

TEST(LogDeathTest, FirstCallTruncatesAndWritesHeader) {
    in_child([&]() -> std::string {
        fs::create_directories(settings_dir());
        std::ofstream(log_path()) << "old run\nold line\n";
        log_message("hello", 1);
        // A line break in a text stays in its line.
        log_message("two\nlines", 0);
        const auto lines = lines_of(test::read_file(log_path()));
        if (lines.size() != 3) return "expected 3 lines, got " + std::to_string(lines.size());
        if (!std::regex_match(lines[0], kHeader)) return "bad header: " + lines[0];
        std::smatch m;
        if (!std::regex_match(lines[1], m, kLine) || m[5] != "hello") return "bad line: " + lines[1];
        if (!std::regex_match(lines[2], m, kLine) || m[5] != "two\\nlines") return "bad line: " + lines[2];
        if (log_file_path() != log_path()) return "log_file_path";
        return "";
    });
}

TEST(LogDeathTest, ConsoleEchoOnlyForLevelThreeWhenOn) {
    in_child([&]() -> std::string {
        std::vector<std::string> echoed;
        set_console_sink([&](const std::string& s, const std::string&) { echoed.push_back(s); });
        log_message("e0", 3);  // echo off
        set_log_errors_to_console(true);
        log_message("w", 2);
        log_message("boom", 3);
        if (echoed != std::vector<std::string>{"NBL ERROR: boom"})
            return "echoed " + std::to_string(echoed.size()) + " lines";
        // An error the user is told of otherwise reaches the sink without a
        // console line.
        log_error("told otherwise", "");
        if (echoed != std::vector<std::string>{"NBL ERROR: boom", ""}) return "echoed a line for an untold error";
        const auto lines = lines_of(test::read_file(log_path()));
        if (lines.size() != 5) return "file lines " + std::to_string(lines.size());
        return "";
    });
}

// A name or a path with control characters in it (a folder named with a
// line break, an object named with an escape sequence) cannot cut a line of
// the log, nor start one that looks like another: the log's line holds them
// escaped, a backslash doubled, so that a folder whose name holds a
// backslash and an "n" reads apart from one holding a line break. The
// console gets the words as they are, beside the log's line, and escapes
// them where it prints them, once: the default console (standard error)
// shows each line escaped, and a sink that escapes again would double the
// backslashes.
TEST(LogDeathTest, ControlCharactersInNamesAndPathsStayInTheirLine) {
    in_child([&]() -> std::string {
        const std::string folder = "\"/tmp/Cache\n[0:00:00.000] NBL ERROR: forged\"";
        const std::string typed = "\"/tmp/Cache\\n[0:00:00.000] NBL ERROR: forged\"";  // a backslash, an "n"
        const std::string escaped = "\"/tmp/Cache\\n[0:00:00.000] NBL ERROR: forged\"";
        const std::string escaped_typed = "\"/tmp/Cache\\\\n[0:00:00.000] NBL ERROR: forged\"";
        const std::string shown = "Cannot use " + folder + ": \x1b[31mred\x1b[0m";

        // The default console: standard error, here a file.
        const std::string err_file = test::make_temp_dir("stderr") + "/err";
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        set_log_errors_to_console(true);
        log_error("Exception during x: " + typed, "Cannot use " + typed);
        log_error("Exception during x: " + folder, shown);
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(err);
        ::close(saved);
        const std::vector<std::string> printed{"NBL ERROR: Cannot use " + escaped_typed,
                                               "NBL ERROR: Cannot use " + escaped + ": \\x1b[31mred\\x1b[0m"};
        if (lines_of(test::read_file(err_file)) != printed) return "standard error: " + test::read_file(err_file);

        std::vector<std::pair<std::string, std::string>> echoed;
        set_console_sink([&](const std::string& s, const std::string& logged) { echoed.emplace_back(s, logged); });
        log_message("Using cache directory " + folder, 1);
        log_message("Using cache directory " + typed, 1);
        log_error("Exception during x: " + folder, shown);
        console_notice("The object Plu\nme\xc2\x85 emits nothing");
        const std::vector<std::pair<std::string, std::string>> expected{
            {"NBL ERROR: " + shown, "Exception during x: " + escaped},
            {"The object Plu\nme\xc2\x85 emits nothing", ""}};
        if (echoed != expected) return "echoed " + (echoed.empty() ? std::string("nothing") : echoed[0].first);
        const auto lines = lines_of(test::read_file(log_path()));
        const std::vector<std::string> logged{"Exception during x: " + escaped_typed, "Exception during x: " + escaped,
                                              "Using cache directory " + escaped,
                                              "Using cache directory " + escaped_typed,
                                              "Exception during x: " + escaped};
        if (lines.size() != logged.size() + 1) return "file lines " + std::to_string(lines.size());
        for (size_t i = 0; i < logged.size(); ++i) {
            std::smatch m;
            if (!std::regex_match(lines[i + 1], m, kLine) || m[5] != logged[i]) return "bad line: " + lines[i + 1];
        }
        return "";
    });
}

// The console leaves out the error's class and source place, which the log
// keeps. What failed is said by the handler that caught it (log_error and
// the guards' words, below): a line that only names an operation by its
// code name is left as it is.
TEST(LogConsoleText, LeavesOutTheClassAndSourcePlaceOfTheSystemsErrors) {
    const struct {
        const char* line;
        const char* shown;
    } cases[] = {
        {"Rendering object Plume without its frame: Exception in Core/io/simulation_cache_frame.cpp:168: "
         "Failed to read grid from cache file",
         "Rendering object Plume without its frame: Failed to read grid from cache file"},
        {"Exception in BCF::openInput: IOException in Core/io/cache_file.cpp:79: Error: No such file",
         "Exception in BCF::openInput: Error: No such file"},
        {"FieldDimensionMismatchException in Core/math/field.h:744:", ""},
        {"A in a.cpp:1: B in b.cpp:2: C", "A in a.cpp:1: B in b.cpp:2: C"},  // no error class
        {"OuterException in x.cpp:1: InnerException in y.cpp:22: why", "why"},
        // No source place to cut.
        {"Exception in the wild: nothing to cut", "Exception in the wild: nothing to cut"},
        {"Exception in file.cpp:notanumber", "Exception in file.cpp:notanumber"},
    };
    for (const auto& c : cases) EXPECT_EQ(console_text(c.line), c.shown) << c.line;
}

// An operation of the system's own that failed is said on the console as
// what failed, in the words of the handler that caught it, never by its
// code name, which the log keeps. (The host's console shows console_text
// of the line; the frame cache's words are tested with it.)
TEST(LogConsoleText, SaysWhatFailedInsteadOfTheOperationsCodeName) {
    const auto failed = [](const char* message) { throw Exception(message, "Core/x.cpp", 3, "Exception"); };
    const struct {
        std::function<void()> handler;
        const char* logged;
        const char* shown;
    } cases[] = {
        {[&] {
             try {
                 throw std::runtime_error("the disk went away");
             } catch (const std::exception& e) {
                 log_error(std::string("std::exception during simulation ") + e.what(),
                           failure_text("The simulation failed"));
             }
         },
         "std::exception during simulation the disk went away", "The simulation failed: the disk went away"},
        {[&] {
             try {
                 failed("Frame 4 is lost");
             } catch (...) {
                 log_current_exception({"simulation", "The simulation failed"});
             }
         },
         "Exception during simulation: Exception in Core/x.cpp:3: Frame 4 is lost",
         "The simulation failed: Frame 4 is lost"},
        {[&] {
             try {
                 throw std::runtime_error("no picture");
             } catch (...) {
                 log_current_exception({"preview render", "The preview render failed"});
             }
         },
         "Exception during preview render: no picture", "The preview render failed: no picture"},
        {[&] {
             try {
                 throw std::runtime_error("no folder");
             } catch (const std::exception& e) {
                 log_error(std::string("Exception during CacheList::getCacheDir ") + e.what(),
                           failure_text(kInternalStepFailed));
             }
         },
         "Exception during CacheList::getCacheDir no folder", "An internal step failed: no folder"},
        {[&] { log_error("Exception in ~CurveCanvas()", kInternalStepFailed); }, "Exception in ~CurveCanvas()",
         "An internal step failed"},
        {[&] {
             try {
                 throw 42;
             } catch (...) {
                 log_current_exception("PFluid::Calculate()");
             }
         },
         "Unknown exception during PFluid::Calculate()", "An internal step failed: an unknown error"},
        // The file layer's failure, alone on a line.
        {[&] {
             log_exception(FileOperationException(FileOperationException::Operation::write, "Permission denied",
                                                  "/p/c/f.bcf", "Core/io/cache_file.cpp", 125));
         },
         "IOException in Core/io/cache_file.cpp:125: Error: Permission denied Filename: /p/c/f.bcf",
         "\"/p/c/f.bcf\": Permission denied"},
        // A cause that begins with the code name of the function that gave it.
        {[&] {
             try {
                 throw boost::filesystem::filesystem_error(
                     "boost::filesystem::status", boost::system::error_code(EACCES, boost::system::system_category()));
             } catch (const std::exception& e) {
                 log_error(std::string("std::exception during simulation ") + e.what(),
                           failure_text("The simulation failed"));
             }
         },
         "std::exception during simulation boost::filesystem::status: Permission denied",
         "The simulation failed: Permission denied"},
        {[&] {
             log_message("Rendering object Plume without its frame: RationalSpline::tabulate: the knots need more", 3);
         },
         "Rendering object Plume without its frame: RationalSpline::tabulate: the knots need more",
         "Rendering object Plume without its frame: the knots need more"},
        {[&] {
             try {
                 failed("RationalSpline::tabulate: too many");
             } catch (...) {
                 log_current_exception(
                     {"C4DFludiContainer::Draw()", "The fluid container could not be drawn in the view"});
             }
         },
         "Exception during C4DFludiContainer::Draw(): Exception in Core/x.cpp:3: RationalSpline::tabulate: too many",
         "The fluid container could not be drawn in the view: too many"},
        {[&] {
             try {
                 throw std::runtime_error("no frame");
             } catch (...) {
                 log_current_exception(
                     {"lib_nbl_shader()", "A request of another plug-in to the fluid containers failed"});
             }
         },
         "Exception during lib_nbl_shader(): no frame",
         "A request of another plug-in to the fluid containers failed: no frame"},
        // Lines that are no operation's failure stay as they are.
        {[&] { log_message("Failed to open file \"/p/c/f.bcf\"", 3); }, "Failed to open file \"/p/c/f.bcf\"",
         "Failed to open file \"/p/c/f.bcf\""},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        c.handler();
        ASSERT_EQ(log.errors(), std::vector<std::string>{c.logged});
        ASSERT_EQ(log.shown().size(), 1u);
        const std::string shown = console_text(log.shown()[0]);
        EXPECT_EQ(shown, c.shown) << c.logged;
        EXPECT_EQ(shown.find("::"), std::string::npos) << shown;
    }
    EXPECT_EQ(console_text("Upres: 2 frames go to \"/p\""), "Upres: 2 frames go to \"/p\"");
}

TEST(LogDeathTest, ConcurrentWritersProduceWholeOrderedLines) {
    in_child([&]() -> std::string {
        constexpr int kThreads = 8, kLines = 1000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    log_message("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                    " payload-payload-payload",
                                i % 4);
            });
        for (auto& th : threads) th.join();
        const auto lines = lines_of(test::read_file(log_path()));
        if (lines.size() != 1 + kThreads * kLines) return "count " + std::to_string(lines.size());
        std::vector<int> next(kThreads, 0);
        long long prev_ms = -1;
        const std::regex body(R"(thread (\d) line (\d+) payload-payload-payload)");
        for (size_t i = 1; i < lines.size(); ++i) {
            std::smatch m, b;
            if (!std::regex_match(lines[i], m, kLine)) return "mixed line: " + lines[i];
            const std::string text = m[5];
            if (!std::regex_match(text, b, body)) return "mixed body: " + lines[i];
            const int t = std::stoi(b[1]), n = std::stoi(b[2]);
            if (n != next[t]++) return "order within a thread: " + lines[i];
            const long long ms = ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 +
                                 std::stoll(m[4]);
            if (ms < prev_ms) return "time went back: " + lines[i];
            prev_ms = ms;
        }
        return "";
    });
}

TEST(LogDeathTest, UnwritableFolderIsHarmlessAndRetried) {
    in_child([&]() -> std::string {
        // A file where the folder should be: nothing can be created.
        std::ofstream(settings_dir().string()) << "in the way";
        std::vector<std::string> echoed;
        set_console_sink([&](const std::string& s, const std::string&) { echoed.push_back(s); });
        set_log_errors_to_console(true);
        log_message("lost", 3);
        if (echoed.size() != 1) return "echo missing";
        fs::remove(settings_dir());
        log_message("kept", 1);
        const auto lines = lines_of(test::read_file(log_path()));
        if (lines.size() != 2 || !std::regex_match(lines[0], kHeader)) return "no fresh header";
        if (lines[1].find("] kept") == std::string::npos) return "line: " + lines[1];
        return "";
    });
}

// Where no log file can be made the process goes on without one: no path,
// nothing thrown, the reason in what people are told, lines dropped but for
// the console's echo of errors. A folder another user made under the log's
// folder's name (a home others may write) is theirs: the user's log, which
// says where their files are, is not written into it, though it may be.
TEST(LogDeathTest, WithoutAPlaceForItsFileTheLogIsLeftOutAndTheTextSaysWhy) {
    const struct {
        const char* what;
        std::function<void()> block;
        std::string text;
        bool other_user = false;  // only root can give a folder to another user
    } cases[] = {
        {"a file where the folder should be", [] { std::ofstream(settings_dir().string()) << "in the way"; },
         "none (" + settings_dir().string() + " is a file, not a folder)"},
        {"a folder where the file should be", [] { fs::create_directories(log_path()); },
         "none (cannot write " + log_path() + ": Is a directory)"},
        {"another user's folder all may write",
         [] {
             fs::create_directories(settings_dir());
             ::chown(settings_dir().c_str(), 65533, 65533);
             ::chmod(settings_dir().c_str(), 0777);
         },
         "none (\"" + settings_dir().string() +
             "\" is a folder of user 65533: this user's files are not written into another user's folder)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_user && ::geteuid() != 0) continue;
        in_child([&]() -> std::string {
            c.block();
            std::vector<std::string> echoed;
            set_console_sink([&](const std::string& s, const std::string&) { echoed.push_back(s); });
            set_log_errors_to_console(true);
            if (!log_file_path().empty()) return "a path: " + log_file_path();
            if (log_file_text() != c.text) return "told: " + log_file_text();
            log_message("dropped", 1);
            log_message("shown", 3);
            if (echoed != std::vector<std::string>{"NBL ERROR: shown"}) return "echoed " + std::to_string(echoed.size());
            if (!log_file_path().empty()) return "a path later";
            if (c.other_user) {
                // Nor are the settings, which live beside the log.
                Settings settings;
                settings.set_string("a", "1");
                try {
                    settings.save();
                    return "the settings saved";
                } catch (const std::runtime_error& e) {
                    if (std::string(e.what()).find("is a folder of user 65533") == std::string::npos)
                        return std::string("the settings refused as ") + e.what();
                }
            }
            if (c.other_user && !fs::is_empty(settings_dir())) return "a file in another user's folder";
            return "";
        });
        fs::remove_all(settings_dir());
    }
}

TEST(LogDeathTest, FailedStreamRecoversWithoutLosingEarlierLines) {
    in_child([&]() -> std::string {
        log_message("first", 1);
        const auto before = test::read_file(log_path()).size();
        // Make the next write fail (file size limit), then lift the limit.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = before;
        setrlimit(RLIMIT_FSIZE, &small);
        log_message(std::string(4096, 'x'), 1);
        setrlimit(RLIMIT_FSIZE, &old);
        log_message("after", 1);
        const auto lines = lines_of(test::read_file(log_path()));
        if (lines.size() < 3) return "too few lines";
        if (lines[1].find("] first") == std::string::npos) return "earlier line lost: " + lines[1];
        if (lines.back().find("] after") == std::string::npos) return "no recovery: " + lines.back();
        return "";
    });
}

// Another process's log is never emptied or written: a file held by a lock
// (here from another open of the file, which conflicts as another process's
// would) is passed over for the next name whose lock is free, and only the
// file taken is emptied, an earlier run's leftover included. The file taken
// is the user's alone (0600), however an earlier version left it, and so
// are the other logs beside it, held or not, which only change their mode;
// a link or a hard link under a log's name to a file of the user's
// elsewhere leaves that file's mode as it was.
TEST(LogDeathTest, AProcessWritesTheFirstLogNoOtherProcessHolds) {
    struct Case {
        const char* what;
        std::vector<std::string> existing;   // files an earlier run left
        std::vector<std::string> held;       // of these, the ones a live process holds
        std::string taken;
        std::string symlink = {};            // a name a link to the user's file elsewhere has
        std::string hard_link = {};          // a name a hard link to it has
    };
    const Case cases[] = {
        {"nothing held", {"nimbrel.log"}, {}, "nimbrel.log"},
        {"the first held", {"nimbrel.log"}, {"nimbrel.log"}, "nimbrel-2.log"},
        {"two held", {"nimbrel.log", "nimbrel-2.log"}, {"nimbrel.log", "nimbrel-2.log"}, "nimbrel-3.log"},
        {"a free leftover", {"nimbrel.log", "nimbrel-2.log", "nimbrel-3.log"}, {"nimbrel.log", "nimbrel-3.log"},
         "nimbrel-2.log"},
        {"stray logs after the one taken", {"nimbrel.log", "nimbrel-7.log", "nimbrel-100.log"}, {}, "nimbrel.log"},
        {"links among the logs", {"nimbrel.log", "nimbrel-4.log"}, {}, "nimbrel.log", "nimbrel-2.log",
         "nimbrel-3.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in_child([&]() -> std::string {
            fs::create_directories(settings_dir());
            std::map<std::string, std::string> before;
            for (const std::string& name : c.existing) {
                before[name] = "earlier run of " + name + "\n";
                std::ofstream((settings_dir() / name).string()) << before[name];
                ::chmod((settings_dir() / name).c_str(), 0644);
            }
            for (const std::string& name : c.held) {
                const int fd = ::open((settings_dir() / name).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return "cannot hold " + name;
            }
            const fs::path elsewhere = fs::path(test::make_temp_dir("elsewhere")) / "notes.txt";
            std::ofstream(elsewhere.string()) << "the user's notes";
            ::chmod(elsewhere.c_str(), 0644);
            if (!c.symlink.empty()) fs::create_symlink(elsewhere, settings_dir() / c.symlink);
            if (!c.hard_link.empty()) fs::create_hard_link(elsewhere, settings_dir() / c.hard_link);
            log_message("mine", 1);
            const std::string taken = (settings_dir() / c.taken).string();
            if (log_file_path() != taken) return "log_file_path " + log_file_path();
            const auto lines = lines_of(test::read_file(taken));
            if (lines.size() != 2 || !std::regex_match(lines[0], kHeader) || lines[1].find("] mine") == std::string::npos)
                return "taken log: " + test::read_file(taken);
            struct stat st;
            if (::stat(taken.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600)
                return "taken log of mode " + std::to_string(st.st_mode & 07777);
            for (const auto& [name, text] : before) {
                if (name != c.taken && test::read_file((settings_dir() / name).string()) != text)
                    return name + " changed: " + test::read_file((settings_dir() / name).string());
                if (::stat((settings_dir() / name).c_str(), &st) != 0 || (st.st_mode & 07777) != 0600)
                    return name + " of mode " + std::to_string(st.st_mode & 07777) + ", not private as the log";
            }
            if (::stat(elsewhere.c_str(), &st) != 0 || (st.st_mode & 07777) != 0644)
                return "the user's file a link names changed its mode";
            return "";
        });
        // The other tests of this process share the folder.
        std::vector<fs::path> numbered;
        for (const auto& e : fs::directory_iterator(settings_dir()))
            if (e.path().filename() != "nimbrel.log" && e.path().extension() == ".log") numbered.push_back(e.path());
        for (const fs::path& p : numbered) fs::remove(p);
    }
}

// A link (or a named pipe) under the log's name is passed over like a held
// file: the file a link names is never emptied, and nothing waits on a pipe.
TEST(LogDeathTest, ALinkOrNamedPipeUnderTheLogsNameIsPassedOver) {
    for (const std::string kind : {"link", "pipe"}) {
        SCOPED_TRACE(kind);
        in_child([&]() -> std::string {
            fs::create_directories(settings_dir());
            const fs::path elsewhere = fs::path(test::make_temp_dir("elsewhere")) / "notes.txt";
            std::ofstream(elsewhere.string()) << "the user's own bytes";
            if (kind == "link") fs::create_symlink(elsewhere, log_path());
            else if (::mkfifo(log_path().c_str(), 0666) != 0) return "no pipe";
            ::alarm(10);  // a log waiting on the pipe ends the child
            log_message("mine", 1);
            const std::string taken = (settings_dir() / "nimbrel-2.log").string();
            if (log_file_path() != taken) return "log_file_path " + log_file_path();
            if (test::read_file(elsewhere.string()) != "the user's own bytes") return "the linked file changed";
            return "";
        });
        fs::remove_all(settings_dir());
    }
}
