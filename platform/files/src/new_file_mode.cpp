#include "nbxfiles/new_file_mode.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "nbxfiles/read_only.h"

namespace nbx::files {

namespace {

constexpr char kDefaultAcl[] = "system.posix_acl_default";

// The entries' tags, as the kernel stores them in the attribute.
enum : uint16_t {
    kUserObj = 0x01,
    kUser = 0x02,
    kGroupObj = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOther = 0x20,
};
constexpr uint32_t kVersion = 2;

uint32_t little_endian(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The attribute's bytes: empty with errno ENODATA where the folder has no
// default ACL; false where it cannot be read.
bool read_default_acl(int folder, std::vector<unsigned char>* out) {
    // A descriptor open with O_PATH takes no attribute call; the folder is
    // then asked through the process's own link to it, which names that
    // very folder, whatever its path names now.
    const std::string by_link = "/proc/self/fd/" + std::to_string(folder);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t n = ::fgetxattr(folder, kDefaultAcl, nullptr, 0);
        const bool through_link = n < 0 && errno == EBADF;
        if (through_link) n = ::getxattr(by_link.c_str(), kDefaultAcl, nullptr, 0);
        if (n < 0) return false;
        out->assign(size_t(n), 0);
        n = through_link ? ::getxattr(by_link.c_str(), kDefaultAcl, out->data(), out->size())
                         : ::fgetxattr(folder, kDefaultAcl, out->data(), out->size());
        if (n >= 0) {
            out->resize(size_t(n));
            return true;
        }
        if (errno != ERANGE) return false;  // grown meanwhile: asked again
    }
    return false;
}

// The default ACL's owner, group class and other bits (0777 at most), or
// -1 where the bytes do not read as an ACL; `*named` whether it names users
// or groups.
int acl_bits(const std::vector<unsigned char>& acl, bool* named_entries) {
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || little_endian(acl.data(), 4) != kVersion) return -1;
    int user_obj = -1, group_obj = -1, mask = -1, other = -1;
    bool named = false;
    for (size_t at = 4; at < acl.size(); at += 8) {
        const uint32_t tag = little_endian(&acl[at], 2), perm = little_endian(&acl[at + 2], 2);
        if (perm > 7) return -1;
        int* entry = nullptr;
        switch (tag) {
            case kUserObj: entry = &user_obj; break;
            case kGroupObj: entry = &group_obj; break;
            case kMask: entry = &mask; break;
            case kOther: entry = &other; break;
            case kUser:
            case kGroup: named = true; continue;
            default: return -1;
        }
        if (*entry >= 0) return -1;
        *entry = int(perm);
    }
    if (user_obj < 0 || group_obj < 0 || other < 0 || (named && mask < 0)) return -1;
    *named_entries = named;
    // The group class is the mask where there is one: the most a named
    // user or group and the owning group get.
    return user_obj << 6 | (mask >= 0 ? mask : group_obj) << 3 | other;
}

}  // namespace

unsigned int process_umask() noexcept {
    constexpr unsigned int kUnknown = 077;
    try {
        const int fd = open_to_read("/proc/self/status", LastName::follow, Wait::never);
        if (fd < 0) return kUnknown;
        std::string status;
        const bool read = read_rest(fd, &status);
        ::close(fd);
        if (!read) return kUnknown;
        const size_t at = status.find("\nUmask:");
        if (at == std::string::npos) return kUnknown;
        const char* p = status.c_str() + at + 7;
        while (*p == ' ' || *p == '\t') ++p;
        unsigned int mask = 0;
        int count = 0;
        for (; *p >= '0' && *p <= '7' && count < 4; ++p, ++count) mask = mask * 8 + unsigned(*p - '0');
        if (count == 0 || (*p != '\n' && *p != '\0')) return kUnknown;
        return mask & 0777;
    } catch (...) {
        return kUnknown;
    }
}

NewFileMode new_file_mode(int folder) noexcept {
    // Where nothing can be told, nothing beyond the owner.
    constexpr NewFileMode kUnknown{0600, 0700, false};
    try {
        std::vector<unsigned char> acl;
        if (!read_default_acl(folder, &acl)) {
            // No default ACL, or a file system without ACLs: the umask.
            if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)
                return NewFileMode{0666 & ~process_umask(), 0777, false};
            return kUnknown;
        }
        bool named = false;
        const int bits = acl_bits(acl, &named);
        if (bits < 0) return kUnknown;
        return NewFileMode{unsigned(bits) & 0666, unsigned(bits), true, named};
    } catch (...) {
        return kUnknown;
    }
}

}  // namespace nbx::files
