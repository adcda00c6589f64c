/*
 * Reads the numeric words of a step strictly and words the refusal when one is unusable. The
 * readers accept a word only if all of it parses; step_numbers_refused picks the readers by the
 * step's name and throws the values away, keeping only the verdict. The step code reads the same
 * words again and often ignores the readers' answer, so it relies on this check having passed
 * first.
 */
#include "step_numbers.h"

#include <charconv>

#include "frame_args.h"
#include "nbxsdk/renderer.h"

namespace nbx::host {

bool read_whole(const std::string& s, Int32* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    // from_chars stops at the first character it cannot use, so the end must be checked too: "12x"
    // is refused, though *v already holds 12. An empty or overflowing word leaves *v as it was.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool read_count(const std::string& s, Int32* v) { return read_whole(s, v) && *v >= 0; }

bool read_seconds(const std::string& s, double* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && *v >= 0;
}

// Words are indexed without a look at the step's length, except for optional ones, so the caller
// must have settled the word count.
std::string step_numbers_refused(const std::vector<std::string>& step) {
    const std::string& name = step[0];
    Int32 n = 0;
    double seconds = 0.0;
    // The seconds of a wait come last, and are optional.
    const auto seconds_at = [&](size_t at) {
        // The length is tested first: a bare "wait" has size 1, so seconds_at(1) passes without
        // touching step[1].
        return step.size() <= at || read_seconds(step[at], &seconds)
                   ? std::string()
                   : name + ": seconds, a number of at least 0, given as \"" + step[at] + "\"";
    };
    if (name == "wait") return seconds_at(1);
    if (name == "wait-files") {
        if (!read_count(step[3], &n)) return name + ": a number of files, given as \"" + step[3] + "\"";
        return seconds_at(4);
    }
    if (name == "wait-frames") {
        if (!read_count(step[1], &n)) return name + ": a number of frames, given as \"" + step[1] + "\"";
        return seconds_at(2);
    }
    if (name == "wait-core") {
        // The id may be negative, the count may not; n is overwritten because only validity
        // matters here.
        if (!read_whole(step[1], &n) || !read_count(step[2], &n))
            return name + ": an id and a count, given as \"" + step[1] + " " + step[2] + "\"";
        return seconds_at(3);
    }
    if (name == "particles") {
        Int32 first = 0, last = 0;
        // One frame is a valid range: "5 5" passes, "7 3" does not.
        if (!read_whole(step[2], &first) || !read_whole(step[3], &last) || first > last)
            return name + ": frames FIRST LAST, two whole numbers with FIRST <= LAST, given as \"" + step[2] + " " +
                   step[3] + "\"";
    }
    if (name == "sleep" && !read_count(step[1], &n)) return name + ": milliseconds, given as \"" + step[1] + "\"";
    if (name == "time" && !read_whole(step[1], &n)) return name + ": a frame number, given as \"" + step[1] + "\"";
    if (name == "render" || name == "draw") {
        Int32 first = 0, last = 0, every = 1, width = 0, height = 0;
        if (!parse_frames(step[1], &first, &last, &every))
            return name + ": frames N, A..B or A..B:S, given as \"" + step[1] + "\"";
        // Frame 0 only tests whether the name has a place for a number; a single frame needs none.
        std::string probe;
        if (first != last && !frame_file(step[2], 0, &probe))
            return name + ": several frames need %04d in the file name";
        if (step.size() == 5 && (!read_whole(step[3], &width) || !read_whole(step[4], &height) || width < 1 || height < 1))
            return name + ": width and height in pixels, two whole numbers of at least 1 (such as 640 360), given as \"" +
                   step[3] + " " + step[4] + "\"";
        // A picture whose pixels cannot be had would end the host only once
        // it comes to be drawn, after whatever the steps before it did.
        if (step.size() == 5)
            if (const std::string refused = picture_size_refused(width, height); !refused.empty())
                return name + ": " + refused;
    }
    // Steps without a branch above, such as "open", end here too and count as accepted.
    return std::string();
}

}  // namespace nbx::host
