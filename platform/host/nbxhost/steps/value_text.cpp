// Values as nbxhost prints them and as its steps read them.

#include "value_text.h"

#include <charconv>
#include <vector>

#include "nbxsdk/host.h"

namespace nbx::host {

// The shortest text that reads back as the same double.
std::string number(Float v) {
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
            return "[" + number(v.x) + ", " + number(v.y) + ", " + number(v.z) + "]";
        }
        case DA_TIME: {
            const BaseTime t = d.GetTime();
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
            if (!bc || depth > 8) return "{...}";
            std::string s = "{";
            for (Int32 i = 0; i < bc->GetEntryCount(); ++i) {
                if (i) s += ", ";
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

bool read_double(const std::string& s, double* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
        parts.push_back(s.substr(from, at - from));
    parts.push_back(s.substr(from));
    return parts;
}

}  // namespace

bool parse_value(Int32 dtype, const std::string& text, GeData* out) {
    switch (dtype) {
        case DA_BOOL:
            if (text != "true" && text != "false") return false;
            *out = GeData(Bool(text == "true"));
            return true;
        case DA_LONG: {
            Int32 v = 0;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
            if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
            *out = GeData(v);
            return true;
        }
        case DA_REAL: {
            double v = 0.0;
            if (!read_double(text, &v)) return false;
            *out = GeData(Float(v));
            return true;
        }
        case DA_VECTOR: {
            const std::vector<std::string> p = split(text, ',');
            double x, y, z;
            if (p.size() != 3 || !read_double(p[0], &x) || !read_double(p[1], &y) || !read_double(p[2], &z))
                return false;
            *out = GeData(Vector(x, y, z));
            return true;
        }
        case DA_TIME: {
            const std::vector<std::string> p = split(text, '/');
            double num = 0.0, den = 1.0;
            const bool bad_den = p.size() == 2 && (!read_double(p[1], &den) || den == 0.0);
            if (p.size() > 2 || !read_double(p[0], &num) || bad_den) return false;
            *out = GeData(p.size() == 2 ? BaseTime(num, den) : BaseTime(num));
            return true;
        }
        case DA_STRING: *out = GeData(String(text)); return true;
        case DA_FILENAME: *out = GeData(Filename(String(text))); return true;
        default: return false;
    }
}

}  // namespace nbx::host
