/*
 * Checks which folder changes a DirectoryWatch reports, in what form, and when it stays silent.
 * The tests change real files, pump events into seen_ through the fixture's reads, and compare
 * that list of strings. Since silence can't be waited for, tests that expect no event create a
 * marker file last: once it is read, anything reported before it is already in seen_. The wake
 * test calls read directly, because there the returned batch and the elapsed time matter.
 */
#include "platform/dir_watch.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dir_watch_fixture.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

// The fixture's helpers (fs, TempDir, write_file, time literals).
using namespace dorvane::platform::testing;

using DirWatchTest = DirWatchFixture;

TEST_F(DirWatchTest, ReadsCreationsOfTwoFoldersInArrivalOrder) {
    add(a_, "a");
    add(b_, "b");
    // Each entry is made once the one before it has been read: Windows
    // reports changes per folder in batches, so only arrival order is common
    // to both backends.
    const std::vector<std::pair<fs::path, std::string>> entries = {{a_ / "1.xml", "a:1.xml"},
                                                                   {b_ / "2.xml", "b:2.xml"},
                                                                   {a_ / "3.xml", "a:3.xml/"},
                                                                   {b_ / "4.xml", "b:4.xml"},
                                                                   {a_ / "5.xml", "a:5.xml"}};
    for (const auto& [path, seen] : entries) {
        // The expected text also picks the action: "a:3.xml/" ends in a slash, so 3.xml is made as
        // a folder despite its extension.
        if (seen.back() == '/')
            fs::create_directory(path);
        else
            write_file(path, "x");
        ASSERT_TRUE(read_until_seen(seen)) << seen;
    }
    EXPECT_EQ(seen_, (std::vector<std::string>{"a:1.xml", "b:2.xml", "a:3.xml/", "b:4.xml", "a:5.xml"}));
}

TEST_F(DirWatchTest, EntriesOfASubfolderAreNotReported) {
    add(a_, "a");
    fs::create_directory(a_ / "sub");
    write_file(a_ / "sub" / "inner.xml", "x");
    await_marker(a_, "a");
    EXPECT_EQ(seen_, (std::vector<std::string>{"a:sub/", "a:marker"}));
}

TEST_F(DirWatchTest, AMoveInIsACreationAndARenameWithinTellsItsOldName) {
    add(a_, "a");
    write_file(tmp_ / "outside.xml", "x");
    fs::rename(tmp_ / "outside.xml", a_ / "moved_in.xml");
    ASSERT_TRUE(read_until_seen("a:moved_in.xml"));
    fs::rename(a_ / "moved_in.xml", a_ / "renamed.xml");
    // Moving a file out adds no entry: the expected list goes straight from the rename to the
    // marker.
    fs::rename(a_ / "renamed.xml", tmp_ / "moved_out.xml");
    await_marker(a_, "a");
    EXPECT_EQ(seen_, (std::vector<std::string>{"a:moved_in.xml", "a:renamed.xml from moved_in.xml", "a:marker"}));
}

TEST_F(DirWatchTest, AMoveFromOneWatchedFolderToAnotherIsACreationThere) {
    add(a_, "a");
    add(b_, "b");
    write_file(a_ / "x.xml", "x");
    ASSERT_TRUE(read_until_seen("a:x.xml"));
    fs::rename(a_ / "x.xml", b_ / "x.xml");
    await_marker(b_, "b");
    // A plain "b:x.xml" without " from x.xml" means renamed_from was empty, and the folder the
    // file left reports nothing.
    EXPECT_EQ(seen_, (std::vector<std::string>{"a:x.xml", "b:x.xml", "b:marker"}));
}

TEST_F(DirWatchTest, ARemovedWatchReportsNothingMore) {
    const int a = add(a_, "a");
    add(b_, "b");
    watch_->remove(a);
    watch_->remove(a);  // once more: ignored
    // The fixture keeps the tag after the removal, so a stray event would show up as "a:late.xml"
    // and break the comparison.
    write_file(a_ / "late.xml", "x");
    await_marker(b_, "b");
    EXPECT_EQ(seen_, (std::vector<std::string>{"b:marker"}));
}

TEST_F(DirWatchTest, AWakeEndsTheReadInProgressOrTheNext) {
    add(a_, "a");
    // No read is running yet, so this wake has to be remembered for the next one. A read that
    // times out also succeeds with no events, so the clock tells them apart: under 5s of the
    // allowed 10s means the wake ended it.
    watch_->wake();
    auto started = std::chrono::steady_clock::now();
    auto events = watch_->read(10s);
    ASSERT_TRUE(events.ok());
    EXPECT_TRUE(events->empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        watch_->wake();
    });
    started = std::chrono::steady_clock::now();
    events = watch_->read(10s);
    // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
    // joinable thread terminates the process.
    waker.join();
    ASSERT_TRUE(events.ok());
    EXPECT_TRUE(events->empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Reads go on as before.
    await_marker(a_, "a");
}

TEST_F(DirWatchTest, AFileOrAMissingFolderCannotBeAdded) {
    write_file(tmp_ / "plain", "x");
    for (const fs::path& path : {tmp_ / "plain", tmp_ / "missing"}) {
        const auto id = watch_->add(path);
        ASSERT_FALSE(id.ok()) << path;
        EXPECT_FALSE(id.error_message().empty());
    }
}

#if defined(__linux__)
// A folder moved away or removed is told at once on Linux (a Windows handle
// follows a moved folder silently: the caller looks at the path).
TEST_F(DirWatchTest, AFolderThatGoesIsToldOnceAndItsWatchClosed) {
    const int a = add(a_, "a");
    add(b_, "b");
    fs::rename(a_, tmp_ / "moved-away");
    ASSERT_TRUE(read_until_seen("gone:a"));
    // Written inside the folder at its new path: a watch still following it would add
    // "a:after.xml" before the marker.
    write_file(tmp_ / "moved-away" / "after.xml", "x");
    await_marker(b_, "b");
    EXPECT_EQ(seen_, (std::vector<std::string>{"gone:a", "b:marker"}));
    watch_->remove(a);  // closed already: ignored
}

// The kernel's event queue holds /proc/sys/fs/inotify/max_queued_events
// entries; more creations than that, unread, overflow it.
TEST_F(DirWatchTest, AnOverflowedEventQueueIsToldAsLost) {
    int limit = 16384;
    if (const auto text = dorvane::testing::read_file("/proc/sys/fs/inotify/max_queued_events"); !text.empty())
        limit = std::stoi(text);
    if (limit > 200000) GTEST_SKIP() << "event queue too large to overflow quickly";
    add(a_, "a");
    // Nothing is read during this loop, so the queue fills up: with a limit of 16384, 16484 files
    // are created.
    for (int i = 0; i < limit + 100; ++i) write_file(a_ / std::to_string(i), "");
    ASSERT_TRUE(read_until_seen("lost", 60s));
    // After the loss the same watch must still deliver new events. The full list is not compared,
    // as it also holds the creations queued before the overflow.
    await_marker(a_, "a");
}
#endif

}  // namespace
}  // namespace dorvane::platform
