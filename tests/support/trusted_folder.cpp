#include "tests/support/trusted_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <mutex>
#include <vector>

namespace nbx::test {
namespace {

// What lies on the way to a folder: the first folder there that users
// other than its owner may write, and whether every user may pass them all.
struct Way {
    bool known = false;
    std::string writable;
    bool enterable = true;
};

// The way from "/" to `folder` and `folder` itself, through links as the
// system resolves them.
Way way_to(const std::string& folder) {
    Way way;
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) return way;
    const std::string path = resolved;
    std::vector<std::string> folders{"/"};
    for (size_t slash = path.find('/', 1); path.size() > 1; slash = path.find('/', slash + 1)) {
        folders.push_back(path.substr(0, slash));
        if (slash == std::string::npos) break;
    }
    for (const std::string& at : folders) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return way;
        if ((st.st_mode & 022) != 0 && way.writable.empty()) way.writable = at;
        if ((st.st_mode & 01) == 0) way.enterable = false;
    }
    way.known = true;
    return way;
}

// `folder` in `parent`, made if need be, when the way there is sound: the
// folder the running user's, 0755.
std::string settle(const std::string& parent, const std::string& folder, bool for_everyone, std::string* why) {
    const Way way = way_to(parent);
    if (!way.known) {
        if (why->empty()) *why = "there is no folder " + parent;
        return "";
    }
    if (!way.writable.empty()) {
        if (why->empty()) *why = parent + " lies below " + way.writable + ", which other users may write";
        return "";
    }
    if (for_everyone && !way.enterable) {
        if (why->empty()) *why = parent + " is not a folder every user may enter";
        return "";
    }
    struct stat st;
    if ((::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) || ::lstat(folder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || ::chmod(folder.c_str(), 0755) != 0) {
        if (why->empty()) *why = "cannot make the folder " + folder + " of this user's own";
        return "";
    }
    return folder;
}

std::string choose() {
    const bool for_everyone = ::geteuid() == 0;  // root's tests run programs as another user in it
    const std::string build = NBX_TEST_TRUSTED_DIR;
    std::string why;
    std::string root = settle(build.substr(0, build.rfind('/')), build, for_everyone, &why);
    if (!root.empty()) return root;
    // The running user's home as the system knows it (the tests point HOME
    // at a fresh folder under /tmp), else /run, which only root may write.
    std::vector<std::pair<std::string, std::string>> places;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) {
        const std::string cache = std::string(pw->pw_dir) + "/.cache";
        ::mkdir(cache.c_str(), 0755);
        places.emplace_back(cache, cache + "/nbx-test-trusted");
    }
    places.emplace_back("/run", "/run/nbx-test-trusted");
    for (const auto& [parent, folder] : places) {
        std::string unused;
        root = settle(parent, folder, for_everyone, &unused);
        if (root.empty()) continue;
        std::printf("[trusted folder] %s: the tests' trusted folder is %s instead\n", why.c_str(), root.c_str());
        std::fflush(stdout);
        return root;
    }
    std::printf("[trusted folder] %s, and no other place will do: the tests that need one fail\n", why.c_str());
    std::fflush(stdout);
    return "";
}

}  // namespace

std::string trusted_test_root() {
    static std::once_flag once;
    static std::string root;
    std::call_once(once, [] { root = choose(); });
    return root;
}

}  // namespace nbx::test
