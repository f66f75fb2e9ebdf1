#include "dispatch/folder_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "loopback_gateway.h"
#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::dispatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorvane::testing::drop_file;
using dorvane::testing::EnvGuard;
using dorvane::testing::LoopbackGateway;
using dorvane::testing::TempDir;
using dorvane::testing::wait_until;
using dorvane::testing::write_file;
using dorvane::testing::write_in_pieces;

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::remove_all_handlers();
        log::add_handler(records_);
        fs::create_directories(a_);
        fs::create_directories(b_);
        fs::create_directories(root_ / "docs");
        configure("");
    }
    void TearDown() override {
        gateway_.release();
        stop_watch_directory();
        log::remove_all_handlers();
    }
    void configure(std::string dirs) {
        replace_all(dirs, "{A}", a_.string());
        replace_all(dirs, "{B}", b_.string());
        replace_all(dirs, "{MISSING}", (root_ / "missing").string());
        // The store's own lines are not the watcher's.
        log::remove_all_handlers();
        dorvane::testing::write_settled_test_config(root_.path(), gateway_.base_url(), dirs);
        log::add_handler(records_);
    }
    std::vector<std::string> take_lines() {
        std::vector<std::string> out;
        for (const auto& m : records_->messages()) {
            if (!m.starts_with("Media send response")) out.push_back(m);
        }
        records_->clear();
        return out;
    }
    std::string expand(std::string line) const {
        replace_all(line, "{A}", a_.string());
        replace_all(line, "{B}", b_.string());
        replace_all(line, "{MISSING}", (root_ / "missing").string());
        return line;
    }
    // The add-on's way: the PDF first, then the drop file in pieces.
    void export_voucher(const fs::path& folder, const std::string& name, const std::string& caption) {
        const fs::path pdf = root_ / "docs" / (name + ".pdf");
        write_file(pdf, "%PDF-1.4\n" + name + "\n%%EOF\n");
        write_in_pieces(folder / (name + ".xml"), drop_file("9876543210", pdf, "<TEXT>" + caption + "</TEXT>"));
    }
    std::vector<std::string> captions() const {
        std::vector<std::string> out;
        for (const auto& s : gateway_.sends()) out.push_back(s.caption);
        return out;
    }

    TempDir root_;
    EnvGuard env_{"ALLUSERSPROFILE", root_.path().string()};
    LoopbackGateway gateway_;
    std::shared_ptr<log::MemoryHandler> records_ = std::make_shared<log::MemoryHandler>();
    WatcherTimings timings_{300ms, 5000ms, 200ms, 600ms, 3000ms};
    fs::path a_ = root_ / "a";
    fs::path b_ = root_ / "b";
};

struct StartRow {
    const char* name;
    const char* watch_directories;
    std::vector<std::string> lines;
    bool active;
};
void PrintTo(const StartRow& row, std::ostream* os) { *os << row.name; }

class StartTest : public WatcherTest, public ::testing::WithParamInterface<StartRow> {};

TEST_P(StartTest, LogsAndSetsTheFlag) {
    configure(GetParam().watch_directories);
    start_watch_directory(timings_);
    std::vector<std::string> expected;
    for (const auto& line : GetParam().lines) expected.push_back(expand(line));
    EXPECT_EQ(take_lines(), expected);
    EXPECT_EQ(watcher_active.load(), GetParam().active);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, StartTest,
    ::testing::Values(StartRow{"Empty", "", {"No watch directory configured."}, false},
                      StartRow{"OnlySeparatorsAndBlanks", "; ;", {"No valid watch directories found."}, false},
                      StartRow{"MissingFolderBetweenTwo",
                               "{A} ; {MISSING} ;{B}",
                               {"Watch directory does not exist: {MISSING}", "👀 Watching directory: {A}",
                                "👀 Watching directory: {B}"},
                               true},
                      StartRow{"NoFolderLeft",
                               " {MISSING} ",
                               {"Watch directory does not exist: {MISSING}", "No valid watch directories found."},
                               false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(WatcherTest, AStartWhileRunningKeepsTheRunningWatcher) {
    configure("{A}");
    start_watch_directory(timings_);
    take_lines();
    configure("{A};{B}");
    start_watch_directory(timings_);
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("File observer already running, skipping start."));
    configure("");
    start_watch_directory(timings_);
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("No watch directory configured."));
    EXPECT_TRUE(watcher_active.load());
}

TEST_F(WatcherTest, StopLogsOnlyWhenSomethingRuns) {
    stop_watch_directory();
    EXPECT_TRUE(take_lines().empty());
    EXPECT_FALSE(watcher_active.load());
    configure("{A}");
    start_watch_directory(timings_);
    take_lines();
    stop_watch_directory();
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("Stopping file observer...", "File observer stopped."));
    EXPECT_FALSE(watcher_active.load());
    stop_watch_directory();
    EXPECT_TRUE(take_lines().empty());
    // A stopped watcher is replaced by the next start.
    start_watch_directory(timings_);
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("👀 Watching directory: " + a_.string()));
    EXPECT_TRUE(watcher_active.load());
}

