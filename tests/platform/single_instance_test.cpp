// One instance per machine: a second acquisition from another process is
// refused while the first holds the marker, and allowed once the holder has
// ended; a place that cannot hold the marker passes the search on to the
// next one, and when none can, the answer is an error, never a silent "go".
// The child processes are this test executable started again with
// DORVANE_SI_ROLE set.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include "platform/single_instance.h"
#include "test_support.h"

namespace {

using dorvane::platform::acquire_single_instance;
using dorvane::platform::InstanceCheck;
using dorvane::testing::EnvGuard;
using dorvane::testing::TempDir;

constexpr int kRefused = 3;
constexpr int kUnchecked = 4;

std::string self_path() { return ::testing::internal::GetArgvs().front(); }

std::string unique_name() {
    std::random_device rd;
    return "DorvaneTest" + std::to_string(rd()) + std::to_string(rd());
}

// Runs this executable as a child in the given role and returns its exit status.
int run_child(const std::string& role) {
    EnvGuard r("DORVANE_SI_ROLE", role);
    std::string cmd = "\"";
    cmd += self_path();
    cmd += "\"";
    int rc = std::system(cmd.c_str());
#if !defined(_WIN32)
    if (WIFEXITED(rc)) rc = WEXITSTATUS(rc);
#endif
    return rc;
}

int exit_code(const dorvane::Result<InstanceCheck>& answer) {
    if (!answer) return kUnchecked;
    return *answer == InstanceCheck::first ? 0 : kRefused;
}

class SingleInstance : public ::testing::Test {
protected:
    // Holds the marker in a child until release() or the end of the test.
    void hold() {
        holder_ = std::thread([this] { holder_rc_ = run_child("hold"); });
        ASSERT_TRUE(dorvane::testing::wait_until([&] { return std::filesystem::exists(dir / "ready"); },
                                                 std::chrono::seconds(60)));
    }
    int release() {
        dorvane::testing::write_file(dir / "stop", "");
        if (holder_.joinable()) holder_.join();
        return holder_rc_;
    }
    void TearDown() override { release(); }

