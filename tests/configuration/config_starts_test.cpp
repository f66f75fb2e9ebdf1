// The store across starts of its own (once-per-process warnings) and as
// another user (permissions). Each start is the config_probe helper in a
// process of its own.
//
// The tests run as root here, and root reads and writes whatever the mode
// says; so when this process is root the probe runs as "nobody" (setpriv
// drops the user, the group and the supplementary groups), and the files that
// it must not read or write belong to root. Run as an ordinary user the probe
// runs as that user, and the modes alone keep it out.

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store_fixture.h"

namespace dorvane::configuration::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kUnreadableKey =
    "[WARNING] The saved API key cannot be read on this machine; enter it again in the settings.";

bool running_as_root() { return ::geteuid() == 0; }

class ConfigStartsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        std::filesystem::create_directories(folder());
        if (running_as_root()) {
            // The subject must reach the folder and write its temporary files.
            std::filesystem::permissions(dir_.path(), std::filesystem::perms::others_exec,
                                         std::filesystem::perm_options::add);
            std::filesystem::permissions(folder(), std::filesystem::perms::all);
        }
    }

    std::filesystem::path folder() const { return config_path().parent_path(); }

    // One start of the probe; the lines it printed.
    std::vector<std::string> start(const std::vector<std::string>& args, bool as_other_user = false) {
        std::string command;
        if (as_other_user && running_as_root()) command = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
        command += std::string("\"") + CONFIG_PROBE + "\"";
        for (const std::string& arg : args) command += " '" + arg + "'";
        const auto output = dir_.path() / ("probe-" + std::to_string(++starts_) + ".txt");
        command += " > \"" + platform::to_utf8(output) + "\" 2>&1";
        const int status = std::system(command.c_str());
        EXPECT_EQ(status, 0) << command << "\n" << read_file(output);
        return split_lines(read_file(output));
    }

    std::string api_key_line() const {
        const std::string text = file_text();
        const auto at = text.find("\"api_key\": ");
        return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    }

    int starts_ = 0;
};

// A machine id missing for one start (or two) costs nothing: the sealed key
// is written back as it was, also by a save of the settings with the key
// field left empty, and reads again once the machine id is back. Each start
// warns once, however many stores it makes.
TEST_F(ConfigStartsTest, ASealedKeyThatCannotBeReadIsKeptAcrossStartsAndWarnedOncePerStart) {
    const std::string machine_id = read_file(machine_id_file_);
    EXPECT_THAT(start({"--set", "whatsapp.api_key=key_abc123", "--set", "whatsapp.session=shop01"}),
                ElementsAre(HasSubstr("config.json not found"), HasSubstr("saved"), HasSubstr("saved"),
                            HasSubstr("saved"), "save: ok"));
    const std::string sealed = api_key_line();
    ASSERT_THAT(sealed, HasSubstr("sealed:v1:"));

    std::filesystem::remove(machine_id_file_);
    for (const char* session : {"shop02", "shop03"}) {
        const auto lines = start({"--stores", "3", "--set", "whatsapp.api_key=", "--set",
                                  std::string("whatsapp.session=") + session, "--print", "whatsapp.api_key"});
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kUnreadableKey), 1) << ::testing::PrintToString(lines);
        EXPECT_THAT(lines, ::testing::Contains("get whatsapp.api_key = "));
        EXPECT_THAT(lines, ::testing::Contains("unreadable=1"));
        EXPECT_THAT(lines, ::testing::Contains("save: ok"));
        EXPECT_EQ(api_key_line(), sealed);
        EXPECT_THAT(file_text(), HasSubstr(std::string("\"session\": \"") + session + "\""));
    }

    write_file(machine_id_file_, machine_id);
    const auto lines = start({"--print", "whatsapp.api_key"});
    EXPECT_THAT(lines, ::testing::Contains("get whatsapp.api_key = key_abc123"));
    EXPECT_THAT(lines, ::testing::Contains("unreadable=0"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kUnreadableKey), 0);
}

