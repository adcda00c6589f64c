// The one escape of the text a person reads: a name or a path stays on its
// line and acts on nothing, and no two texts read alike once escaped.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "nbxtext/escape.h"

namespace {

using nbx::text::escape_control_characters;

// Every control character becomes an escape and a backslash is doubled;
// everything else (text that is no UTF-8 among it) stays as it is.
TEST(Escape, ControlCharactersAndBackslashesAreEscapedAndNothingElse) {
    const struct {
        std::string text, escaped;
    } cases[] = {
        {"/tmp/Plu\nme/caches", "/tmp/Plu\\nme/caches"},
        {"/tmp/Plu\\nme/caches", "/tmp/Plu\\\\nme/caches"},  // a backslash and an "n"
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"2.0\x1b]0;title\x07", "2.0\\x1b]0;title\\x07"},  // an escape sequence
        {std::string("a\0b", 3), "a\\x00b"},
        {"del\x7f", "del\\x7f"},
        {"a\xc2\x9b" "31mb\xc2\x85", "a\\u009b31mb\\u0085"},  // C1: CSI and NEL
        {"caf\xc3\xa9 \xe6\xb0\xb4 \xc2\xa0", "caf\xc3\xa9 \xe6\xb0\xb4 \xc2\xa0"},  // U+00A0 is no control
        {"a\xff\x9b" "b", "a\xff\x9b" "b"},                                // not UTF-8, but no control
        {"C:\\dir\\n and \\x41 \\u0085", "C:\\\\dir\\\\n and \\\\x41 \\\\u0085"},
        {"\\", "\\\\"},
        {"\xc2", "\xc2"},  // cut short
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.text), c.escaped) << c.text;
}

// Texts that an escape without the doubled backslash would show alike: a
// control character and the text of its escape, typed in a name.
TEST(Escape, NoTwoTextsReadAlike) {
    const std::string texts[] = {
        "a\nb",   "a\\nb",   "a\\\nb",    "a\\\\nb", "a\x1b" "b", "a\\x1bb", "a\xc2\x85" "b", "a\\u0085b",
        "a\tb",   "a\\tb",   "a\\\\\\tb", "a\rb",    "a\\rb",     "a\\b",    "a\\\\b",        "ab",
    };
    std::set<std::string> shown;
    for (const std::string& t : texts) EXPECT_TRUE(shown.insert(escape_control_characters(t)).second) << t;
}

}  // namespace
