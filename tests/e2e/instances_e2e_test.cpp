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

// A start that is refused for want of a lock: the line on standard error and
// in the log, status 1 once the termination request closes the error dialog,
// and no window.
void expect_unchecked_start_refused(Program& app, const std::string& line, const std::filesystem::path& log_file) {
    ASSERT_TRUE(wait_until([&] { return app.output().find(line) != std::string::npos; }, 60s)) << app.output();
    std::optional<int> status;
    ASSERT_TRUE(wait_until(
        [&] {
            app.signal(SIGTERM);
            status = app.wait_exit(300ms);
            return status.has_value();
        },
        30s));
    EXPECT_EQ(*status, 1) << app.output();
    const std::string log = read_file(log_file);
    EXPECT_THAT(log, HasSubstr("[ERROR] " + line));
    EXPECT_EQ(count_of(log, "Config loaded - Session:"), 0u);
}

TEST_F(InstancesTest, WithNoUsablePlaceForTheLockTheStartIsRefusedWithStatusOne) {
    // The lock folder is missing, the temporary folder is a file, and a folder
    // stands where the lock file in the settings folder should be.
    const std::string lock = platform::lock_file_name(platform::INSTANCE_NAME);
    std::filesystem::remove(dir / "tmp");
    write_file(dir / "tmp", "not a folder");
    std::filesystem::create_directories(dir / "Dorvane" / lock);
    Program app(kDorvane, {}, env());
    ASSERT_TRUE(app.started());
    expect_unchecked_start_refused(app, "Dorvane could not make sure it runs only once: ", log_file());
    // The two unusable folders were passed over; the lock file that is there
    // but cannot be opened ends the search.
    EXPECT_THAT(app.output(), HasSubstr("the lock file " + (dir / "Dorvane" / lock).string() +
                                        " exists but cannot be opened: Is a directory"));
}

// Another user made the machine-wide lock file first, with mode 0600: this
// user's instance cannot open it and must not fall back to a lock of its own
// (two instances would send every voucher twice). Needs a second user: runs
// as "nobody" when this test runs as root, and is skipped otherwise.
TEST_F(InstancesTest, ALockFileOfAnotherUserThatCannotBeOpenedRefusesTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const std::string lock = platform::lock_file_name(platform::INSTANCE_NAME);
    std::filesystem::create_directories(dir / "lock");
    std::filesystem::create_directories(dir / "Dorvane" / "logs");
    for (const auto& folder :
         {dir.path(), dir / "lock", dir / "Dorvane", dir / "Dorvane" / "logs", dir / "home", dir / "tmp"})
        std::filesystem::permissions(folder, std::filesystem::perms::all);
    write_file(dir / "lock" / lock, "");
    ::chmod((dir / "lock" / lock).c_str(), 0600);

    auto environment = env();
    environment["DORVANE_LOCK_DIR"] = (dir / "lock").string();
    Program app("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", kDorvane}, environment);
    ASSERT_TRUE(app.started());
    const std::string line = "Dorvane could not make sure it runs only once: the lock file " +
                             (dir / "lock" / lock).string() + " exists but cannot be opened: Permission denied";
    expect_unchecked_start_refused(app, line, log_file());
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp" / lock));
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

// The first start makes the shared folders open for every user to add files
// (mode 1777, like /tmp). A second user who still cannot add to them (a logs
// folder left 0755 by an older version, a sent history that belongs to the
// first user) starts all the same: the log and the history go to that user's
// own data folder, each said in one WARNING naming both paths.
TEST_F(InstancesTest, ASecondUserWhoCannotWriteTheSharedFilesUsesItsOwnDataFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    {
        Program first(kDorvane, {}, env());
        ASSERT_TRUE(wait_until([&] { return window_started(log_file()); }, 60s)) << first.output();
        first.signal(SIGTERM);
        EXPECT_EQ(first.wait_exit(20s), std::optional<int>(0)) << first.output();
    }
    for (const auto& folder : {dir / "Dorvane", dir / "Dorvane" / "logs"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 01777u) << folder;
    }

    for (const auto& folder : {dir.path(), dir / "home", dir / "tmp"})
        std::filesystem::permissions(folder, std::filesystem::perms::all);
    ::chmod((dir / "Dorvane" / "logs").c_str(), 0755);
    const auto shared_history = dir / "Dorvane" / "history.sqlite3";
    if (!std::filesystem::exists(shared_history)) write_file(shared_history, "");
    ::chmod(shared_history.c_str(), 0644);

    // The second user has a home of its own, as on a real machine.
    std::filesystem::create_directories(dir / "home-nobody");
    std::filesystem::permissions(dir / "home-nobody", std::filesystem::perms::all);
    auto second_env = env();
    second_env["HOME"] = (dir / "home-nobody").string();
    Program second("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", kDorvane}, second_env);
    ASSERT_TRUE(second.started());
    const auto own_dir = dir / "home-nobody" / ".local" / "share" / "Dorvane";
    const auto own_log = own_dir / "logs" / log::daily_file_name(std::chrono::system_clock::now());
    ASSERT_TRUE(wait_until([&] { return window_started(own_log); }, 60s)) << second.output();
    const std::string own_text = read_file(own_log);
    EXPECT_EQ(count_of(own_text, "[WARNING] cannot open log file " + log_file().string() +
                                     ": Permission denied; "
                                     "logging to " +
                                     own_log.string() + " instead\n"),
              1u)
        << own_text;
    EXPECT_EQ(
        count_of(own_text, "[WARNING] The shared sent history " + shared_history.string() + " cannot be written (" +
                               shared_history.string() + ": Permission denied); this user's history is kept in " +
                               (own_dir / "history.sqlite3").string() + " instead.\n"),
        1u)
        << own_text;
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(20s), std::optional<int>(0)) << second.output();
}

}  // namespace
}  // namespace dorvane::testing
