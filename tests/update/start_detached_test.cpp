// Starting the verified installer: a separate process in a session of its
// own, with no arguments, not waited for, and reaped when it ends.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/desktop.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::wait_until;
using dorvane::testing::write_file;

TEST(StartDetachedTest, RunsApartWithoutArgumentsAndIsReaped) {
    TempDir dir;
    const auto d = dir.path().string();
    const auto program = dir / "installer.sh";
    // The program reports its pid, argument count and session, then waits
    // for "go": start_detached has to return while it still runs.
    write_file(program,
               "#!/bin/sh\n"
               "echo $$ > '" +
                   d + "/pid.tmp' && mv '" + d + "/pid.tmp' '" + d +
                   "/pid'\n"
                   "while [ ! -e '" +
                   d +
                   "/go' ]; do sleep 0.01; done\n"
                   "echo \"$# $(cut -d' ' -f6 /proc/$$/stat)\" > '" +
                   d +
                   "/report.tmp'\n"
                   "mv '" +
                   d + "/report.tmp' '" + d + "/report'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    const auto started = start_detached(program);
    ASSERT_TRUE(started.ok()) << started.error_message();
    EXPECT_EQ(*started, StartOutcome::started);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "pid"); }, std::chrono::seconds(20)));
    const std::string pid = read_file(dir / "pid").substr(0, read_file(dir / "pid").find('\n'));
    EXPECT_FALSE(std::filesystem::exists(dir / "report"));

    write_file(dir / "go", "");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "report"); }, std::chrono::seconds(20)));
    std::istringstream report(read_file(dir / "report"));
    int argc = -1;
    std::string session;
    report >> argc >> session;
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(session, pid);  // leader of a new session
    EXPECT_NE(session, std::to_string(getsid(0)));
    // Ended and reaped: no zombie stays behind in the process table.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + pid); }, std::chrono::seconds(20)));
}

TEST(StartDetachedTest, MissingProgramIsAnError) {
    TempDir dir;
    const auto s = start_detached(dir / "absent.exe");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error_message().find("absent.exe"), std::string::npos);
}

}  // namespace
}  // namespace dorvane::platform
