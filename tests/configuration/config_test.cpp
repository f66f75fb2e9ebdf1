/*
 * Exercises the config store from outside: a test puts bytes, a folder or nothing where
 * config.json belongs, constructs a store, and compares the printed lines, the bytes on disk and
 * the values read back. Construction itself loads, merges with the defaults and saves, so the
 * order is to prepare the disk first and construct second. Later stores in the same test read what
 * earlier ones left behind, which is how persistence is checked. Larger sets of inputs are tables
 * of rows fed to one parameterised test body. Log records, kept-aside notices and the store lock
 * belong to the process rather than to one store.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "configuration/json_format.h"
#include "log_capture.h"
#include "platform/text_encoding.h"
#if defined(_WIN32)
#include <windows.h>

#include "platform/system_text_win.h"
#else
#include <unistd.h>
#endif
#include "store_fixture.h"

namespace dorvane::configuration::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Holds the expected bytes of a default config, read during static initialisation before any test
// body runs. Tests compare whole files with it, so a change to the defaults, their order, the
// escaping or the line endings needs the same change in the fixture.
const std::string FIXTURE = read_file(DORVANE_SOURCE_DIR "/tests/configuration/fixtures/default_config.json");

using ConfigStoreTest = StoreTest;

TEST_F(ConfigStoreTest, FirstConstructionWritesTheDefaultFileByteForByte) {
    std::vector<std::string> lines;
    auto store = construct(&lines);
    // ElementsAre matches the complete list, so an additional line fails the test just as a
    // missing one does.
    EXPECT_THAT(
        lines, ElementsAre("Info: config.json not found at " + where() + ". Creating a default config.", saved_line()));
    // Without this stop, a fixture that read as empty would equal an empty config file and the
    // comparison below would prove nothing.
    ASSERT_FALSE(FIXTURE.empty());
    EXPECT_EQ(file_text(), FIXTURE);
    EXPECT_EQ(store->path(), config_path());
    EXPECT_EQ(store->config_dir(), config_path().parent_path());
}

// Only what happened is said: the load, and no save line for a save that
// had nothing to write; a second store finds no news at all.
TEST_F(ConfigStoreTest, FileThatNeedsNoMigrationPrintsItsLoadOnceAndStaysTheSame) {
    write_config(FIXTURE);
    std::vector<std::string> lines;
    construct(&lines);
    EXPECT_THAT(lines, ElementsAre(loaded_line()));
    EXPECT_EQ(file_text(), FIXTURE);
    // The second store is silent although it is a new object, so what was last loaded has to be
    // remembered outside the single store.
    construct(&lines);
    EXPECT_THAT(lines, ElementsAre());

    // Changed by someone else: loaded (and said so) again.
    write_config(FIXTURE + "\n");
    // The extra newline causes both lines: the content differs from what was loaded before, and it
    // also differs from the bytes a save produces, so the file is written back without it.
    construct(&lines);
    EXPECT_THAT(lines, ElementsAre(loaded_line(), saved_line()));
}

// Every start loads and saves: a file that already holds the result is left
// alone (no write, no flush), one that differs or has gone is written.
TEST_F(ConfigStoreTest, SavesWriteOnlyWhatTheFileDoesNotAlreadyHold) {
    write_config(FIXTURE);
    // Sets the file an hour back so that any write would show as a changed time. A fresh file
    // could be rewritten within the clock's resolution and still look untouched.
    std::filesystem::last_write_time(config_path(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // As the file holds it: the Windows C++ library sets whole seconds only.
    const auto old = std::filesystem::last_write_time(config_path());
    std::vector<std::string> lines;
    auto store = construct(&lines);
    EXPECT_THAT(lines, ElementsAre(loaded_line()));
    // The time is compared because a rewrite with identical bytes would not show in the content.
    EXPECT_EQ(std::filesystem::last_write_time(config_path()), old);

    // Gone since the load: written again.
    std::filesystem::remove(config_path());
    // The store's settings have not changed since the load, so a save that compared against memory
    // alone would skip this write. It has to look at the disk.
    EXPECT_TRUE(store->save_config());
    EXPECT_EQ(file_text(), FIXTURE);

    // Edited by someone else since: this store's content wins, as always.
    write_config(FIXTURE + "\n");
    // Puts the old time back after the edit, so the file carries the same time stamp as at the
    // load. A save that judged by the time alone would miss the added newline.
    std::filesystem::last_write_time(config_path(), old);
    EXPECT_TRUE(store->save_config());
    EXPECT_EQ(file_text(), FIXTURE);

    // A changed setting is written.
    store->set({"whatsapp", "session"}, "other");
    EXPECT_THAT(file_text(), HasSubstr("\"session\": \"other\""));
}

TEST_F(ConfigStoreTest, DefaultTemplatesAreEscapedOnDiskAndReadBackCharacterForCharacter) {
    // Creates the file from the defaults. The store at the end of the test is a second one, so its
    // values have gone through escaping, the disk and parsing instead of coming straight from
    // memory.
    construct();
    const std::string text = file_text();
    EXPECT_THAT(text, HasSubstr("We\\u2019ve issued"));
    // Characters beyond U+FFFF are written as a surrogate pair. For U+1F389, subtracting 0x10000
    // leaves 0xF389; its upper ten bits are 0x3C, giving d83c, and its lower ten bits are 0x389,
    // giving df89.
    EXPECT_THAT(text, HasSubstr("\\ud83c\\udf89 Quotation #"));
    EXPECT_THAT(text, HasSubstr("\\ud83d\\uddd3\\ufe0f Date"));
    EXPECT_THAT(text, HasSubstr("If you've already"));

    auto store = construct();
    EXPECT_EQ(store->get({"templates", "purchase_order", "message"}),
              "Hello {{PARTY}},\n\nWe\u2019ve issued a new purchase order\n\nThe purchase order is attached to this "
              "message.\nPlease confirm receipt. Thank you!\n\nRegards,\n{{business_name}}");
    EXPECT_EQ(store->get({"templates", "quotation", "message"}),
              "Hi {{PARTY}},\n\nHere is the quotation as requested:\n\n\U0001F389 Quotation #: {{quotation_number}}\n"
              "\U0001F5D3\uFE0F Date: {{quotation_date}}\n\U0001F4B0 Total Estimate: {{quotation_amount}}\n\n"
              "View/download the quotation here: \U0001F517 {{quotation_link}}\n\n"
              "Let us know if you have any questions or would like to proceed.\n\nThanks,\n{{business_name}}");
    EXPECT_EQ(store->get({"templates", "invoice", "template_name"}), "Invoice Notification");
    EXPECT_EQ(store->get({"whatsapp", "base_url"}), "http://localhost:3000/api/");
}

// A file that cannot be used: the line it earns; the file is kept aside byte
// for byte under config.json.broken-YYYYMMDD-HHMMSS, the WARNING says so and
// waits for the window; then the defaults are saved.
struct BadFile {
    const char* name;
    // Written to config.json as raw bytes and compared again with the kept copy, so line endings
    // and invalid bytes in a row matter.
    std::string contents;
    // Selects the first console line and the level of the first log record. A file that parses but
    // holds no object counts as loaded on the console, and the warning in the log is what tells
    // that it was not used.
    enum { Malformed, ErrorReading, LoadedButNotAnObject } outcome;
    std::string error;   // the {error} of an "Error reading" line
    std::string reason;  // what the WARNING's "({reason})" holds
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages,
// instead of a dump of the bytes of the struct.
void PrintTo(const BadFile& row, std::ostream* os) { *os << row.name; }

class BadFileTest : public StoreTest, public ::testing::WithParamInterface<BadFile> {
protected:
    // The order matters. Notices left by earlier tests in this process are drained first, so the
    // test sees just its own. The capture is installed last, so records logged during the set-up
    // do not add to the three that the test expects.
    void SetUp() override {
        StoreTest::SetUp();
        (void)take_kept_aside_notices();
        records_.install();
    }
    dorvane::testing::LogCapture records_{false};
};

// The names of the kept copies in the settings folder, sorted.
std::vector<std::string> kept_copies(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = platform::to_utf8(entry.path().filename());
        // rfind with position 0 can match at the start alone, which makes it a prefix test that
        // does not search the rest of the name.
        if (name.rfind("config.json.broken-", 0) == 0) names.push_back(name);
    }
    // Directory iteration has no defined order. The stamps have a fixed width with the year first,
    // so sorting by name also sorts from oldest to newest.
    std::sort(names.begin(), names.end());
    return names;
}

// Checks one accident from four sides: console lines, files on disk, log records and the notice
// queue. The console gets two lines while the log gets three records, because the notice about the
// kept copy goes to the log and the queue but not to the console.
TEST_P(BadFileTest, IsKeptAsideWithItsLinesAndReplacedByTheDefaults) {
    const BadFile& row = GetParam();
    write_config(row.contents);
    std::vector<std::string> lines;
    auto store = construct(&lines);
    // An ASSERT, since the code below indexes both lines; with fewer it would read past the end of
    // the vector.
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
    // The fallback "x" tells two cases apart: "" means that the default session is present and
    // empty, while "x" would mean that the key is missing.
    EXPECT_EQ(store->get({"whatsapp", "session"}, "x"), "");

    const auto kept = kept_copies(config_path().parent_path());
    ASSERT_EQ(kept.size(), 1u);
    // Only the shape of the stamp can be checked, as its digits come from the clock. regex_match
    // has to cover the entire name, so a suffix after the seconds would fail.
    EXPECT_TRUE(std::regex_match(kept[0], std::regex("config\\.json\\.broken-[0-9]{8}-[0-9]{6}"))) << kept[0];
    EXPECT_EQ(read_file(config_path().parent_path() / kept[0]), row.contents);

    const std::string notice =
        "config.json could not be used (" + row.reason + "); kept as " + kept[0] + "; defaults in use.";
    // The log holds the console lines too (without "Info: " or
    // "Warning: ", which its level says), and the notice between them.
    const auto records = records_.records();
    ASSERT_EQ(records.size(), 3u);
    const log::Level first_level = row.outcome == BadFile::Malformed      ? log::Level::Warning
                                   : row.outcome == BadFile::ErrorReading ? log::Level::Error
                                                                          : log::Level::Info;
    EXPECT_EQ(records[0].level, first_level);
    // Turns the console line into the log message by cutting a known prefix. "Warning: config.json
    // at ..." becomes "config.json at ...", whereas an "Error reading ..." line has neither prefix
    // and is compared whole.
    std::string first = lines[0];
    for (const char* prefix : {"Info: ", "Warning: "})
        if (first.starts_with(prefix)) first.erase(0, std::string_view(prefix).size());
    EXPECT_EQ(records[0].message, first);
    EXPECT_EQ(records[1].level, log::Level::Warning);
    EXPECT_EQ(records[1].message, notice);
    EXPECT_EQ(records[2].level, log::Level::Info);
    EXPECT_EQ(records[2].message, "Configuration saved to " + where());
    EXPECT_THAT(take_kept_aside_notices(), ElementsAre(notice));
    // Taking the notices removes them, so a second call returns nothing and a notice is not shown
    // twice.
    EXPECT_THAT(take_kept_aside_notices(), ::testing::IsEmpty());
}

std::vector<BadFile> bad_files() {
    // Valid JSON except for its depth. The arrays alone reach MAX_CONFIG_DEPTH and the object
    // around them adds one level, so the nesting is one more than the constant.
    const std::string too_deep =
        "{\"whatsapp\": " + std::string(MAX_CONFIG_DEPTH, '[') + std::string(MAX_CONFIG_DEPTH, ']') + "}";
    std::vector<BadFile> rows = {
        BadFile{"Empty", "", BadFile::Malformed, "", "it is empty"},
        BadFile{"Truncated", "{\r\n    \"whatsapp\": {\r\n        \"session\": \"sh", BadFile::Malformed, "",
                "parse error at line 3, column 23: syntax error while parsing value - invalid string: missing "
                "closing quote; last read: '\"sh'"},
        BadFile{"StrayComma", "{\"whatsapp\": {\"session\": \"shop01\",}}", BadFile::Malformed, "",
                "parse error at line 1, column 35: syntax error while parsing object key - unexpected '}'; expected "
                "string literal"},
        BadFile{"LoneSurrogateEscape", "{\"whatsapp\": {\"session\": \"\\ud800\"}}", BadFile::Malformed, "",
                "parse error at line 1, column 33: syntax error while parsing value - invalid string: surrogate "
                "U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
        BadFile{"NestingBeyondTheBound", too_deep, BadFile::Malformed, "", "nesting too deep"},
        BadFile{"NestedOneHundredThousandDeep", std::string(100000, '[') + std::string(100000, ']'), BadFile::Malformed,
                "", "nesting too deep"},
        BadFile{"TopLevelArray", "[1, 2]", BadFile::LoadedButNotAnObject, "", "its top-level value is not an object"},
        BadFile{"TopLevelString", "\"whatsapp\"", BadFile::LoadedButNotAnObject, "",
                "its top-level value is not an object"},
        BadFile{"TopLevelNumber", "42", BadFile::LoadedButNotAnObject, "", "its top-level value is not an object"},
        BadFile{"TopLevelNull", "null", BadFile::LoadedButNotAnObject, "", "its top-level value is not an object"},
    };
#if !defined(_WIN32)
    // On Windows such bytes are read in the ANSI code page instead.
    rows.push_back(BadFile{"InvalidUtf8", "{\"whatsapp\": {\"session\": \"ab\xFF\"}}", BadFile::ErrorReading,
                           "invalid UTF-8 at byte 28", "it is not text: invalid UTF-8 at byte 28"});
#endif
    return rows;
}

// The last argument names each case after its row. GoogleTest requires these names to be unique
// and made of letters, digits and underscores, so a new row must follow that.
INSTANTIATE_TEST_SUITE_P(Store, BadFileTest, ::testing::ValuesIn(bad_files()),
                         [](const auto& row) { return std::string(row.param.name); });

// Starts with five copies and causes a sixth. The copy from 20240101 has to go, leaving 20240102
// as the oldest and the copy made here as the newest.
TEST_F(ConfigStoreTest, OnlyTheNewestFiveKeptCopiesStay) {
    const auto folder = config_path().parent_path();
    // No config has been written yet, so the folder is created here before the copies are put into
    // it.
    std::filesystem::create_directories(folder);
    // Copies from earlier accidents, oldest first by name.
    for (const char* stamp :
         {"20240101-000000", "20240102-000000", "20240103-000000", "20240104-000000", "20240105-000000"})
        write_file(folder / (std::string("config.json.broken-") + stamp), stamp);
    write_config("{\"whatsapp\": ");
    construct();
    const auto kept = kept_copies(folder);
    ASSERT_EQ(kept.size(), KEPT_BROKEN_FILES);
    EXPECT_EQ(kept.front(), "config.json.broken-20240102-000000");
    // The new copy is stamped with the current time, which sorts after the 2024 names, so it is
    // the last entry. Its content shows that the newest accident is the one preserved.
    EXPECT_EQ(read_file(folder / kept.back()), "{\"whatsapp\": ");
    (void)take_kept_aside_notices();
}

TEST_F(ConfigStoreTest, AByteOrderMarkIsSkippedAndTheFileReadNormally) {
    write_config("\xEF\xBB\xBF{\"whatsapp\": {\"session\": \"notepad\", \"base_url\": \"http://gw.example/api/\"}}");
    std::vector<std::string> lines;
    auto store = construct(&lines);
    // The save line is expected because the file held just two settings and a mark; the rewritten
    // file has the remaining defaults as well.
    EXPECT_THAT(lines, ElementsAre(loaded_line(), saved_line()));
    EXPECT_EQ(store->get({"whatsapp", "session"}), "notepad");
    EXPECT_EQ(store->get({"whatsapp", "base_url"}), "http://gw.example/api/");
    // The saved file starts directly with the brace, so the mark is gone, and the first line ends
    // in CR LF.
    EXPECT_EQ(file_text().rfind("{\r\n", 0), 0u);
    EXPECT_THAT(kept_copies(config_path().parent_path()), ::testing::IsEmpty());
}

// What lies in the settings folder, and what the construction and a save
// then print and leave there.
struct DiskState {
    const char* name;
    // Runs after a valid config with session shop01 has been written and before the store is
    // constructed, so it can alter, lock or replace that file.
    std::function<void(const std::filesystem::path& file)> prepare;
    // The {error} of the save lines, when the saves must fail.
    std::string save_error;
    // Folder entries after the construction, sorted.
    std::vector<std::string> entries;
};

void PrintTo(const DiskState& row, std::ostream* os) { *os << row.name; }

class DiskStateTest : public StoreTest, public ::testing::WithParamInterface<DiskState> {};

// Lists everything in the folder, so a temporary file left behind by a save shows up as an extra
// entry. After sorting, names that start with a dot come before config.json, and the expected
// lists are written in that order.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(platform::to_utf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// Tries two saves on each prepared disk, the one inside the construction and the one made by set,
// and expects the same outcome from both.
TEST_P(DiskStateTest, LeavesWhatMustBeOnDisk) {
    const DiskState& row = GetParam();
    write_config(R"({"whatsapp": {"session": "shop01"}})");
    row.prepare(config_path());
    // Stays empty when a folder stands in place of the file; the content comparison further down
    // is then skipped.
    const std::string before = std::filesystem::is_regular_file(config_path()) ? file_text() : "";

    std::vector<std::string> lines;
    auto store = construct(&lines);
    ASSERT_FALSE(lines.empty());
    auto more = printed_by([&] { store->set({"whatsapp", "session"}, "shop02"); });
    std::error_code ec;
    // Gives the owner write access back, since a read-only file can resist deletion on some
    // platforms. It has to come after both saves, or they would not meet the state under test. The
    // error code overload keeps a failure here from throwing.
    std::filesystem::permissions(config_path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add,
                                 ec);
    if (row.save_error.empty()) {
        // Looks at the last line alone, because the lines before it depend on what the
        // construction found.
        EXPECT_EQ(lines.back(), saved_line());
        EXPECT_THAT(more, ElementsAre(saved_line()));
        // Reads through a new store, which shows that the value reached the disk and not just the
        // memory of the first store.
        EXPECT_EQ(construct()->get({"whatsapp", "session"}), "shop02");
    } else {
        EXPECT_EQ(lines.back(), "Error saving configuration to " + where() + ": " + row.save_error);
        EXPECT_THAT(more, ElementsAre("Error saving configuration to " + where() + ": " + row.save_error));
        if (!before.empty()) {
            EXPECT_EQ(file_text(), before);
        }
    }
    EXPECT_EQ(entries_of(config_path().parent_path()), row.entries);
}

// The temporary name a save of this process would write: its process runs.
std::string temporary_of_this_process() {
#if defined(_WIN32)
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
    // Puts the process id after the config name; process 77 would give
    // .config.json.77-0-0123abce.tmp. The name has to keep the pattern of real temporary files, or
    // the clean-up would not consider it.
    return ".config.json." + std::to_string(pid) + "-0-0123abce.tmp";
}

// Moves the modification time into the past by the given span; 61 seconds makes the file look just
// over a minute old.
void age(const std::filesystem::path& file, std::chrono::seconds by) {
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - by);
}

std::vector<DiskState> disk_states() {
    using std::filesystem::path;
    return {
        DiskState{"LeftoverTemporaryFiles",
                  [](const path& file) {
                      // Whole configs of saves that were killed: one long ago, one
                      // just now by a process that has ended, and one young
                      // file of a running process that may belong to a save
                      // going on now.
                      write_file(file.parent_path() / ".config.json.4242-0-0123abcd.tmp", read_file(file));
                      // Must follow the write, which sets the time to now.
                      age(file.parent_path() / ".config.json.4242-0-0123abcd.tmp", std::chrono::seconds(61));
                      // Left with its current time, so age cannot be the ground for deleting it;
                      // what remains is that its process is not running. The file after it is just
                      // as young but belongs to the running test, and is therefore in the list of
                      // entries that stay.
                      write_file(file.parent_path() / ".config.json.4194305-0-0123abcf.tmp", read_file(file));
                      write_file(file.parent_path() / temporary_of_this_process(), read_file(file));
                  },
                  "",
                  {temporary_of_this_process(), "config.json"}},
        DiskState{"ReadOnlyFile",
                  [](const path& file) {
                      // Removes the write bits and leaves the read bits alone, so loading works
                      // and saving is what fails. POSIX lets a rename replace a read-only file, so
                      // the expected refusal has to come from regard for the file's own
                      // permissions.
                      std::filesystem::permissions(file,
                                                   std::filesystem::perms::owner_write |
                                                       std::filesystem::perms::group_write |
                                                       std::filesystem::perms::others_write,
                                                   std::filesystem::perm_options::remove);
                  },
#if defined(_WIN32)
                  platform::win::system_message(ERROR_ACCESS_DENIED),
#else
                  "Permission denied",
#endif
                  {"config.json"}},
        // A folder where the file should be cannot be read, whoever runs the
        // test: a read error, which never replaces what is there.
        DiskState{"UnreadableFile",
                  [](const path& file) {
                      // The file must go first, because a folder cannot be created under the name
                      // of a regular file. The inner folder keeps the new one from being empty, so
                      // a plain remove cannot delete it.
                      std::filesystem::remove(file);
                      std::filesystem::create_directories(file / "inside");
                  },
#if defined(_WIN32)
                  "config.json could not be read (" + platform::win::system_message(ERROR_ACCESS_DENIED) +
                      "), so it is left as it is",
#else
                  "config.json could not be read (Is a directory), so it is left as it is",
#endif
                  {"config.json"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Store, DiskStateTest, ::testing::ValuesIn(disk_states()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConfigStoreTest, AFileThatCanBeReadAgainIsSavedAgain) {
    std::filesystem::create_directories(config_path() / "inside");
    // Constructed while the folder blocks the name. The failed read stays with this store object,
    // so clearing the disk afterwards does not allow it to save.
    auto blocked = construct();
    std::filesystem::remove_all(config_path());
    write_config(R"({"whatsapp": {"session": "shop01"}})");
    // The store that could not read keeps failing: it holds only defaults.
    auto lines = printed_by([&] { blocked->set({"whatsapp", "session"}, "lost"); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Error saving configuration to " + where() + ": config.json could not be read ("));
    // Had the blocked store saved, its defaults and the value "lost" would have replaced shop01, a
    // setting it had not read.
    EXPECT_THAT(file_text(), HasSubstr("shop01"));
    // A new store reads it and saves as usual.
    std::vector<std::string> fresh;
    auto store = construct(&fresh);
    EXPECT_THAT(fresh, ElementsAre(loaded_line(), saved_line()));
    EXPECT_EQ(store->get({"whatsapp", "session"}), "shop01");
}

TEST_F(ConfigStoreTest, HandEditedFileInTheSystemCodePageKeepsItsSettings) {
    // The byte 0xE9 opens a three-byte sequence in UTF-8, but a blank follows instead of a
    // continuation byte, so the text is invalid as UTF-8. The blank also ends the hex escape in
    // the literal.
    const std::string name = "Caf\xE9 Traders";  // Latin-1 / windows-1252, not UTF-8
    write_config("{\"company_details\": {\"name\": \"" + name + "\"}}");
    std::vector<std::string> lines;
    auto store = construct(&lines);
    ASSERT_FALSE(lines.empty());
    // The expectation depends on the machine: where the system code page can convert the bytes,
    // the name arrives as UTF-8, and otherwise the file counts as unreadable text. The test asks
    // the same conversion function instead of assuming a platform.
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
    // Passed to get as the fallback. Rows use "none", which their files do not contain, so an
    // expected "none" means that get found no value.
    Json default_value;
    Json expected;
    // Text the rewritten file holds, or (prefix "!") must not hold.
    std::vector<std::string> file_checks;
};

void PrintTo(const MergeCase& row, std::ostream* os) { *os << row.name; }

class MergeTest : public StoreTest, public ::testing::WithParamInterface<MergeCase> {};

// A braced key list has its length fixed in the source, while a row brings its keys at run time,
// so each supported length has its own call. Rows may have one to three keys.
Json get_path(const Config& store, const std::vector<std::string>& keys, const Json& fallback) {
    switch (keys.size()) {
        case 1:
            return store.get({keys[0]}, fallback);
        case 2:
            return store.get({keys[0], keys[1]}, fallback);
        case 3:
            return store.get({keys[0], keys[1], keys[2]}, fallback);
        default:
            // ADD_FAILURE records the failure but does not leave the function, so a value still
            // has to be returned.
            ADD_FAILURE() << "unsupported key path";
            return nullptr;
    }
}

TEST_P(MergeTest, FileValuesMeetTheDefaults) {
    const MergeCase& row = GetParam();
    write_config(row.file);
    auto store = construct();
    EXPECT_EQ(get_path(*store, row.keys, row.default_value), row.expected);
    // Read after the construction, so this is the merged file written back and not the row's
    // input.
    const std::string text = file_text();
    for (const std::string& check : row.file_checks) {
        // A leading "!" reverses the check: "!token" requires that "token" is absent. front()
        // needs at least one character, so a row must not contain an empty check.
        if (check.front() == '!') {
            EXPECT_THAT(text, Not(HasSubstr(check.substr(1))));
        } else {
            EXPECT_THAT(text, HasSubstr(check));
        }
    }
}

// The defaults decide which keys survive, while the file decides their values, whatever the type.
// Thus whatsapp.token is dropped, but the number 7 for session stays. On reading, null and ""
// count as values, whereas an empty object counts as missing: watch_directories is saved as {} and
// get still returns "none". A path that leads through text, such as whatsapp.session.deeper, also
// ends in the fallback.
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
    // Changes the returned object; the following get would show "changed" if it shared data with
    // the store.
    section["session"] = "changed";
    EXPECT_EQ(store->get({"whatsapp", "session"}), "");
}

TEST_F(ConfigStoreTest, SetSavesAtOnceAndKeyOutsideTheDefaultsLastsOneSave) {
    auto store = construct();
    auto lines = printed_by([&] { store->set({"whatsapp", "session"}, "shop01"); });
    EXPECT_THAT(lines, ElementsAre(saved_line()));
    // notes is not among the defaults, yet set stores and saves it. The next construction drops it
    // in the merge and writes the file without it, so it survives exactly one save.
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
    // The text "plain" gave way to an object holding just the key that was set; the other default
    // keys of the section are not brought back.
    EXPECT_EQ(store->get({"gui"}), Json::parse(R"({"logo_path": "data:image/png;base64,AAAA"})"));
    printed_by([&] { store->set({"contact_details", "email", "primary"}, "a@b.example"); });
    EXPECT_EQ(store->get({"contact_details", "email", "primary"}), "a@b.example");
}

TEST_F(ConfigStoreTest, WithoutAllUsersProfileFallsBackToTheHomeConfigFolder) {
    // Both variables point to the same folder, so the expected path is the same whichever of them
    // a platform uses for the home folder.
    EnvGuard home("HOME", platform::to_utf8(dir_.path() / "home"));
    EnvGuard user_profile("USERPROFILE", platform::to_utf8(dir_.path() / "home"));
    const auto folder = dir_.path() / "home" / ".config" / "DorvaneTest";
    // Unset, or set to nothing (which would otherwise mean the working folder).
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        // Lives for one pass of the loop, so each pass starts from its own value: no variable
        // first, then an empty one.
        EnvGuard profile("ALLUSERSPROFILE", value);
        std::unique_ptr<Config> store;
        auto lines = printed_by([&] { store = std::make_unique<Config>("DorvaneTest"); });
        // The number of lines differs between the passes, as the first finds no config.json and
        // the second finds the one just created. Just the first line is compared.
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Warning: ALLUSERSPROFILE not found, falling back to " + platform::to_utf8(folder));
        EXPECT_EQ(store->config_dir(), folder);
        EXPECT_TRUE(std::filesystem::is_regular_file(folder / "config.json"));
    }
}

TEST_F(ConfigStoreTest, FolderThatCannotBeMadeFailsTheConstruction) {
    // A regular file stands where a parent folder is needed, so creating the settings folder fails
    // for any user, even one whom permissions would not stop.
    write_file(dir_.path() / "blocker", "a file where the folder should go");
    EnvGuard profile("ALLUSERSPROFILE", platform::to_utf8(dir_.path() / "blocker"));
    // std::filesystem::filesystem_error derives from std::runtime_error, so either type satisfies
    // this check.
    EXPECT_THROW(printed_by([] { Config store; }), std::runtime_error);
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
    // Requires some reason after the colon without fixing its text, which differs between systems.
    EXPECT_GT(lines[1].size(), ("Error saving configuration to " + where() + ": ").size());
    EXPECT_EQ(store->get({"whatsapp", "session"}), "");
}

TEST_F(ConfigStoreTest, PlainKeyFromAnOlderFileIsSealedAtTheNextSave) {
    write_config(R"({"whatsapp": {"api_key": "key_plain123", "session": "shop01"}})");
    auto store = construct();
    // The store hands out the plain key while the file holds the sealed form. Sealing happens on
    // the way to disk, during the save that the construction makes.
    EXPECT_EQ(store->get({"whatsapp", "api_key"}), "key_plain123");
    const std::string text = file_text();
    EXPECT_THAT(text, Not(HasSubstr("key_plain123")));
    EXPECT_THAT(text, HasSubstr("\"api_key\": \"sealed:v1:"));
    EXPECT_EQ(construct()->get({"whatsapp", "api_key"}), "key_plain123");
}

// The "api_key" line of a file's text.
[[maybe_unused]] std::string api_key_line(const std::string& text) {
    // Cuts from the first "api_key" up to the line feed, so a trailing comma and carriage return
    // are included; that does no harm as long as both sides of a comparison are cut this way.
    // Without a line feed the rest of the text is returned, and without the key an empty string.
    const auto start = text.find("\"api_key\": ");
    if (start == std::string::npos) return {};
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(ConfigStoreTest, SealedKeyThatDoesNotUnsealReadsAsEmptyAndIsKeptUntilANewKeyIsSet) {
    auto store = construct();
    printed_by([&] { store->set({"whatsapp", "api_key"}, "key_secret456"); });
    EXPECT_FALSE(store->api_key_unreadable());
    const std::string sealed_file = file_text();

    write_config(R"({"whatsapp": {"api_key": "sealed:v1:not base64 at all!"}})");
    auto damaged = construct();
    // With "none" as the fallback, "" shows that the key is present but unreadable, as distinct
    // from missing. api_key_unreadable() is what separates this from a key that was left empty.
    EXPECT_EQ(damaged->get({"whatsapp", "api_key"}, "none"), "");
    EXPECT_TRUE(damaged->api_key_unreadable());
    // The construction has already saved at this point, so the damaged value was written back as
    // found and not replaced by the empty string that get returns.
    EXPECT_THAT(file_text(), HasSubstr("\"api_key\": \"sealed:v1:not base64 at all!\","));
#ifndef _WIN32
    // The same file on a machine with another machine id: read as "", and
    // written back as it was, also by a save of the settings with the key
    // field left empty.
    write_config(sealed_file);
    write_file(machine_id_file_, "0000000000000000000000000000beef\n");
    auto elsewhere = construct();
    EXPECT_EQ(elsewhere->get({"whatsapp", "api_key"}, "none"), "");
    EXPECT_TRUE(elsewhere->api_key_unreadable());
    EXPECT_EQ(file_text(), sealed_file);
    printed_by([&] {
        elsewhere->set({"whatsapp", "api_key"}, "");
        elsewhere->set({"whatsapp", "session"}, "shop07");
    });
    // Compares just the key's line, because the session in the same file has changed and the whole
    // text no longer matches.
    EXPECT_EQ(api_key_line(file_text()), api_key_line(sealed_file));
    EXPECT_THAT(file_text(), HasSubstr("\"session\": \"shop07\""));

    // A new key replaces it.
    printed_by([&] { elsewhere->set({"whatsapp", "api_key"}, "key_new789"); });
    EXPECT_FALSE(elsewhere->api_key_unreadable());
    EXPECT_NE(api_key_line(file_text()), api_key_line(sealed_file));
    // A further store reads the new key under the changed machine id, so the replacement was
    // sealed for this machine.
    EXPECT_EQ(construct()->get({"whatsapp", "api_key"}), "key_new789");
#endif
}

#ifndef _WIN32
TEST_F(ConfigStoreTest, KeyThatCannotBeSealedFailsTheSaveAndIsNeverWrittenPlain) {
    auto store = construct();
    const std::string before = file_text();
    // Removed after the construction, so the first save succeeds and the later one with a key is
    // what has nothing to seal with.
    std::filesystem::remove(machine_id_file_);
    auto lines = printed_by([&] { store->set({"whatsapp", "api_key"}, "key_secret789"); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Error saving configuration to " + where() + ": "));
    EXPECT_THAT(lines[0], Not(HasSubstr("key_secret789")));
    // The new key stays in the store's memory although the save failed. The file keeps its old
    // bytes, and a fresh store therefore reads an empty key.
    EXPECT_EQ(store->get({"whatsapp", "api_key"}), "key_secret789");
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(construct()->get({"whatsapp", "api_key"}), "");
}

// Sealing impossible: everything else is stored, the key field keeps what
// the file held, and the failure names the key.
TEST_F(ConfigStoreTest, KeyThatCannotBeSealedLeavesTheStoredKeyAndSavesTheRest) {
    // Kept so that the same id can be put back at the end; a different one would not unseal the
    // first key.
    const std::string machine_id = read_file(machine_id_file_);
    auto store = construct();
    printed_by([&] { store->set({"whatsapp", "api_key"}, "key_first111"); });
    const std::string stored = api_key_line(file_text());

    std::filesystem::remove(machine_id_file_);
    auto later = construct();
    // Both calls report the error, even the one that changes just the session: each save covers
    // the whole config and again meets the key that could not be sealed.
    std::vector<std::string> lines = printed_by([&] {
        later->set({"whatsapp", "api_key"}, "key_second222");
        later->set({"whatsapp", "session"}, "shop09");
    });
    // Starts as a failure with an empty message, so the text checked below must have come from
    // save_config.
    Status saved(make_error(""));
    // Adds an empty entry that the ElementsAre below expects as its third element.
    lines.push_back("");
    auto last = printed_by([&] { saved = later->save_config(); });
    const std::string error =
        "API key not saved: no machine id to seal the secret with (/etc/machine-id is missing or unreadable)";
    EXPECT_THAT(lines, ElementsAre("Error saving configuration to " + where() + ": " + error,
                                   "Error saving configuration to " + where() + ": " + error, ""));
    EXPECT_THAT(last, ElementsAre("Error saving configuration to " + where() + ": " + error));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error_message(), error);
    const std::string text = file_text();
    EXPECT_EQ(api_key_line(text), stored);
    EXPECT_THAT(text, HasSubstr("\"session\": \"shop09\""));
    EXPECT_THAT(text, Not(HasSubstr("key_second222")));

    write_file(machine_id_file_, machine_id);
    // With the id restored, the first key reads back, so the failed saves left its sealed form
    // intact while storing the new session.
    EXPECT_EQ(construct()->get({"whatsapp", "api_key"}), "key_first111");
}
#endif

TEST_F(ConfigStoreTest, SaveConfigReportsWhetherItSaved) {
    auto store = construct();
    // Nothing to write: nothing said.
    EXPECT_TRUE(printed_by([&] { EXPECT_TRUE(store->save_config()); }).empty());
    std::filesystem::remove(config_path());
    // A folder that is not empty now has the file's name, so the save cannot put its file there.
    std::filesystem::create_directories(config_path() / "inside");
    Status saved;
    printed_by([&] { saved = store->save_config(); });
    EXPECT_FALSE(saved);
    EXPECT_FALSE(saved.error_message().empty());
}

// Four threads make 15 stores each, so 60 constructions and 60 set calls compete for one file. A
// reader that met a partial file would print a line beginning with "Warning: " or "Error", which
// the prefix check at the end catches.
TEST_F(ConfigStoreTest, StoresOnSeveralThreadsNeverSeeAHalfWrittenFile) {
    // Creates the file beforehand, so the threads compete over loading and replacing it, not over
    // its first creation.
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
        // Joined inside the captured call, so the lines of all threads are collected; destroying a
        // thread that is still joinable would also end the program.
        for (auto& thread : threads) thread.join();
    });
    // A line for each load of a file another thread changed and for each
    // write; no failure among them.
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_THAT(line, StartsWith("Info: ")) << line;
}

// The same thread takes the lock a second time while holding it, which a plain std::mutex does not
// permit. Code that already holds the lock can therefore call other code that takes it.
TEST(StoreLock, IsReentrant) {
    std::lock_guard outer(store_lock());
    EXPECT_TRUE(store_lock().try_lock());
    // Balances the successful try_lock. The guard releases just its own hold, so without this the
    // thread would still own the lock after the test.
    store_lock().unlock();
}

struct SplitRow {
    const char* name;
    std::string list;
    std::vector<std::string> folders;
};
void PrintTo(const SplitRow& row, std::ostream* os) { *os << row.name; }

class SplitWatchDirectories : public ::testing::TestWithParam<SplitRow> {};

// Cuts at semicolons, trims each piece and leaves out those with nothing left, keeping the order
// of the rest.
TEST_P(SplitWatchDirectories, TrimsAndDropsEmptyPieces) {
    EXPECT_EQ(split_watch_directories(GetParam().list), GetParam().folders);
}

// In TwoTrimmed the blanks, the tab and the newline around the pieces go, leaving D:\a and D:\b.
// The list ";;  ;D:\a;" has five pieces, of which three are empty and one is blank, so a single
// folder remains. Blanks inside a path, as in Program Files, are part of the name and stay.
INSTANTIATE_TEST_SUITE_P(
    Lists, SplitWatchDirectories,
    ::testing::Values(SplitRow{"Empty", "", {}}, SplitRow{"One", "D:\\a", {"D:\\a"}},
                      SplitRow{"TwoTrimmed", " D:\\a ;\tD:\\b\n", {"D:\\a", "D:\\b"}},
                      SplitRow{"EmptyAndBlankPiecesDropped", ";;  ;D:\\a;", {"D:\\a"}},
                      SplitRow{"InnerBlanksKept", "C:\\Program Files\\Tally", {"C:\\Program Files\\Tally"}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorvane::configuration::testing
