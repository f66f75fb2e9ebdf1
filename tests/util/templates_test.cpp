/*
 * Checks how placeholders in message templates are filled in and how a template is chosen by
 * voucher type. The table-driven rows pass a template and its values straight to the renderer,
 * with no configuration involved. The fixture tests first put a config.json in a temporary folder
 * and load the store from it, then ask for templates by type and compare the answer, or the
 * printed line, with what is expected.
 */
#include "util/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace dorvane::util {
namespace {

using configuration::Json;
using dorvane::testing::EnvGuard;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

const SubstitutionValues kValues = {{"PARTY", "Ravi"},
                                    {"TRN_NO", "INV-17"},
                                    {"TRN_DATE", "1-Apr-2024"},
                                    {"AMOUNT", "1,200.00"},
                                    {"business_name", "Acme Traders"}};

struct RenderRow {
    const char* name;
    Json template_str;
    SubstitutionValues values;
    std::string expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of dumping the struct.
void PrintTo(const RenderRow& row, std::ostream* os) { *os << row.name; }

class RenderTest : public ::testing::TestWithParam<RenderRow> {};

TEST_P(RenderTest, Renders) {
    EXPECT_EQ(render_template_with_values(GetParam().template_str, GetParam().values), GetParam().expected);
}

// Values are applied one after another in list order, which the two "Open" rows pin down. With
// PARTY first, "{{PARTY}}" becomes "pay {{AMOUNT}}" and then "pay 5"; when AMOUNT comes second and
// yields "{{PARTY}}", PARTY has already had its turn and the text stays.
INSTANTIATE_TEST_SUITE_P(
    Substitution, RenderTest,
    ::testing::Values(
        RenderRow{"NullTemplateIsEmpty", nullptr, kValues, ""},
        RenderRow{"TightAndSpacedForms", "{{ AMOUNT }}/{{AMOUNT}}/{{ AMOUNT}}/{{  AMOUNT  }}", kValues,
                  "1,200.00/1,200.00/{{ AMOUNT}}/{{  AMOUNT  }}"},
        RenderRow{"EveryOccurrence", "{{PARTY}} and {{PARTY}} of {{business_name}}", kValues,
                  "Ravi and Ravi of Acme Traders"},
        RenderRow{"NamesAreCaseSensitive", "{{party}} {{Party}}", kValues, "{{party}} {{Party}}"},
        RenderRow{"UnknownPlaceholderStays", "#: {{quotation_number}}", kValues, "#: {{quotation_number}}"},
        RenderRow{"EarlierValueOpenToLaterName", "{{PARTY}}", {{"PARTY", "pay {{AMOUNT}}"}, {"AMOUNT", "5"}}, "pay 5"},
        RenderRow{
            "LaterValueNotOpenToEarlierName", "{{AMOUNT}}", {{"PARTY", "x"}, {"AMOUNT", "{{PARTY}}"}}, "{{PARTY}}"},
        RenderRow{"OnlyEmptyValueGivesEmptyText", "{{TRN_NO}}", {{"TRN_NO", ""}}, ""},
        RenderRow{"ValuesInsertedAsTheyAre", "{{PARTY}}", {{"PARTY", "<b>&amp; 🎉\\n"}}, "<b>&amp; 🎉\\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RenderTemplate, ATemplateThatIsNotTextFails) {
    EXPECT_THROW(render_template_with_values(Json(42), kValues), std::invalid_argument);
}

// util::config() is made once per process; each test runs in a process of
// its own (ctest), with its own configuration folder.
class TemplateChoiceTest : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so the environment variable already points at the
    // folder. The file must exist before config() makes the store.
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "Dorvane");
        write_file(dir_ / "Dorvane" / "config.json",
                   R"({"templates": {"invoice": {"message": "Invoice for {{PARTY}}"}, "quotation": {"message": 7}}})");
        config();
    }
    // Must be declared before env_, whose initializer reads dir_.path(); members are initialized
    // in declaration order.
    TempDir dir_;
    EnvGuard env_{"ALLUSERSPROFILE", dir_.path().string()};
};

// The number 7 shows that a message is handed back unconverted, even when it is not text. The last
// two types are absent from the fixture's file, so their texts come from the defaults.
TEST_F(TemplateChoiceTest, KnownTypesGiveTheMessageOfTheStoreMadeAtStart) {
    EXPECT_EQ(template_render("invoice"), Json("Invoice for {{PARTY}}"));
    EXPECT_EQ(template_render("quotation"), Json(7));
    EXPECT_THAT(template_render("payment_reminder").get<std::string>(), ::testing::HasSubstr("{{invoice_number}}"));
    EXPECT_THAT(template_render("purchase_order").get<std::string>(), ::testing::HasSubstr("We’ve issued"));
}

TEST_F(TemplateChoiceTest, AnEditAfterStartIsNotUsed) {
    write_file(dir_ / "Dorvane" / "config.json", R"({"templates": {"invoice": {"message": "edited"}}})");
    EXPECT_EQ(template_render("invoice"), Json("Invoice for {{PARTY}}"));
}

// Lookup is exact: a capital letter or a leading space is enough to miss, and an absent word is
// printed as None.
TEST_F(TemplateChoiceTest, OtherWordsPrintTheirLineAndGiveNone) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {{"Invoice", "'Invoice'"},
                                                                                  {" invoice", "' invoice'"},
                                                                                  {"", "''"},
                                                                                  {"credit_note", "'credit_note'"},
                                                                                  {std::nullopt, "'None'"}};
    for (const auto& [word, shown] : rows) {
        ::testing::internal::CaptureStdout();
        const Json result = template_render(word);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No template found for voucher type: " + shown + "\n");
        EXPECT_TRUE(result.is_null()) << shown;
    }
}

}  // namespace
}  // namespace dorvane::util
