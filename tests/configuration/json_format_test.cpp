/*
 * Checks the writer dump_config_text and the reader parse_config_text, first apart and then
 * against each other. One table pairs values with their exact text, which fixes CRLF line breaks,
 * four-space indents, ASCII-only output and the number format; another pairs unreadable texts with
 * the kind of failure expected. The reader returns a variant of Json or ParseFailure, which
 * parsed() unwraps for tests that expect success. The remaining tests cover round trips, both line
 * break styles and the deepest nesting accepted.
 */
#include "configuration/json_format.h"

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dorvane::configuration {
namespace {

struct Written {
    const char* name;
    Json value;
    std::string text;
};

void PrintTo(const Written& row, std::ostream* os) { *os << row.name; }

class WriterTest : public ::testing::TestWithParam<Written> {};

TEST_P(WriterTest, WritesTheFileFormat) { EXPECT_EQ(dump_config_text(GetParam().value), GetParam().text); }

// The keys go in out of alphabetical order, so a writer or Json type that sorted them would put
// alpha before zeta and fail the row.
Json ordered_pair() {
    Json tree = Json::object();
    tree["zeta"] = 1;
    tree["alpha"] = Json::object();
    tree["mid"] = Json::array();
    return tree;
}

// Worked example for the surrogate row: U+1F389 less 0x10000 is 0xF389; its upper ten bits, 0x3C,
// give d83c and its lower ten, 0x389, give df89. In the broken UTF-8 row only the stray lead byte
// is replaced, and the bracket after it survives. The float rows bracket the fixed notation:
// 0.0001 and 1e15 are written out, while 1e-05 and 1e16 take an exponent.
INSTANTIATE_TEST_SUITE_P(
    Format, WriterTest,
    ::testing::Values(
        Written{"EmptyObject", Json::object(), "{}"}, Written{"EmptyArray", Json::array(), "[]"},
        Written{"KeysKeepTheirOrderAndEmptiesStayOnTheKeyLine", ordered_pair(),
                "{\r\n    \"zeta\": 1,\r\n    \"alpha\": {},\r\n    \"mid\": []\r\n}"},
        Written{"NestedArraysIndentByFour", Json::array({Json::array({true, false}), nullptr}),
                "[\r\n    [\r\n        true,\r\n        false\r\n    ],\r\n    null\r\n]"},
        Written{"ShortEscapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
        Written{"OtherControlsAndDeleteAsLowercaseU", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        Written{"SolidusStaysPlain", "a/b</c>", R"("a/b</c>")"},
        Written{"NonAsciiBelowFFFF", "caf\u00e9 \u2019 \uFFFD", R"("caf\u00e9 \u2019 \ufffd")"},
        Written{"AboveFFFFAsSurrogatePair", "\U0001F389\U0010FFFF", R"("\ud83c\udf89\udbff\udfff")"},
        Written{"BrokenUtf8AsReplacementCharacter", std::string("a\xC3(b"), R"("a\ufffd(b")"},
        Written{"KeysAreEscapedToo", Json{{"\u00fcber/\n", 0}}, "{\r\n    \"\\u00fcber/\\n\": 0\r\n}"},
        Written{
            "Integers",
            Json::array({0, -7, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
            "[\r\n    0,\r\n    -7,\r\n    -9223372036854775808,\r\n    18446744073709551615\r\n]"},
        Written{"WholeFloatsKeepAPoint", Json::array({1.0, -0.0, 100.0, 1e15}),
                "[\r\n    1.0,\r\n    -0.0,\r\n    100.0,\r\n    1000000000000000.0\r\n]"},
        Written{"ShortestRoundTripDigits", Json::array({0.1, 2.5, 1.0 / 3, 123.456, 0.0001}),
                "[\r\n    0.1,\r\n    2.5,\r\n    0.3333333333333333,\r\n    123.456,\r\n    0.0001\r\n]"},
        Written{"ExponentFormOutsideTheFixedRange", Json::array({1e16, 1.5e300, 1e-05, 2.5e-10, 5e-324}),
                "[\r\n    1e+16,\r\n    1.5e+300,\r\n    1e-05,\r\n    2.5e-10,\r\n    5e-324\r\n]"},
        Written{"NonFiniteAsNull",
                Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}),
                "[\r\n    null,\r\n    null\r\n]"}),
    [](const auto& row) { return std::string(row.param.name); });

// Reports a refused text as a test failure and returns null, so the caller runs on; ASSERT macros
// cannot be used in a function that returns a value.
Json parsed(std::string_view text) {
    auto result = parse_config_text(text);
    if (auto* failure = std::get_if<ParseFailure>(&result)) {
        ADD_FAILURE() << failure->message;
        return nullptr;
    }
    return std::get<Json>(result);
}

TEST(JsonFormat, AwkwardTreesRoundTrip) {
    Json deep = "bottom";
    // Even steps wrap the tree in an object and odd steps in an array with an empty object beside
    // it, giving 200 levels. Placed under tree this makes 201, so a MAX_CONFIG_DEPTH below that
    // would break the round trip.
    for (int i = 0; i < 200; ++i) deep = (i % 2) ? Json::array({deep, Json::object()}) : Json{{"k", deep}};

    Json tree = Json::object();
    tree["z"] = "last key first";
    tree[""] = "";
    tree["\U0001F517 link"] = "\U0001F9FE\u2019\x7f\x01\"\\/";
    tree["numbers"] = Json::array({-1, 0.5, 1e300, 18446744073709551615ull, 1e-7});
    tree["empties"] = Json{{"o", Json::object()}, {"a", Json::array()}, {"s", ""}};
    tree["deep"] = deep;
    tree["a"] = nullptr;

    const std::string text = dump_config_text(tree);
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the comparison.
    for (unsigned char c : text) ASSERT_LT(c, 0x80u);
    // The first line feed must directly follow the first carriage return: in a text starting with
    // a brace and CRLF they sit at 2 and 1.
    EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1);
    EXPECT_NE(text.back(), '\n');

    const Json back = parsed(text);
    EXPECT_EQ(back, tree);
    EXPECT_EQ(back.begin().key(), "z");
    // Writing what was read must give the same bytes, so repeated loads and saves do not alter the
    // file.
    EXPECT_EQ(dump_config_text(back), text);
}

TEST(JsonFormat, ReadsEitherLineBreak) {
    EXPECT_EQ(parsed("{\n  \"a\": [1,\n 2]\n}"), parsed("{\r\n  \"a\": [1,\r\n 2]\r\n}"));
    EXPECT_EQ(parsed("{\r\n  \"a\": 1\r\n}")["a"], 1);
}

struct Unreadable {
    const char* name;
    std::string text;
    ParseFailure::Kind kind;
};

void PrintTo(const Unreadable& row, std::ostream* os) { *os << row.name; }

class UnreadableTest : public ::testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableTest, IsRefused) {
    auto result = parse_config_text(GetParam().text);
    ASSERT_TRUE(std::holds_alternative<ParseFailure>(result));
    EXPECT_EQ(std::get<ParseFailure>(result).kind, GetParam().kind);
}

// Decode is for bytes that are not valid UTF-8, such as the overlong C0 AF or the encoded
// surrogate ED A0 80. A byte order mark is valid UTF-8, so it counts as Malformed.
INSTANTIATE_TEST_SUITE_P(
    Format, UnreadableTest,
    ::testing::Values(Unreadable{"Empty", "", ParseFailure::Kind::Malformed},
                      Unreadable{"OnlyBlanks", " \r\n", ParseFailure::Kind::Malformed},
                      Unreadable{"ByteOrderMark", "\xEF\xBB\xBF{}", ParseFailure::Kind::Malformed},
                      Unreadable{"TrailingGarbage", "{} x", ParseFailure::Kind::Malformed},
                      Unreadable{"OneLevelTooDeep", std::string(MAX_CONFIG_DEPTH + 1, '['),
                                 ParseFailure::Kind::Malformed},
                      Unreadable{"HundredThousandLevelsOfObjects",
                                 [] {
                                     // Every brace is closed around the final 1, so the text is
                                     // well-formed JSON and only its depth can get it refused.
                                     std::string s;
                                     for (int i = 0; i < 100000; ++i) s += "{\"a\":";
                                     return s + "1" + std::string(100000, '}');
                                 }(),
                                 ParseFailure::Kind::Malformed},
                      Unreadable{"InvalidUtf8", "{\"a\": \"\xC0\xAF\"}", ParseFailure::Kind::Decode},
                      Unreadable{"EncodedSurrogate", "\"\xED\xA0\x80\"", ParseFailure::Kind::Decode}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JsonFormat, AcceptsNestingUpToTheBound) {
    // The bound is inclusive: exactly MAX_CONFIG_DEPTH nested arrays, the innermost empty, must
    // still parse.
    const std::string text = std::string(MAX_CONFIG_DEPTH, '[') + std::string(MAX_CONFIG_DEPTH, ']');
    EXPECT_TRUE(std::holds_alternative<Json>(parse_config_text(text)));
}

}  // namespace
}  // namespace dorvane::configuration
