/*
 * Checks the path from settings to customer text: choosing a voucher type's template, filling its
 * placeholders, and building a caption without unfilled lines. The substitution cases are a table
 * run through one parameterized test. The choice and caption tests use fixtures, since settings
 * depend on the ALLUSERSPROFILE folder, and the log handlers and the record of warnings already
 * given outlive a single call. Fixture setup must therefore come before the first render or
 * settings read.
 */
#include "util/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "configuration/settings_store.h"
#include "test_support.h"

namespace dorvane::util {
namespace {

using configuration::Json;
using dorvane::testing::EnvGuard;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

// The order counts: substitution goes through the pairs from first to last, and one caption test
// clears TRN_NO by its index, 1.
const SubstitutionValues kValues = {{"PARTY", "Ravi"},
                                    {"TRN_NO", "INV-17"},
                                    {"TRN_DATE", "1-Apr-2024"},
                                    {"AMOUNT", "1,200.00"},
                                    {"business_name", "Acme Traders"}};

struct RenderRow {
    const char* name;
    // Json rather than a string, so that a row can also hold null.
    Json template_str;
    SubstitutionValues values;
    std::string expected;
};
// GoogleTest finds this by argument-dependent lookup and shows the row's name in its output
// instead of the raw bytes of the struct.
void PrintTo(const RenderRow& row, std::ostream* os) { *os << row.name; }

class RenderTest : public ::testing::TestWithParam<RenderRow> {};

TEST_P(RenderTest, Renders) {
    EXPECT_EQ(render_template_with_values(GetParam().template_str, GetParam().values), GetParam().expected);
}

// Only "{{NAME}}" and "{{ NAME }}" are recognized; uneven or wider spacing stays as text. Two rows
// fix the one-pass-per-pair order. With PARTY first, "{{PARTY}}" becomes "pay {{AMOUNT}}" and the
// AMOUNT pass then gives "pay 5". A "{{PARTY}}" brought in by AMOUNT arrives after PARTY's pass
// and stays. Row names become test names, so they must be unique and hold only letters, digits or
// underscores.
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

// Null is the exception among values that are not text: it renders as empty, while a number
// throws.
TEST(RenderTemplate, ATemplateThatIsNotTextFails) {
    EXPECT_THROW(render_template_with_values(Json(42), kValues), std::invalid_argument);
}

// Each test runs in a process of its own (ctest), with its own
// configuration folder.
class TemplateChoiceTest : public ::testing::Test {
protected:
    // dir_ and env_ are already constructed here, so ALLUSERSPROFILE points at the temporary
    // folder before the settings are first read. That first read happens here, which makes a later
    // write to config.json an edit after start.
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "Dorvane");
        write_file(dir_ / "Dorvane" / "config.json",
                   R"({"templates": {"invoice": {"message": "Invoice for {{PARTY}}"}, "quotation": {"message": 7}}})");
        (void)configuration::settings();
    }
    static Json template_render(const std::optional<std::string>& voucher_type) {
        // The qualification is needed: this member hides the free function of the same name, and
        // an unqualified call would find only the one-argument version.
        return util::template_render(*configuration::settings(), voucher_type);
    }
    // Must stay above env_, whose initializer reads dir_.path(); members are constructed in order
    // of declaration.
    TempDir dir_;
    EnvGuard env_{"ALLUSERSPROFILE", dir_.path().string()};
};

TEST_F(TemplateChoiceTest, KnownTypesGiveTheMessageOfTheSettingsInForce) {
    EXPECT_EQ(template_render("invoice"), Json("Invoice for {{PARTY}}"));
    // The stored value comes back unchecked, even a number. The next two types are absent from the
    // file written in SetUp, so their texts come from the defaults.
    EXPECT_EQ(template_render("quotation"), Json(7));
    EXPECT_THAT(template_render("payment_reminder").get<std::string>(), ::testing::HasSubstr("{{invoice_number}}"));
    EXPECT_THAT(template_render("purchase_order").get<std::string>(), ::testing::HasSubstr("We’ve issued"));
}

TEST_F(TemplateChoiceTest, AnEditAfterStartIsUsedByTheNextVoucher) {
    // No reload is requested; the settings() call inside template_render has to pick up the new
    // content.
    write_file(dir_ / "Dorvane" / "config.json", R"({"templates": {"invoice": {"message": "edited"}}})");
    EXPECT_EQ(template_render("invoice"), Json("edited"));
}

TEST_F(TemplateChoiceTest, OtherWordsPrintTheirLineAndGiveNone) {
    // The word must match exactly, including case and spaces. A missing word is shown as 'None',
    // which keeps it apart from the empty one, shown as ''.
    const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {{"Invoice", "'Invoice'"},
                                                                                  {" invoice", "' invoice'"},
                                                                                  {"", "''"},
                                                                                  {"credit_note", "'credit_note'"},
                                                                                  {std::nullopt, "'None'"}};
    // Capture starts anew for each word and the whole output is compared, so an additional line on
    // standard output would fail the row too.
    for (const auto& [word, shown] : rows) {
        ::testing::internal::CaptureStdout();
        const Json result = template_render(word);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No template found for voucher type: " + shown + "\n");
        EXPECT_TRUE(result.is_null()) << shown;
    }
}

