#pragma once
// Scene texts with a container or tag parameter set to a value of the test's
// own, whatever value the scene gave it: tests that need a setting pin it
// instead of relying on the example's current value.
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace nbx::test {

// The first "ID": value in the text (a number, text, bool, [..] or {..}
// without nesting) becomes "ID": `value`; a missing id fails the test.
inline std::string with_param(const std::string& text, int id, const std::string& value) {
    const std::regex entry("\"" + std::to_string(id) +
                           R"(":\s*(\[[^\]]*\]|\{[^}]*\}|"[^"]*"|true|false|[-+0-9.eE]+))");
    std::smatch m;
    if (!std::regex_search(text, m, entry)) {
        ADD_FAILURE() << "no parameter " << id << " in the scene";
        return text;
    }
    return m.prefix().str() + "\"" + std::to_string(id) + "\": " + value + m.suffix().str();
}

// The text with "ID": `value` added before the first "BEFORE": entry.
inline std::string adding_param(const std::string& text, int before, int id, const std::string& value) {
    const std::string key = "\"" + std::to_string(before) + "\":";
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no parameter " << before << " in the scene";
        return text;
    }
    return text.substr(0, at) + "\"" + std::to_string(id) + "\": " + value + ", " + text.substr(at);
}

}  // namespace nbx::test
