// Files a user names to be read: only a regular file is read, and nothing
// else under the name (a named pipe above all, which would hold the host
// for good) is waited on.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "nbxsdk/host.h"
#include "tests/support/named_pipes.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

TEST(UserFile, OnlyARegularFileIsReadAndAnythingElseIsRefusedAtOnceNamingIt) {
    struct Case {
        const char* what;
        // Makes what the path is in `dir`; answers the path.
        std::string (*make)(const std::string& dir);
        const char* bytes;    // what is read, or null when refused or failed
        const char* reason;   // the end of `why`
        bool refused;
    };
    const Case cases[] = {
        {"a file",
         [](const std::string& dir) {
             std::ofstream(dir + "/prefs.json") << "{}";
             return dir + "/prefs.json";
         },
         "{}", "", false},
        {"the user's link to a file",
         [](const std::string& dir) {
             std::ofstream(dir + "/real.json") << "[1]";
             fs::create_symlink("real.json", dir + "/prefs.json");
             return dir + "/prefs.json";
         },
         "[1]", "", false},
        {"a named pipe",
         [](const std::string& dir) {
             nbx::test::make_pipe(dir + "/prefs.json");
             return dir + "/prefs.json";
         },
         nullptr, "\" is a named pipe, not a file: it is not read", true},
        {"a link to a named pipe",
         [](const std::string& dir) {
             nbx::test::make_pipe(dir + "/pipe");
             fs::create_symlink("pipe", dir + "/prefs.json");
             return dir + "/prefs.json";
         },
         nullptr, "\" is a named pipe, not a file: it is not read", true},
        {"a folder",
         [](const std::string& dir) {
             fs::create_directory(dir + "/prefs.json");
             return dir + "/prefs.json";
         },
         nullptr, "\" is a folder, not a file: it is not read", true},
        // A device of the test's own (a copy of the null device), so nothing
        // here depends on what the machine's /dev holds; empty where this
        // process may not make one.
        {"a device",
         [](const std::string& dir) {
             const std::string at = dir + "/null";
             return ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0 ? at : std::string();
         },
         nullptr, "/null\" is a device, not a file: it is not read", true},
        {"nothing", [](const std::string& dir) { return dir + "/missing.json"; }, nullptr,
         "/missing.json: cannot be opened (No such file or directory)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = nbx::test::make_temp_dir("user-file");
        const std::string path = c.make(dir);
        if (path.empty()) {
            ASSERT_EQ(errno, EPERM) << std::strerror(errno);
            continue;
        }
        std::string bytes, why;
        bool read = false, refused = false;
        EXPECT_TRUE(nbx::test::ends_without_waiting(
            dir, [&] { read = nbx::host::read_user_file(path, &bytes, &why, &refused); }));
        EXPECT_EQ(read, c.bytes != nullptr) << why;
        if (c.bytes) {
            EXPECT_EQ(bytes, c.bytes);
        }
        EXPECT_EQ(refused, c.refused);
        const std::string reason = c.reason;
        EXPECT_TRUE(why.size() >= reason.size() && why.compare(why.size() - reason.size(), reason.size(), reason) == 0)
            << why;
        // A refusal names the path as the user gave it.
        if (c.refused) {
            EXPECT_EQ(why.rfind("\"" + path + "\"", 0), 0u) << why;
        }
    }
}

}  // namespace
