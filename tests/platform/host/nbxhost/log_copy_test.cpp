// The copies of the plug-in's log the host keeps in the "runs" folder: each
// a new file under a name the host makes when it copies, never written
// through a file or link found under that name, and no more than the newest
// few, with nothing removed there that the host did not make.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "platform/host/nbxhost/log_copy.h"
#include "tests/support/test_env.h"

namespace nbx::host {
namespace {

namespace fs = std::filesystem;
using nbx::test::make_temp_dir;
using nbx::test::read_file;

// The regular files of a folder whose names a copy can have.
std::set<std::string> copies_in(const fs::path& dir) {
    static const boost::regex name(R"(\d{8}-\d{6}-\d+(-\d+)?\.log)");
    std::set<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        if (!e.is_symlink() && e.is_regular_file() && boost::regex_match(e.path().filename().string(), name))
            out.insert(e.path().filename().string());
    return out;
}

struct Runs {
    fs::path dir = make_temp_dir("logcopy");
    fs::path log = dir / "nimbrel.log";
    fs::path runs = dir / "runs";
    Runs() {
        std::ofstream(log) << "[0:00:00.001] this run's lines\n";
        fs::permissions(log, fs::perms(0600));  // as the plug-in makes it
    }
    std::string keep(std::string* why) { return keep_log_in_runs(log.string(), runs.string(), why); }
};

TEST(LogCopy, ACopyIsANewFileNamedWhenItIsMadeAndNeverGoesThroughAFileOrLinkUnderItsName) {
    Runs r;
    fs::create_directories(r.runs);
    // Whatever is found under the names this process would take around now:
    // a link to a file elsewhere and a file of someone else's.
    const fs::path outside = r.dir / "outside.txt";
    std::ofstream(outside) << "not the log";
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t <= now + 3; ++t) {
        const std::string name = log_copy_name(t, long(::getpid()));
        fs::create_symlink(outside, r.runs / name);
        std::ofstream(r.runs / (name.substr(0, name.size() - 4) + "-2.log")) << "someone else's";
    }
    std::string why;
    const std::string copy = r.keep(&why);
    ASSERT_FALSE(copy.empty()) << why;
    EXPECT_EQ(read_file(copy), read_file(r.log.string()));
    EXPECT_FALSE(fs::is_symlink(copy));
    // The user's alone, as the log is: it names their folders and files.
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms(0600));
    EXPECT_EQ(read_file(outside.string()), "not the log");
    // Named after the time it was made and the process, with a count after
    // both taken names.
    const std::string name = fs::path(copy).filename().string();
    bool known = false;
    for (std::time_t t = now; t <= now + 3 && !known; ++t) {
        const std::string base = log_copy_name(t, long(::getpid()));
        known = name == base.substr(0, base.size() - 4) + "-3.log";
    }
    EXPECT_TRUE(known) << name;
    for (const fs::directory_entry& e : fs::directory_iterator(r.runs)) {
        if (e.path() != fs::path(copy) && !e.is_symlink()) {
            EXPECT_EQ(read_file(e.path().string()), "someone else's");
        }
    }
}

