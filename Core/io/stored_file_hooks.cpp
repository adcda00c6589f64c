#include "Core/io/stored_file_hooks.h"

#include <sys/stat.h>

#include <atomic>

namespace nbx {

namespace {

using StoredHook = decltype(StoredFileHooks::stored);
using RemovedHook = decltype(StoredFileHooks::removed);

// Read on the threads that store frames while the plug-in's start or end
// may set them: each a pointer of its own, read whole.
std::atomic<StoredHook> g_stored{nullptr};
std::atomic<RemovedHook> g_removed{nullptr};

}  // namespace

FileIdentity file_identity(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    id.mtime_nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return id;
}

void set_stored_file_hooks(const StoredFileHooks& hooks) {
    g_stored.store(hooks.stored);
    g_removed.store(hooks.removed);
}

// A hook that fails (no memory for the name) leaves the file as it is: the
// store or the removal has happened whatever the hook could note of it.
void tell_file_stored(const std::string& folder, const std::string& name, const FileIdentity& identity) noexcept {
    try {
        if (const StoredHook hook = g_stored.load()) hook(folder, name, identity);
    } catch (...) {
    }
}

void tell_file_removed(const std::string& folder, const std::string& name) noexcept {
    try {
        if (const RemovedHook hook = g_removed.load()) hook(folder, name);
    } catch (...) {
    }
}

}  // namespace nbx
