// Host strings and file names.

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "nbxsdk/strings.h"
#include "../internal.h"

// Holds text as UTF-8 bytes, and file names as such text with / between the parts. GetLength
// counts characters, while GetCStringLen and GetCString work in bytes, so a buffer needs the byte
// count plus one for the terminator. The Filename functions work on the text alone: they drop
// trailing slashes but keep a lone / as the root.
Int32 String::GetLength() const {
    Int32 n = 0;
    for (unsigned char c : s_)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Int32 String::GetCStringLen(Int32) const { return static_cast<Int32>(s_.size()); }

void String::GetCString(Char* buffer, Int32 max, Int32) const {
    if (!buffer || max < 1) return;
    // With max = 3 and a two-byte character at bytes 1 and 2 of a longer text, n starts at 2,
    // inside that character, and backs up to 1.
    size_t n = std::min(s_.size(), static_cast<size_t>(max - 1));
    // Do not cut a multi-byte character in two.
    if (n < s_.size())
        while (n > 0 && (static_cast<unsigned char>(s_[n]) & 0xC0) == 0x80) --n;
    std::memcpy(buffer, s_.data(), n);
    buffer[n] = 0;
}

void String::SetCString(const Char* text, Int32 len, Int32) {
    if (!text) {
        s_.clear();
        return;
    }
    // len is an upper limit: a terminator before it ends the text.
    s_ = len < 0 ? std::string(text) : std::string(text, strnlen(text, static_cast<size_t>(len)));
}

Int32 String::Compare(const String& other) const {
    const int c = s_.compare(other.s_);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Int32 String::ToInt32(Bool* error) const {
    const char* p = s_.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    // long can be wider than 32 bits, so errno alone does not catch every overflow. Trailing
    // spaces are accepted next, but "12x" is an error and gives 0.
    bool bad = end == p || errno != 0 || v < INT32_MIN || v > INT32_MAX;
    while (!bad && *end == ' ') ++end;
    bad = bad || *end != 0;
    if (error) *error = bad;
    return bad ? 0 : static_cast<Int32>(v);
}

Filename Filename::operator+(const Filename& o) const {
    const std::string& a = s_.Utf8();
    const std::string& b = o.s_.Utf8();
    if (a.empty()) return o;
    if (b.empty()) return *this;
    std::string r = a;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    size_t i = 0;
    while (i < b.size() && b[i] == '/') ++i;
    // "a//" and "/b" give "a/b"; a root gets no second slash, so "/" and "b" give "/b".
    if (r != "/") r += '/';
    r.append(b, i, std::string::npos);
    return Filename(String(std::move(r)));
}

Filename Filename::GetFile() const {
    std::string a = s_.Utf8();
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    const size_t k = a.rfind('/');
    return Filename(String(k == std::string::npos ? a : a.substr(k + 1)));
}

Filename Filename::GetDirectory() const {
    std::string a = s_.Utf8();
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    const size_t k = a.rfind('/');
    // "a/b/" gives "a", "/a" gives "/", and "a" gives an empty name.
    if (k == std::string::npos) return Filename();
    return Filename(String(k == 0 ? std::string("/") : a.substr(0, k)));
}

namespace nbx::host {

std::string number_text(Float v) {
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

}  // namespace nbx::host
