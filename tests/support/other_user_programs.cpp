#include "tests/support/other_user_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/other_user.h"
#include "tests/support/trusted_folder.h"

namespace nbx::test {
namespace {

namespace fs = std::filesystem;

// The build folder, whose test-trusted folder the tests' build names.
std::string build_dir() {
    const std::string trusted = NBX_TEST_TRUSTED_DIR;
    return trusted.substr(0, trusted.rfind('/'));
}

// The build's folders that hold programs and plug-ins, which the other
// user's copies mirror.
const char* const kProgramFolders[] = {"platform", "plugins", "tools"};

// Whether every user may pass every folder on the way to `path`.
bool every_user_reaches(const std::string& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    for (fs::path at = real;; at = at.parent_path()) {
        struct stat st;
        if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (at == at.root_path()) return true;
    }
}

// Whether `to` is `from` as linked or copied before.
bool same(const fs::path& from, const fs::path& to) {
    struct stat a, b;
    if (::stat(from.c_str(), &a) != 0 || ::stat(to.c_str(), &b) != 0) return false;
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           (a.st_mode & 07777) == (b.st_mode & 07777);
}

// `from` at `to`: a hard link, or a copy with its mode and time, put in
// place by a rename, so a test process running the one there meanwhile
// keeps it whole.
bool place(const fs::path& from, const fs::path& to) {
    if (same(from, to)) return true;
    std::error_code ec;
    const fs::path temp = to.string() + ".new-" + std::to_string(::getpid());
    fs::remove(temp, ec);
    fs::create_hard_link(from, temp, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::permissions(temp, fs::status(from).permissions(), ec);
        if (!ec) fs::last_write_time(temp, fs::last_write_time(from), ec);
    }
    if (!ec) fs::rename(temp, to, ec);
    if (ec) fs::remove(temp, ec);
    return same(from, to);
}

// Mirrors the build's program folders into `copy`, folders 0755.
bool mirror(const std::string& build, const std::string& copy) {
    std::error_code ec;
    for (const char* top : kProgramFolders) {
        const fs::path from = fs::path(build) / top;
        if (!fs::is_directory(from, ec)) continue;
        fs::create_directories(fs::path(copy) / top, ec);
        ::chmod((fs::path(copy) / top).c_str(), 0755);
        for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const fs::path rel = fs::relative(it->path(), build, ec);
            if (ec) return false;
            const fs::path to = fs::path(copy) / rel;
            if (it->is_directory(ec)) {
                // What a test build leaves there is not a program.
                if (it->path().filename() == "CMakeFiles") {
                    it.disable_recursion_pending();
                    continue;
                }
                fs::create_directories(to, ec);
                ::chmod(to.c_str(), 0755);
            } else if (it->is_regular_file(ec)) {
                // Programs and libraries: what may be run or loaded, and what
                // a plug-in reads beside itself.
                const std::string name = it->path().filename().string();
                const bool program = (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none;
                const bool beside_plugin = rel.begin() != rel.end() && *rel.begin() == "plugins";
                if ((program || beside_plugin || name.find(".so") != std::string::npos) && !place(it->path(), to))
                    return false;
            }
        }
        if (ec) return false;
    }
    return true;
}

struct Copies {
    bool needed = false;  // the build is out of the other user's reach
    std::string root;     // the mirror of the build, when needed
    std::string why;      // why the other user cannot run the programs, when so
};

const Copies& copies() {
    static std::once_flag once;
    static Copies c;
    std::call_once(once, [] {
        const std::string build = build_dir();
        if (every_user_reaches(build + "/platform")) return;
        c.needed = true;
        const std::string trusted = trusted_test_root();
        if (trusted.empty()) {
            c.why = "the build folder " + build + " is out of the other user's reach, and there is no folder for "
                    "copies of its programs they could reach";
            return;
        }
        // One mirror for each build: clones elsewhere may share the folder.
        char tag[32];
        std::snprintf(tag, sizeof tag, "%016zx", std::hash<std::string>{}(build));
        c.root = trusted + "/build-for-other-user-" + tag;
        std::error_code ec;
        fs::create_directories(c.root, ec);
        ::chmod(c.root.c_str(), 0755);
        if (!mirror(build, c.root)) {
            c.why = "the build folder " + build + " is out of the other user's reach, and its programs could not "
                    "be copied to " + c.root;
            c.root.clear();
        }
    });
    return c;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

bool other_user_can_run_programs(std::string* why) {
    if (!can_act_as_other_user()) {
        *why = "only root can run a program as another user";
        return false;
    }
    *why = copies().why;
    return why->empty();
}

std::string command_line(const std::string& prefix, const std::string& exe, const std::string& args) {
    std::string before = prefix, program = exe, arguments = args;
    const std::string other = as_other_user();
    const size_t start = prefix.find_first_not_of(' ');
    const bool as_other = start != std::string::npos && prefix.compare(start, other.size(), other) == 0;
    if (as_other && copies().needed && !copies().root.empty()) {
        const Copies& c = copies();
        const std::string build = build_dir();
        for (const char* top : kProgramFolders) {
            const std::string from = build + "/" + top + "/", to = c.root + "/" + top + "/";
            replace_all(program, from, to);
            replace_all(arguments, from, to);
        }
        before.insert(start + other.size(), " env 'LD_LIBRARY_PATH=" + c.root + "/platform/host'");
    }
    return before + " '" + program + "' " + arguments;
}

}  // namespace nbx::test
