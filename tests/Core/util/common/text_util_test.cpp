/*
 * Tests the text helpers with tables of inputs and exact results: sizes and durations for display,
 * splitting and key=value parsing, conversion between wide text and UTF-8, and filtering of text
 * for a terminal. The rows concentrate on edges such as rounding, empty pieces and malformed
 * bytes.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Core/util/common/text_util.h"
#include "tests/support/test_env.h"

using namespace nbx;

TEST(TextUtil, FormatSi) {
    struct Case {
        uint64_t value;
        const char* unit;
        int precision;
        const char* expected;
    };
    // The value is divided by 1000 until its integer part is below 1000 or the prefixes run out,
    // then printed with the precision: 1536 gives 1.536 and "1.54KB". Without a prefix there are
    // no decimals, so 999 stays "999B".
    const Case cases[] = {
        {0, "B", 2, "0B"},
        {999, "B", 2, "999B"},
        {1000, "B", 2, "1.00KB"},
        {1536, "B", 2, "1.54KB"},
        {2500000, "B", 1, "2.5MB"},
        {999999, "B", 2, "1000.00KB"},  // stays in K: the step is chosen on the integer part
        {3221225472ull, "B", 2, "3.22GB"},
        {1000000000000ull, "", 1, "1.0T"},
        {2000000000000000ull, "B", 0, "2000TB"},  // no prefix beyond T
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_si(c.value, c.unit, c.precision), c.expected) << c.value;
}

TEST(TextUtil, FormatDuration) {
    struct Case {
        double seconds;
        unsigned flags;
        const char* expected;
    };
    // 3725.4567 s is 1 h, 2 min and 5.4567 s. Flags 15 show all four parts; 28 leaves out hours
    // and minutes, so their time moves into the seconds, 3725. Milliseconds are cut, not rounded:
    // 59.9999 ends in 59.999 and never carries into the minute.
    const Case cases[] = {
        {3725.4567, 15, "1:02:05.456"}, {5.25, 15, "0:00:05.250"},
        {3725.4567, 62, "62m05.456s"},  {5.25, 62, "5.250s"},
        {3725.4567, 28, "3725.456s"},   {5.25, 28, "5.250s"},
        {3725.4567, 55, "1h02m05s"},    {5.25, 55, "5s"},
        {0, 15, "0:00:00.000"},         {59.9999, 15, "0:00:59.999"},
        {0.25, 15, "0:00:00.250"},      {1.5, 8, "1500"},
        {1.5, 24, "1500ms"},            {36000, 15, "10:00:00.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_duration(c.seconds, c.flags), c.expected)
            << c.seconds << " flags " << c.flags;
}

TEST(TextUtil, SplitRegex) {
    using V = std::vector<std::string>;
    // An empty piece is kept at the start and in the middle but dropped at the end, yet empty
    // input still gives one empty piece.
    EXPECT_EQ(split_regex("a,,b,", ","), (V{"a", "", "b"}));
    EXPECT_EQ(split_regex("", ","), (V{""}));
    EXPECT_EQ(split_regex("abc", ","), (V{"abc"}));
    EXPECT_EQ(split_regex(",a", ","), (V{"", "a"}));
    EXPECT_EQ(split_regex("a1b22c", "[0-9]+"), (V{"a", "b", "c"}));
}

TEST(TextUtil, ParseKeyValueLines) {
    // The line with an empty key is skipped, as is the blank one. A line without '=' becomes both
    // key and value, as b does, and the later a replaces the earlier.
    const auto m = parse_key_value_lines("a = 1\n=x\n\nb\r\na=2\n");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at("a"), "2");
    EXPECT_EQ(m.at("b"), "b");
    const auto crlf = parse_key_value_lines("  version=1486\r\nurl = http://x/?a=b\r\n");
    EXPECT_EQ(crlf.at("version"), "1486");
    EXPECT_EQ(crlf.at("url"), "http://x/?a=b");  // only the first '=' splits
}

TEST(TextUtil, WideConversions) {
    EXPECT_EQ(to_utf8(L"caf\u00e9 \u6c34"), "caf\xc3\xa9 \xe6\xb0\xb4");
    EXPECT_EQ(to_utf8(L""), "");
    EXPECT_THROW(
        {
            try {
                // 0x110000 is one past the last Unicode code point. The handler checks the message
                // and throws again so that the outer macro can check the type.
                to_utf8(std::wstring(1, static_cast<wchar_t>(0x110000)));
            } catch (const std::range_error& e) {
                EXPECT_STREQ(e.what(), "bad conversion");
                throw;
            }
        },
        std::range_error);
    EXPECT_EQ(to_wide(""), L"");
    EXPECT_EQ(to_wide("abc/def"), L"abc/def");
    EXPECT_EQ(home_dir(), to_wide(test::temp_home()));
}

// What may reach a terminal: well-formed UTF-8 without control characters.
TEST(TextUtil, Utf8ValidityAndPrintableText) {
    struct Case {
        std::string text;
        bool valid;
        std::string printable;
    };
    // Validity and printability differ: an escape byte is valid UTF-8 but is still removed. Some
    // literals are split in two because a hex escape would otherwise swallow the digits or letter
    // b after it.
    const Case cases[] = {
        {"2.0 caf\xc3\xa9 \xe6\xb0\xb4 \xf0\x9f\x94\xa5", true, "2.0 caf\xc3\xa9 \xe6\xb0\xb4 \xf0\x9f\x94\xa5"},
        {"2.0\x1b]0;title\x07", true, "2.0]0;title"},                 // C0 escape sequence
        {"a\r\nb\tc\x7f", true, "abc"},                                   // line breaks, tab, DEL
        {"a\xc2\x9b" "31mb\xc2\x85", true, "a31mb"},                     // C1: CSI and NEL
        {"a\xff" "b", false, "ab"},                                       // not a lead byte
        {"a\x9b" "31m", false, "a31m"},                                   // a lone C1 byte
        {"\xc0\xaf", false, ""},                                          // overlong "/"
        {"\xed\xa0\x80", false, ""},                                      // a surrogate
        {"\xf4\x90\x80\x80", false, ""},                                  // past U+10FFFF
        {"ab\xe6\xb0", false, "ab"},                                      // cut short
        {"", true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(printable_utf8(c.text), c.printable) << c.text;
    }
}
