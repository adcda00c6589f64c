#include "nbxsdk/process_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "nbxfiles/read_only.h"

namespace nbx::host {

namespace {

// The text of a file of the system's (/proc, a control group's); empty
// where it cannot be read.
std::string file_text(const std::string& path) {
    std::string text;
    if (!files::read_whole(path, &text)) text.clear();
    return text;
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) out.push_back(part);
    return out;
}

// A limit file's number; 0 for none ("max", or no file).
uint64_t limit_in(const std::string& path) {
    std::istringstream in(file_text(path));
    uint64_t n = 0;
    return in >> n ? n : 0;
}

// The group's path under a mount of its hierarchy whose root is
// `mount_root`; false where the group is not under it.
bool path_under_mount(const std::string& group, const std::string& mount_root, std::string* relative) {
    if (mount_root == "/") {
        *relative = group;
        return true;
    }
    if (group.compare(0, mount_root.size(), mount_root) != 0 ||
        (group.size() > mount_root.size() && group[mount_root.size()] != '/'))
        return false;
    *relative = group.substr(mount_root.size());
    return true;
}

}  // namespace

uint64_t cgroup_memory_limit(const std::string& cgroups, const std::string& mountinfo, const std::string& root) {
    // The group of the unified hierarchy ("0::/path"), and that of the
    // hierarchy the memory controller is in where it has its own.
    std::string unified, memory;
    bool has_unified = false, has_memory = false;
    for (const std::string& line : split(cgroups, '\n')) {
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            unified = path;
            has_unified = true;
        }
        for (const std::string& c : split(controllers, ','))
            if (c == "memory") {
                memory = path;
                has_memory = true;
            }
    }
    uint64_t least = 0;
    for (const std::string& line : split(mountinfo, '\n')) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream in(line);
        std::string id, parent, device, mount_root, mount_point, options, field;
        if (!(in >> id >> parent >> device >> mount_root >> mount_point >> options)) continue;
        while (in >> field && field != "-") {
        }
        std::string type, source, super;
        if (!(in >> type >> source >> super)) continue;
        std::string group, file;
        if (type == "cgroup2" && has_unified) {
            group = unified;
            file = "memory.max";
        } else if (type == "cgroup" && has_memory) {
            bool memory_mount = false;
            for (const std::string& o : split(super, ',')) memory_mount |= o == "memory";
            if (!memory_mount) continue;
            group = memory;
            file = "memory.limit_in_bytes";
        } else {
            continue;
        }
        std::string relative;
        if (!path_under_mount(group, mount_root, &relative)) continue;
        // The group's limit and those of the groups above it, up to the
        // mount's root: any of them bounds the process.
        while (true) {
            const uint64_t n = limit_in(root + mount_point + relative + "/" + file);
            if (n > 0 && (least == 0 || n < least)) least = n;
            if (relative.empty() || relative == "/") break;
            const size_t slash = relative.rfind('/');
            relative = slash == std::string::npos ? std::string() : relative.substr(0, slash);
        }
    }
    return least;
}

MemoryBound process_memory_bound() {
    MemoryBound bound;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) bound = MemoryBound{uint64_t(pages) * uint64_t(page), "this machine's memory"};
    const auto take = [&bound](uint64_t bytes, const char* what) {
        if (bytes > 0 && (bound.bytes == 0 || bytes < bound.bytes)) bound = MemoryBound{bytes, what};
    };
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        take(uint64_t(limit.rlim_cur), "this process's address-space limit");
    take(cgroup_memory_limit(file_text("/proc/self/cgroup"), file_text("/proc/self/mountinfo"), ""),
         "the memory limit of this process's control group");
    return bound;
}

}  // namespace nbx::host
