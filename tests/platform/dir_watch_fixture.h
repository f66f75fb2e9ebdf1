#pragma once

// The fixture shared by the directory-watch tests of both backends: two
// folders in a temporary folder, a watcher, the log records and a recorder
// of the delivered creations.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "log_capture.h"
#include "platform/dir_watch.h"
#include "test_support.h"

namespace dorvane::platform::testing {

namespace fs = std::filesystem;
using dorvane::testing::TempDir;
using dorvane::testing::wait_until;
using dorvane::testing::write_file;
using namespace std::chrono_literals;

// Collects delivered events; "tag:name" per event, "/" appended for folders.
class Recorder {
public:
    DirectoryWatcher::Handler handler(std::string tag) {
        return [this, tag](const CreatedEvent& e) {
            std::lock_guard lock(mutex_);
            seen_.push_back(tag + ":" + e.path.filename().string() + (e.is_directory ? "/" : "") +
                            (e.renamed_from.empty() ? "" : " from " + e.renamed_from.filename().string()));
            paths_.push_back(e.path);
        };
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<fs::path> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    bool has(const std::string& entry) const {
        const auto s = seen();
        return std::find(s.begin(), s.end(), entry) != s.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<fs::path> paths_;
};

class DirWatchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(a_);
        fs::create_directories(b_);
    }
    void TearDown() override {
        watcher_->stop();
        EXPECT_TRUE(watcher_->join(5s));
    }
    void start(std::initializer_list<std::pair<fs::path, std::string>> folders) {
        for (const auto& [folder, tag] : folders) ASSERT_TRUE(watcher_->schedule(folder, recorder_.handler(tag)).ok());
        ASSERT_TRUE(watcher_->start().ok());
        ASSERT_TRUE(watcher_->is_alive());
    }
    // A last file whose arrival shows that everything before it was seen.
    void await_marker(const fs::path& folder, const std::string& tag) {
        write_file(folder / "marker", "");
        ASSERT_TRUE(wait_until([&] { return recorder_.has(tag + ":marker"); }));
    }

    bool logged(log::Level level, const std::string& part) const {
        return records_.any(
            [&](const log::Record& r) { return r.level == level && r.message.find(part) != std::string::npos; });
    }

    TempDir tmp_;
    fs::path a_ = tmp_ / "a";
    fs::path b_ = tmp_ / "b";
    dorvane::testing::LogCapture records_;
    Recorder recorder_;
    std::unique_ptr<DirectoryWatcher> watcher_ = DirectoryWatcher::create();
};

}  // namespace dorvane::platform::testing
