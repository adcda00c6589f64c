#pragma once
// The JSON values of a scene file as the reader takes them: each reader
// either answers the value or refuses the whole file (LoadFailure) with the
// JSON path of what it found and what it expected.

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

#include "scene_common.h"

namespace nbx::host::scene {

// Why a scene file is refused: the JSON path of the value at fault, ": " and
// what is wrong with it.
struct LoadFailure {
    std::string text;
};
[[noreturn]] void fail(const Path& p, const std::string& what);

// "null", "a boolean", "an object", ... for the texts of refusals.
const char* kind_name(const rapidjson::Value& v);
void expect_object(const rapidjson::Value& v, const Path& p);
void expect_array(const rapidjson::Value& v, const Path& p);
// Refuses a member of `v` whose key is not one of `keys`.
void allow_keys(const rapidjson::Value& v, const Path& p, std::initializer_list<const char*> keys);
// The member `key` of an object, or null.
const rapidjson::Value* find(const rapidjson::Value& obj, const char* key);

Int32 get_int32(const rapidjson::Value& v, const Path& p);
// The numbers of a scene file whose text, rounded to single precision,
// gives another float than their double does: rounding the text to a
// double and that to a float rounds twice, and a text just beside the
// midpoint of two floats whose double is that midpoint goes to the wrong
// one (7.038531e-26, the shortest text of the float 0x15ae43fd, would read
// as 0x15ae43fe). Each maps to its text's own float. A whole -0 is among
// them: the tree holds it as the integer 0, signless.
using SingleValues = std::unordered_map<const rapidjson::Value*, Float32>;
// A number, or "nan", "inf", "-inf" (JSON has no literals for them); a
// whole -0 keeps its sign (`singles` has it).
Float get_float(const rapidjson::Value& v, const Path& p, const SingleValues& singles);
// A number rounds to the largest single-precision number up to half a unit
// in its last place above it, as the shortest text of that largest number,
// 3.4028235e38, does; from this number on it rounds to infinity.
constexpr double kSingleToInfinity = 0x1.fffffep127 + 0x1p103;
// `d` rounded to single precision; false where it rounds to infinity.
bool round_to_single(double d, Float32* out);
// A number for a single-precision slot, its text rounded to single
// precision (`singles` holds those its double would not give): one that
// rounds to a finite single-precision number, or "nan", "inf", "-inf";
// refused "out of the Float32 range" beyond.
Float32 get_float32(const rapidjson::Value& v, const Path& p, const SingleValues& singles);
bool get_bool(const rapidjson::Value& v, const Path& p);
std::string get_string(const rapidjson::Value& v, const Path& p);
// A string that names a path: refused when it holds a NUL character.
std::string get_path_text(const rapidjson::Value& v, const Path& p);
// [x, y, z]
Vector get_vector(const rapidjson::Value& v, const Path& p, const SingleValues& singles);
// A parameter id written as an object key: a decimal integer.
Int32 param_id(const rapidjson::Value& key, const Path& p);
// A hyperfile stream: [[kind, value], ...] with kinds i32, f32, f64, bool,
// str and file.
std::vector<HyperFileToken> read_tokens(const rapidjson::Value& hf, const Path& hp, const SingleValues& singles);
// The member "interp" of `owner` ("linear" or "step"), else `preset`.
Int32 read_interp(const rapidjson::Value& owner, const Path& p, Int32 preset);

// The time of an object at `p` written with its member "frame" (`f`: f at
// `fps`) or "t" (`t`: [numerator, denominator] in seconds); refused, with
// the path of the part at fault, where it is no time the host takes.
BaseTime time_of(const rapidjson::Value* f, const rapidjson::Value* t, const Path& p, Int32 fps,
                 const SingleValues& singles);
// The time of an animation key: its "frame" or its "t", exactly one.
BaseTime key_time(const rapidjson::Value& key, const Path& q, Int32 fps, const SingleValues& singles);

// A colour gradient: "interp", "unclamped", "knots" and, but in the alpha
// part itself, the "alpha" gradient.
Gradient read_gradient(const rapidjson::Value& v, const Path& p, bool alpha_part, const SingleValues& singles);

}  // namespace nbx::host::scene
