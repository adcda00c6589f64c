#pragma once
// A file damaged as a disk or a copy damages it: a few bytes flipped past
// its beginning, so that a cache frame's index still reads and its payload
// does not decode.
#include <fstream>
#include <string>

namespace nbx::test {

// Flips every 97th byte from offset 300 on; false when the file is shorter.
inline bool damage_payload(const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) return false;
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    if (size <= 300) return false;
    for (std::streamoff at = 300; at < size; at += 97) {
        f.seekg(at);
        const int c = f.get();
        f.seekp(at);
        f.put(static_cast<char>(c ^ 0x5a));
    }
    return bool(f);
}

}  // namespace nbx::test
