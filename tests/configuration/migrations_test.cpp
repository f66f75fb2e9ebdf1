#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace dorvane::configuration::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* DEFAULT_URL = "https://gw.dorvane.example/api/";
constexpr const char* PROVISIONED_KEY = "dvk_0123456789abcdefghijABCDEFGHIJ01";
// What watch_directories holds when the file supplies neither a list nor a usable legacy folder;
// it has to match the store's own default.
const std::string DEFAULT_FOLDER = "C:\\Program Files\\TallyPrime\\Tesmir\\meta";

// A file, the lines its load prints after the load line, and the values that
// stand afterwards. Lines: "url" and "key" for the two migration lines,
// "saved" for a save line.
struct Migration {
    const char* name;
    std::string file;
    std::vector<std::string> lines;
    // Equals DEFAULT_URL both when a retired host was replaced and when the file gave no URL; only
    // the "url" line tells the two apart.
    Json base_url;
    Json api_key;
    // The semicolon-separated list after the fold. A legacy D:\b is appended to D:\a as D:\a;D:\b,
    // but left out if a trimmed piece already equals it, in which case the list keeps its text,
    // blanks included. Without a list in the file the legacy folder replaces the default instead
    // of joining it.
    Json watch_directories;
};

void PrintTo(const Migration& row, std::ostream* os) { *os << row.name; }

// Takes its parameter through WithParamInterface, so the same fixture also serves the plain TEST_F
// cases below, which must not call GetParam().
class MigrationTest : public StoreTest, public ::testing::WithParamInterface<Migration> {
protected:
    void SetUp() override {
        // The base class writes the machine id file that DORVANE_MACHINE_ID_FILE points to, so it
        // has to run before any store is constructed.
        StoreTest::SetUp();
        installation_.default_base_url = DEFAULT_URL;
        installation_.retired_hosts = {"old-gw.dorvane.example", "legacy.example"};
        // The capital in Shop02 is deliberate: a row with session shop02 must keep its own key,
        // which shows that sessions are matched by exact case.
        installation_.provisioning = {{"shop01", PROVISIONED_KEY}, {"Shop02", "dvk_ZYXWVUTSRQPONMLKJIHGFEDCBA987654"}};
    }
};

TEST_P(MigrationTest, RunsWithItsLinesAndSaves) {
    const Migration& row = GetParam();
    write_config(row.file);
    std::vector<std::string> lines;
    auto store = construct(&lines);

    std::vector<std::string> expected{loaded_line()};
    for (const std::string& line : row.lines) {
        if (line == "url")
            expected.push_back(std::string("Info: Successfully migrated base URL to ") + DEFAULT_URL);
        else if (line == "key")
            expected.push_back("Info: Successfully migrated API key for session 'shop01'");
        else
            expected.push_back(saved_line());
    }
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(store->get({"whatsapp", "base_url"}), row.base_url);
    EXPECT_EQ(store->get({"whatsapp", "api_key"}), row.api_key);
    EXPECT_EQ(store->get({"directory", "watch_directories"}), row.watch_directories);
    EXPECT_EQ(store->get({"directory", "watch_directory"}, "gone"), "gone");
    EXPECT_THAT(file_text(), Not(HasSubstr("watch_directory\"")));

    // Settled for good: a second store finds the file as the first left it
    // and has nothing to report.
    std::vector<std::string> again;
    construct(&again);
    EXPECT_EQ(again, std::vector<std::string>{});
}

// The URL's own host is x.example and the retired one appears only in the query, so the match has
// to search the whole text rather than compare hosts.
const std::string RETIRED = R"({"whatsapp": {"base_url": "https://x.example/api/?via=old-gw.dorvane.example"}})";

