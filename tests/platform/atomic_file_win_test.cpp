// Replacing a file that another process holds open, and paths beyond ASCII.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

namespace fs = std::filesystem;
using dorvane::testing::TempDir;

// An open handle on the file with the given sharing, as an editor or a
// scanner would hold it.
HANDLE hold(const fs::path& file, DWORD share) {
    return CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class AtomicFileWin : public ::testing::Test {
protected:
    TempDir dir;
    fs::path target = dir / "config.json";
    void SetUp() override { ASSERT_TRUE(replace_file_atomically(target, "old").ok()); }
};

TEST_F(AtomicFileWin, AFileHeldWithoutDeleteSharingKeepsItsContentAndNoTemporaryFileStays) {
    HANDLE h = hold(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Status s = replace_file_atomically(target, "new");
    CloseHandle(h);

    ASSERT_FALSE(s.ok());
    EXPECT_FALSE(s.error_message().empty());
    EXPECT_EQ(*read_file(target), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST_F(AtomicFileWin, AHolderThatLetsGoWithinTheRetriesIsWaitedFor) {
    HANDLE h = hold(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread release([h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        CloseHandle(h);
    });
    const Status s = replace_file_atomically(target, "new");
    release.join();

    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST_F(AtomicFileWin, AReadOnlyFileIsNotReplaced) {
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    const Status s = replace_file_atomically(target, "new");
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(s.ok());
    // The system's text without its full stop: it goes inside a sentence.
    EXPECT_FALSE(s.error_message().empty());
    EXPECT_NE(s.error_message().back(), '.') << s.error_message();
    EXPECT_EQ(*read_file(target), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

// Access denied is no passing state: it fails at once instead of holding
// the caller (and the store lock with it) for the sharing retries' second.
TEST_F(AtomicFileWin, AccessDeniedIsNotRetried) {
    const fs::path folder_target = dir / "folder.json";
    fs::create_directories(folder_target);
    const auto started = std::chrono::steady_clock::now();
    const Status s = replace_file_atomically(folder_target, "new");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(s.ok());
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << s.error_message();
    EXPECT_TRUE(fs::is_directory(folder_target));
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(AtomicFileWinPaths, NamesBeyondAsciiReachTheApiIntact) {
    TempDir dir;
    const fs::path folder = dir.path() / from_utf8("Dörvane データ ✓");
    fs::create_directories(folder);
    const fs::path file = folder / from_utf8("réglages.json");
    ASSERT_TRUE(replace_file_atomically(file, "{}").ok());
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(*read_file(file), "{}");
    EXPECT_FALSE(read_file(folder / "missing.json").ok());
}

}  // namespace
}  // namespace dorvane::platform
