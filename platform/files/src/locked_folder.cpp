#include "nbxfiles/locked_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "held_folder_given.h"
#include "nbxfiles/lock_file.h"

namespace nbx::files {

namespace {

struct Tie {
    int dir;
    int lock;
    std::string name;
    bool let_go = false;
};

// The registry outlives every holder: a folder held by an object that
// lives till the process exits (a cache in a process-wide registry) is
// untied by its destructor after the statics made since main began are
// gone, so the registry is never destroyed.
std::mutex& ties_mutex() {
    static std::mutex* const m = new std::mutex;
    return *m;
}

// By the folder's descriptor: two holders of one folder within a process
// (the first's lock file gone, a second's made since) each write through a
// descriptor of their own, tied to their own lock file.
std::vector<Tie>& ties() {
    static std::vector<Tie>* const all = new std::vector<Tie>;
    return *all;
}

}  // namespace

void tie_folder_to_lock(int dir, int lock, const std::string& name) {
    std::lock_guard<std::mutex> guard(ties_mutex());
    for (Tie& t : ties()) {
        if (t.dir != dir) continue;
        t.lock = lock;
        t.name = name;
        t.let_go = false;
        return;
    }
    ties().push_back(Tie{dir, lock, name});
}

void let_go_of_lock(int lock) noexcept {
    const int err = errno;
    struct stat let_go;
    if (lock < 0 || ::fstat(lock, &let_go) != 0) {
        errno = err;
        return;
    }
    // A folder is tied to a descriptor of its own of the lock file (a
    // duplicate): the file, not the number, tells.
    std::lock_guard<std::mutex> guard(ties_mutex());
    for (Tie& t : ties()) {
        struct stat tied;
        if (!t.let_go && ::fstat(t.lock, &tied) == 0 && tied.st_dev == let_go.st_dev && tied.st_ino == let_go.st_ino)
            t.let_go = true;
    }
    errno = err;
}

void untie_folder(int dir) noexcept {
    std::lock_guard<std::mutex> guard(ties_mutex());
    std::vector<Tie>& all = ties();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->dir != dir) continue;
        all.erase(it);
        return;
    }
}

bool folder_still_held(int dir) noexcept {
    std::lock_guard<std::mutex> guard(ties_mutex());
    for (const Tie& t : ties()) {
        if (t.dir != dir) continue;
        if (!t.let_go && lock_file_named(dir, t.lock, t.name)) return true;
        errno = ENOLCK;
        return false;
    }
    return true;
}

bool folder_let_go(int dir) noexcept {
    std::lock_guard<std::mutex> guard(ties_mutex());
    for (const Tie& t : ties())
        if (t.dir == dir) return t.let_go;
    return false;
}

bool remove_name(int dir, const std::string& name, int flags) noexcept {
    if (!held_folder_given(dir) || !folder_still_held(dir)) return false;
    return ::unlinkat(dir, name.c_str(), flags) == 0;
}

}  // namespace nbx::files
