#pragma once
// Acting as another user: as root, the host runs through setpriv as uid and
// gid 65533 with no supplementary groups, so that modes and owners stop it
// as they stop any user (root passes them all). What it reads or writes
// must then lie outside the test process's HOME, which is private to it: a
// shared folder under /tmp that every user may enter.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

namespace nbx::test {

constexpr uid_t kOtherUserId = 65533;

// Whether the tests can act as another user (they run as root).
inline bool can_act_as_other_user() { return ::geteuid() == 0; }

// The shell prefix that runs a command as the other user, with HOME at
// `home` (its settings and log go there: a folder it may write).
inline std::string as_other_user(const std::string& home) {
    return "setpriv --reuid=" + std::to_string(kOtherUserId) + " --regid=" + std::to_string(kOtherUserId) +
           " --clear-groups env HOME='" + home + "'";
}

// A fresh folder under /tmp that every user may enter and read, removed
// with all it holds when the object goes.
class SharedTempDir {
public:
    explicit SharedTempDir(const std::string& stem) {
        std::string tmpl = "/tmp/nbx-" + stem + "-XXXXXX";
        if (::mkdtemp(tmpl.data())) {
            path_ = tmpl;
            ::chmod(tmpl.c_str(), 0755);
        }
    }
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
        if (can_act_as_other_user()) {
            if (::chown(dir.c_str(), kOtherUserId, kOtherUserId) != 0) return std::string();
        }
        return dir;
    }

private:
    std::string path_;
};

}  // namespace nbx::test
