// Starting a detached program and opening a folder with the real shell.
#include <filesystem>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/desktop.h"
#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

namespace fs = std::filesystem;
using dorvane::testing::EnvGuard;
using dorvane::testing::TempDir;
using dorvane::testing::wait_until;
using namespace std::chrono_literals;

const fs::path kProbe = executable_dir() / "platform_detached_probe.exe";

TEST(DesktopWin, StartsTheProgramDetachedWithItsQuotedPathAsTheWholeCommandLine) {
    TempDir dir;
    // A blank in the folder: the quoting must keep the path whole.
    const fs::path folder = dir.path() / from_utf8("Program Files ✓");
    fs::create_directories(folder);
    const fs::path program = folder / "installer.exe";
    fs::copy_file(kProbe, program);
    const fs::path output = dir / "probe.txt";
    EnvGuard env("DORVANE_PROBE_OUTPUT", to_utf8(output));

    ASSERT_TRUE(start_detached(program).ok());
    ASSERT_TRUE(wait_until([&] { return fs::exists(output); }, 30s));
    const std::string report = dorvane::testing::read_file(output);
    std::string expected = "\"";
    expected += to_utf8(program);
    expected += "\"";
    EXPECT_EQ(report, expected);
}

TEST(DesktopWin, AProgramThatIsNotThereIsAnError) {
    TempDir dir;
    EXPECT_FALSE(start_detached(dir / "missing.exe").ok());
}

// Opening a folder that exists starts the desktop's file browser, which
// outlives the test and, under Wine, holds on to the test's output; only the
// refusals are tested here.
TEST(DesktopWin, RefusesWhatIsNoFolder) {
    TempDir dir;
    EXPECT_FALSE(open_folder(dir / "missing").ok());
    dorvane::testing::write_file(dir / "file.txt", "x");
    EXPECT_FALSE(open_folder(dir / "file.txt").ok());
}

}  // namespace
}  // namespace dorvane::platform
