// What the ReadDirectoryChangesW backend has to find out for itself: a read
// buffer that overflows, and a watched folder moved away (its handle follows
// the folder and reports nothing).
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "platform/dir_watch.h"
#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

namespace fs = std::filesystem;
using dorvane::testing::TempDir;
using dorvane::testing::wait_until;
using dorvane::testing::write_file;
using namespace std::chrono_literals;

class DirWatchWin : public ::testing::Test {
protected:
    void SetUp() override {
        log::remove_all_handlers();
        log::add_handler(records_);
        fs::create_directories(a_);
        fs::create_directories(b_);
    }
    void TearDown() override {
        watcher_->stop();
        EXPECT_TRUE(watcher_->join(5s));
        log::remove_all_handlers();
    }
    bool logged(log::Level level, const std::string& part) const {
        const auto records = records_->records();
        return std::any_of(records.begin(), records.end(), [&](const log::Record& r) {
            return r.level == level && r.message.find(part) != std::string::npos;
        });
    }
    DirectoryWatcher::Handler recorder(std::string tag) {
        return [this, tag](const CreatedEvent& e) {
            std::lock_guard lock(mutex_);
            seen_.push_back(tag + ":" + e.path.filename().string());
        };
    }
    bool seen(const std::string& entry) {
        std::lock_guard lock(mutex_);
        return std::find(seen_.begin(), seen_.end(), entry) != seen_.end();
    }

    TempDir tmp_;
    fs::path a_ = tmp_ / "a";
    fs::path b_ = tmp_ / "b";
    std::shared_ptr<log::MemoryHandler> records_ = std::make_shared<log::MemoryHandler>();
    std::unique_ptr<DirectoryWatcher> watcher_ = DirectoryWatcher::create();
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST_F(DirWatchWin, MoreChangesThanTheBufferHoldsAreLoggedAsLostAndDeliveryGoesOn) {
    std::mutex m;
    std::condition_variable cv;
    bool blocked = false;
    bool release = false;
    auto record = recorder("a");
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
    EXPECT_TRUE(wait_until([&] { return seen("a:after.xml"); }, 10s));
}

TEST_F(DirWatchWin, AFolderMovedAwayIsLoggedAndTheOthersGoOn) {
    ASSERT_TRUE(watcher_->schedule(a_, recorder("a")).ok());
    ASSERT_TRUE(watcher_->schedule(b_, recorder("b")).ok());
    ASSERT_TRUE(watcher_->start().ok());

    fs::rename(a_, tmp_ / "elsewhere");
    EXPECT_TRUE(
        wait_until([&] { return logged(log::Level::Error, "Watch directory disappeared: " + display_path(a_)); }, 10s));
    write_file(b_ / "after.xml", "x");
    EXPECT_TRUE(wait_until([&] { return seen("b:after.xml"); }, 10s));
    EXPECT_TRUE(watcher_->is_alive());
}

}  // namespace
}  // namespace dorvane::platform
