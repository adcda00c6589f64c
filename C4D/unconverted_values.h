#pragma once
// Old scenes: a step of the conversion that would turn an old value into no
// finite number (a division by a legacy scale of 0, a product beyond the
// largest float, an old value beyond single precision, which the step
// reads as an infinity) leaves that value as it was, and the user is told
// which values it left. A NaN or an infinity in its place would be saved as
// such and refuse a run much later, naming no old value.
#include <string>
#include <vector>

#include "c4d.h"

namespace nbx {

class UnconvertedValues {
public:
    // A step's `converted` value where it is a finite number (or `old`, the
    // value as stored, is none either); else `old`, noted as `what`.
    Float keep_finite(Float old, float converted, const std::string& what);
    // Whether `converted` is a finite number; else it is noted as `what`,
    // made from `old`. For a value that has no old form to keep (a knot of
    // a curve a step makes), which must never be stored otherwise.
    bool finite_or_noted(Float old, float converted, const std::string& what);

    // Names for `what`: "parameter 1248", and "the key at frame 10 of
    // parameter 1248"; `of` follows the id (" of the emitter tag on
    // \"Mesh\"").
    static std::string parameter(Int32 id, const std::string& of = std::string());
    static std::string key(Int32 id, const CKey& key, Int32 fps, const std::string& of = std::string());

    // One line in the log and on the console naming every value noted,
    // `owner` ("The container \"Plume\"") first; nothing when none was.
    void tell(const std::string& owner) const;

private:
    struct Noted {
        std::string what;
        Float old;
        float converted;
    };
    std::vector<Noted> noted_;
};

}  // namespace nbx
