#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text_encoding.h"
#include "store_fixture.h"

namespace dorvane::configuration::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string FIXTURE = read_file(DORVANE_SOURCE_DIR "/tests/configuration/fixtures/default_config.json");

using ConfigStoreTest = StoreTest;

TEST_F(ConfigStoreTest, FirstConstructionWritesTheDefaultFileByteForByte) {
    std::vector<std::string> lines;
    auto store = construct(&lines);
    EXPECT_THAT(
        lines, ElementsAre("Info: config.json not found at " + where() + ". Creating a default config.", saved_line()));
    ASSERT_FALSE(FIXTURE.empty());
    EXPECT_EQ(file_text(), FIXTURE);
    EXPECT_EQ(store->path(), config_path());
    EXPECT_EQ(store->config_dir(), config_path().parent_path());
}

TEST_F(ConfigStoreTest, FileThatNeedsNoMigrationPrintsTwoLinesAndStaysTheSame) {
    write_config(FIXTURE);
    std::vector<std::string> lines;
    construct(&lines);
    EXPECT_THAT(lines, ElementsAre(loaded_line(), saved_line()));
    EXPECT_EQ(file_text(), FIXTURE);
}

TEST_F(ConfigStoreTest, DefaultTemplatesAreEscapedOnDiskAndReadBackCharacterForCharacter) {
    construct();
    const std::string text = file_text();
    EXPECT_THAT(text, HasSubstr("We\\u2019ve issued"));
    EXPECT_THAT(text, HasSubstr("\\ud83c\\udf89 Quotation #"));
    EXPECT_THAT(text, HasSubstr("\\ud83d\\uddd3\\ufe0f Date"));
    EXPECT_THAT(text, HasSubstr("If you've already"));

    auto store = construct();
    EXPECT_EQ(store->get({"templates", "purchase_order", "message"}),
              "Hello {{PARTY}},\n\nWe\u2019ve issued a new purchase order\n\nYou can view the PO document here:\n"
              "Please confirm receipt. Thank you!\n\nRegards,\n{{business_name}}");
    EXPECT_EQ(store->get({"templates", "quotation", "message"}),
              "Hi {{PARTY}},\n\nHere is the quotation as requested:\n\n\U0001F389 Quotation #: {{quotation_number}}\n"
              "\U0001F5D3\uFE0F Date: {{quotation_date}}\n\U0001F4B0 Total Estimate: {{quotation_amount}}\n\n"
              "View/download the quotation here:\n\U0001F517 {{quotation_link}}\n\n"
              "Let us know if you have any questions or would like to proceed.\n\nThanks,\n{{business_name}}");
    EXPECT_EQ(store->get({"templates", "invoice", "template_name"}), "Invoice Notification");
    EXPECT_EQ(store->get({"whatsapp", "base_url"}), "http://localhost:3000/api/");
}

// A file that cannot be used: the line it earns, then the defaults are saved.
struct BadFile {
    const char* name;
    std::string contents;
    enum { Malformed, ErrorReading, LoadedButNotAnObject } outcome;
    std::string error;  // the {error} of an "Error reading" line
};

void PrintTo(const BadFile& row, std::ostream* os) { *os << row.name; }

class BadFileTest : public StoreTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadFileTest, GetsItsLineAndIsReplacedByTheDefaults) {
    const BadFile& row = GetParam();
    write_config(row.contents);
    std::vector<std::string> lines;
    auto store = construct(&lines);
    ASSERT_EQ(lines.size(), 2u);
    switch (row.outcome) {
        case BadFile::Malformed:
            EXPECT_EQ(lines[0], "Warning: config.json at " + where() +
                                    " is empty or malformed. Will use default config and attempt to save.");
            break;
        case BadFile::ErrorReading:
            EXPECT_EQ(lines[0], "Error reading config.json from " + where() + ": " + row.error +
                                    ". Will use default config and attempt to save.");
            break;
        case BadFile::LoadedButNotAnObject:
            EXPECT_EQ(lines[0], loaded_line());
            break;
    }
    EXPECT_EQ(lines[1], saved_line());
    EXPECT_EQ(file_text(), FIXTURE);
    EXPECT_EQ(store->get({"whatsapp", "session"}, "x"), "");
}