    TempDir dir;
    EnvGuard lock_dir{"DORVANE_LOCK_DIR", (dir / "lock").string()};
    EnvGuard temp_dir{"TMPDIR", (dir / "tmp").string()};
    EnvGuard settings_dir{"DORVANE_SI_SETTINGS", (dir / "settings").string()};
    EnvGuard name{"DORVANE_SI_NAME", unique_name()};
    EnvGuard stop_file{"DORVANE_SI_STOP", (dir / "stop").string()};
    EnvGuard ready_file{"DORVANE_SI_READY", (dir / "ready").string()};
    std::thread holder_;
    int holder_rc_ = -1;
};

TEST_F(SingleInstance, RefusedWhileHeldAndFreeAfterTheHolderEnds) {
    std::filesystem::create_directories(dir / "lock");
    hold();
    EXPECT_EQ(run_child("probe"), kRefused);
    EXPECT_EQ(release(), 0);
    EXPECT_EQ(run_child("probe"), 0);
}

TEST_F(SingleInstance, SecondCallInTheHoldingProcessStillAllows) {
    std::filesystem::create_directories(dir / "lock");
    // Run in a child so that this process holds nothing afterwards.
    EXPECT_EQ(run_child("twice"), 0);
}

#if !defined(_WIN32)
// Each row leaves some of the three places unusable (the folder missing, or
// a file standing where the folder should be, in which even root cannot make
// a file); the marker lands in the first usable one and still refuses a
// second instance there.
struct Places {
    const char* name;
    bool lock_ok;
    bool temp_ok;
    bool settings_ok;
    const char* expected;  // the folder that holds the marker, or nullptr
};

class SingleInstancePlaces : public SingleInstance, public ::testing::WithParamInterface<Places> {
protected:
    void prepare(const char* folder, bool usable, bool missing_when_unusable) {
        std::filesystem::create_directories(dir / folder);
        if (usable) return;
        std::filesystem::remove(dir / folder);
        if (!missing_when_unusable) dorvane::testing::write_file(dir / folder, "not a folder");
    }
};

TEST_P(SingleInstancePlaces, TheFirstUsablePlaceHoldsTheMarker) {
    const Places& p = GetParam();
    prepare("lock", p.lock_ok, true);
    prepare("tmp", p.temp_ok, false);
    prepare("settings", p.settings_ok, false);
    if (!p.expected) {
        EXPECT_EQ(run_child("probe"), kUnchecked);
        EXPECT_EQ(run_child("why"), 0);
        return;
    }
    hold();
    const auto lock_file = dir / p.expected / dorvane::platform::lock_file_name(std::getenv("DORVANE_SI_NAME"));
    EXPECT_TRUE(std::filesystem::is_regular_file(lock_file));
    EXPECT_EQ(run_child("probe"), kRefused);
    EXPECT_EQ(release(), 0);
    EXPECT_EQ(run_child("probe"), 0);
}

// A lock file that exists but cannot be opened (another user's, made with
// mode 0600; here a folder stands in its place, which even root cannot open)
// may belong to a running instance: the start is refused, and no other place
// is tried.
TEST_F(SingleInstance, ALockFileThatExistsButCannotBeOpenedRefusesTheStart) {
    for (const char* folder : {"lock", "tmp", "settings"}) std::filesystem::create_directories(dir / folder);
    std::filesystem::create_directories(dir / "lock" /
                                        dorvane::platform::lock_file_name(std::getenv("DORVANE_SI_NAME")));
    EXPECT_EQ(run_child("probe"), kUnchecked);
    EXPECT_EQ(run_child("blocked"), 0);
    EXPECT_FALSE(
        std::filesystem::exists(dir / "tmp" / dorvane::platform::lock_file_name(std::getenv("DORVANE_SI_NAME"))));
}

INSTANTIATE_TEST_SUITE_P(Rows, SingleInstancePlaces,
                         ::testing::Values(Places{"LockFolder", true, true, true, "lock"},
                                           Places{"LockFolderMissing", false, true, true, "tmp"},
                                           Places{"LockAndTempUnusable", false, false, true, "settings"},
                                           Places{"NoneUsable", false, false, false, nullptr}),
                         [](const auto& row) { return std::string(row.param.name); });
#endif

// The child side, run before main when DORVANE_SI_ROLE is set: it ends the
// process with its answer and never reaches the tests.
int run_child_role() {
    const char* role = std::getenv("DORVANE_SI_ROLE");
    if (!role) return 0;
    const std::string name = std::getenv("DORVANE_SI_NAME");
    const char* settings_env = std::getenv("DORVANE_SI_SETTINGS");
    const std::filesystem::path settings = settings_env ? settings_env : "";
    const std::string r = role;
    if (r == "probe") std::exit(exit_code(acquire_single_instance(settings, name)));
    if (r == "why") {
        // The error names every place and why it failed.
        const auto answer = acquire_single_instance(settings, name);
        if (answer) std::exit(1);
        const std::string& why = answer.error_message();
        const bool all = why.find("/lock/dorvane-") != std::string::npos &&
                         why.find("No such file or directory") != std::string::npos &&
                         why.find("/tmp/dorvane-") != std::string::npos &&
                         why.find("/settings/dorvane-") != std::string::npos &&
                         why.find("Not a directory") != std::string::npos;
        std::exit(all ? 0 : 2);
    }
    if (r == "blocked") {
        const auto answer = acquire_single_instance(settings, name);
        if (answer) std::exit(1);
        const std::string expected =
            "the lock file " +
            (std::filesystem::path(std::getenv("DORVANE_LOCK_DIR")) / dorvane::platform::lock_file_name(name))
                .string() +
            " exists but cannot be opened: Is a directory";
        std::exit(answer.error_message() == expected ? 0 : 2);
    }
    if (r == "twice") {
        const int a = exit_code(acquire_single_instance(settings, name));
        const int b = exit_code(acquire_single_instance(settings, name));
        std::exit(a == 0 && b == 0 ? 0 : kRefused);
    }
    if (const int rc = exit_code(acquire_single_instance(settings, name)); rc != 0) std::exit(rc);
    dorvane::testing::write_file(std::getenv("DORVANE_SI_READY"), "");
    dorvane::testing::wait_until([] { return std::filesystem::exists(std::getenv("DORVANE_SI_STOP")); },
                                 std::chrono::seconds(120));
    std::exit(0);
}

[[maybe_unused]] const int child_role = run_child_role();

}  // namespace
