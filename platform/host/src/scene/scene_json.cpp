// The JSON values of a scene file as the reader takes them.

#include "scene_json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace nbx::host::scene {

using rapidjson::Value;

// Renders the path to text before throwing: a Path points to its parent on the caller's stack, so
// it is gone once the throw unwinds that stack. read_scene catches the LoadFailure and turns its
// text into the caller's error.
void fail(const Path& p, const std::string& what) { throw LoadFailure{p.str() + ": " + what}; }

const char* kind_name(const Value& v) {
    switch (v.GetType()) {
        case rapidjson::kNullType: return "null";
        case rapidjson::kFalseType:
        case rapidjson::kTrueType: return "a boolean";
        case rapidjson::kObjectType: return "an object";
        case rapidjson::kArrayType: return "an array";
        case rapidjson::kStringType: return "a string";
        case rapidjson::kNumberType: return "a number";
    }
    return "?";
}

void expect_object(const Value& v, const Path& p) {
    if (!v.IsObject()) fail(p, std::string("expected an object, found ") + kind_name(v));
}

void expect_array(const Value& v, const Path& p) {
    if (!v.IsArray()) fail(p, std::string("expected an array, found ") + kind_name(v));
}

void allow_keys(const Value& v, const Path& p, std::initializer_list<const char*> keys) {
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
        bool ok = false;
        for (const char* k : keys)
            if (std::strcmp(k, m->name.GetString()) == 0 && std::strlen(k) == m->name.GetStringLength()) ok = true;
        if (!ok) fail(p.child(m->name.GetString(), m->name.GetStringLength()), "unknown key");
    }
}

// Where an object holds the same key twice, the first member is the one answered. `obj` must be an
// object.
const Value* find(const Value& obj, const char* key) {
    auto m = obj.FindMember(key);
    return m == obj.MemberEnd() ? nullptr : &m->value;
}

Int32 get_int32(const Value& v, const Path& p) {
    // A number written with a point or exponent is a double in the tree, even when its value is
    // whole: 5.0 is refused here, 5 is taken. A whole number beyond 32 bits, such as 3000000000,
    // passes this test and is refused by the next.
    if (!v.IsNumber() || v.IsDouble()) fail(p, std::string("expected an integer, found ") + kind_name(v));
    if (!v.IsInt()) fail(p, "integer out of range");
    return v.GetInt();
}

Float get_float(const Value& v, const Path& p, const SingleValues& singles) {
    if (v.IsNumber()) {
        // A whole -0 is the integer 0 in the tree; the sign is its text's.
        if (v.IsInt() && v.GetInt() == 0)
            if (const auto s = singles.find(&v); s != singles.end()) return s->second;
        return v.GetDouble();
    }
    // A string other than these three falls through to the refusal below, which then reports
    // "found a string".
    if (v.IsString()) {
        const std::string s(v.GetString(), v.GetStringLength());
        if (s == "nan") return std::numeric_limits<Float>::quiet_NaN();
        if (s == "inf") return std::numeric_limits<Float>::infinity();
        if (s == "-inf") return -std::numeric_limits<Float>::infinity();
    }
    fail(p, std::string("expected a number, found ") + kind_name(v));
}

bool round_to_single(double d, Float32* out) {
    // Written as a negated "less than" so that a NaN, which compares false, is turned away
    // together with the infinities and the numbers too large.
    if (!(std::abs(d) < kSingleToInfinity)) return false;
    // A double a little above the largest float still rounds to it, but converting it directly is
    // undefined in C++ because it lies outside the float range. 3.4028235e38 is such a number: it
    // is clamped to the largest float first and then converts exactly.
    constexpr double kMax = std::numeric_limits<Float32>::max();
    *out = static_cast<Float32>(std::clamp(d, -kMax, kMax));
    return true;
}

Float32 get_float32(const Value& v, const Path& p, const SingleValues& singles) {
    if (const auto s = singles.find(&v); s != singles.end()) return s->second;
    const Float f = get_float(v, p, singles);
    // NaN and the infinities pass as they are; round_to_single would answer false for them and
    // they would be refused as out of range.
    if (!std::isfinite(f)) return static_cast<Float32>(f);
    Float32 single = 0;
    if (!round_to_single(f, &single)) fail(p, "out of the Float32 range");
    return single;
}

bool get_bool(const Value& v, const Path& p) {
    if (!v.IsBool()) fail(p, std::string("expected true or false, found ") + kind_name(v));
    return v.GetBool();
}

