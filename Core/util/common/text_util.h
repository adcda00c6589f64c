#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nbx {

// Flag bits of format_duration.
enum DurationFlags : unsigned {
    DURATION_HOURS = 1,
    DURATION_MINUTES = 2,
    DURATION_SECONDS = 4,
    DURATION_MILLISECONDS = 8,
    DURATION_LETTERS = 16,
    DURATION_SKIP_ZERO = 32,
};

std::string format_si(uint64_t value, const std::string& unit, int precision);
std::string format_duration(double seconds, unsigned flags);
std::map<std::string, std::string> parse_key_value_lines(const std::string& text);
std::vector<std::string> split_regex(const std::string& text, const std::string& pattern);
std::string to_utf8(const std::wstring& wide);
std::wstring to_wide(const std::string& text);
// The same for a null-terminated string; a null pointer gives an empty result.
std::wstring cstr_to_wide(const char* text);
std::wstring home_dir();

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool is_valid_utf8(const std::string& text);
// The text with its control characters (C0, DEL and C1) and every byte that
// is not part of well-formed UTF-8 left out: what remains can go to a
// terminal or a log without acting on it (escape sequences, line breaks).
std::string printable_utf8(const std::string& text);

}  // namespace nbx
