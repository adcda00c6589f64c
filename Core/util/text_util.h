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

}  // namespace nbx
