#include "dispatch/folder_watcher.h"

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "configuration/config.h"
#include "drop_folder.h"
#include "fake_gateway.h"
#include "log_capture.h"
#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::dispatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorvane::testing::drop_file;
using dorvane::testing::wait_until;
using dorvane::testing::write_file;
using dorvane::testing::write_in_pieces;

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(a_);
        fs::create_directories(b_);
        configure("");
    }
    void TearDown() override {
        gateway_.release("send");
        stop_watch_directory();
    }
    void configure(std::string dirs) {
        replace_all(dirs, "{A}", a_.string());
        replace_all(dirs, "{B}", b_.string());
        replace_all(dirs, "{MISSING}", (root_ / "missing").string());
        // Loaded once, as the program's first store would: the store's own
        // lines are not the watcher's.
        log_.aside([&] {
            root_.configure(gateway_.base_url(), dirs);
            const configuration::Config settled;
        });
    }
    std::vector<std::string> take_lines() {
        std::vector<std::string> out;
        for (const auto& m : log_.messages()) {
            if (!m.starts_with("Media send response")) out.push_back(m);
        }
        log_.clear();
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
        root_.drop(name, "<TEXT>" + caption + "</TEXT>", folder, dorvane::testing::DropFolder::Write::in_pieces);
    }
    std::vector<std::string> captions() const {
        std::vector<std::string> out;
        for (const auto& s : gateway_.sent_files()) out.push_back(s.caption);
        return out;
    }

    dorvane::testing::DropFolder root_;
    dorvane::testing::FakeGateway gateway_;
    dorvane::testing::LogCapture log_;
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
    export_voucher(root_.root(), "moved", "third");
    fs::rename(root_ / "moved.xml", b_ / "moved.xml");
    ASSERT_TRUE(wait_until([&] { return gateway_.sent_files().size() >= 3; }, 30s));
    fs::rename(b_ / "two.xml", b_ / "renamed.xml");
    export_voucher(a_, "last", "fourth");

    ASSERT_TRUE(wait_until([&] { return gateway_.sent_files().size() >= 4; }, 30s))
        << ::testing::PrintToString(take_lines());
    ASSERT_TRUE(wait_until(
        [&] {
            // The broken file is given up once it has stopped changing, maybe
            // after the others went.
            const auto m = log_.messages();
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

// A writer slower than the waits allow (a few bytes, then one byte at a
// time for longer than writer_wait): the file is given up on with its error,
// then read again once it changes, and sent when it is whole.
TEST_F(WatcherTest, ASlowWritersFileIsReadAgainWhenItChangesAfterBeingGivenUp) {
    configure("{A}");
    const WatcherTimings timings{100ms, 5000ms, 200ms, 400ms, 800ms};
    start_watch_directory(timings);
    const fs::path pdf = root_.documents() / "slow.pdf";
    write_file(pdf, "%PDF-1.4\nslow\n%%EOF\n");
    const std::string whole = drop_file("9876543210", pdf, "<TEXT>slow</TEXT>");
    const fs::path file = a_ / "slow.xml";
    {
        std::ofstream out(file, std::ios::binary);
        out << whole.substr(0, 40);
        out.flush();
        // One byte every 150 ms: always changing, never whole, until the
        // handler has given up.
        std::size_t at = 40;
        ASSERT_TRUE(wait_until(
            [&] {
                out << whole[at++];
                out.flush();
                std::this_thread::sleep_for(150ms);
                for (const auto& m : log_.messages())
                    if (m.starts_with("Something went wrong with sending message for")) return true;
                return false;
            },
            10s));
        EXPECT_TRUE(gateway_.sent_files().empty());
        // Some time later, the rest.
        std::this_thread::sleep_for(300ms);
        out << whole.substr(at);
    }
    const auto sent = [&] {
        for (const auto& m : log_.messages())
            if (m.starts_with("✅ Sent to 9876543210: 201")) return true;
        return false;
    };
    ASSERT_TRUE(wait_until(sent, 10s)) << ::testing::PrintToString(take_lines());
    EXPECT_EQ(captions(), std::vector<std::string>{"slow"});
    const auto lines = take_lines();
    EXPECT_THAT(
        lines, ::testing::Contains("Drop file changed after it could not be read; reading it again: " + file.string()));
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("✅ Sent to 9876543210: 201")));
    // Sent once: the file is no longer watched.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(gateway_.sent_files().size(), 1u);
}

// Drop files written while no watcher ran: the next start sends those
// written after the last run's heartbeat that no history row came from, in
// the order they were written, and says how many.
TEST_F(WatcherTest, VouchersWrittenWhileNotRunningAreSentAtTheNextStart) {
    configure("{A}");
    auto history = std::make_shared<history::History>(history::History::file_in(root_ / "Dorvane"));
    start_watch_directory(timings_, history);
    export_voucher(a_, "sent-while-running", "first");
    ASSERT_TRUE(wait_until([&] { return gateway_.sent_files().size() == 1; }, 10s));
    ASSERT_TRUE(wait_until([&] { return history->has_drop_file((a_ / "sent-while-running.xml").string()); }, 10s));
    stop_watch_directory();

    // Three vouchers while Dorvane is away, written in this order; one old
    // file from before the last run.
    const auto now = fs::file_time_type::clock::now();
    int i = 0;
    for (const char* name : {"zeta", "alpha", "mid"}) {
        export_voucher(a_, name, name);
        fs::last_write_time(a_ / (std::string(name) + ".xml"), now + std::chrono::seconds(++i));
    }
    export_voucher(a_, "old", "old");
    fs::last_write_time(a_ / "old.xml", now - std::chrono::hours(2));
    log_.clear();

    start_watch_directory(timings_, history);
    ASSERT_TRUE(wait_until([&] { return gateway_.sent_files().size() == 4; }, 10s))
        << ::testing::PrintToString(take_lines());
    EXPECT_EQ(captions(), (std::vector<std::string>{"first", "zeta", "alpha", "mid"}));
    const auto lines = take_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], expand("👀 Watching directory: {A}"));
    EXPECT_EQ(lines[1], "Found 3 vouchers written while Dorvane was not running; sending them.");
    // Nothing more: the one sent before has its row, the old one is older.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(gateway_.sent_files().size(), 4u);
}

