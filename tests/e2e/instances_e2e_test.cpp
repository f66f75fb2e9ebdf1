// The real build/dorvane, offscreen, when the single-instance lock cannot be
// taken where it normally lies, and as a second user of the machine:
// - with the lock folder missing, two instances still run only once;
// - with no usable place at all, the start is refused with status 1;
// - a second user whose day's log file belongs to the first logs to a file
//   of its own, and its process is not dumpable.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log_handlers.h"
#include "platform/single_instance.h"
#include "program.h"
#include "test_support.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kDorvane = std::string(DORVANE_BINARY_DIR) + "/dorvane";

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class InstancesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "tmp");
    }
    std::map<std::string, std::string> env() const {
        return {{"ALLUSERSPROFILE", dir.path().string()}, {"HOME", (dir / "home").string()},
                {"QT_QPA_PLATFORM", "offscreen"},         {"DORVANE_LOCK_DIR", (dir / "no-lock-folder").string()},
                {"TMPDIR", (dir / "tmp").string()},       {"DORVANE_MACHINE_ID_FILE", (dir / "machine-id").string()}};
    }
    std::filesystem::path log_file() const {
        return dir / "Dorvane" / "logs" / log::daily_file_name(std::chrono::system_clock::now());
    }
    std::string log_text() const { return read_file(log_file()); }
    bool window_started(const std::filesystem::path& log) const {
        return read_file(log).find("Config loaded - Session:") != std::string::npos;
    }

    TempDir dir;
};

TEST_F(InstancesTest, WithTheLockFolderMissingASecondInstanceIsStillRefused) {
    Program first(kDorvane, {}, env());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_until([&] { return window_started(log_file()); }, 60s)) << log_text() << first.output();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "tmp" / platform::lock_file_name(platform::INSTANCE_NAME)));

    Program second(kDorvane, {}, env());
    ASSERT_TRUE(second.started());
    // A refused instance waits on its warning; a running one would build its
    // window and log its settings. Give it the time that the first needed.
    std::this_thread::sleep_for(3s);
    std::optional<int> second_status;
    ASSERT_TRUE(wait_until(
        [&] {
            second.signal(SIGTERM);
            second_status = second.wait_exit(300ms);
            return second_status.has_value();
        },
        30s));
    EXPECT_EQ(*second_status, 0) << second.output();
    EXPECT_EQ(count_of(log_text(), "Config loaded - Session:"), 1u) << log_text();
    EXPECT_FALSE(first.poll().has_value());

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(20s), std::optional<int>(0));
}

TEST_F(InstancesTest, WithNoUsablePlaceForTheLockTheStartIsRefusedWithStatusOne) {
    // Folders where the lock files should be: no user, root included, can
    // open them for locking.
    const std::string lock = platform::lock_file_name(platform::INSTANCE_NAME);
    std::filesystem::create_directories(dir / "tmp" / lock);
    std::filesystem::create_directories(dir / "Dorvane" / lock);
    Program app(kDorvane, {}, env());
    ASSERT_TRUE(app.started());
    const std::string line = "Dorvane could not make sure it runs only once: no lock file could be used (";
    ASSERT_TRUE(wait_until([&] { return app.output().find(line) != std::string::npos; }, 60s)) << app.output();
    // The error dialog waits for the user; the termination request closes it.
    std::optional<int> status;
    ASSERT_TRUE(wait_until(
        [&] {
            app.signal(SIGTERM);
            status = app.wait_exit(300ms);
            return status.has_value();
        },
        30s));
    EXPECT_EQ(*status, 1) << app.output();
    EXPECT_THAT(app.output(), HasSubstr((dir / "no-lock-folder" / lock).string() + ": No such file or directory"));
    EXPECT_THAT(app.output(), HasSubstr((dir / "Dorvane" / lock).string() + ": Is a directory"));
    EXPECT_THAT(log_text(), HasSubstr("[ERROR] " + line));
    EXPECT_EQ(count_of(log_text(), "Config loaded - Session:"), 0u);
}

// The owner of the files in /proc/<pid>: the process's user, or root for a
// process that is not dumpable.
uid_t proc_owner(pid_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
}

// Needs a second user: runs the second instance as "nobody" when this test
// runs as root, and is skipped otherwise.
TEST_F(InstancesTest, ASecondUserLogsToAFileOfItsOwnAndIsNotDumpable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const uid_t nobody = 65534;
    // The shared folders, open to every user as an administrator would set
    // them up; the day's log file belongs to the first user (root).
    std::filesystem::create_directories(dir / "Dorvane" / "logs");
    for (const auto& folder : {dir.path(), dir / "Dorvane", dir / "Dorvane" / "logs", dir / "home", dir / "tmp"})
        std::filesystem::permissions(folder, std::filesystem::perms::all);
    write_file(log_file(), "2025-03-07 09:05:03,042 [INFO] the first user's line\n");
    ::chmod(log_file().c_str(), 0644);

    const std::vector<std::string> as_nobody{"--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    // What /proc shows for an ordinary process of that user.
    Program plain("/usr/bin/setpriv", {as_nobody[0], as_nobody[1], as_nobody[2], "/bin/sleep", "30"}, {});
    ASSERT_TRUE(wait_until([&] { return proc_owner(plain.pid()) == nobody; }, 10s));

    std::vector<std::string> args = as_nobody;
    args.push_back(kDorvane);
    Program app("/usr/bin/setpriv", args, env());
    ASSERT_TRUE(app.started());
    const auto own = dir / "Dorvane" / "logs" / log::daily_file_name(std::chrono::system_clock::now(), "nobody");
    ASSERT_TRUE(wait_until([&] { return window_started(own); }, 60s)) << app.output();
    EXPECT_EQ(count_of(app.output(), "Dorvane: cannot open log file " + log_file().string() +
                                         ": Permission denied; logging to " + own.string() + " instead\n"),
              1u)
        << app.output();
    EXPECT_EQ(read_file(log_file()), "2025-03-07 09:05:03,042 [INFO] the first user's line\n");
    // Not dumpable: /proc/<pid>/status belongs to root, not to the user it
    // runs as.
    EXPECT_EQ(proc_owner(app.pid()), 0u);

    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), std::optional<int>(0)) << app.output();
}

}  // namespace
}  // namespace dorvane::testing
