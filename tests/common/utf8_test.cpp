/*
 * Checks that UTF-8 text is cut, validated, repaired and escaped for the log by whole characters.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace dorvane {
namespace {

TEST(Utf8, PrefixNeverSplitsASequence) {
    // Limits count characters, not bytes: 2 keeps the first two, which are 3 bytes.
    const std::string text = "a\u00e9\u20ac\U0001F389b";  // 1, 2, 3 and 4 bytes
    EXPECT_EQ(utf8::prefix_chars(text, 0), "");
    EXPECT_EQ(utf8::prefix_chars(text, 2), "a\u00e9");
    EXPECT_EQ(utf8::prefix_chars(text, 4), "a\u00e9\u20ac\U0001F389");
    EXPECT_EQ(utf8::prefix_chars(text, 50), text);
    EXPECT_EQ(utf8::length(text), 5u);
}

TEST(Utf8, ValidatesAndSanitizes) {
    EXPECT_TRUE(utf8::is_valid("plain \u2013 text \U0001F9FE"));
    // In order: an overlong form, a surrogate, a value above U+10FFFF, a cut-off sequence and a
    // lone continuation byte.
    for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        EXPECT_FALSE(utf8::is_valid(bad));
        EXPECT_TRUE(utf8::is_valid(utf8::sanitize(bad)));
    }
    EXPECT_EQ(utf8::sanitize("a\xFF"
                             "b"),
              "a\uFFFDb");
}

TEST(Utf8, ForLogKeepsOneLineAndValidText) {
    EXPECT_EQ(utf8::for_log("INV-1.xml"), "INV-1.xml");
    EXPECT_EQ(utf8::for_log("a\nb\r\tc"), "a\\nb\\r\\tc");
    // The length is passed because the zero byte would otherwise end the string after "x".
    EXPECT_EQ(utf8::for_log(std::string("x\0y\x1B\x7F", 5)), "x\\x00y\\x1B\\x7F");
    EXPECT_EQ(utf8::for_log("caf\xC3\xA9 \xFF"), "caf\u00e9 \uFFFD");
    EXPECT_EQ(utf8::for_log("\u0928\u092e\u0938\u094d\u0924\u0947"), "\u0928\u092e\u0938\u094d\u0924\u0947");
}

}  // namespace
}  // namespace dorvane