TEST_F(WatcherTest, HandsNewDropFilesOfBothFoldersOverInOrderAndGoesOnAfterBadOnes) {
    configure("{A};{B}");
    start_watch_directory(timings_);
    take_lines();

    export_voucher(a_, "one", "first");
    export_voucher(b_, "two", "second");
    write_in_pieces(a_ / "broken.xml", "<ENVELOPE><MOBILE>9876543210</MOB");
    fs::create_directory(a_ / "sub");
    export_voucher(a_ / "sub", "nested", "never");
    write_file(b_ / "missing.xml", "<R><V><MOBILE>9876543210</MOBILE></V></R>");
    // Moved in from outside: a creation. Renamed within: not one.
    export_voucher(root_.path(), "moved", "third");
    fs::rename(root_ / "moved.xml", b_ / "moved.xml");
    ASSERT_TRUE(wait_until([&] { return gateway_.sends().size() >= 3; }, 30s));
    fs::rename(b_ / "two.xml", b_ / "renamed.xml");
    export_voucher(a_, "last", "fourth");

    ASSERT_TRUE(wait_until([&] { return gateway_.sends().size() >= 4; }, 30s))
        << ::testing::PrintToString(take_lines());
    ASSERT_TRUE(wait_until(
        [&] {
            // The broken file is given up once it has stopped changing, maybe
            // after the others went.
            const auto m = records_->messages();
            return std::count_if(m.begin(), m.end(), [](const std::string& l) { return l.starts_with("✅ Sent to"); }) >=
                       4 &&
                   std::any_of(m.begin(), m.end(), [&](const std::string& l) {
                       return l.starts_with("Something went wrong with sending message for " +
                                            (a_ / "broken.xml").string());
                   });
        },
        10s));
    EXPECT_EQ(captions(), (std::vector<std::string>{"first", "second", "third", "fourth"}));

    const auto lines = take_lines();
    std::vector<std::string> detected;
    for (const auto& l : lines) {
        if (l.starts_with("🆕")) detected.push_back(l.substr(l.find_last_of("/\\") + 1));
    }
    EXPECT_EQ(detected,
              (std::vector<std::string>{"one.xml", "two.xml", "broken.xml", "missing.xml", "moved.xml", "last.xml"}));
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("Something went wrong with sending message for " +
                                                                 (a_ / "broken.xml").string() + ": ")));
    EXPECT_THAT(
        lines, ::testing::Contains("Skipping XML file " + (b_ / "missing.xml").string() + ": Missing MOBILE or PATH."));
}

TEST_F(WatcherTest, AStopWhileAFileIsBeingSentLetsItFinish) {
    configure("{A}");
    timings_ = {50ms, 200ms};
    start_watch_directory(timings_);
    gateway_.hold();
    export_voucher(a_, "busy", "busy");
    ASSERT_TRUE(gateway_.wait_started(1));
    take_lines();

    stop_watch_directory();
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("Stopping file observer...", "File observer stopped."));
    EXPECT_FALSE(watcher_active.load());

    // The old thread is still ending: a start does not replace it.
    start_watch_directory(timings_);
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("File observer already running, skipping start."));
    EXPECT_FALSE(watcher_active.load());

    export_voucher(a_, "after_stop", "late");
    gateway_.release();
    ASSERT_TRUE(wait_until([&] {
        const auto m = records_->messages();
        return std::any_of(m.begin(), m.end(), [](const std::string& l) { return l.starts_with("✅ Sent to"); });
    }));
    EXPECT_EQ(captions(), std::vector<std::string>{"busy"});

    // Once the old thread has ended, a start makes a new watcher.
    timings_.stop_wait = 5000ms;
    ASSERT_TRUE(wait_until([&] {
        take_lines();
        start_watch_directory(timings_);
        return watcher_active.load();
    }));
}

}  // namespace
}  // namespace dorvane::dispatch