// A plain key with no machine id: the settings are stored, the key is not
// (and never in plain), and the save says which part failed.
TEST_F(ConfigStartsTest, WithoutAMachineIdEverythingButTheKeyIsSaved) {
    std::filesystem::remove(machine_id_file_);
    const auto lines = start({"--set", "whatsapp.session=shop04", "--set", "whatsapp.api_key=key_plain999"});
    const std::string error =
        "API key not saved: no machine id to seal the secret with (/etc/machine-id is missing or unreadable)";
    EXPECT_THAT(lines, ::testing::Contains("save: error: " + error));
    EXPECT_THAT(lines, ::testing::Contains("Error saving configuration to " + where() + ": " + error));
    EXPECT_THAT(file_text(), HasSubstr("\"session\": \"shop04\""));
    EXPECT_THAT(file_text(), Not(HasSubstr("key_plain999")));
    EXPECT_EQ(api_key_line(), "\"api_key\": \"\",\r");
}

// Files that the subject may not read, may not write, or may write although
// another user owns them: the lines, the file's bytes and mode afterwards,
// and what else lies in the folder.
struct UserCase {
    const char* name;
    mode_t mode;
    std::vector<std::string> lines;  // {path} stands for the file's path
    bool unchanged;                  // the file keeps its bytes
    mode_t mode_after;
};

void PrintTo(const UserCase& row, std::ostream* os) { *os << row.name; }

class ConfigUserTest : public ConfigStartsTest, public ::testing::WithParamInterface<UserCase> {};

TEST_P(ConfigUserTest, AnotherUsersFileIsReadAndReplacedOnlyAsItsModeAllows) {
    const UserCase& row = GetParam();
    const std::string before = R"({"whatsapp": {"session": "shop05"}})";
    write_config(before);
    ASSERT_EQ(::chmod(config_path().c_str(), row.mode), 0);

    const auto lines = start({"--set", "whatsapp.session=shop06"}, true);
    std::vector<std::string> expected;
    for (std::string line : row.lines) {
        if (const auto at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, where());
        expected.push_back(line);
    }
    EXPECT_EQ(lines, expected);

    if (row.unchanged) {
        EXPECT_EQ(file_text(), before);
    } else {
        EXPECT_THAT(file_text(), HasSubstr("\"session\": \"shop06\""));
    }
    struct stat st {};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.mode_after) << std::oct << (st.st_mode & 07777);
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
        entries.push_back(entry.path().filename().string());
    EXPECT_THAT(entries, ElementsAre("config.json"));
}

// Each error line reaches the log too, which the probe prints from WARNING up.
const std::string kSaveBlocked =
    "Error saving configuration to {path}: config.json could not be read (Permission denied), so it is left as it is";
const std::string kSaveBlockedLogged = "[ERROR] " + kSaveBlocked;
const std::string kReadOnly = "Error saving configuration to {path}: Permission denied";
const std::string kReadOnlyLogged = "[ERROR] " + kReadOnly;

INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigUserTest,
    ::testing::Values(
        UserCase{"Unreadable",
                 0000,
                 {"Error reading config.json from {path}: Permission denied. Will use default config and attempt "
                  "to save.",
                  "[ERROR] Error reading config.json from {path}: Permission denied. Will use default config and "
                  "attempt to save.",
                  kSaveBlocked, kSaveBlockedLogged, kSaveBlocked, kSaveBlockedLogged, kSaveBlocked, kSaveBlockedLogged,
                  "save: error: config.json could not be read (Permission denied), so it "
                  "is left as it is"},
                 true,
                 0000},
        UserCase{"ReadOnly",
                 0444,
                 {"Info: Loaded config.json from {path}", kReadOnly, kReadOnlyLogged, kReadOnly, kReadOnlyLogged,
                  kReadOnly, kReadOnlyLogged, "save: error: Permission denied"},
                 true,
                 0444},
        UserCase{"OpenToAll",
                 0666,
                 {"Info: Loaded config.json from {path}", "Info: Configuration saved to {path}",
                  "Info: Configuration saved to {path}", "save: ok"},
                 false,
                 0666}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorvane::configuration::testing
