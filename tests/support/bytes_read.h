#pragma once
// The bytes this process has read so far, as the system counts them (the
// "rchar" of /proc/self/io), or -1 where it does not count them: a test
// compares them before and after a call to show what the call did not
// read, with no clock involved.
#include <fstream>
#include <string>

namespace nbx::test {

inline long long bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        long long n = 0;
        io >> n;
        if (key == "rchar:") return n;
    }
    return -1;
}

}  // namespace nbx::test
