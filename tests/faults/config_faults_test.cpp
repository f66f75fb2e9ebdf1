// config.json under faults: the saving process killed at random moments, and
// a disk that is full (or a file-size limit that acts like one). Either way
// the file on disk is the old one or the new one, whole.

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "child_process.h"
#include "configuration/config.h"
#include "configuration/installation.h"
#include "configuration/json_format.h"
#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::faults {
namespace {

using configuration::Config;
using configuration::Json;
using dorvane::testing::EnvGuard;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A company name large enough that each save takes a while, tagged with the
// round that wrote it so that a mix of two rounds shows.
std::string company_name(int round) {
    const std::string tag = "round " + std::to_string(round) + " ";
    std::string name = tag;
    while (name.size() < 200000) name += tag;
    return name;
}

bool is_company_name(const std::string& text) {
    const auto space = text.find(' ', 6);
    if (text.rfind("round ", 0) != 0 || space == std::string::npos) return false;
    return text == company_name(std::stoi(text.substr(6, space - 6)));
}

class ConfigFaultTest : public ::testing::Test {
protected:
    void SetUp() override { write_file(dir_ / "machine-id", "8d1c0f4e2b6a4f3e9c7d5b1a2e3f4a5b\n"); }

    void use_profile(const std::filesystem::path& profile) {
        profile_.emplace("ALLUSERSPROFILE", platform::to_utf8(profile));
        config_path_ = profile / "Dorvane" / "config.json";
    }

    // The file as a tree; fails the test when it does not read back whole.
    Json whole_file() const {
        const std::string text = read_file(config_path_);
        auto parsed = configuration::parse_config_text(text);
        const Json* tree = std::get_if<Json>(&parsed);
        EXPECT_NE(tree, nullptr) << "config.json is torn (" << text.size() << " bytes)";
        if (!tree) return Json();
        EXPECT_TRUE(tree->is_object() && tree->size() == 6 && tree->contains("gui"));
        return *tree;
    }

    TempDir dir_;
    EnvGuard machine_id_{"DORVANE_MACHINE_ID_FILE", platform::to_utf8(dir_ / "machine-id")};
    std::optional<EnvGuard> profile_;
    std::filesystem::path config_path_;
};

TEST_F(ConfigFaultTest, KilledWhileSavingLeavesTheOldOrTheNewFile) {
    use_profile(dir_.path());
    {
        Config first;
        first.set({"whatsapp", "api_key"}, "key-first");
    }
    std::mt19937 random(std::random_device{}());
    constexpr int kRounds = 40;
    int changed_rounds = 0;
    std::string last = configuration::text_or(whole_file()["company_details"]["name"]);
    for (int round = 0; round < kRounds; ++round) {
        const int base = round * 100000;
        const pid_t pid = fork_child(
            [base] {
                for (int i = base;; ++i) {
                    Config store;
                    store.set({"company_details", "name"}, company_name(i));
                    store.set({"whatsapp", "api_key"}, "key-" + std::to_string(i));
                }
            },
            dir_ / "child.txt");
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(500, 40000)(random)));
        kill(pid, SIGKILL);
        const int status = wait_child(pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the saver ended by itself: " << status;

        const Json tree = whole_file();
        ASSERT_TRUE(tree.is_object()) << "round " << round;
        const std::string name = configuration::text_or(tree["company_details"]["name"]);
        ASSERT_TRUE(name == last || is_company_name(name)) << "round " << round << ": " << name.substr(0, 40);
        if (name != last) ++changed_rounds;
        last = name;
    }
    // The kills fell while saves were going on, not only before the first.
    EXPECT_GT(changed_rounds, 0);

