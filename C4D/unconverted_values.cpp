#include "C4D/unconverted_values.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>

#include "Core/util/system/console_notice.h"
#include "Core/util/system/log.h"

namespace nbx {
namespace {

// The shortest text that reads back as `v` ("2.5", "inf", "nan"): as a
// float where `v` is one (most old values are, and a step's results all
// are), so 0.08 reads 0.08 and not its double's 17 digits.
std::string number_text(Float v) {
    if (std::isnan(v)) return "nan";
    char text[32];
    const float single = static_cast<float>(v);
    const std::to_chars_result r = single == v ? std::to_chars(text, text + sizeof text, single)
                                               : std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

}  // namespace

Float UnconvertedValues::keep_finite(Float old, float converted, const std::string& what) {
    if (!std::isfinite(old)) return converted;
    return finite_or_noted(old, converted, what) ? converted : old;
}

bool UnconvertedValues::finite_or_noted(Float old, float converted, const std::string& what) {
    if (std::isfinite(converted)) return true;
    // Two steps that cannot convert the same value (a wind speed beyond
    // single precision, scaled twice) name it once.
    const bool named = std::any_of(noted_.begin(), noted_.end(), [&](const Noted& n) {
        return n.what == what && std::bit_cast<uint64_t>(n.old) == std::bit_cast<uint64_t>(old) &&
               std::bit_cast<uint32_t>(n.converted) == std::bit_cast<uint32_t>(converted);
    });
    if (!named) noted_.push_back({what, old, converted});
    return false;
}

std::string UnconvertedValues::parameter(Int32 id, const std::string& of) {
    return "parameter " + std::to_string(id) + of;
}

std::string UnconvertedValues::key(Int32 id, const CKey& key, Int32 fps, const std::string& of) {
    return "the key at frame " + std::to_string(key.GetTime().GetFrame(fps)) + " of " + parameter(id, of);
}

void UnconvertedValues::tell(const std::string& owner) const {
    if (noted_.empty()) return;
    std::string text = owner + " holds old values that a step of their conversion cannot convert, as it would make "
                                "them no finite number (";
    for (size_t i = 0; i < noted_.size(); ++i) {
        const Noted& n = noted_[i];
        text += (i ? "; " : "") + n.what + ": " + number_text(n.old) + " would become " + number_text(n.converted);
    }
    text += "): that step leaves them as they were, the other steps convert them";
    log_message(text, 1);
    console_notice(text);
}

}  // namespace nbx
