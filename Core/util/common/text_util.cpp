/*
 * Formats numbers and durations, splits and parses text, and converts between wide and byte
 * strings. Number formatting uses the classic locale, so a host's global locale cannot change the
 * output. parse_key_value_lines() builds on split_regex(), and both UTF-8 functions walk their
 * text with next_code_point(), which moves on by at least one byte each call, so their loops end
 * on malformed input too.
 */
#include "Core/util/common/text_util.h"

#include <codecvt>
#include <cmath>
#include <iomanip>
#include <locale>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/path.hpp>
#include <wx/filefn.h>
#include <wx/string.h>
#include <wx/utils.h>

namespace nbx {

namespace {

// The code point that starts at byte `i` of UTF-8 text, moving `i` past
// it; -1 (and `i` one byte on) where no well-formed sequence starts.
long next_code_point(const std::string& text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // extra counts the continuation bytes; least is the smallest code point that needs this
    // length, used below to refuse overlong forms.
    size_t extra = 0;
    long cp = 0, least = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, least = 0x10000;
    } else {
        ++i;
        return -1;
    }
    for (size_t k = 1; k <= extra; ++k) {
        if (i + k >= text.size() || (byte(i + k) & 0xC0) != 0x80) {
            // Only the lead byte is passed over, so a valid character right after a broken
            // sequence is still found.
            ++i;
            return -1;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Bytes C0 80 decode to 0, below least = 0x80, and are refused as overlong.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += extra + 1;
    return cp;
}

}  // namespace

std::string format_si(uint64_t value, const std::string& unit, int precision) {
    static const char* const prefixes[] = {"", "K", "M", "G", "T"};
    uint64_t scale = 1, whole = value;
    int step = 0;
    // Stops at T, so larger values keep more digits before the point: 5000000000000000 at
    // precision 2 gives "5000.00T".
    while (whole >= 1000 && step < 4) {
        whole /= 1000;
        scale *= 1000;
        ++step;
    }
    std::ostringstream s;
    s.imbue(std::locale::classic());
    if (step == 0) {
        s << whole << unit;
        return s.str();
    }
    // The integer part and the remainder are converted separately. For 1234567, whole = 1 and
    // scale = 1000000, so x = 1.234567 and precision 2 prints "1.23M" before the unit.
    const double x = static_cast<double>(whole) +
                     static_cast<double>(value - scale * whole) / static_cast<double>(scale);
    s << std::fixed << std::setprecision(precision) << x << prefixes[step] << unit;
    return s.str();
}

std::string format_duration(double seconds, unsigned flags) {
    const bool letters = flags & DURATION_LETTERS;
    const bool skip_zero = flags & DURATION_SKIP_ZERO;
    std::ostringstream s;
    s.imbue(std::locale::classic());
    auto written = [&s] { return s.tellp() > 0; };
    auto pad = [&s](long long v, int width) {
        s << std::setw(width) << std::setfill('0') << v;
    };
    double rest = seconds;
    // Each unit takes its whole part and leaves the rest to the next: 3725.5 with hours, minutes,
    // seconds and milliseconds gives "1:02:05.500", or "1h02m05.500s" with letters. A unit not
    // asked for stays in the following one, so minutes and seconds alone give "62:05".
    if (flags & DURATION_HOURS) {
        const long long h = static_cast<long long>(std::trunc(rest / 3600.0));
        if (h != 0 || !skip_zero) {
            s << h;
            if (letters) s << "h";
        }
        rest -= 3600.0 * static_cast<double>(h);
    }
    if (!letters && written()) s << ":";
    if (flags & DURATION_MINUTES) {
        const long long m = static_cast<long long>(std::trunc(rest / 60.0));
        if (m != 0 || !skip_zero) {
            // Zero padding applies only after an earlier unit was written; a leading unit has its
            // plain width.
            if (written()) pad(m, 2);
            else s << m;
            if (letters) s << "m";
        }
        rest -= 60.0 * static_cast<double>(m);
    }
    if (!letters && written()) s << ":";
    if (flags & DURATION_SECONDS) {
        const double whole = std::trunc(rest);
        if (written()) pad(static_cast<long long>(whole), 2);
        else s << static_cast<long long>(whole);
        if (flags & DURATION_MILLISECONDS) {
            s << ".";
            pad(static_cast<long long>(std::trunc((rest - whole) * 1000.0)), 3);
        }
        if (letters) s << "s";
    } else if (flags & DURATION_MILLISECONDS) {
        pad(static_cast<long long>(std::trunc(rest * 1000.0)), 3);
        if (letters) s << "ms";
    }
    return s.str();
}

std::vector<std::string> split_regex(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern, std::regex::ECMAScript);
    std::vector<std::string> out;
    auto it = std::sregex_iterator(text.begin(), text.end(), re);
    const auto end = std::sregex_iterator();
    if (it == end) {
        // Without a match the whole text is the one piece, even when it is empty.
        out.push_back(text);
        return out;
    }
    std::string::const_iterator pos = text.begin();
    for (; it != end; ++it) {
        const auto& m = *it;
        out.emplace_back(pos, m[0].first);
        pos = m[0].second;
    }
    // An empty piece after the last match is dropped, while empty pieces before or between matches
    // stay: ",a,," split at "," gives "", "a", "".
    if (pos != text.end()) out.emplace_back(pos, text.end());
    return out;
}

std::map<std::string, std::string> parse_key_value_lines(const std::string& text) {
    std::map<std::string, std::string> result;
    const std::string trimmed = boost::algorithm::trim_copy(text);
    for (const std::string& line : split_regex(trimmed, "\n")) {
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        if (eq == 0) continue;
        std::string key, value;
        if (eq == std::string::npos) {
            key = value = boost::algorithm::trim_copy(line);
        } else {
            key = boost::algorithm::trim_copy(line.substr(0, eq));
            value = boost::algorithm::trim_copy(line.substr(eq + 1));
        }
        // Splitting at the first '=' keeps later ones in the value: "a=b=c" stores "b=c" under
        // "a". A line without '=' maps to itself, and a repeated key keeps its last value.
        result[key] = value;
    }
    return result;
}

std::string to_utf8(const std::wstring& wide) {
    // Each wide character is one code point; rejected characters raise
    // std::range_error("bad conversion").
    std::wstring_convert<std::codecvt_utf8<wchar_t>> conv;
    try {
        return conv.to_bytes(wide);
    } catch (const std::range_error&) {
        throw std::range_error("bad conversion");
    }
}

std::wstring to_wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    // The bytes are decoded with boost's path locale, not always as UTF-8, so this need not
    // reverse to_utf8().
    return boost::filesystem::path(text).wstring();
}

std::wstring cstr_to_wide(const char* text) { return to_wide(text ? std::string(text) : std::string()); }

std::wstring home_dir() {
    const wxString home = wxGetHomeDir();
    return to_wide(std::string(home.mb_str(wxConvLibc)));
}

bool is_valid_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();)
        if (next_code_point(text, i) < 0) return false;
    return true;
}

std::string printable_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const long cp = next_code_point(text, i);
        // The -1 for a malformed byte is also below 0x20, so this one test drops it along with the
        // control characters.
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        if (!control) out.append(text, start, i - start);
    }
    return out;
}

}  // namespace nbx
