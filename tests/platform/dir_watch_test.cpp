#include "platform/dir_watch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "dir_watch_fixture.h"
#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

// The fixture's helpers (fs, TempDir, wait_until, write_file, time literals).
using namespace dorvane::platform::testing;

using DirWatchTest = DirWatchFixture;

TEST_F(DirWatchTest, DeliversCreationsOfTwoFoldersInArrivalOrderWithFullPaths) {
    start({{a_, "a"}, {b_, "b"}});
    // Each entry is made once the one before it has arrived: Windows reports
    // changes per folder in batches, so only arrival order is common to both
    // backends.
    const std::vector<std::pair<fs::path, std::string>> entries = {{a_ / "1.xml", "a:1.xml"},
                                                                   {b_ / "2.xml", "b:2.xml"},
                                                                   {a_ / "3.xml", "a:3.xml/"},
                                                                   {b_ / "4.xml", "b:4.xml"},
                                                                   {a_ / "5.xml", "a:5.xml"}};
    for (const auto& [path, seen] : entries) {
        if (seen.back() == '/')
            fs::create_directory(path);
        else
            write_file(path, "x");
        ASSERT_TRUE(wait_until([&] { return recorder_.has(seen); })) << seen;
    }
    EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"a:1.xml", "b:2.xml", "a:3.xml/", "b:4.xml", "a:5.xml"}));
    EXPECT_EQ(recorder_.paths().front(), a_ / "1.xml");
}

TEST_F(DirWatchTest, EntriesOfASubfolderAreNotReported) {
    start({{a_, "a"}});
    fs::create_directory(a_ / "sub");
    write_file(a_ / "sub" / "inner.xml", "x");
    await_marker(a_, "a");
    EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"a:sub/", "a:marker"}));
}

TEST_F(DirWatchTest, AMoveInIsACreationAndARenameWithinTellsItsOldName) {
    start({{a_, "a"}});
    write_file(tmp_ / "outside.xml", "x");
    fs::rename(tmp_ / "outside.xml", a_ / "moved_in.xml");
    ASSERT_TRUE(wait_until([&] { return recorder_.has("a:moved_in.xml"); }));
    fs::rename(a_ / "moved_in.xml", a_ / "renamed.xml");
    fs::rename(a_ / "renamed.xml", tmp_ / "moved_out.xml");
    await_marker(a_, "a");
    EXPECT_EQ(recorder_.seen(),
              (std::vector<std::string>{"a:moved_in.xml", "a:renamed.xml from moved_in.xml", "a:marker"}));
}

TEST_F(DirWatchTest, AMoveFromOneWatchedFolderToAnotherIsACreationThere) {
    start({{a_, "a"}, {b_, "b"}});
    write_file(a_ / "x.xml", "x");
    ASSERT_TRUE(wait_until([&] { return recorder_.has("a:x.xml"); }));
    fs::rename(a_ / "x.xml", b_ / "x.xml");
    await_marker(b_, "b");
    EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"a:x.xml", "b:x.xml", "b:marker"}));
}

TEST_F(DirWatchTest, AFolderRegisteredTwiceDeliversToEachHandler) {
    start({{a_, "first"}, {a_, "second"}});
    write_file(a_ / "x.xml", "x");
    ASSERT_TRUE(wait_until([&] { return recorder_.seen().size() >= 2; }));
    EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"first:x.xml", "second:x.xml"}));
}

TEST_F(DirWatchTest, StopWakesTheIdleThread) {
    start({{a_, "a"}});
    watcher_->stop();
    EXPECT_TRUE(watcher_->join(5s));
    EXPECT_FALSE(watcher_->is_alive());
    write_file(a_ / "late.xml", "x");
    EXPECT_TRUE(recorder_.seen().empty());
}

TEST_F(DirWatchTest, StopLetsTheRunningHandlerFinishAndDeliversNothingAfterIt) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> handled;
    ASSERT_TRUE(watcher_
                    ->schedule(a_,
                               [&](const CreatedEvent& e) {
                                   std::unique_lock lock(m);
                                   handled.push_back(e.path.filename().string());
                                   cv.notify_all();
                                   cv.wait(lock, [&] { return release; });
                               })
                    .ok());
    ASSERT_TRUE(watcher_->start().ok());
    write_file(a_ / "first.xml", "x");
    write_file(a_ / "second.xml", "x");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !handled.empty(); }));
    }
    watcher_->stop();
    EXPECT_FALSE(watcher_->join(50ms));
    EXPECT_TRUE(watcher_->is_alive());
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(watcher_->join(5s));
    EXPECT_FALSE(watcher_->is_alive());
    EXPECT_EQ(handled, std::vector<std::string>{"first.xml"});
}

