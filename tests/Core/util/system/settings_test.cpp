/*
 * Checks how Settings reads, changes and saves its JSON file, working on a real file in the
 * settings folder. Cases put text there or start without it, build a Settings, and compare what a
 * save or the destructor leaves on disk. The fixture removes the settings file and marks the end
 * of the log before a case, so log checks see only new lines. Cases that change HOME or the
 * running user do so in EXPECT_EXIT children, which report through their exit status, so the
 * change does not reach later cases.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "Core/util/system/log.h"
#include "Core/util/system/settings.h"
#include "tests/support/test_env.h"

using namespace nbx;
namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

// Asked anew at each use, not kept: the children change HOME and then expect the path under the
// new one.
std::string settings_path() { return Settings::file_path().string(); }
std::string log_path() { return (settings_dir() / "nimbrel.log").string(); }

// The unnamed stream closes at the end of its statement, so the text is in the file before a
// Settings or a read opens it.
void write_text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> folder_entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(settings_dir()))
        names.push_back(e.path().filename().string());
    // A directory iterator gives names in no set order; sorted, they can be compared with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// Every case starts without a settings file; the log in the same folder
// stays, and each case reads only what it appended.
class SettingsTest : public ::testing::Test {
protected:
    // The order counts. Releasing the shared instance may save it, so that comes before the file
    // is removed. The log is opened before it is measured, so its opening text is not taken for a
    // case's own.
    void SetUp() override {
        Settings::release_instance();
        log_message("settings test", 0);  // opens the log
        fs::remove(settings_path());
        log_start_ = test::read_file(log_path()).size();
    }
    void TearDown() override { Settings::release_instance(); }

    // The log must only grow during a case: substr throws if the file has become shorter than
    // log_start_.
    std::string new_log() const { return test::read_file(log_path()).substr(log_start_); }

    size_t log_start_ = 0;
};

}  // namespace

TEST_F(SettingsTest, MissingFileGivesDefaultsAndSaveWritesOnlyNewMembers) {
    {
        Settings s;
        EXPECT_EQ(s.get_string("k", "x"), "x");
        EXPECT_FALSE(s.get_date("last_update_check"));
        s.set_string("a", "1");
    }  // saved by the destructor
    // Asking for the absent keys above added no members.
    EXPECT_EQ(test::read_file(settings_path()), R"({"a":"1"})");
    EXPECT_EQ(new_log().find("Parse error"), std::string::npos);
    // The list is exact, so a temporary file left by the save would fail the case.
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"nimbrel.log", "nimbrel.settings"}));
}

TEST_F(SettingsTest, UnusableFileGivesEmptySettings) {
    // The first three texts are valid JSON but not objects and give empty settings without a log
    // line; the other four fail to parse and log the parser's message.
    struct Case {
        const char* text;
        const char* logged;  // nullptr: nothing logged
    } cases[] = {
        {R"(["a","b"])", nullptr},
        {R"("text")", nullptr},
        {"42", nullptr},
        {R"({"a":)", "Invalid value."},
        {R"({"a":"1"} x)", "The document root must not be followed by other values."},
        {R"({"a" "1"})", "Missing a colon after a name of object member."},
        {"", "The document is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(settings_path(), c.text);
        // The log grows over the loop, so each text needs its own start.
        const size_t start = test::read_file(log_path()).size();
        // Held by pointer so that reset() can run the destructor's save while the loop can still
        // check the file.
        auto s = std::make_unique<Settings>();
        // Nothing of a bad file is kept: {"a":"1"} x holds a complete member a, and still the
        // default comes back.
        EXPECT_EQ(s->get_string("a", "d"), "d");
        const std::string logged = test::read_file(log_path()).substr(start);
        if (c.logged) {
            EXPECT_NE(logged.find("Parse error in " + settings_path() + ": " + c.logged + "\n"),
                      std::string::npos)
                << logged;
        } else {
            EXPECT_EQ(logged, "");
        }
        s->set_string("b", "2");
        s.reset();  // the next save replaces the unusable file
        EXPECT_EQ(test::read_file(settings_path()), R"({"b":"2"})");
    }
}

TEST_F(SettingsTest, ValuesAndMemberOrder) {
    write_text(settings_path(), R"({"a":"1","b":"2","n":3,"c":"3"})");
    Settings s;
    EXPECT_EQ(s.get_string("a", ""), "1");
    EXPECT_EQ(s.get_string("n", "d"), "d");  // not a string
    EXPECT_FALSE(s.get_date("n"));
    // Setting an existing key replaces a value of another type in place, so n keeps its position.
    s.set_string("n", "now text");
    EXPECT_EQ(s.get_string("n", "d"), "now text");

    s.remove("a");  // the last member takes its place
    s.remove("missing");
    s.set_string("quote", "say \"hi\"\n\xC3\xA9");
    s.save();
    // From a, b, n, c, removing a moves c to the front, giving c, b, n; quote is then appended.
    // The quote marks and the newline are escaped, the two UTF-8 bytes written as they are.
    EXPECT_EQ(test::read_file(settings_path()),
              "{\"c\":\"3\",\"b\":\"2\",\"n\":\"now text\",\"quote\":\"say \\\"hi\\\"\\n\xC3\xA9\"}");

    Settings reread;
    EXPECT_EQ(reread.get_string("quote", ""), "say \"hi\"\n\xC3\xA9");
}

// A number a user writes by hand, as a JSON number or as text.
TEST_F(SettingsTest, NumbersAsJsonNumbersOrAsText) {
    // Text counts as a number only when all of it is one, blanks around it aside: " 8.5 " gives
    // 8.5, while "5s" gives none. true and null do not turn into 1 and 0.
    write_text(settings_path(), R"({"int":5,"real":2.5,"big":1e300,"text":"7","blanks":" 8.5 ","neg":"-3",)"
                                R"("unit":"5s","word":"five","empty":"","bool":true,"null":null,"list":[1]})");
    const Settings s;
    const struct {
        const char* key;
        std::optional<double> number;
    } cases[] = {
        {"int", 5.0},      {"real", 2.5},           {"big", 1e300},         {"text", 7.0},
        {"blanks", 8.5},   {"neg", -3.0},           {"unit", std::nullopt}, {"word", std::nullopt},
        {"empty", std::nullopt}, {"bool", std::nullopt}, {"null", std::nullopt}, {"list", std::nullopt},
        {"missing", std::nullopt},
    };
    // Comparing optionals keeps "no number" apart from 0.
    for (const auto& c : cases) EXPECT_EQ(s.get_number(c.key), c.number) << c.key;
}

TEST_F(SettingsTest, DatesRoundTripThroughTheFile) {
    const pt::ptime whole(boost::gregorian::date(2023, 11, 7), pt::time_duration(21, 4, 5));
    // A quarter of a second more, which the saved text has to carry besides the whole seconds.
    const pt::ptime fraction = whole + pt::microseconds(250000);
    {
        Settings s;
        s.set_date("last_update_check", whole);
        s.set_date("other", fraction);
        EXPECT_EQ(s.get_string("last_update_check", ""), "2023-11-07T21:04:05");
        EXPECT_EQ(s.get_date("last_update_check"), whole);
    }
    // The first Settings saved at the end of its block, so these dates are parsed from the file.
    Settings s;
    EXPECT_EQ(s.get_date("last_update_check"), whole);
    EXPECT_EQ(s.get_date("other"), fraction);

    // Empty text, a word, a blank in place of the T and a month 13 each give no date rather than
    // an exception.
    for (const char* bad : {"", "yesterday", "2023-11-07 21:04:05", "2023-13-07T21:04:05"}) {
        s.set_string("d", bad);
        EXPECT_FALSE(s.get_date("d")) << bad;
    }
}

TEST_F(SettingsTest, InstanceIsSharedAndSavesWhenReleased) {
    auto a = Settings::instance();
    EXPECT_EQ(a, Settings::instance());
    a->set_string("k", "v");
    // The case's own handle goes first, so that releasing the shared instance ends the object and
    // thereby saves it.
    a.reset();
    Settings::release_instance();
    EXPECT_EQ(test::read_file(settings_path()), R"({"k":"v"})");
    EXPECT_EQ(Settings::instance()->get_string("k", ""), "v");
}

// A folder the process cannot write to: save raises, the destructor logs and
// swallows the error, and the old file stays as it was. Root ignores folder
// permissions, so the scenario then runs as an unprivileged user in a child.
TEST_F(SettingsTest, UnwritableFolderKeepsTheOldFile) {
    const std::string old_text = R"({"old":"1"})";
    write_text(settings_path(), old_text);
    const std::string expected = "Failed to write settings to " + settings_path();
    ::chmod(test::temp_home().c_str(), 0755);
    ::chmod(settings_dir().c_str(), 0555);
    // The group goes before the user, as setgid needs the privilege setuid gives up. The inner
    // block closes before _Exit, which runs no destructors of locals, so the Settings destructor
    // makes its own failing save and logs it.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                std::cerr << "cannot drop privileges";
                std::_Exit(1);
            }
            std::string err;
            {
                Settings s;
                s.set_string("new", "2");
                try {
                    s.save();
                    err += "save did not raise; ";
                } catch (const std::runtime_error& e) {
                    // Failures are gathered as text, since an EXPECT failing in the child would
                    // not be counted in the parent; any text turns the exit status into 1.
                    if (e.what() != expected) err += std::string("raised ") + e.what() + "; ";
                }
            }
            std::cerr << err;
            std::_Exit(err.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::chmod(settings_dir().c_str(), 0755);

    EXPECT_EQ(test::read_file(settings_path()), old_text);
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"nimbrel.log", "nimbrel.settings"}));
    // The child wrote this line to the log file the parent reads here.
    EXPECT_NE(new_log().find("Exception during Settings::save(): " + expected + "\n"),
              std::string::npos)
        << new_log();
}

// Each case runs with HOME elsewhere, in a child, to leave this process's
// log folder alone.
TEST_F(SettingsTest, SaveCreatesTheFolderOrRaisesItsError) {
    const std::string home = test::make_temp_dir("home");
    // _Exit skips the destructor of s, so the file can only come from the explicit save, which has
    // to make the folder under the new home first.
    EXPECT_EXIT(
        {
            ::setenv("HOME", home.c_str(), 1);
            std::string err;
            Settings s;
            s.set_string("a", "1");
            s.save();
            if (test::read_file(settings_path()) != R"({"a":"1"})") err = "not written";
            std::cerr << err;
            std::_Exit(err.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    const std::string blocked = test::make_temp_dir("blocked");
    // A plain file takes the name the folder needs, so the folder cannot be made even by root,
    // whom permissions would not stop.
    write_text(blocked + "/korvex", "a file where the folder belongs");
    // The child exits with 0 for the expected message, 2 for another one and 1 when save returns
    // without raising.
    EXPECT_EXIT(
        {
            ::setenv("HOME", blocked.c_str(), 1);
            Settings s;
            try {
                s.save();
            } catch (const std::runtime_error& e) {
                // The folder is reached by the files library's walk, which
                // says which file it could not write.
                std::_Exit(std::string(e.what()) == "Failed to write settings to " + settings_path() ? 0 : 2);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A save killed before its rename leaves "nimbrel.settings.<pid>.<n>.tmp";
// the next save removes it once that process is gone.
TEST_F(SettingsTest, SaveRemovesTheTemporaryOfAKilledSave) {
    // A child that exits at once and is waited for gives a pid that was real and is now gone.
    // Without waitpid it would stay as a zombie, whose pid still exists.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) std::_Exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    const std::string stale = settings_path() + "." + std::to_string(gone) + ".0.tmp";
    write_text(stale, R"({"half":)");

    Settings s;
    s.set_string("a", "1");
    s.save();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"nimbrel.log", "nimbrel.settings"}));
}