std::vector<BadFile> bad_files() {
    std::vector<BadFile> rows = {
        BadFile{"Empty", "", BadFile::Malformed, ""},
        BadFile{"ByteOrderMark", "\xEF\xBB\xBF{}", BadFile::Malformed, ""},
        BadFile{"Truncated", "{\r\n    \"whatsapp\": {\r\n        \"session\": \"sh", BadFile::Malformed, ""},
        BadFile{"NestedOneHundredThousandDeep", std::string(100000, '[') + std::string(100000, ']'), BadFile::Malformed,
                ""},
        BadFile{"TopLevelArray", "[1, 2]", BadFile::LoadedButNotAnObject, ""},
        BadFile{"TopLevelString", "\"whatsapp\"", BadFile::LoadedButNotAnObject, ""},
        BadFile{"TopLevelNumber", "42", BadFile::LoadedButNotAnObject, ""},
        BadFile{"TopLevelNull", "null", BadFile::LoadedButNotAnObject, ""},
    };
#if !defined(_WIN32)
    // On Windows such bytes are read in the ANSI code page instead.
    rows.push_back(BadFile{"InvalidUtf8", "{\"whatsapp\": {\"session\": \"ab\xFF\"}}", BadFile::ErrorReading,
                           "invalid UTF-8 at byte 28"});
#endif
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Store, BadFileTest, ::testing::ValuesIn(bad_files()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConfigStoreTest, HandEditedFileInTheSystemCodePageKeepsItsSettings) {
    const std::string name = "Caf\xE9 Traders";  // Latin-1 / windows-1252, not UTF-8
    write_config("{\"company_details\": {\"name\": \"" + name + "\"}}");
    std::vector<std::string> lines;
    auto store = construct(&lines);
    ASSERT_FALSE(lines.empty());
    if (const auto converted = platform::system_codepage_to_utf8(name)) {
        EXPECT_EQ(lines[0], loaded_line());
        EXPECT_EQ(store->get({"company_details", "name"}), *converted);
    } else {
        EXPECT_THAT(lines[0], StartsWith("Error reading config.json from " + where() + ": "));
    }
}

// How the file's values meet the defaults, and what get then returns.
struct MergeCase {
    const char* name;
    std::string file;
    std::vector<std::string> keys;
    Json default_value;
    Json expected;
    // Text the rewritten file holds, or (prefix "!") must not hold.
    std::vector<std::string> file_checks;
};

void PrintTo(const MergeCase& row, std::ostream* os) { *os << row.name; }

class MergeTest : public StoreTest, public ::testing::WithParamInterface<MergeCase> {};

Json get_path(const Config& store, const std::vector<std::string>& keys, const Json& fallback) {
    switch (keys.size()) {
        case 1:
            return store.get({keys[0]}, fallback);
        case 2:
            return store.get({keys[0], keys[1]}, fallback);
        case 3:
            return store.get({keys[0], keys[1], keys[2]}, fallback);
        default:
            ADD_FAILURE() << "unsupported key path";
            return nullptr;
    }
}

TEST_P(MergeTest, FileValuesMeetTheDefaults) {
    const MergeCase& row = GetParam();
    write_config(row.file);
    auto store = construct();
    EXPECT_EQ(get_path(*store, row.keys, row.default_value), row.expected);
    const std::string text = file_text();
    for (const std::string& check : row.file_checks) {
        if (check.front() == '!') {
            EXPECT_THAT(text, Not(HasSubstr(check.substr(1))));
        } else {
            EXPECT_THAT(text, HasSubstr(check));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, MergeTest,
    ::testing::Values(
        MergeCase{"FifthTemplateIsDropped",
                  R"({"templates": {"delivery_note": {"message": "m"}}})",
                  {"templates", "delivery_note"},
                  "none",
                  "none",
                  {"!delivery_note", "\"invoice\": {"}},
        MergeCase{"UnknownSectionIsDropped", R"({"extras": {"a": "b"}})", {"extras"}, "none", "none", {"!extras"}},
        MergeCase{"ExtraWhatsappKeyIsDropped",
                  R"({"whatsapp": {"session": "shop", "token": "t"}})",
                  {"whatsapp", "token"},
                  "none",
                  "none",
                  {"!token", "\"session\": \"shop\""}},
        MergeCase{"ObjectWhereTheDefaultIsTextIsKeptWhole",
                  R"({"company_details": {"name": {"short": "A", "long": {"x": []}}}})",
                  {"company_details", "name"},
                  "none",
                  Json::parse(R"({"short": "A", "long": {"x": []}})"),
                  {"\"name\": {\r\n            \"short\": \"A\",\r\n            \"long\": {\r\n"
                   "                \"x\": []\r\n            }\r\n        }"}},
        MergeCase{"SectionGivenAsTextHidesItsKeys",
                  R"({"whatsapp": "off"})",
                  {"whatsapp", "api_key"},
                  "none",
                  "none",
                  {"\"whatsapp\": \"off\","}},
        MergeCase{"SectionGivenAsTextIsReturned", R"({"whatsapp": "off"})", {"whatsapp"}, "none", "off", {}},
        MergeCase{"NullIsReturnedNotTheDefault",
                  R"({"whatsapp": {"api_key": null}})",
                  {"whatsapp", "api_key"},
                  "none",
                  nullptr,
                  {"\"api_key\": null,"}},
        MergeCase{"EmptyObjectCountsAsMissing",
                  R"({"directory": {"watch_directories": {}}})",
                  {"directory", "watch_directories"},
                  "none",
                  "none",
                  {"\"watch_directories\": {}"}},
        MergeCase{"LeafTypesAreNotChecked",
                  R"({"whatsapp": {"session": 7}, "gui": {"logo_path": false}})",
                  {"whatsapp", "session"},
                  "none",
                  7,
                  {"\"session\": 7", "\"logo_path\": false"}},
        MergeCase{"PathThroughTextYieldsTheDefault", "{}", {"whatsapp", "session", "deeper"}, "none", "none", {}},
        MergeCase{"EmptyStringIsReturned", "{}", {"whatsapp", "session"}, "none", "", {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConfigStoreTest, GetHandsOutACopy) {
    auto store = construct();
    Json section = store->get({"whatsapp"});
    section["session"] = "changed";
    EXPECT_EQ(store->get({"whatsapp", "session"}), "");
}

TEST_F(ConfigStoreTest, SetSavesAtOnceAndKeyOutsideTheDefaultsLastsOneSave) {
    auto store = construct();
    auto lines = printed_by([&] { store->set({"whatsapp", "session"}, "shop01"); });
    EXPECT_THAT(lines, ElementsAre(saved_line()));
    printed_by([&] { store->set({"directory", "notes"}, Json::array({1, "two"})); });
    EXPECT_THAT(file_text(), HasSubstr("\"notes\": [\r\n            1,\r\n            \"two\"\r\n        ]"));

    auto next = construct();
    EXPECT_EQ(next->get({"whatsapp", "session"}), "shop01");
    EXPECT_EQ(next->get({"directory", "notes"}, "gone"), "gone");
    EXPECT_THAT(file_text(), Not(HasSubstr("notes")));
}

TEST_F(ConfigStoreTest, SetReplacesNonObjectsOnItsPath) {
    write_config(R"({"gui": "plain"})");
    auto store = construct();
    printed_by([&] { store->set({"gui", "logo_path"}, "data:image/png;base64,AAAA"); });
    EXPECT_EQ(store->get({"gui"}), Json::parse(R"({"logo_path": "data:image/png;base64,AAAA"})"));
    printed_by([&] { store->set({"contact_details", "email", "primary"}, "a@b.example"); });
    EXPECT_EQ(store->get({"contact_details", "email", "primary"}), "a@b.example");
}

TEST_F(ConfigStoreTest, WithoutAllUsersProfileFallsBackToTheHomeConfigFolder) {
    EnvGuard home("HOME", platform::to_utf8(dir_.path() / "home"));
    EnvGuard user_profile("USERPROFILE", platform::to_utf8(dir_.path() / "home"));
    const auto folder = dir_.path() / "home" / ".config" / "DorvaneTest";
    // Unset, or set to nothing (which would otherwise mean the working folder).
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        EnvGuard profile("ALLUSERSPROFILE", value);
        std::unique_ptr<Config> store;
        auto lines = printed_by([&] { store = std::make_unique<Config>("DorvaneTest"); });
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Warning: ALLUSERSPROFILE not found, falling back to " + platform::to_utf8(folder));
        EXPECT_EQ(store->config_dir(), folder);
        EXPECT_TRUE(std::filesystem::is_regular_file(folder / "config.json"));
    }
}

TEST_F(ConfigStoreTest, FolderThatCannotBeMadeFailsTheConstruction) {
    write_file(dir_.path() / "blocker", "a file where the folder should go");
    EnvGuard profile("ALLUSERSPROFILE", platform::to_utf8(dir_.path() / "blocker"));
    EXPECT_THROW(printed_by([] { Config store; }), std::filesystem::filesystem_error);
}

TEST_F(ConfigStoreTest, UnreadableAndUnreplaceableFileGetsBothErrorLines) {
    // A folder where the file should be can neither be read nor replaced,
    // whoever runs the test.
    std::filesystem::create_directories(config_path());
    std::vector<std::string> lines;
    auto store = construct(&lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("Error reading config.json from " + where() + ": "));
    EXPECT_THAT(lines[0], EndsWith(". Will use default config and attempt to save."));
    EXPECT_THAT(lines[1], StartsWith("Error saving configuration to " + where() + ": "));
    EXPECT_GT(lines[1].size(), ("Error saving configuration to " + where() + ": ").size());
    EXPECT_EQ(store->get({"whatsapp", "session"}), "");
}

TEST_F(ConfigStoreTest, PlainKeyFromAnOlderFileIsSealedAtTheNextSave) {
    write_config(R"({"whatsapp": {"api_key": "key_plain123", "session": "shop01"}})");
    auto store = construct();
    EXPECT_EQ(store->get({"whatsapp", "api_key"}), "key_plain123");
    const std::string text = file_text();
    EXPECT_THAT(text, Not(HasSubstr("key_plain123")));
    EXPECT_THAT(text, HasSubstr("\"api_key\": \"sealed:v1:"));
    EXPECT_EQ(construct()->get({"whatsapp", "api_key"}), "key_plain123");
}

TEST_F(ConfigStoreTest, SealedKeyThatDoesNotUnsealIsTakenAsEmpty) {
    auto store = construct();
    printed_by([&] { store->set({"whatsapp", "api_key"}, "key_secret456"); });
    const std::string sealed_file = file_text();

    write_config(R"({"whatsapp": {"api_key": "sealed:v1:not base64 at all!"}})");
    EXPECT_EQ(construct()->get({"whatsapp", "api_key"}, "none"), "");
#ifndef _WIN32
    // The same file on a machine with another machine id.
    write_config(sealed_file);
    write_file(machine_id_file_, "0000000000000000000000000000beef\n");
    EXPECT_EQ(construct()->get({"whatsapp", "api_key"}, "none"), "");
    EXPECT_THAT(file_text(), HasSubstr("\"api_key\": \"\","));
#endif
}

#ifndef _WIN32
TEST_F(ConfigStoreTest, KeyThatCannotBeSealedFailsTheSaveAndIsNeverWrittenPlain) {
    auto store = construct();
    const std::string before = file_text();
    std::filesystem::remove(machine_id_file_);
    auto lines = printed_by([&] { store->set({"whatsapp", "api_key"}, "key_secret789"); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Error saving configuration to " + where() + ": "));
    EXPECT_THAT(lines[0], Not(HasSubstr("key_secret789")));
    EXPECT_EQ(store->get({"whatsapp", "api_key"}), "key_secret789");
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(construct()->get({"whatsapp", "api_key"}), "");
}
#endif

TEST_F(ConfigStoreTest, StoresOnSeveralThreadsNeverSeeAHalfWrittenFile) {
    construct();
    std::vector<std::string> lines = printed_by([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 15; ++i) {
                    Config store;
                    store.set({"whatsapp", "session"}, "thread" + std::to_string(t));
                }
            });
        }
        for (auto& thread : threads) thread.join();
    });
    ASSERT_EQ(lines.size(), 4u * 15u * 3u);
    for (const std::string& line : lines) EXPECT_THAT(line, StartsWith("Info: ")) << line;
}

TEST(StoreLock, IsReentrant) {
    std::lock_guard outer(store_lock());
    EXPECT_TRUE(store_lock().try_lock());
    store_lock().unlock();
}

struct SplitRow {
    const char* name;
    std::string list;
    std::vector<std::string> folders;
};
void PrintTo(const SplitRow& row, std::ostream* os) { *os << row.name; }

class SplitWatchDirectories : public ::testing::TestWithParam<SplitRow> {};

TEST_P(SplitWatchDirectories, TrimsAndDropsEmptyPieces) {
    EXPECT_EQ(split_watch_directories(GetParam().list), GetParam().folders);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SplitWatchDirectories,
    ::testing::Values(SplitRow{"Empty", "", {}}, SplitRow{"One", "D:\\a", {"D:\\a"}},
                      SplitRow{"TwoTrimmed", " D:\\a ;\tD:\\b\n", {"D:\\a", "D:\\b"}},
                      SplitRow{"EmptyAndBlankPiecesDropped", ";;  ;D:\\a;", {"D:\\a"}},
                      SplitRow{"InnerBlanksKept", "C:\\Program Files\\Tally", {"C:\\Program Files\\Tally"}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorvane::configuration::testing