// A history made just now has no earlier run: nothing from before it is sent.
TEST_F(WatcherTest, ANewHistorySendsNothingFromBeforeIt) {
    configure("{A}");
    export_voucher(a_, "stale", "stale");
    auto history = std::make_shared<history::History>(history::History::file_in(root_ / "Dorvane"));
    start_watch_directory(timings_, history);
    export_voucher(a_, "new", "new");
    ASSERT_TRUE(wait_until([&] { return gateway_.sent_files().size() == 1; }, 10s));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(captions(), std::vector<std::string>{"new"});
    for (const auto& line : take_lines()) EXPECT_FALSE(line.starts_with("Found ")) << line;
}

#if defined(__linux__)
// More creations than the kernel's event queue holds while a send holds the
// watcher's thread: the drop files whose events were lost are found by a
// look at the folder and sent, each once.
TEST_F(WatcherTest, ABurstPastTheEventQueueLosesNoVoucher) {
    int limit = 16384;
    if (const auto text = dorvane::testing::read_file("/proc/sys/fs/inotify/max_queued_events"); !text.empty())
        limit = std::stoi(text);
    if (limit > 200000) GTEST_SKIP() << "event queue too large to overflow quickly";
    configure("{A}");
    start_watch_directory(timings_);
    gateway_.hold("send");
    export_voucher(a_, "holder", "holder");
    ASSERT_TRUE(gateway_.wait_count("send", 1));
    // The queue fills with other files' events, then the vouchers come.
    for (int n = 0; n < limit + 100; ++n) write_file(a_ / ("junk-" + std::to_string(n) + ".tmp"), "");
    for (const char* name : {"lost-1", "lost-2", "lost-3"}) export_voucher(a_, name, name);
    gateway_.release("send");

    ASSERT_TRUE(wait_until([&] { return gateway_.sent_files().size() == 4; }, 60s)) << gateway_.sent_files().size();
    EXPECT_EQ(captions(), (std::vector<std::string>{"holder", "lost-1", "lost-2", "lost-3"}));
    const auto lines = take_lines();
    EXPECT_THAT(lines, ::testing::Contains(
                           "File system event queue overflowed: drop files created meanwhile may have been missed."));
    EXPECT_THAT(lines, ::testing::Contains("Found 3 vouchers missed while the event queue overflowed; sending them."));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(gateway_.sent_files().size(), 4u);
}
#endif

TEST_F(WatcherTest, AStopWhileAFileIsBeingSentLetsItFinish) {
    configure("{A}");
    timings_ = {50ms, 200ms};
    start_watch_directory(timings_);
    gateway_.hold("send");
    export_voucher(a_, "busy", "busy");
    ASSERT_TRUE(gateway_.wait_count("send", 1));
    take_lines();

    stop_watch_directory();
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("Stopping file observer...", "File observer stopped."));
    EXPECT_FALSE(watcher_active.load());

    // The old thread is still ending: a start does not replace it.
    start_watch_directory(timings_);
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("File observer already running, skipping start."));
    EXPECT_FALSE(watcher_active.load());

    export_voucher(a_, "after_stop", "late");
    gateway_.release("send");
    ASSERT_TRUE(wait_until([&] {
        const auto m = log_.messages();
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