    // The store still loads the survivor, unseals its key and saves again.
    std::string key;
    ::testing::internal::CaptureStdout();
    {
        Config store;
        key = configuration::text_or(store.get({"whatsapp", "api_key"}));
        store.set({"whatsapp", "session"}, "after");
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(key, StartsWith("key-"));
    EXPECT_THAT(printed, StartsWith("Info: Loaded config.json from "));
    EXPECT_THAT(printed, Not(HasSubstr("Error")));
    EXPECT_EQ(configuration::text_or(whole_file()["whatsapp"]["session"]), "after");
}

// The status worker and the watcher are detached threads that may be making
// a store while the process exits and its static objects are destroyed; what
// a store reads (the installation settings among it) must not be torn down
// then.
TEST_F(ConfigFaultTest, ExitWhileABackgroundThreadMakesStoresIsClean) {
    use_profile(dir_.path());
    { Config first; }
    for (int round = 0; round < 10; ++round) {
        const pid_t pid = fork_child(
            [] {
                std::thread([] {
                    for (int i = 0;; ++i) {
                        if (i % 1000 == 0) Config store;
                        const auto& settings = configuration::installation_settings();
                        std::string copy = settings.default_base_url;
                        for (const auto& host : settings.retired_hosts) copy += host;
                    }
                }).detach();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::exit(0);
            },
            dir_ / "child.txt", dir_ / "child-err.txt");
        std::optional<int> status;
        for (int i = 0; i < 3000 && !status; ++i) {
            int s = 0;
            if (waitpid(pid, &s, WNOHANG) == pid)
                status = s;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!status) {
            kill(pid, SIGKILL);
            wait_child(pid);
        }
        ASSERT_TRUE(status.has_value()) << "round " << round << ": the exit hung";
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "round " << round << ": " << *status;
        // A sanitizer's report from the exiting thread may not change the
        // exit status; it still shows on standard error.
        ASSERT_EQ(read_file(dir_ / "child-err.txt"), "") << "round " << round;
    }
}

// Ways of running out of room for the next save. Each prepares the profile
// folder and returns false when this machine cannot offer it.
struct NoRoom {
    const char* name;
    // Runs in the test before the first store; may skip.
    bool (*prepare)(const std::filesystem::path& profile);
    // Runs after the first store was saved: takes the room away.
    void (*fill)(const std::filesystem::path& profile);
    // Runs in the child before the failing save.
    void (*limit)();
};
void PrintTo(const NoRoom& row, std::ostream* os) { *os << row.name; }

bool prepare_tmpfs(const std::filesystem::path& profile) {
    std::filesystem::create_directories(profile);
    return geteuid() == 0 && mount("tmpfs", profile.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
}

void fill_tmpfs(const std::filesystem::path& profile) {
    std::ofstream filler(profile / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
}

bool prepare_plain(const std::filesystem::path& profile) {
    std::filesystem::create_directories(profile);
    return true;
}

void no_fill(const std::filesystem::path&) {}

void no_limit() {}

void limit_file_size() {
    // The limit must lie below the size of the new file and above nothing
    // else the save needs; the write then fails with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
}

class FullDiskTest : public ConfigFaultTest, public ::testing::WithParamInterface<NoRoom> {
protected:
    void TearDown() override {
        if (mounted_) umount2(profile_dir_.c_str(), MNT_DETACH);
    }
    std::filesystem::path profile_dir_ = dir_ / "profile";
    bool mounted_ = false;
};

TEST_P(FullDiskTest, SaveFailsWithItsLineAndKeepsTheOldFile) {
    const NoRoom& way = GetParam();
    if (!way.prepare(profile_dir_)) GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted_ = way.fill != no_fill;
    use_profile(profile_dir_);
    {
        Config first;
        first.set({"company_details", "name"}, "Old Name");
    }
    const std::string old_text = read_file(config_path_);
    way.fill(profile_dir_);

    const auto limit = way.limit;
    const int status = wait_child(fork_child(
        [limit] {
            Config store;
            limit();
            store.set({"company_details", "name"}, std::string(1 << 20, 'N'));
        },
        dir_ / "child.txt"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string printed = read_file(dir_ / "child.txt");
    EXPECT_THAT(printed, HasSubstr("Error saving configuration to " + platform::to_utf8(config_path_) + ": "));
    EXPECT_EQ(read_file(config_path_), old_text);
    // No temporary file is left behind to eat the little room there is.
    for (const auto& entry : std::filesystem::directory_iterator(config_path_.parent_path()))
        EXPECT_EQ(entry.path().filename(), "config.json");
}

INSTANTIATE_TEST_SUITE_P(Ways, FullDiskTest,
                         ::testing::Values(NoRoom{"tmpfs_full", prepare_tmpfs, fill_tmpfs, no_limit},
                                           NoRoom{"file_size_limit", prepare_plain, no_fill, limit_file_size}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorvane::faults
