#include "common/utf8.h"

#include <gtest/gtest.h>

namespace dorvane {
namespace {

TEST(Utf8, PrefixNeverSplitsASequence) {
    const std::string text = "a\u00e9\u20ac\U0001F389b";  // 1, 2, 3 and 4 bytes
    EXPECT_EQ(utf8::prefix_chars(text, 0), "");
    EXPECT_EQ(utf8::prefix_chars(text, 2), "a\u00e9");
    EXPECT_EQ(utf8::prefix_chars(text, 4), "a\u00e9\u20ac\U0001F389");
    EXPECT_EQ(utf8::prefix_chars(text, 50), text);
    EXPECT_EQ(utf8::length(text), 5u);
}

TEST(Utf8, ValidatesAndSanitizes) {
    EXPECT_TRUE(utf8::is_valid("plain \u2013 text \U0001F9FE"));
    for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        EXPECT_FALSE(utf8::is_valid(bad));
        EXPECT_TRUE(utf8::is_valid(utf8::sanitize(bad)));
    }
    EXPECT_EQ(utf8::sanitize("a\xFF" "b"), "a\uFFFDb");
}

}  // namespace
}  // namespace dorvane
