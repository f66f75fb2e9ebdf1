/*
 * Checks the UTF-8 helpers that count and cut text by characters, find and repair ill-formed
 * bytes, and make a string fit for a single log line. The for_log cases form a table, and each row
 * runs as a test of its own under its name.
 */
#include "common/utf8.h"

#include <ostream>

#include <gtest/gtest.h>

namespace dorvane {
namespace {

TEST(Utf8, PrefixNeverSplitsASequence) {
    const std::string text = "a\u00e9\u20ac\U0001F389b";  // 1, 2, 3 and 4 bytes
    // Counts are in code points: 2 takes 3 bytes, 4 takes 10 of the 11, and a count beyond the end
    // gives the whole text.
    EXPECT_EQ(utf8::prefix_chars(text, 0), "");
    EXPECT_EQ(utf8::prefix_chars(text, 2), "a\u00e9");
    EXPECT_EQ(utf8::prefix_chars(text, 4), "a\u00e9\u20ac\U0001F389");
    EXPECT_EQ(utf8::prefix_chars(text, 50), text);
    EXPECT_EQ(utf8::length(text), 5u);
}

TEST(Utf8, ValidatesAndSanitizes) {
    EXPECT_TRUE(utf8::is_valid("plain \u2013 text \U0001F9FE"));
    // An overlong form, a surrogate, a value above U+10FFFF, a sequence cut short and a lone
    // continuation byte.
    for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        EXPECT_FALSE(utf8::is_valid(bad));
        EXPECT_TRUE(utf8::is_valid(utf8::sanitize(bad)));
    }
    // The literal is split because the b would otherwise be read as another digit of the hex
    // escape.
    EXPECT_EQ(utf8::sanitize("a\xFF"
                             "b"),
              "a\uFFFDb");
}

struct ForLogCase {
    const char* name;
    std::string in;
    std::string out;
};

// Lets GoogleTest show a failing row by its name.
void PrintTo(const ForLogCase& row, std::ostream* os) { *os << row.name; }

class ForLog : public ::testing::TestWithParam<ForLogCase> {};

TEST_P(ForLog, KeepsOneLineInReadingOrderAndValidText) { EXPECT_EQ(utf8::for_log(GetParam().in), GetParam().out); }

// Line breaks, other controls and direction marks become visible escapes, while ill-formed bytes
// become U+FFFD. The row with a zero byte passes its length, 5, since the string would otherwise
// end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForLog,
    ::testing::Values(
        ForLogCase{"plain", "INV-1.xml", "INV-1.xml"}, ForLogCase{"c0_breaks", "a\nb\r\tc", "a\\nb\\r\\tc"},
        ForLogCase{"c0_other_and_del", std::string("x\0y\x1B\x7F", 5), "x\\x00y\\x1B\\x7F"},
        ForLogCase{"ill_formed", "caf\xC3\xA9 \xFF", "caf\u00e9 \uFFFD"},
        ForLogCase{"devanagari_kept", "\u0928\u092e\u0938\u094d\u0924\u0947", "\u0928\u092e\u0938\u094d\u0924\u0947"},
        ForLogCase{"typographic_kept", "\u2013 \u2026 \U0001F9FE \u00a0", "\u2013 \u2026 \U0001F9FE \u00a0"},
        ForLogCase{"next_line_u0085",
                   "a\u0085"
                   "2026-12-20 09:00:00,000 [INFO] x",
                   "a\\u0085"
                   "2026-12-20 09:00:00,000 [INFO] x"},
        ForLogCase{"other_c1", "\u0080\u009B\u009F", "\\u0080\\u009B\\u009F"},
        ForLogCase{"line_separator_u2028",
                   "a\u2028"
                   "b",
                   "a\\u2028"
                   "b"},
        ForLogCase{"paragraph_separator_u2029",
                   "a\u2029"
                   "b",
                   "a\\u2029"
                   "b"},
        ForLogCase{"right_to_left_override_u202E", "INV\u202Efdp.exe", "INV\\u202Efdp.exe"},
        ForLogCase{"other_bidi_controls", "\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061C",
                   "\\u202A\\u202B\\u202C\\u202D\\u2066\\u2067\\u2068\\u2069\\u200E\\u200F\\u061C"}),
    [](const ::testing::TestParamInfo<ForLogCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorvane
