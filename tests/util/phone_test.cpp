/*
 * Checks sanitize_phone_number against a table of inputs, each with the normalized number or
 * nullopt for a refusal. Taken together, the rows ask for one sequence: keep the decimal digits,
 * drop one leading zero, then judge by length. Ten digits get 91 in front, twelve that begin with
 * 91 stay as they are, and other results are refused.
 */
#include "util/phone.h"

#include <gtest/gtest.h>

namespace dorvane::util {
namespace {

// One table row. An absent input is kept apart from an empty one, and the name becomes part of the
// test name, so it must be unique and hold only letters, digits and underscores.
struct PhoneCase {
    std::string name;
    std::optional<std::string> input;
    std::optional<std::string> expected;
};
void PrintTo(const PhoneCase& c, std::ostream* os) { *os << c.name; }

class SanitizePhoneNumber : public ::testing::TestWithParam<PhoneCase> {};

TEST_P(SanitizePhoneNumber, NormalizesOrRefuses) {
    const auto& c = GetParam();
    // The view points into the row's own string, which outlives the call.
    const std::optional<std::string_view> input = c.input ? std::optional<std::string_view>(*c.input) : std::nullopt;
    EXPECT_EQ(sanitize_phone_number(input), c.expected);
}

// "0919876543210" loses its zero and passes with twelve digits, while "00919876543210" still has
// thirteen and fails. "9112345678" has ten digits, so its 91 is not taken for a country code and
// another is added. The superscript row is left with nine digits and is refused.
INSTANTIATE_TEST_SUITE_P(
    Phone, SanitizePhoneNumber,
    ::testing::Values(
        PhoneCase{"ten_digits_with_a_blank", "98765 43210", "919876543210"},
        PhoneCase{"country_code_and_hyphen", "+91 98765-43210", "919876543210"},
        PhoneCase{"leading_zero", "098765 43210", "919876543210"},
        PhoneCase{"bracketed_zero", "(0) 98765 43210", "919876543210"},
        PhoneCase{"zero_before_country_code", "0919876543210", "919876543210"},
        PhoneCase{"already_normalized", "919876543210", "919876543210"},
        PhoneCase{"ten_digits_beginning_with_91", "9112345678", "919112345678"},
        PhoneCase{"any_first_digit", "1234567890", "911234567890"},
        PhoneCase{"only_one_zero_is_dropped", "00919876543210", std::nullopt},
        PhoneCase{"eleven_digits_after_the_zero", "009876543210", std::nullopt},
        PhoneCase{"eleven_digits", "91987654321", std::nullopt},
        PhoneCase{"twelve_digits_of_another_country", "449876543210", std::nullopt},
        PhoneCase{"two_numbers_run_together", "9876543210;9123456789", std::nullopt},
        PhoneCase{"zero", "0", std::nullopt}, PhoneCase{"letters", "abc", std::nullopt},
        PhoneCase{"empty", "", std::nullopt}, PhoneCase{"absent", std::nullopt, std::nullopt},
        // Digits of other scripts count and come out as ASCII digits.
        PhoneCase{"devanagari",
                  "\xE0\xA5\xAF\xE0\xA5\xAE\xE0\xA5\xAD\xE0\xA5\xAC\xE0\xA5\xAB "
                  "\xE0\xA5\xAA\xE0\xA5\xA9\xE0\xA5\xA8\xE0\xA5\xA7\xE0\xA5\xA6",
                  "919876543210"},
        PhoneCase{"arabic_indic_with_country_code",
                  "+\xD9\xA9\xD9\xA1 \xD9\xA9\xD9\xA8\xD9\xA7\xD9\xA6\xD9\xA5\xD9\xA4\xD9\xA3\xD9\xA2\xD9\xA1\xD9\xA0",
                  "919876543210"},
        PhoneCase{"fullwidth_and_mathematical_digits_mixed",
                  "\xEF\xBC\x99\xEF\xBC\x98\xF0\x9D\x9F\x95\xF0\x9D\x9F\x94 543210", "919876543210"},
        PhoneCase{"bengali_and_ascii_mixed", "98765 \xE0\xA7\xAA\xE0\xA7\xA9\xE0\xA7\xA8\xE0\xA7\xA7\xE0\xA7\xA6",
                  "919876543210"},
        // Numbers that are not decimal digits (superscripts, Roman numerals)
        // are dropped like letters.
        PhoneCase{"superscripts_and_roman_numerals_are_not_digits", "98765 4321\xC2\xB2\xE2\x85\xA0", std::nullopt},
        PhoneCase{"broken_utf8_is_dropped", "98765\xFF\xC3 43210", "919876543210"}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace dorvane::util
