#include "platform/atomic_file.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dorvane::platform {
namespace {

using dorvane::testing::TempDir;

unsigned long this_process_id() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(AtomicFile, CreatesAndReplacesWithoutLeavingATemporaryFile) {
    TempDir dir;
    const auto target = dir / "config.json";
    ASSERT_TRUE(replace_file_atomically(target, "first"));
    EXPECT_EQ(dorvane::testing::read_file(target), "first");

    const std::string binary("\0\r\n\xff second", 12);
    ASSERT_TRUE(replace_file_atomically(target, binary));
    auto back = read_file(target);
    ASSERT_TRUE(back) << back.error_message();
    EXPECT_EQ(*back, binary);
    ASSERT_TRUE(replace_file_atomically(target, ""));
    EXPECT_EQ(*read_file(target), "");
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("config.json"));
}

TEST(AtomicFile, FailedReplaceKeepsTheTargetAndRemovesTheTemporaryFile) {
    TempDir dir;
    // A non-empty folder in the target's place cannot be replaced by a file.
    const auto target = dir / "config.json";
    std::filesystem::create_directories(target / "inside");
    const Status status = replace_file_atomically(target, "new contents");
    EXPECT_FALSE(status);
    EXPECT_FALSE(status.error_message().empty());
    EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("config.json"));

    EXPECT_FALSE(replace_file_atomically(dir / "missing" / "config.json", "x"));
}

TEST(AtomicFile, ReadingWhatIsNotThereFails) {
    TempDir dir;
    auto missing = read_file(dir / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error_message().empty());
    EXPECT_FALSE(read_file(dir.path()));
}

TEST(AtomicFile, ReadersSeeTheOldFileOrTheNewOneNeverAMixture) {
    TempDir dir;
    const auto target = dir / "big.bin";
    // Large enough that a torn write would show.
    const std::string a(1 << 20, 'a');
    const std::string b(1 << 20, 'b');
    ASSERT_TRUE(replace_file_atomically(target, a));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            auto bytes = read_file(target);
            if (!bytes) continue;  // Windows: the file may be held by the replace for a moment.
            ++reads;
            // A short pause: on Windows a rename waits for every open handle
            // on the target, and a reader that never lets go starves it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::string& s = *bytes;
            if (s.size() != a.size() || s.find_first_not_of(s.front()) != std::string::npos) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) EXPECT_TRUE(replace_file_atomically(target, (i + w) % 2 ? a : b));
        });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("big.bin"));
}

}  // namespace
}  // namespace dorvane::platform

namespace dorvane::platform {
namespace {

// A save killed half-way leaves ".config.json.<pid>-<n>-<hex>.tmp"; a later
// cleanup removes it at once when its process has ended, else once it is
// older than the given age, and nothing else.
TEST(AtomicFile, LeftoverTemporaryFilesOlderThanTheAgeAreRemovedAndNothingElse) {
    TempDir dir;
    const auto target = dir / "config.json";
    ASSERT_TRUE(replace_file_atomically(target, "settings"));
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const char* name : {".config.json.4242-0-0123abcd.tmp", ".config.json.7-3-ffffffff.tmp", ".other.json.1.tmp",
                             "config.json.tmp", ".config.json.notes.tmp"}) {
        dorvane::testing::write_file(dir / name, "{}");
        std::filesystem::last_write_time(dir / name, old_time);
    }
    // Young files: one of a process that runs (this one) may be a save going
    // on; one whose process has ended is left by a killed save.
    const std::string running = ".config.json." + std::to_string(this_process_id()) + "-1-00000000.tmp";
    dorvane::testing::write_file(dir / running, "a save going on");
    dorvane::testing::write_file(dir / ".config.json.4194305-0-0000abcd.tmp", "a killed save");

    EXPECT_EQ(remove_stale_temporaries(target, std::chrono::seconds(60)), 3u);
    EXPECT_THAT(names_in(dir.path()), ::testing::UnorderedElementsAre("config.json", running, ".other.json.1.tmp",
                                                                      "config.json.tmp", ".config.json.notes.tmp"));
    EXPECT_EQ(dorvane::testing::read_file(target), "settings");
}

#if !defined(_WIN32)
// The new file's mode after replacing a file of the given mode: the group
// and other permissions stay, the owner can always read and write it.
struct ModeRow {
    const char* name;
    mode_t before;
    mode_t after;
};

class AtomicFileMode : public ::testing::TestWithParam<ModeRow> {};

TEST_P(AtomicFileMode, ReplacementKeepsGroupAndOtherAndIsTheOwnersToReadAndWrite) {
    const ModeRow& row = GetParam();
    TempDir dir;
    const auto target = dir / "config.json";
    ASSERT_TRUE(replace_file_atomically(target, "old"));
    ASSERT_EQ(::chmod(target.c_str(), row.before), 0);
    const Status status = replace_file_atomically(target, "new");
    ASSERT_TRUE(status) << status.error_message();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.after) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(dorvane::testing::read_file(target), "new");
}

INSTANTIATE_TEST_SUITE_P(Rows, AtomicFileMode,
                         ::testing::Values(ModeRow{"NoPermissionAtAll", 0000, 0600},
                                           ModeRow{"OwnerWriteOnly", 0200, 0600}, ModeRow{"GroupReadOnly", 0640, 0640},
                                           ModeRow{"OpenToAll", 0666, 0666}, ModeRow{"OthersOnly", 0066, 0666}),
                         [](const auto& row) { return std::string(row.param.name); });

// A read-only config.json stays as it is, for root as well.
TEST(AtomicFile, AReadOnlyFileIsNotReplaced) {
    TempDir dir;
    const auto target = dir / "config.json";
    ASSERT_TRUE(replace_file_atomically(target, "old"));
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    const Status status = replace_file_atomically(target, "new");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error_message(), "Permission denied");
    EXPECT_EQ(dorvane::testing::read_file(target), "old");
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("config.json"));
}
#endif

}  // namespace
}  // namespace dorvane::platform
