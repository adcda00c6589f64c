// The times the host takes from scene files and from a user's edits.

#include <cmath>

#include "../internal.h"

namespace nbx::host {

namespace {

// The greatest whole number a double holds exactly: denominators beyond it
// are no longer the numbers written.
constexpr Float kMaxDenominator = 9007199254740992.0;

}  // namespace

std::string time_fault(Float numerator, Float denominator, Int32 fps, TimePart* part) {
    auto at = [part](TimePart p, std::string why) {
        if (part) *part = p;
        return why;
    };
    if (!std::isfinite(numerator)) return at(TimePart::Numerator, "not a finite number (" + number_text(numerator) + ")");
    // The host's frame of a time divides by the denominator's whole part,
    // so a denominator below 1 or with a fraction names another frame than
    // the time's seconds.
    if (!(denominator >= 1.0 && denominator <= kMaxDenominator && denominator == std::trunc(denominator)))
        return at(TimePart::Denominator, "a denominator is a whole number from 1 to " +
                                             std::to_string(static_cast<int64_t>(kMaxDenominator)) + ", not " +
                                             number_text(denominator));
    if (fps > 0) {
        const Float frame = numerator / denominator * fps;
        if (!(frame >= kMinTimeFrame && frame <= kMaxTimeFrame))
            return at(TimePart::Whole, "frame " + number_text(frame) + " at " + std::to_string(fps) +
                                           " frames per second is out of range (a time is a frame from " +
                                           std::to_string(static_cast<int64_t>(kMinTimeFrame)) + " to " +
                                           std::to_string(static_cast<int64_t>(kMaxTimeFrame)) + ")");
    }
    return std::string();
}

}  // namespace nbx::host