INSTANTIATE_TEST_SUITE_P(
    Load, MigrationTest,
    ::testing::Values(
        Migration{"RetiredHostAnywhereInTheUrl", RETIRED, {"url", "saved"}, DEFAULT_URL, "", DEFAULT_FOLDER},
        Migration{"HostDifferingOnlyInCaseStays",
                  R"({"whatsapp": {"base_url": "https://Legacy.example/api/"}})",
                  {"saved"},
                  "https://Legacy.example/api/",
                  "",
                  DEFAULT_FOLDER},
        Migration{"ProvisionedSessionWithItsKeyIsLeftAlone",
                  std::string(R"({"whatsapp": {"session": "shop01", "api_key": ")") + PROVISIONED_KEY + "\"}}",
                  {"saved"},
                  DEFAULT_URL,
                  PROVISIONED_KEY,
                  DEFAULT_FOLDER},
        Migration{"ProvisionedSessionWithAnotherKey",
                  R"({"whatsapp": {"session": "shop01", "api_key": "typed-by-hand"}})",
                  {"key", "saved"},
                  DEFAULT_URL,
                  PROVISIONED_KEY,
                  DEFAULT_FOLDER},
        Migration{"ProvisionedSessionWithAnEmptyKey",
                  R"({"whatsapp": {"session": "shop01"}})",
                  {"key", "saved"},
                  DEFAULT_URL,
                  PROVISIONED_KEY,
                  DEFAULT_FOLDER},
        Migration{"BothMigrateWithOneSave",
                  R"({"whatsapp": {"session": "shop01", "base_url": "http://legacy.example/"}})",
                  {"url", "key", "saved"},
                  DEFAULT_URL,
                  PROVISIONED_KEY,
                  DEFAULT_FOLDER},
        Migration{"SessionNotInTheMapIsNeverTouched",
                  R"({"whatsapp": {"session": "shop02", "api_key": "mine"}})",
                  {"saved"},
                  DEFAULT_URL,
                  "mine",
                  DEFAULT_FOLDER},
        Migration{"EmptySessionIsNeverTouched",
                  R"({"whatsapp": {"session": "", "api_key": "mine"}})",
                  {"saved"},
                  DEFAULT_URL,
                  "mine",
                  DEFAULT_FOLDER},
        Migration{"SessionThatIsNotTextCountsAsEmpty",
                  R"({"whatsapp": {"session": ["shop01"]}})",
                  {"saved"},
                  DEFAULT_URL,
                  "",
                  DEFAULT_FOLDER},
        Migration{"LegacyFolderWithoutAList",
                  R"({"directory": {"watch_directory": "D:\\Tally\\out"}})",
                  {"saved"},
                  DEFAULT_URL,
                  "",
                  "D:\\Tally\\out"},
        Migration{"LegacyFolderAlreadyInTheList",
                  R"({"directory": {"watch_directories": "D:\\a;D:\\b", "watch_directory": "D:\\b"}})",
                  {"saved"},
                  DEFAULT_URL,
                  "",
                  "D:\\a;D:\\b"},
        // The list is read as everywhere else: pieces trimmed.
        Migration{"LegacyFolderInTheListWithABlankIsNotAppendedAgain",
                  R"({"directory": {"watch_directories": "D:\\a; D:\\b", "watch_directory": "D:\\b"}})",
                  {"saved"},
                  DEFAULT_URL,
                  "",
                  "D:\\a; D:\\b"},
        Migration{"EmptyListTakesTheLegacyFolderAlone",
                  R"({"directory": {"watch_directories": "", "watch_directory": "D:\\b"}})",
                  {"saved"},
                  DEFAULT_URL,
                  "",
                  "D:\\b"},
        Migration{"EmptyLegacyFolderWithoutAListEmptiesIt",
                  R"({"directory": {"watch_directory": ""}})",
                  {"saved"},
                  DEFAULT_URL,
                  "",
                  ""},
        Migration{"EmptyLegacyFolderLeavesTheList",
                  R"({"directory": {"watch_directories": "D:\\a", "watch_directory": ""}})",
                  {"saved"},
                  DEFAULT_URL,
                  "",
                  "D:\\a"},
        Migration{"LegacyValueThatIsNotTextStillSaves",
                  R"({"directory": {"watch_directory": ["D:\\a"]}})",
                  {"saved"},
                  DEFAULT_URL,
                  "",
                  DEFAULT_FOLDER},
        Migration{"NoDirectorySectionNoFold", "{}", {"saved"}, DEFAULT_URL, "", DEFAULT_FOLDER},
        Migration{"AllThree",
                  R"({"whatsapp": {"session": "shop01", "base_url": "http://legacy.example/"},
                      "directory": {"watch_directories": "D:\\a", "watch_directory": "D:\\b"}})",
                  {"url", "key", "saved", "saved"},
                  DEFAULT_URL,
                  PROVISIONED_KEY,
                  "D:\\a;D:\\b"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(MigrationTest, ProvisionedKeyComesBackAfterTheSettingsSaveAnother) {
    write_config(R"({"whatsapp": {"session": "shop01"}})");
    auto store = construct();
    printed_by([&] { store->set({"whatsapp", "api_key"}, "entered-in-settings"); });
    EXPECT_THAT(file_text(), Not(HasSubstr(PROVISIONED_KEY)));

    std::vector<std::string> lines;
    auto next = construct(&lines);
    EXPECT_EQ(next->get({"whatsapp", "api_key"}), PROVISIONED_KEY);
    // The file is as this process wrote it: no news to load, one write.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Info: Successfully migrated API key for session 'shop01'", saved_line()}));
}

// The section's text is itself a retired host, yet no URL line may appear and the string must
// survive, neither rewritten nor replaced by a default section.
TEST_F(MigrationTest, WhatsappSectionThatIsNotAnObjectIsLeftAlone) {
    write_config(R"({"whatsapp": "legacy.example"})");
    std::vector<std::string> lines;
    auto store = construct(&lines);
    EXPECT_EQ(lines, (std::vector<std::string>{loaded_line(), saved_line()}));
    EXPECT_EQ(store->get({"whatsapp"}), "legacy.example");
}

}  // namespace
}  // namespace dorvane::configuration::testing
