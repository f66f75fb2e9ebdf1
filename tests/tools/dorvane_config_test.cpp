// build/dorvane-config run as the real program over a temporary settings
// folder, its results read back through the configuration store itself.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "configuration/config.h"
#include "program.h"
#include "test_support.h"

namespace dorvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the settings program as a child process over a throwaway folder and checks its exit status,
// its two output streams and the JSON file it saves. The fixture points the child (through env_)
// and this process (through two environment guards) at one settings folder and one machine id
// file, so a Config built inside a test can open a key the child sealed. Runs of the tool through
// run() reuse the same three stream files, which is why ToolRun carries copies of their text. The
// last test starts the program directly instead, because it has to kill it in the middle of a
// save.
const std::string kTool = std::string(DORVANE_BINARY_DIR) + "/dorvane-config";
const std::string kKey = "5e1f0c2a9b8d7e6f5a4b3c2d1e0f9a8b";

// status stays -1 when the tool was killed by a signal or did not end in time; a real exit code
// lies between 0 and 255, so the two cannot be confused.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

class DorvaneConfigTest : public ::testing::Test {
protected:
    // The environment only names the machine id file, so it has to be written before the first
    // run; a path with no file behind it makes sealing fail, as a later test shows.
    void SetUp() override { write_file(machine_id_, "0b6d3f1e2a4c5b7d8e9f0a1b2c3d4e5f\n"); }

    // Runs the tool with the given standard input; waits for its end.
    ToolRun run(const std::vector<std::string>& args, const std::string& input = "") const {
        const auto in = dir_ / "stdin";
        const auto out = dir_ / "stdout";
        const auto err = dir_ / "stderr";
        write_file(in, input);
        ToolRun result;
        dorvane::testing::Program tool(kTool, args, env_, out, err, in);
        // An exit code exists only for a process that ended by itself, so WIFEXITED is asked
        // before WEXITSTATUS; a timeout gives no status at all.
        if (const auto status = tool.wait_status(std::chrono::seconds(60)); status && WIFEXITED(*status))
            result.status = WEXITSTATUS(*status);
        result.out = read_file(out);
        result.err = read_file(err);
        return result;
    }

    std::filesystem::path config_file() const { return dir_ / "Dorvane" / "config.json"; }

    // Declared first because the members below build their paths from it. It is also destroyed
    // last, after the guards have put the old environment back.
    TempDir dir_;
    std::filesystem::path machine_id_ = dir_ / "machine-id";
    // Not const: a test may point the child at another machine id while the guards below keep this
    // process on the good one.
    std::map<std::string, std::string> env_{{"ALLUSERSPROFILE", dir_.path().string()},
                                            {"DORVANE_MACHINE_ID_FILE", machine_id_.string()}};
    // The test's own stores see the same folder and machine.
    EnvGuard profile_{"ALLUSERSPROFILE", dir_.path().string()};
    EnvGuard machine_{"DORVANE_MACHINE_ID_FILE", machine_id_.string()};
};

TEST_F(DorvaneConfigTest, ValuesSetReadBackThroughTheStoreWithTheKeySealed) {
    const std::string watched = (dir_ / "watch").string();
    // The lone "-" takes its value from standard input. The line end sent after the key is not
    // part of the value, since the store must give back exactly kKey.
    const ToolRun r = run({"set", "whatsapp.api_key", "-", "whatsapp.session", "default", "whatsapp.base_url",
                           "http://127.0.0.1:3999/api/", "directory.watch_directories", watched,
                           "templates.invoice.message", "Hi {{PARTY}}"},
                          kKey + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Set whatsapp.api_key (sealed), whatsapp.session, whatsapp.base_url, directory.watch_directories, "
              "templates.invoice.message in " +
                  config_file().string() + "\n");
    // The store's own lines go to standard error, out of the answers' way.
    EXPECT_THAT(r.err, HasSubstr("Info: Configuration saved to " + config_file().string()));

    // Built after the tool has ended, so what it reports was read from the saved file.
    const configuration::Config config;
    EXPECT_EQ(config.get({"whatsapp", "api_key"}), kKey);
    EXPECT_EQ(config.get({"whatsapp", "session"}), "default");
    EXPECT_EQ(config.get({"whatsapp", "base_url"}), "http://127.0.0.1:3999/api/");
    EXPECT_EQ(config.get({"directory", "watch_directories"}), watched);
    EXPECT_EQ(config.get({"templates", "invoice", "message"}), "Hi {{PARTY}}");
    // The defaults around the values are the store's.
    EXPECT_EQ(config.get({"templates", "invoice", "template_name"}), "Invoice Notification");

    const std::string file = read_file(config_file());
    EXPECT_THAT(file, HasSubstr("\"api_key\": \"sealed:v1:"));
    // The plain key is searched for in the file and in both streams, because a message that quotes
    // it would leak it as surely as the file.
    for (const std::string& text : {file, r.out, r.err}) EXPECT_THAT(text, Not(HasSubstr(kKey)));
}

