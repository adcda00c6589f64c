#pragma once
// Incremental MD5 digest (RFC 1321). Misuse (updating or finalizing twice,
// reading before finalizing) prints a line to standard error instead of
// failing.
#include <cstdint>
#include <string>

namespace nbx::files {

class MD5 {
public:
    MD5();

    void update(const void* bytes, uint32_t length);
    void finalize();
    // 32 lower-case hexadecimal digits; empty before finalize().
    std::string hex_digest() const;

private:
    void transform(const uint8_t block[64]);

    uint32_t state_[4];
    uint32_t count_[2];  // bits processed, low word first
    uint8_t buffer_[64];
    uint8_t digest_[16];
    bool finalized_ = false;
};

std::string md5_hex(const std::string& text);

}  // namespace nbx::files