std::string get_string(const Value& v, const Path& p) {
    if (!v.IsString()) fail(p, std::string("expected a string, found ") + kind_name(v));
    return std::string(v.GetString(), v.GetStringLength());
}

std::string get_path_text(const Value& v, const Path& p) {
    std::string text = get_string(v, p);
    // The system would read the path only up to the NUL: another file or
    // folder than the one the text names.
    if (text.find('\0') != std::string::npos) fail(p, "a path cannot hold a NUL character");
    return text;
}

Vector get_vector(const Value& v, const Path& p, const SingleValues& singles) {
    if (!v.IsArray() || v.Size() != 3) fail(p, "expected [x, y, z]");
    return Vector(get_float(v[0], p.at(0), singles), get_float(v[1], p.at(1), singles),
                  get_float(v[2], p.at(2), singles));
}

Int32 param_id(const Value& key, const Path& p) {
    const std::string s(key.GetString(), key.GetStringLength());
    // Starts as bad, so a conversion that leaves the flag alone counts as failed. Empty text and
    // text with a space are tested apart from the flag, so their refusal does not hang on how
    // ToInt32 treats them.
    Bool bad = true;
    const Int32 id = String(s).ToInt32(&bad);
    if (bad || s.empty() || s.find(' ') != std::string::npos) fail(p, "a parameter id is a decimal integer");
    return id;
}

std::vector<HyperFileToken> read_tokens(const Value& hf, const Path& hp, const SingleValues& singles) {
    expect_array(hf, hp);
    std::vector<HyperFileToken> tokens;
    tokens.reserve(hf.Size());
    for (rapidjson::SizeType i = 0; i < hf.Size(); ++i) {
        const Value& t = hf[i];
        const Path tp = hp.at(i);
        if (!t.IsArray() || t.Size() != 2 || !t[0].IsString()) fail(tp, "a token is [kind, value]");
        const std::string kind(t[0].GetString(), t[0].GetStringLength());
        const Path vp = tp.at(1);
        // The fields of a token are shared between kinds: integers and booleans go into `i` (true
        // as 1), both float widths into `f`, strings and file names into `s`. So [["i32", 5],
        // ["bool", true]] gives two tokens with `i` 5 and 1, told apart by `kind`.
        HyperFileToken tok;
        if (kind == "i32") {
            tok.kind = HyperFileToken::Kind::Int32;
            tok.i = get_int32(t[1], vp);
        } else if (kind == "f32") {
            tok.kind = HyperFileToken::Kind::Float32;
            tok.f = get_float32(t[1], vp, singles);
        } else if (kind == "f64") {
            tok.kind = HyperFileToken::Kind::Float64;
            tok.f = get_float(t[1], vp, singles);
        } else if (kind == "bool") {
            tok.kind = HyperFileToken::Kind::Bool;
            tok.i = get_bool(t[1], vp) ? 1 : 0;
        } else if (kind == "str") {
            tok.kind = HyperFileToken::Kind::String;
            tok.s = get_string(t[1], vp);
        } else if (kind == "file") {
            tok.kind = HyperFileToken::Kind::Filename;
            tok.s = get_path_text(t[1], vp);
        } else {
            fail(tp.at(0), "unknown token kind \"" + kind + "\"");
        }
        tokens.push_back(std::move(tok));
    }
    return tokens;
}

// read_tracks and read_anim call this first for the track with linear as the preset, then for a
// key with the track's answer as the preset, so a key without "interp" follows its track.
Int32 read_interp(const Value& owner, const Path& p, Int32 preset) {
    const Value* in = find(owner, "interp");
    if (!in) return preset;
    const std::string s = get_string(*in, p.child("interp"));
    if (s == "linear") return CINTERPOLATION_LINEAR;
    if (s == "step") return CINTERPOLATION_STEP;
    fail(p.child("interp"), "interpolation is \"linear\" or \"step\"");
}

