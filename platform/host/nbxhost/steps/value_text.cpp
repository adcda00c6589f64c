// Values as nbxhost prints them and as its steps read them.

#include "value_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "nbxsdk/host.h"

namespace nbx::host {

// The shortest text that reads back as the same double.
std::string number(Float v) {
    // Ample room: the longest shortest-form double, such as -2.2250738585072014e-308, takes 24
    // characters. to_chars writes no terminating NUL, so the end of the text comes from r.ptr.
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

std::string value_text(const GeData& d, const BaseDocument* doc, int depth) {
    switch (d.GetType()) {
        case DA_NIL: return "nil";
        case DA_BOOL: return d.GetBool() ? "true" : "false";
        case DA_LONG: return std::to_string(d.GetInt32());
        case DA_REAL: return number(d.GetFloat());
        case DA_VECTOR: {
            const Vector v = d.GetVector();
            return '[' + number(v.x) + ", " + number(v.y) + ", " + number(v.z) + ']';
        }
        case DA_TIME: {
            const BaseTime t = d.GetTime();
            // Numerator and denominator stay apart, not divided into seconds; the part after "time
            // " has the NUM/DEN form parse_value reads.
            return "time " + number(t.GetNumerator()) + "/" + number(t.GetDenominator());
        }
        case DA_STRING: return "\"" + d.GetString().Utf8() + "\"";
        case DA_FILENAME: return "file \"" + d.GetFilename().GetString().Utf8() + "\"";
        case DA_ALIASLINK: {
            BaseList2D* n = d.GetLink(doc);
            return n ? "link " + node_path(n) : "link none";
        }
        case DA_CONTAINER: {
            const BaseContainer* bc = d.GetContainer();
            // The outermost value has depth 0, so containers print at depths 0 to 8 and one at
            // depth 9 becomes {...}. This bounds the recursion; a null container prints the same.
            if (!bc || depth > 8) return "{...}";
            std::string s = "{";
            for (Int32 i = 0; i < bc->GetEntryCount(); ++i) {
                if (i) s += ", ";
                // Entries print as id: value in index order, for example {1000: 5, 1001: true}.
                // Only this call deepens the recursion.
                s += std::to_string(bc->GetIndexId(i)) + ": " + value_text(*bc->GetIndexData(i), doc, depth + 1);
            }
            return s + "}";
        }
        case CUSTOMDATATYPE_GRADIENT: {
            const auto* g = static_cast<const Gradient*>(d.GetCustomDataType(CUSTOMDATATYPE_GRADIENT));
            return g ? "gradient " + std::to_string(g->GetKnotCount()) + " knots" : "gradient";
        }
        default: return "custom " + std::to_string(d.GetType());
    }
}

namespace {

// A number as a double; false for text that is none, and for a number no
// double holds as written, which `unheld` then names with why.
bool read_double(const std::string& s, double* v, std::string* unheld) {
    const char* end = s.data() + s.size();
    // from_chars skips no leading space and takes no plus sign. It stops at the first character
    // that does not fit, so 1.5x leaves r.ptr short of end and is refused below.
    const auto r = std::from_chars(s.data(), end, *v);
    if (r.ec == std::errc::result_out_of_range && r.ptr == end && unheld) {
        // Out of range either way: beyond the largest double, or so near 0
        // that it would be held as 0. A long double tells which (it reaches
        // far further both ways); beyond even its range, the exponent does.
        long double wide = 0;
        const auto w = std::from_chars(s.data(), end, wide);
        // Where long double reaches farther than double, 1e-400 reads as a value below 1 and
        // counts as tiny, while 1e400 does not. Without that reach, the minus sign in the exponent
        // decides.
        const bool tiny = w.ec == std::errc() ? std::fabs(wide) < 1 : s.find("e-") != std::string::npos ||
                                                                             s.find("E-") != std::string::npos;
        *unheld = s + ": a double cannot hold it (" +
                  (tiny ? "it lies between 0 and the smallest, " + number(std::numeric_limits<double>::denorm_min())
                        : "it lies beyond the largest, " + number(std::numeric_limits<double>::max())) +
                  ")";
    }
    return !s.empty() && r.ec == std::errc() && r.ptr == end;
}

// Keeps empty parts and returns at least one: "1,,3" gives three parts and "" gives one empty
// part. Callers may therefore read p[0] unchecked.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
        parts.push_back(s.substr(from, at - from));
    parts.push_back(s.substr(from));
    return parts;
}

}  // namespace

// `out` is written only just before a true return, so a failure leaves it as it was. `unheld` is
// never cleared here: a caller that tells the two kinds of failure apart must pass it in empty.
bool parse_value(Int32 dtype, const std::string& text, GeData* out, std::string* unheld) {
    switch (dtype) {
        case DA_BOOL:
            if (text != "true" && text != "false") return false;
            *out = GeData(Bool(text == "true"));
            return true;
        case DA_LONG: {
            Int32 v = 0;
            // An integer too large for Int32 is refused like any other bad text, without a reason
            // in `unheld`.
            const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
            if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
            *out = GeData(v);
            return true;
        }
        case DA_REAL: {
            double v = 0.0;
            if (!read_double(text, &v, unheld)) return false;
            *out = GeData(Float(v));
            return true;
        }
        case DA_VECTOR: {
            const std::vector<std::string> p = split(text, ',');
            double x, y, z;
            // The first failing part ends the chain, so x, y and z are all set once it passes.
            // Parts are not trimmed: "1,2,3" is read, "1, 2, 3" is refused.
            if (p.size() != 3 || !read_double(p[0], &x, unheld) || !read_double(p[1], &y, unheld) ||
                !read_double(p[2], &z, unheld))
                return false;
            *out = GeData(Vector(x, y, z));
            return true;
        }
        case DA_TIME: {
            const std::vector<std::string> p = split(text, '/');
            double num = 0.0, den = 1.0;
            if (p.size() > 2 || !read_double(p[0], &num, unheld)) return false;
            // Refuses "5/" for its empty part and "5/0" for its zero denominator, the latter
            // without touching `unheld`.
            if (p.size() == 2 && (!read_double(p[1], &den, unheld) || den == 0.0)) return false;
            *out = GeData(p.size() == 2 ? BaseTime(num, den) : BaseTime(num));
            return true;
        }
        case DA_STRING: *out = GeData(String(text)); return true;
        case DA_FILENAME: *out = GeData(Filename(String(text))); return true;
        default: return false;
    }
}

}  // namespace nbx::host