TEST_F(DorvaneConfigTest, GetPrintsTextsAsTheyAreAndNeverTheKey) {
    ASSERT_EQ(run({"set", "whatsapp.api_key", kKey, "whatsapp.session", "default"}).status, 0);
    // As many stars as kKey has characters, 32.
    const std::string stars(32, '*');
    const struct {
        const char* name;
        std::string path;
        std::string out;
    } rows[] = {
        {"text", "whatsapp.session", "default\n"},
        {"key_masked", "whatsapp.api_key", stars + "\n"},
        {"section_with_key_masked", "whatsapp",
         R"({"base_url":"http://localhost:3000/api/","api_key":")" + stars +
             R"(","session":"default"})"
             "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolRun r = run({"get", row.path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, row.out);
        EXPECT_THAT(r.err, Not(HasSubstr(kKey)));
    }
}

TEST_F(DorvaneConfigTest, RefusesWhatItCannotDoWithoutWritingAnything) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {"no_command", {}, 2},
        {"unknown_command", {"put", "whatsapp.session"}, 2},
        {"value_missing", {"set", "whatsapp.session"}, 2},
        {"empty_name", {"set", "whatsapp..session", "x"}, 2},
        {"too_deep", {"set", "a.b.c.d", "x"}, 2},
        {"two_values_from_stdin", {"set", "whatsapp.api_key", "-", "whatsapp.session", "-"}, 2},
        {"get_two_paths", {"get", "whatsapp.session", "whatsapp.api_key"}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets a line on standard input, so the row with two "-" values is refused for
        // its arguments and not because there was nothing to read.
        const ToolRun r = run(row.args, "x\n");
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, "");
        // No row may create the file, so the rows can share one folder; a single write would fail
        // its own row and those after it.
        EXPECT_FALSE(std::filesystem::exists(config_file()));
    }
    // A well-formed question without an answer ends with 1, a wrong command line with 2.
    const ToolRun missing = run({"get", "whatsapp.nothing"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("dorvane-config: whatsapp.nothing is not set"));
}

TEST_F(DorvaneConfigTest, AKeyThatCannotBeSealedFailsAndStaysOutOfTheFile) {
    // Changes the child's environment only. No file stands at this path, so the tool has no
    // machine id to seal with.
    env_["DORVANE_MACHINE_ID_FILE"] = (dir_ / "no-such-machine-id").string();
    const ToolRun r = run({"set", "whatsapp.session", "default", "whatsapp.api_key", "-"}, kKey + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("dorvane-config: whatsapp.api_key did not keep the value given in "));
    EXPECT_EQ(r.out, "");
    // read_file gives an empty text for a missing file, so this holds whether the tool saved the
    // session without the key or saved nothing.
    EXPECT_THAT(read_file(config_file()), Not(HasSubstr(kKey)));
    EXPECT_THAT(r.err, Not(HasSubstr(kKey)));
}

// A save killed half-way (kill -9 while the store writes a large file)
// leaves its temporary file; the very next start of a store, right after,
// removes it, since its process has ended.
TEST_F(DorvaneConfigTest, TheTemporaryFileOfASaveKilledMidWayIsRemovedByTheNextStart) {
    // 24 MiB of text (25,165,824 characters) make the save slow enough for a look every 5 ms to
    // meet the temporary file.
    nlohmann::ordered_json big = {{"company_details", {{"name", std::string(24u << 20, 'x')}}}};
    std::filesystem::create_directories(config_file().parent_path());
    write_file(config_file(), big.dump());
    // Lists the names that start with ".config.json." and end with ".tmp", which leaves
    // config.json out. The folder must exist, or the iterator throws.
    const auto temporaries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(config_file().parent_path()))
            if (const std::string name = entry.path().filename().string();
                name.starts_with(".config.json.") && name.ends_with(".tmp"))
                names.push_back(name);
        return names;
    };

    // A save can finish between two looks and leave nothing behind, so up to 20 are tried, each
    // with a new value ("s0", "s1" and so on). The first leftover ends the loop.
    for (int round = 0; round < 20 && temporaries().empty(); ++round) {
        dorvane::testing::Program tool(kTool, {"set", "whatsapp.session", "s" + std::to_string(round)}, env_,
                                       dir_ / "stdout", dir_ / "stderr");
        // Killed as soon as its temporary file is there, while it writes.
        wait_until([&] { return !temporaries().empty() || tool.poll().has_value(); }, std::chrono::seconds(30));
        // SIGKILL cannot be caught, so the tool gets no chance to delete its file. The wait after
        // it makes sure the process is gone before anyone looks for its leftovers.
        tool.signal(SIGKILL);
        (void)tool.wait_status(std::chrono::seconds(30));
    }
    // Without a leftover here the last check would pass with nothing tested.
    ASSERT_FALSE(temporaries().empty()) << "no save was caught half-way";

    // A get and not a set, so the removal is owed to the start of the store and not to another
    // save.
    const ToolRun r = run({"get", "company_details.name"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(temporaries().empty()) << ::testing::PrintToString(temporaries());
}

}  // namespace
}  // namespace dorvane::testing