BaseTime time_of(const Value* f, const Value* t, const Path& p, Int32 fps, const SingleValues& singles) {
    const Path q = p.child(f ? "frame" : "t");
    // A frame is a numerator over the frame rate: frame 12 at 30 fps is the time 12/30, or 0.4
    // seconds. `t` is read only when `f` is null, so one of the two must be given.
    Float num = 0.0, den = fps;
    if (f) {
        num = get_float(*f, q, singles);
    } else {
        if (!t->IsArray() || t->Size() != 2) fail(q, "expected [numerator, denominator]");
        num = get_float((*t)[0], q.at(0), singles);
        den = get_float((*t)[1], q.at(1), singles);
    }
    // time_fault says which part is wrong, and the refusal points there: the object itself for the
    // time as a whole, the "frame" member for a frame, or element 0 or 1 of "t" for its numerator
    // or denominator.
    TimePart part = TimePart::Whole;
    const std::string why = time_fault(num, den, fps, &part);
    if (!why.empty()) fail(part == TimePart::Whole ? p : f ? q : q.at(part == TimePart::Numerator ? 0 : 1), why);
    return BaseTime(num, den);
}

BaseTime key_time(const Value& key, const Path& q, Int32 fps, const SingleValues& singles) {
    const Value* f = find(key, "frame");
    const Value* t = find(key, "t");
    if (f && t) fail(q, "a key has \"frame\" or \"t\", not both");
    if (!f && !t) fail(q, "a key needs \"frame\" or \"t\"");
    return time_of(f, t, q, fps, singles);
}

Gradient read_gradient(const Value& v, const Path& p, bool alpha_part, const SingleValues& singles) {
    expect_object(v, p);
    // The alpha part may not hold an "alpha" of its own, which is also what ends the recursion
    // below after one step.
    if (alpha_part) allow_keys(v, p, {"interp", "unclamped", "knots"});
    else allow_keys(v, p, {"interp", "unclamped", "knots", "alpha"});
    Gradient g;
    // The host stores the interpolation under one of two entries, and the codes for "linear" and
    // "smooth" differ with the entry, so both names are translated to the set that belongs to it.
    // A number in the file is stored unchanged.
    const Int32 entry = gradient_interpolation_entry();
    const bool r15 = entry == GRADIENT_INTERPOLATION_R15;
    if (const Value* in = find(v, "interp")) {
        const Path q = p.child("interp");
        Int32 code;
        if (in->IsString()) {
            const std::string s = in->GetString();
            if (s == "linear") code = r15 ? GRADIENT_INTERPOLATION_LINEAR_R15 : GRADIENT_INTERPOLATION_LINEAR_2023;
            else if (s == "smooth") code = r15 ? GRADIENT_INTERPOLATION_SMOOTH_R15 : GRADIENT_INTERPOLATION_SMOOTH_2023;
            else fail(q, "interpolation is \"linear\" or \"smooth\" (or the host's number)");
        } else {
            code = get_int32(*in, q);
        }
        g.SetData(entry, GeData(code));
    }
    if (const Value* u = find(v, "unclamped")) g.SetData(GRADIENT_UNCLAMPED, GeData(get_bool(*u, p.child("unclamped"))));
    if (const Value* ks = find(v, "knots")) {
        const Path q = p.child("knots");
        expect_array(*ks, q);
        for (rapidjson::SizeType i = 0; i < ks->Size(); ++i) {
            const Value& k = (*ks)[i];
            const Path kp = q.at(i);
            expect_object(k, kp);
            allow_keys(k, kp, {"pos", "col", "bright", "bias"});
            // Colour, brightness and bias keep the defaults of a new knot when the file leaves
            // them out; the position has no such fallback.
            GradientKnot knot;
            const Value* pos = find(k, "pos");
            if (!pos) fail(kp, "a knot needs \"pos\"");
            knot.pos = get_float(*pos, kp.child("pos"), singles);
            if (const Value* c = find(k, "col")) knot.col = get_vector(*c, kp.child("col"), singles);
            if (const Value* b = find(k, "bright")) knot.brightness = get_float(*b, kp.child("bright"), singles);
            if (const Value* b = find(k, "bias")) knot.bias = get_float(*b, kp.child("bias"), singles);
            g.InsertKnot(knot);
        }
    }
    if (const Value* a = find(v, "alpha")) {
        // The presence of "alpha" decides the mode of the outer gradient. The alpha part is read
        // with alpha_part true and so gets no mode set.
        g.SetData(GRADIENT_MODE, GeData(GRADIENTMODE_COLORALPHA));
        *g.GetAlphaGradient() = read_gradient(*a, p.child("alpha"), true, singles);
    } else if (!alpha_part) {
        g.SetData(GRADIENT_MODE, GeData(GRADIENTMODE_COLOR));
    }
    return g;
}

}  // namespace nbx::host::scene
