#pragma once
// The memory this process may have: the machine's physical memory, or less
// where the process's address space is limited (ulimit -v) or its control
// group's memory is (a container's or a farm job's limit). What a picture's
// pixels need is weighed against the least of them, so that a job under a
// limit is refused before it simulates rather than when it comes to render.
#include <cstdint>
#include <string>

namespace nbx::host {

struct MemoryBound {
    // 0 where nothing is known.
    uint64_t bytes = 0;
    // What the bound is, for a message: "this machine's memory", ...
    std::string what;
};

MemoryBound process_memory_bound();

// The least memory limit of the control groups the process is in and
// those above them (cgroup v2 memory.max, v1 memory.limit_in_bytes), from
// `cgroups` and `mountinfo` as /proc/self/cgroup and /proc/self/mountinfo
// read, their files read under `root` ("" for the system's own); 0 for
// none.
uint64_t cgroup_memory_limit(const std::string& cgroups, const std::string& mountinfo, const std::string& root);

}  // namespace nbx::host
