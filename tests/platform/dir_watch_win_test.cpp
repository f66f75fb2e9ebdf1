// What the ReadDirectoryChangesW backend has to find out for itself: a read
// buffer that overflows. (A watched folder moved away, whose handle follows
// the folder and reports nothing, is covered by the portable tests.)
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "dir_watch_fixture.h"
#include "platform/dir_watch.h"
#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

// The fixture's helpers (fs, TempDir, wait_until, write_file, time literals).
using namespace dorvane::platform::testing;

using DirWatchWin = DirWatchFixture;

TEST_F(DirWatchWin, MoreChangesThanTheBufferHoldsAreLoggedAsLostAndDeliveryGoesOn) {
    std::mutex m;
    std::condition_variable cv;
    bool blocked = false;
    bool release = false;
    auto record = recorder_.handler("a");
    ASSERT_TRUE(watcher_
                    ->schedule(a_,
                               [&](const CreatedEvent& e) {
                                   record(e);
                                   std::unique_lock lock(m);
                                   if (blocked) return;
                                   blocked = true;
                                   cv.notify_all();
                                   cv.wait(lock, [&] { return release; });
                               })
                    .ok());
    ASSERT_TRUE(watcher_->start().ok());

    write_file(a_ / "first.xml", "x");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return blocked; }));
    }
    // While the thread is held, well over 64 KB of names pile up.
    const std::string stem(100, 'n');
    for (int i = 0; i < 400; ++i) write_file(a_ / (stem + std::to_string(i) + ".xml"), "");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();

    EXPECT_TRUE(wait_until([&] { return logged(log::Level::Warning, "event queue overflowed"); }, 10s));
    write_file(a_ / "after.xml", "x");
    EXPECT_TRUE(wait_until([&] { return recorder_.has("a:after.xml"); }, 10s));
}

}  // namespace
}  // namespace dorvane::platform
