// One instance per machine: a second acquisition from another process is
// refused while the first holds the marker, and allowed once the holder has
// ended. The child processes are this test executable started again with
// DORVANE_SI_ROLE set.
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

using dorvane::testing::EnvGuard;
using dorvane::testing::TempDir;

constexpr int kRefused = 3;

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

class SingleInstance : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard lock_dir{"DORVANE_LOCK_DIR", dir.path().string()};
    EnvGuard name{"DORVANE_SI_NAME", unique_name()};
    EnvGuard stop_file{"DORVANE_SI_STOP", (dir.path() / "stop").string()};
    EnvGuard ready_file{"DORVANE_SI_READY", (dir.path() / "ready").string()};
};

TEST_F(SingleInstance, RefusedWhileHeldAndFreeAfterTheHolderEnds) {
    int holder_rc = -1;
    std::thread holder([&] { holder_rc = run_child("hold"); });
    ASSERT_TRUE(
        dorvane::testing::wait_until([&] { return std::filesystem::exists(dir / "ready"); }, std::chrono::seconds(60)));

    EXPECT_EQ(run_child("probe"), kRefused);

    dorvane::testing::write_file(dir / "stop", "");
    holder.join();
    EXPECT_EQ(holder_rc, 0);
    EXPECT_EQ(run_child("probe"), 0);
}

TEST_F(SingleInstance, SecondCallInTheHoldingProcessStillAllows) {
    // Run in a child so that this process holds nothing afterwards.
    EXPECT_EQ(run_child("twice"), 0);
}

// The child side, run before main when DORVANE_SI_ROLE is set: it ends the
// process with its answer and never reaches the tests.
int run_child_role() {
    const char* role = std::getenv("DORVANE_SI_ROLE");
    if (!role) return 0;
    const std::string name = std::getenv("DORVANE_SI_NAME");
    const std::string r = role;
    if (r == "probe") std::exit(dorvane::platform::acquire_single_instance(name) ? 0 : kRefused);
    if (r == "twice") {
        const bool a = dorvane::platform::acquire_single_instance(name);
        const bool b = dorvane::platform::acquire_single_instance(name);
        std::exit(a && b ? 0 : kRefused);
    }
    if (!dorvane::platform::acquire_single_instance(name)) std::exit(kRefused);
    dorvane::testing::write_file(std::getenv("DORVANE_SI_READY"), "");
    dorvane::testing::wait_until([] { return std::filesystem::exists(std::getenv("DORVANE_SI_STOP")); },
                                 std::chrono::seconds(120));
    std::exit(0);
}

[[maybe_unused]] const int child_role = run_child_role();

}  // namespace