// The runs folder keeps the newest copies, and the copies it keeps are
// private as the log is, however an earlier version left them; nothing
// else there goes or changes its mode, and a link under a copy's name
// leaves the file it names as it was. A run that keeps its copy elsewhere
// (--keep-log) makes the copies there private all the same.
TEST(LogCopy, TheRunsFolderKeepsTheNewestCopiesAndNothingElseOfItsGoes) {
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "the copy kept elsewhere" : "the copy kept in the folder");
        Runs r;
        fs::create_directories(r.runs);
        // Sixty copies of earlier runs, oldest first, open to all as an
        // earlier version left them, and what is not a copy: a link under
        // a copy's name, a file of another name, a folder.
        std::set<std::string> older;
        for (int i = 0; i < 60; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "20250101-00%02d%02d-%d.log", i / 60, i % 60, 100 + i);
            std::ofstream(r.runs / name) << i;
            fs::permissions(r.runs / name, fs::perms(0644));
            older.insert(name);
        }
        const fs::path outside = r.dir / "outside.log";
        std::ofstream(outside) << "kept";
        fs::permissions(outside, fs::perms(0644));
        fs::create_symlink(outside, r.runs / "20000101-000000-1.log");
        std::ofstream(r.runs / "notes.txt") << "mine";
        fs::permissions(r.runs / "notes.txt", fs::perms(0644));
        fs::create_directory(r.runs / "20000101-000000-2.log");

        std::string copy;
        if (elsewhere) {
            narrow_log_copies(r.runs.string());
        } else {
            std::string why;
            copy = r.keep(&why);
            ASSERT_FALSE(copy.empty()) << why;
        }
        const std::set<std::string> left = copies_in(r.runs);
        if (elsewhere) {
            EXPECT_EQ(left, older);
        } else {
            ASSERT_EQ(left.size(), size_t(kKeptLogCopies));
            EXPECT_EQ(left.count(fs::path(copy).filename().string()), 1u);
            // The oldest went; the newest 49 of the earlier ones stay.
            auto it = older.begin();
            for (size_t i = 0; i < older.size(); ++i, ++it)
                EXPECT_EQ(left.count(*it), i < older.size() - (kKeptLogCopies - 1) ? 0u : 1u) << *it;
        }
        for (const std::string& name : left)
            EXPECT_EQ(fs::status(r.runs / name).permissions(), fs::perms(0600)) << name;
        EXPECT_TRUE(fs::is_symlink(r.runs / "20000101-000000-1.log"));
        EXPECT_EQ(read_file(outside.string()), "kept");
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0644));
        EXPECT_EQ(read_file((r.runs / "notes.txt").string()), "mine");
        EXPECT_EQ(fs::status(r.runs / "notes.txt").permissions(), fs::perms(0644));
        EXPECT_TRUE(fs::is_directory(r.runs / "20000101-000000-2.log"));
    }
}

TEST(LogCopy, TheCopiesWrittenLongestAgoGoWhateverTheirNamesSay) {
    Runs r;
    fs::create_directories(r.runs);
    // 55 earlier copies written a minute apart, whose names run the other
    // way (local time set back, another time zone), and two copies of one
    // process written within one tick of the file system's clock, the
    // second with a count after the process ("-4242-2.log", which sorts
    // before "-4242.log" by its characters).
    const std::time_t base = 1577836800;   // 2020-01-01
    std::vector<std::string> names;
    for (int i = 0; i < 55; ++i) {
        const std::time_t stamp = base + (54 - i) * 60;
        std::tm tm{};
        gmtime_r(&stamp, &tm);
        char name[64];
        std::strftime(name, sizeof name, "%Y%m%d-%H%M%S", &tm);
        names.push_back(std::string(name) + "-" + std::to_string(1000 + i) + ".log");
    }
    names[5] = "20200601-000000-4242.log";
    names[6] = "20200601-000000-4242-2.log";
    for (int i = 0; i < 55; ++i) {
        const fs::path file = r.runs / names[size_t(i)];
        std::ofstream(file) << i;
        const struct timespec written{base + std::min(i, 5) * 60 + std::max(i - 6, 0) * 60, 0};
        const struct timespec times[2] = {written, written};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    }

    std::string why;
    const std::string copy = r.keep(&why);
    ASSERT_FALSE(copy.empty()) << why;
    const std::set<std::string> left = copies_in(r.runs);
    ASSERT_EQ(left.size(), size_t(kKeptLogCopies));
    EXPECT_EQ(left.count(fs::path(copy).filename().string()), 1u);
    // The six written first went, the plain name of the pair among them.
    for (int i = 0; i < 55; ++i) EXPECT_EQ(left.count(names[size_t(i)]), i < 6 ? 0u : 1u) << names[size_t(i)];

    // After the clock was set back every earlier copy carries a later time
    // than the one made now, which stays all the same.
    Runs back;
    fs::create_directories(back.runs);
    for (int i = 0; i < kKeptLogCopies; ++i) {
        const fs::path file = back.runs / ("20991231-0000" + std::to_string(10 + i) + "-7.log");
        std::ofstream(file) << i;
        const struct timespec written{4102444800 + i, 0};   // 2100-01-01
        const struct timespec times[2] = {written, written};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    }
    const std::string made = back.keep(&why);
    ASSERT_FALSE(made.empty()) << why;
    const std::set<std::string> kept = copies_in(back.runs);
    EXPECT_EQ(kept.size(), size_t(kKeptLogCopies));
    EXPECT_EQ(kept.count(fs::path(made).filename().string()), 1u);
    EXPECT_EQ(kept.count("20991231-000010-7.log"), 0u);
}

