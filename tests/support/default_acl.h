#pragma once
// Gives a folder a default ACL, as `setfacl -d` would: the access a file
// made in it gets in place of the umask's. Written as the kernel stores it
// (the extended attribute), so a test needs no tool for it.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace nbx::test {

// A named user's entry of a default ACL.
struct NamedUser {
    uint32_t uid;
    unsigned int perm;  // rwx as 0..7
};

// `bits` are the owner's, the owning group's and others' entries as the
// digits of a mode (0750: rwx, r-x, ---); `mask`, where >= 0, the mask's
// rwx, which a named entry needs. False with errno set where the folder's
// file system keeps no ACL (ENOTSUP), the test then has nothing to test.
inline bool set_default_acl(const std::string& dir, unsigned int bits, int mask = -1,
                            const std::vector<NamedUser>& users = {}) {
    std::string value;
    const auto put = [&value](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) value.push_back(char((v >> (8 * i)) & 0xff));
    };
    const auto entry = [&put](uint16_t tag, unsigned int perm, uint32_t id) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    };
    constexpr uint32_t kNoId = 0xffffffffu;
    put(2, 4);  // the format's version
    entry(0x01, (bits >> 6) & 7, kNoId);
    for (const NamedUser& u : users) entry(0x02, u.perm, u.uid);
    entry(0x04, (bits >> 3) & 7, kNoId);
    if (mask >= 0) entry(0x10, unsigned(mask) & 7, kNoId);
    entry(0x20, bits & 7, kNoId);
    return ::setxattr(dir.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) == 0;
}

}  // namespace nbx::test
