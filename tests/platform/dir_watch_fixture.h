#pragma once

// The fixture shared by the directory-watch tests of both backends: two
// folders in a temporary folder, an open watch, and the events read from it
// on the test's thread.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dir_watch.h"
#include "test_support.h"

namespace dorvane::platform::testing {

namespace fs = std::filesystem;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;
using namespace std::chrono_literals;

class DirWatchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(a_);
        fs::create_directories(b_);
        auto opened = DirectoryWatch::open();
        ASSERT_TRUE(opened.ok()) << opened.error_message();
        watch_ = std::move(*opened);
    }

    // Adds a folder; its events are written with tag.
    int add(const fs::path& folder, const std::string& tag) {
        const auto id = watch_->add(folder);
        EXPECT_TRUE(id.ok()) << id.error_message();
        if (!id.ok()) return -1;
        tags_[*id] = tag;
        return *id;
    }

    // Reads until cond holds, at most limit. Each event as "tag:name" ("/"
    // after a folder, " from old" after a rename), "gone:tag" or "lost".
    bool read_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            auto events = watch_->read(100ms);
            if (!events.ok()) {
                ADD_FAILURE() << events.error_message();
                return false;
            }
            for (const auto& e : *events) seen_.push_back(text(e));
        }
        return true;
    }
    bool has(const std::string& entry) const { return std::find(seen_.begin(), seen_.end(), entry) != seen_.end(); }
    bool read_until_seen(const std::string& entry, std::chrono::milliseconds limit = 10s) {
        return read_until([&] { return has(entry); }, limit);
    }
    // A last file whose arrival shows that everything before it was read.
    void await_marker(const fs::path& folder, const std::string& tag) {
        write_file(folder / "marker", "");
        ASSERT_TRUE(read_until_seen(tag + ":marker")) << ::testing::PrintToString(seen_);
    }

    std::string text(const WatchEvent& e) const {
        const auto tag = tags_.find(e.watch);
        const std::string t = tag == tags_.end() ? "?" : tag->second;
        switch (e.kind) {
            case WatchEvent::Kind::lost:
                return "lost";
            case WatchEvent::Kind::gone:
                return "gone:" + t;
            case WatchEvent::Kind::created:
                break;
        }
        return t + ":" + e.name.string() + (e.is_directory ? "/" : "") +
               (e.renamed_from.empty() ? "" : " from " + e.renamed_from.string());
    }

    TempDir tmp_;
    fs::path a_ = tmp_ / "a";
    fs::path b_ = tmp_ / "b";
    std::unique_ptr<DirectoryWatch> watch_;
    std::map<int, std::string> tags_;
    std::vector<std::string> seen_;
};

}  // namespace dorvane::platform::testing