// Captions as customers receive them: the names that mean drop-file values
// are filled, a line with a placeholder that has no value is left out (and
// said once per run for each template and field).
class CaptionTest : public ::testing::Test {
protected:
    // Warnings are given once per run, so what earlier tests in the same process left behind must
    // be forgotten, or an expected warning would be missing. Clearing the handlers first leaves
    // logs_ as the only one.
    void SetUp() override {
        forget_caption_warnings();
        log::remove_all_handlers();
        log::add_handler(logs_);
    }
    void TearDown() override { log::remove_all_handlers(); }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : logs_->records())
            if (r.level == log::Level::Warning) out.push_back(r.message);
        return out;
    }
    // The fixture keeps its own pointer, so warnings() can read the records after the handler has
    // been given to the log.
    std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
};

TEST_F(CaptionTest, FillsTheNamesThatMeanDropFileValuesAndLeavesOutLinesWithoutOne) {
    // quotation_number takes TRN_NO, quotation_date takes TRN_DATE, and both quotation_amount and
    // amount_due take AMOUNT. Nothing supplies quotation_link, so its line goes, and the blank
    // lines around it shrink to one.
    const Json text =
        "Hi {{PARTY}},\n\nQuote {{quotation_number}} of {{ quotation_date }}\nTotal: "
        "{{quotation_amount}}, due {{amount_due}}\n\nLink: {{quotation_link}}\n\nThanks,\n{{business_name}}";
    EXPECT_EQ(render_caption("quotation", text, kValues),
              "Hi Ravi,\n\nQuote INV-17 of 1-Apr-2024\nTotal: 1,200.00, due 1,200.00\n\nThanks,\nAcme Traders");
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "Template 'quotation' has no value for {{quotation_link}}; that line was left out."});

    // Once per run for a template and field; another template says it again.
    render_caption("quotation", text, kValues);
    render_caption("payment_reminder", Json("a\n{{quotation_link}}\nb"), kValues);
    // One warning from the first quotation caption, none from its repeat, one from
    // payment_reminder.
    EXPECT_EQ(warnings().size(), 2u);
    EXPECT_EQ(warnings().back(),
              "Template 'payment_reminder' has no value for {{quotation_link}}; that line was left out.");
}

TEST_F(CaptionTest, ANameWhoseValueIsEmptyHasNoValue) {
    SubstitutionValues values = kValues;
    values[1].second.clear();  // TRN_NO
    // An empty TRN_NO acts differently by name: the line with {{invoice_number}} is dropped with a
    // warning, while {{TRN_NO}} itself is replaced by empty text and its line stays as "TRN .".
    EXPECT_EQ(render_caption("invoice", Json("Dear {{PARTY}}\nNo. {{invoice_number}}\nTRN {{TRN_NO}}."), values),
              "Dear Ravi\nTRN .");
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "Template 'invoice' has no value for {{invoice_number}}; that line was left out."});
    EXPECT_EQ(render_caption("invoice", Json(nullptr), values), "");
    EXPECT_THROW(render_caption("invoice", Json(42), values), std::invalid_argument);
}

// Every default template, with a drop file's values (and with only the
// required ones): nothing that reaches a customer holds "{{".
TEST_F(CaptionTest, NoDefaultTemplateRendersABrace) {
    // The folder holds no config.json, so the Config built below has just the defaults; the
    // variable must be set before that.
    TempDir dir;
    EnvGuard env("ALLUSERSPROFILE", dir.path().string());
    const configuration::Config defaults;
    const SubstitutionValues bare = {
        {"PARTY", "Sir/Madam"}, {"TRN_NO", ""}, {"TRN_DATE", ""}, {"AMOUNT", ""}, {"business_name", "Acme Traders"}};
    for (const char* type : {"invoice", "quotation", "purchase_order", "payment_reminder"}) {
        const Json text = defaults.get({"templates", type, "message"});
        // Asserted rather than expected, because render_caption throws on a template that is not
        // text.
        ASSERT_TRUE(text.is_string()) << type;
        for (const SubstitutionValues* values : {&kValues, &bare}) {
            const std::string caption = render_caption(type, text, *values);
            EXPECT_EQ(caption.find("{{"), std::string::npos) << type << ":\n" << caption;
            // Three newlines in a row would be two blank lines, the gap a dropped line could leave
            // behind.
            EXPECT_EQ(caption.find("\n\n\n"), std::string::npos) << type << ":\n" << caption;
            EXPECT_THAT(caption, ::testing::HasSubstr("Acme Traders")) << type;
        }
    }
    EXPECT_THAT(render_caption("invoice", defaults.get({"templates", "invoice", "message"}), kValues),
                ::testing::HasSubstr("Your invoice is attached to this message."));
    EXPECT_THAT(render_caption("purchase_order", defaults.get({"templates", "purchase_order", "message"}), kValues),
                ::testing::HasSubstr("The purchase order is attached to this message."));
}

}  // namespace
}  // namespace dorvane::util
