#pragma once
// What the plug-in leaves in a cache folder, told as it happens to whoever
// installed hooks for it (the plug-in's glue, for the headless host, which
// compares the folder with it once the steps are done: a file another
// process removed, replaced or changed since the run stored it is no work
// done). Told from the one place each happens: a complete cache file
// taking its name (CacheFile's rename, which every frame file and the
// restart state pass), and a run's removal of frame files (SimulationCache's
// clearings). Without hooks, nothing is told. The hooks are called on the
// thread that stored or removed the file.
#include <cstdint>
#include <string>

struct stat;

namespace nbx {

// What a file is on the disk: the device and inode that hold it, its size
// and the time its bytes last changed. A file replaced under its name has
// another inode; one written into since, another size or time.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_seconds = 0;
    int64_t mtime_nanoseconds = 0;
};
FileIdentity file_identity(const struct stat& st);

struct StoredFileHooks {
    // The complete file `identity` has taken the name `name` in the folder
    // whose path (as the run took it) is `folder`.
    void (*stored)(const std::string& folder, const std::string& name, const FileIdentity& identity) = nullptr;
    // The plug-in removed the file `name` from that folder itself; an empty
    // name: every file of the folder (a run clearing it).
    void (*removed)(const std::string& folder, const std::string& name) = nullptr;
};
// Installed once as the plug-in starts, and taken away (all null) as it
// ends, while no run goes on.
void set_stored_file_hooks(const StoredFileHooks& hooks);

// Never throw: what a hook cannot note is left untold.
void tell_file_stored(const std::string& folder, const std::string& name, const FileIdentity& identity) noexcept;
void tell_file_removed(const std::string& folder, const std::string& name) noexcept;

}  // namespace nbx