TEST_F(DirWatchTest, ADisappearedFolderIsLoggedAndTheOthersGoOn) {
    start({{a_, "a"}, {b_, "b"}});
    // Moved away rather than deleted: Wine keeps a deleted folder in place
    // while a watch handle is open on it; both backends see the move.
    fs::rename(a_, tmp_ / "moved-away");
    ASSERT_TRUE(records_.wait_for(
        [&](const log::Record& r) {
            return r.level == log::Level::Error && r.message.find(display_path(a_)) != std::string::npos;
        },
        5s));
    write_file(b_ / "after.xml", "x");
    ASSERT_TRUE(wait_until([&] { return recorder_.has("b:after.xml"); }));
    EXPECT_TRUE(watcher_->is_alive());
}

TEST_F(DirWatchTest, AMissingFolderIsWatchedOnceItAppearsAndAFileCannotBeWatched) {
    write_file(tmp_ / "plain", "x");
    const auto file = watcher_->schedule(tmp_ / "plain", recorder_.handler("f"));
    ASSERT_FALSE(file.ok());
    EXPECT_THAT(file.error_message(), ::testing::StartsWith("Cannot watch " + (tmp_ / "plain").string() + ": "));
    const auto missing = watcher_->schedule(tmp_ / "missing", recorder_.handler("m"));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(*missing, DirectoryWatcher::Registered::waiting);
    EXPECT_EQ(watcher_->watching(), 0u);
    std::atomic<std::size_t> watched{0};
    watcher_->set_watching_changed([&](std::size_t n) { watched = n; });
    ASSERT_TRUE(watcher_->start().ok());
    fs::create_directories(tmp_ / "missing");
    ASSERT_TRUE(wait_until([&] { return watched.load() == 1; }, 10s));
    await_marker(tmp_ / "missing", "m");
    // Gone, then back. Moved away rather than deleted: Windows keeps a folder
    // that a watch handle holds open until the handle is closed.
    fs::rename(tmp_ / "missing", tmp_ / "missing-gone");
    ASSERT_TRUE(wait_until([&] { return watched.load() == 0; }, 10s));
    fs::create_directories(tmp_ / "missing");
    ASSERT_TRUE(wait_until([&] { return watched.load() == 1; }, 10s));
    write_file(tmp_ / "missing" / "again.xml", "x");
    ASSERT_TRUE(wait_until([&] { return recorder_.has("m:again.xml"); }, 10s));
    const auto messages = records_.messages();
    EXPECT_THAT(messages, ::testing::Contains("👀 Watching directory: " + (tmp_ / "missing").string()));
    EXPECT_THAT(messages, ::testing::Contains("Watch directory is back: " + (tmp_ / "missing").string()));
}

TEST_F(DirWatchTest, AHandlerThatThrowsIsLoggedAndDeliveryGoesOn) {
    ASSERT_TRUE(watcher_
                    ->schedule(a_,
                               [&](const CreatedEvent& e) {
                                   if (e.path.filename() == "bad.xml") throw std::runtime_error("boom");
                                   recorder_.handler("a")(e);
                               })
                    .ok());
    ASSERT_TRUE(watcher_->start().ok());
    write_file(a_ / "bad.xml", "x");
    await_marker(a_, "a");
    const auto records = records_.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [](const log::Record& r) { return r.level == log::Level::Error && !r.trace.empty(); }));
}

#if defined(__linux__)
// The kernel's event queue holds /proc/sys/fs/inotify/max_queued_events
// entries; a handler that holds the thread while more files appear makes it
// overflow.
TEST_F(DirWatchTest, AnOverflowedEventQueueIsLoggedAsAWarning) {
    int limit = 16384;
    if (const auto text = dorvane::testing::read_file("/proc/sys/fs/inotify/max_queued_events"); !text.empty())
        limit = std::stoi(text);
    if (limit > 200000) GTEST_SKIP() << "event queue too large to overflow quickly";
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool entered = false;
    ASSERT_TRUE(watcher_
                    ->schedule(a_,
                               [&](const CreatedEvent&) {
                                   std::unique_lock lock(m);
                                   entered = true;
                                   cv.notify_all();
                                   cv.wait(lock, [&] { return release; });
                               })
                    .ok());
    ASSERT_TRUE(watcher_->start().ok());
    // The thread must be held with an empty queue before the flood starts.
    write_file(a_ / "first", "");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    for (int i = 0; i < limit + 100; ++i) write_file(a_ / std::to_string(i), "");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(records_.wait_for_line(
        "WARNING File system event queue overflowed: drop files created meanwhile may have been missed.", 60s));
}
#endif

}  // namespace
}  // namespace dorvane::platform
