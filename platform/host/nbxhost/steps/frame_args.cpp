/*
 * Reads the frame arguments of the picture steps and builds numbered file names, each function
 * returning false for malformed text, at times after some outputs were already written.
 */
#include "frame_args.h"

#include <cctype>
#include <charconv>
#include <cstdint>

namespace nbx::host {

namespace {

bool to_int(const std::string& s, Int32* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    // The whole text must be the number: "12x", "+3" and an empty string all fail.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

bool parse_frames(const std::string& s, Int32* first, Int32* last, Int32* step) {
    *step = 1;
    std::string range = s;
    const size_t colon = s.find(':');
    // The step is cut off first, so "0..48:12" leaves "0..48" for the search for dots.
    if (colon != std::string::npos) {
        if (!to_int(s.substr(colon + 1), step) || *step < 1) return false;
        range = s.substr(0, colon);
    }
    const size_t dots = range.find("..");
    if (dots == std::string::npos) {
        if (!to_int(range, first)) return false;
        *last = *first;
        return true;
    }
    return to_int(range.substr(0, dots), first) && to_int(range.substr(dots + 2), last) && *first <= *last;
}

int64_t last_of_frames(Int32 first, Int32 last, Int32 step) {
    // Whole division drops the remainder: 0..50 by 12 gives 50 / 12 * 12 = 48.
    return first + (int64_t(last) - first) / step * step;
}

bool frame_file(const std::string& pattern, Int32 frame, std::string* out) {
    const size_t at = pattern.find('%');
    if (at == std::string::npos) return false;
    size_t i = at + 1;
    int width = 0;
    if (i < pattern.size() && pattern[i] == '0') {
        ++i;
        // Reading stops once the width reaches 10, which keeps it below 100; in "%0100d" the third
        // digit then fails the test for 'd'.
        while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i])) && width < 10)
            width = width * 10 + (pattern[i++] - '0');
    }
    if (i >= pattern.size() || pattern[i] != 'd') return false;
    // In 64 bits: the first frame a time holds has no positive counterpart in 32.
    const int64_t wide = frame;
    std::string number = std::to_string(wide < 0 ? -wide : wide);
    // Zeros fill the digits before the sign goes on, so "%04d" turns -7 into "-0007".
    if (number.size() < size_t(width)) number.insert(0, size_t(width) - number.size(), '0');
    if (frame < 0) number.insert(0, 1, '-');
    *out = pattern.substr(0, at) + number + pattern.substr(i + 1);
    return true;
}

}  // namespace nbx::host