// A runs folder the host did not make for this user takes no copy: a link
// under its name, or a folder of another user's (one all may write, in a
// home others may write), or a runs folder to be made in a folder of
// another user's. Nothing is written there.
TEST(LogCopy, ARunsFolderThatIsALinkOrAnotherUsersTakesNoCopy) {
    enum class Kind { link, others_runs, others_folder };
    const struct {
        const char* what;
        Kind kind;
    } cases[] = {
        {"a link", Kind::link},
        {"another user's runs folder all may write", Kind::others_runs},
        {"no runs folder, in another user's folder all may write", Kind::others_folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root can give a folder to another user.
        if (c.kind != Kind::link && ::geteuid() != 0) continue;
        Runs r;
        const fs::path elsewhere = r.dir / "elsewhere";
        fs::create_directories(elsewhere);
        std::string expected;
        if (c.kind == Kind::link) {
            fs::create_directory_symlink(elsewhere, r.runs);
            expected = r.runs.string() + ": a link, not a folder";
        } else {
            const fs::path theirs = c.kind == Kind::others_runs ? r.runs : r.dir;
            fs::create_directories(theirs);
            ASSERT_EQ(::chown(theirs.c_str(), 65533, 65533), 0);
            ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
            expected = "\"" + theirs.string() +
                       "\" is a folder of user 65533: this user's files are not written into another user's folder";
        }
        std::string why;
        EXPECT_EQ(r.keep(&why), "");
        EXPECT_EQ(why, expected);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (c.kind == Kind::others_runs) {
            EXPECT_TRUE(fs::is_empty(r.runs));
        }
        if (c.kind == Kind::others_folder) {
            EXPECT_FALSE(fs::exists(r.runs));
        }
    }
}

// The copy --keep-log asks for goes where the user said, no more open than
// the log it copies (0600): a new file there is private as the log is, a
// file there keeps its owner and group but loses what the group and others
// could read, and a link the user made there stays, the file it names
// taking the copy.
TEST(LogCopy, ACopyAtTheUsersPathKeepsTheModeAndTheLinkThere) {
    const mode_t old_umask = ::umask(022);
    const struct {
        const char* what;
        bool linked;
        mode_t before;  // 0: nothing there
        mode_t after;
    } cases[] = {
        {"a new file", false, 0, 0600},
        {"a private file", false, 0600, 0600},
        {"a file all may read", false, 0644, 0600},
        {"a file the group may write", false, 0664, 0600},
        {"a link to a private file", true, 0600, 0600},
        {"a link to a file all may read", true, 0644, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Runs r;
        std::ofstream(r.log) << "this run's log";
        const fs::path path = r.dir / "kept.log";
        const fs::path file = c.linked ? r.dir / "elsewhere" / "kept.log" : path;
        fs::create_directories(file.parent_path());
        if (c.before) {
            std::ofstream(file) << "an older run's log";
            fs::permissions(file, fs::perms(c.before));
        }
        if (c.linked) fs::create_symlink(file, path);
        std::string why;
        ASSERT_TRUE(keep_log_as(r.log.string(), path.string(), &why)) << why;
        EXPECT_EQ(fs::is_symlink(path), c.linked);
        EXPECT_EQ(read_file(file.string()), "this run's log");
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(c.after));
    }
    ::umask(old_umask);
    // A named pipe there (or /dev/null) stays what it is: no copy is kept.
    Runs r;
    std::ofstream(r.log) << "this run's log";
    const fs::path pipe = r.dir / "pipe.log";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string why;
    EXPECT_FALSE(keep_log_as(r.log.string(), pipe.string(), &why));
    EXPECT_EQ(why, "\"" + pipe.string() + "\" is a named pipe, not a file: it is not written");
    EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace nbx::host
