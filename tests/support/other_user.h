#pragma once
// Another user, for what differs when a file is someone else's or the
// running user is not privileged: an unprivileged user and group other
// than the ones running the tests, how a program or a test's own code runs
// as that user, and a folder it can reach (the tests' home is private).
// Only root may act as another user: a test that needs one skips otherwise.
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include <boost/filesystem.hpp>

#include "tests/support/trusted_folder.h"

namespace nbx::test {

constexpr uid_t kOtherUser = 65533;
constexpr gid_t kOtherGroup = 65533;

// What goes before a program (run_host's `prefix`) to run it as the other
// user and group, without supplementary groups (util-linux's setpriv).
inline std::string as_other_user() {
    return "setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" + std::to_string(kOtherGroup) +
           " --clear-groups";
}

// Whether the tests can act as another user (they run as root).
inline bool can_act_as_other_user() { return ::geteuid() == 0; }

// The same with HOME at `home`, so that the program's settings and log go
// to a folder that user may write.
inline std::string as_other_user(const std::string& home) { return as_other_user() + " env HOME='" + home + "'"; }

// Runs `body` in a child process that is the other user as as_other_user
// makes it, and answers what `body` answered (0 to 254), or -1 when the
// child could not become that user or did not end by itself.
inline int run_as_other_user(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGroup, kOtherGroup, kOtherGroup) != 0 ||
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            std::_Exit(255);
        std::_Exit(body() & 0xff);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

// A new folder of `mode` (set as it is, whatever the umask) under /tmp,
// where every user can reach it; the caller removes it. Empty when it
// cannot be made. `under` "/" puts it where no folder other users may
// write lies above it (trusted_test_root()).
inline std::string make_shared_dir(const std::string& stem, mode_t mode, const std::string& under = "/tmp") {
    const std::string top = under == "/" ? trusted_test_root() : under;
    if (top.empty()) return "";
    std::string path = top + "/nbx-" + stem + "-XXXXXX";
    if (!::mkdtemp(path.data()) || ::chmod(path.c_str(), mode) != 0) return "";
    return path;
}

// A fresh folder under /tmp that every user may enter and read, removed
// with all it holds when the object goes.
class SharedTempDir {
public:
    explicit SharedTempDir(const std::string& stem, const std::string& under = "/tmp")
        : path_(make_shared_dir(stem, 0755, under)) {}
    ~SharedTempDir() {
        boost::system::error_code ec;
        if (!path_.empty()) boost::filesystem::remove_all(path_, ec);
    }
    SharedTempDir(const SharedTempDir&) = delete;
    SharedTempDir& operator=(const SharedTempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    // A folder in it that the other user owns and may write (as root);
    // the running user's own otherwise.
    std::string owned_by_other_user(const std::string& name) const {
        const std::string dir = path_ + "/" + name;
        boost::filesystem::create_directories(dir);
        if (can_act_as_other_user() && ::chown(dir.c_str(), kOtherUser, kOtherGroup) != 0) return std::string();
        return dir;
    }

private:
    std::string path_;
};

}  // namespace nbx::test
