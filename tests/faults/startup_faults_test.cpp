// Start-up of the real application without a usable log folder: the path of
// the log folder is taken by a regular file (permissions would not stop a
// process running as root), so creating the folder fails. Start-up must end
// at once with a failing status and say why on standard error.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program.h"
#include "test_support.h"

namespace dorvane::faults {
namespace {

using namespace std::chrono_literals;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;
using ::testing::HasSubstr;

TEST(StartupFaultTest, ALogFolderThatCannotBeMadeEndsStartUpWithAFailingStatus) {
    TempDir dir;
    std::filesystem::create_directories(dir / "profile" / "Dorvane");
    // "logs" is a file, so the folder cannot be made.
    write_file(dir / "profile" / "Dorvane" / "logs", "not a folder");

    dorvane::testing::Program app(DORVANE_EXE, {},
                                  {{"ALLUSERSPROFILE", (dir / "profile").string()},
                                   {"HOME", (dir / "home").string()},
                                   {"DORVANE_LOCK_DIR", dir.path().string()},
                                   {"DORVANE_MACHINE_ID_FILE", (dir / "machine-id").string()},
                                   {"QT_QPA_PLATFORM", "offscreen"}},
                                  dir / "out.txt", dir / "err.txt");
    ASSERT_TRUE(app.started());
    const auto status = app.wait_status(60s);
    ASSERT_TRUE(status.has_value()) << "start-up went on without a log folder";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_THAT(read_file(dir / "err.txt"), HasSubstr("log"));
}

}  // namespace
}  // namespace dorvane::faults
