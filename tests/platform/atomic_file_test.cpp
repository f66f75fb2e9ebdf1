#include "platform/atomic_file.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace dorvane::platform {
namespace {

using dorvane::testing::TempDir;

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
