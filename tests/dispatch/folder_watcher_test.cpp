#include "dispatch/folder_watcher.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "configuration/config.h"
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

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The searched text must not be empty, or the loop would never end.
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
        // The store's own lines are not the watcher's.
        log::remove_all_handlers();
        dorvane::testing::write_settled_test_config(root_.path(), gateway_.base_url());
        log::add_handler(records_);
    }
    void TearDown() override {
        gateway_.release();
        watcher_.reset();
        log::remove_all_handlers();
    }
    // The settings of a watch list ("{A};{B}", as the settings hold it).
    WatchSettings listed(std::string dirs) const {
        return {configuration::split_watch_directories(expand(dirs)), timings_};
    }
    WatchOutcome start(const std::string& dirs, std::shared_ptr<history::History> history = nullptr) {
        return watcher_->start(listed(dirs), std::move(history));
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
        replace_all(line, "{FILE}", (root_ / "plain").string());
        return line;
    }
    bool logged(const std::string& line) const {
        const auto m = records_->messages();
        return std::find(m.begin(), m.end(), expand(line)) != m.end();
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
    std::atomic<int> changes_{0};
    std::unique_ptr<FolderWatcher> watcher_ =
        std::make_unique<FolderWatcher>(FolderWatcher::Options{{}, {}, [this] { ++changes_; }});
};

struct StartRow {
    const char* name;
    const char* watch_directories;
    std::vector<std::string> lines;
    WatchOutcome::Kind kind;
    std::vector<std::string> watched;
    std::vector<std::string> problems;  // the folders not watched
    bool running;                       // the thread runs: it waits for folders to appear
};
void PrintTo(const StartRow& row, std::ostream* os) { *os << row.name; }

// WatcherTest already is a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StartTest : public WatcherTest, public ::testing::WithParamInterface<StartRow> {};

TEST_P(StartTest, LogsTheFoldersAndSaysWhatIsWatched) {
    const StartRow& row = GetParam();
    if (std::string(row.watch_directories).find("{FILE}") != std::string::npos) write_file(root_ / "plain", "x");
    const WatchOutcome outcome = start(row.watch_directories);
    const auto expand_all = [&](const std::vector<std::string>& in) {
        std::vector<std::string> out;
        for (const auto& line : in) out.push_back(expand(line));
        return out;
    };
    std::vector<std::string> lines = take_lines();
    // The system's own words for a path that is not a folder.
    for (auto& line : lines)
        if (line.starts_with(expand("Cannot watch {FILE}: "))) line = expand("Cannot watch {FILE}: *");
    EXPECT_EQ(lines, expand_all(row.lines));
    EXPECT_EQ(outcome.kind, row.kind);
    EXPECT_EQ(outcome.watched, expand_all(row.watched));
    std::vector<std::string> problems;
    for (const auto& p : outcome.problems) {
        problems.push_back(p.folder);
        EXPECT_FALSE(p.reason.empty());
    }
    EXPECT_EQ(problems, expand_all(row.problems));
    EXPECT_TRUE(outcome.reason.empty()) << outcome.reason;
    EXPECT_EQ(watcher_->watched(), expand_all(row.watched));
    EXPECT_EQ(watcher_->running(), row.running);
}

using Kind = WatchOutcome::Kind;
INSTANTIATE_TEST_SUITE_P(
    Lists, StartTest,
    ::testing::Values(StartRow{"Empty", "", {}, Kind::none_configured, {}, {}, false},
                      StartRow{"OnlySeparatorsAndBlanks", "; ;", {}, Kind::none_configured, {}, {}, false},
                      StartRow{"MissingFolderBetweenTwo",
                               "{A} ; {MISSING} ;{B}",
                               {"Watch directory does not exist: {MISSING}", "👀 Watching directory: {A}",
                                "👀 Watching directory: {B}"},
                               Kind::watching,
                               {"{A}", "{B}"},
                               {"{MISSING}"},
                               true},
                      StartRow{"NoFolderLeft",
                               " {MISSING} ",
                               {"Watch directory does not exist: {MISSING}"},
                               Kind::failed,
                               {},
                               {"{MISSING}"},
                               true},
                      StartRow{"AFileIsNoFolder",
                               "{FILE};{A}",
                               {"Cannot watch {FILE}: *", "👀 Watching directory: {A}"},
                               Kind::watching,
                               {"{A}"},
                               {"{FILE}"},
                               true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(WatcherTest, AStartWhileRunningKeepsTheRunningWatcher) {
    EXPECT_EQ(start("{A}").kind, Kind::watching);
    take_lines();
    EXPECT_EQ(start("{A};{B}").kind, Kind::already_running);
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("File observer already running, skipping start."));
    EXPECT_EQ(watcher_->watched(), std::vector<std::string>{a_.string()});
}

TEST_F(WatcherTest, StopLogsOnlyWhenSomethingRuns) {
    watcher_->stop();
    EXPECT_TRUE(take_lines().empty());
    start("{A}");
    take_lines();
    watcher_->stop();
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("Stopping file observer...", "File observer stopped."));
    EXPECT_TRUE(watcher_->watched().empty());
    EXPECT_FALSE(watcher_->running());
    watcher_->stop();
    EXPECT_TRUE(take_lines().empty());
    // A stop that waited for the thread is not told as a change.
    EXPECT_EQ(changes_.load(), 0);
    // A stopped watcher is replaced by the next start.
    EXPECT_EQ(start("{A}").kind, Kind::watching);
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("👀 Watching directory: " + a_.string()));
}

// A folder missing at the start is watched once it appears; one that goes is
// given up and watched again once it is back. Each change is told, and the
// files of the folder are handed over again.
TEST_F(WatcherTest, AFolderThatAppearsGoesAndComesBackIsToldEachTime) {
    const fs::path late = root_ / "late";
    const auto outcome = watcher_->start({{late.string(), a_.string()}, timings_});
    EXPECT_EQ(outcome.kind, Kind::watching);
    fs::create_directories(late);
    ASSERT_TRUE(wait_until([&] { return watcher_->watched().size() == 2; }, 10s));
    EXPECT_EQ(watcher_->watched(), (std::vector<std::string>{late.string(), a_.string()}));
    EXPECT_EQ(changes_.load(), 1);
    export_voucher(late, "one", "first");
    ASSERT_TRUE(wait_until([&] { return gateway_.sends().size() == 1; }, 10s));

    // Moved away rather than deleted: Windows keeps a folder that a watch
    // handle holds open until the handle is closed.
    fs::rename(late, root_ / "late-gone");
    ASSERT_TRUE(wait_until([&] { return watcher_->watched().size() == 1; }, 10s));
    EXPECT_EQ(changes_.load(), 2);
    fs::create_directories(late);
    ASSERT_TRUE(wait_until([&] { return watcher_->watched().size() == 2; }, 10s));
    EXPECT_EQ(changes_.load(), 3);
    export_voucher(late, "two", "second");
    ASSERT_TRUE(wait_until([&] { return gateway_.sends().size() == 2; }, 10s));
    EXPECT_EQ(captions(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(logged("Watch directory does not exist: " + late.string()));
    EXPECT_TRUE(logged("👀 Watching directory: " + late.string()));
    EXPECT_TRUE(logged("Watch directory disappeared: " + late.string()));
    EXPECT_TRUE(logged("Watch directory is back: " + late.string()));
}

// The watcher's sends take the time-outs it was given: a gateway that holds
// its answer past them gets no longer.
TEST_F(WatcherTest, ASendTakesTheWatchersGatewayTimeouts) {
    gateway::Timeouts timeouts;
    timeouts.send = 1000ms;
    timeouts.send_per_64k = 0ms;
    watcher_ = std::make_unique<FolderWatcher>(FolderWatcher::Options{timeouts, {}, {}});
    timings_.settle_wait = 50ms;
    start("{A}");
    gateway_.hold();
    export_voucher(a_, "held", "held");
    ASSERT_TRUE(gateway_.wait_started(1));
    EXPECT_TRUE(wait_until(
        [&] {
            return logged("No answer from the gateway for 9876543210 within 1 s; it may still deliver the document.");
        },
        10s))
        << ::testing::PrintToString(take_lines());
}

TEST_F(WatcherTest, HandsNewDropFilesOfBothFoldersOverInOrderAndGoesOnAfterBadOnes) {
    start("{A};{B}");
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

// A writer slower than the waits allow (a few bytes, then one byte at a
// time for longer than writer_wait): the file is given up on with its error,
// then read again once it changes, and sent when it is whole.
TEST_F(WatcherTest, ASlowWritersFileIsReadAgainWhenItChangesAfterBeingGivenUp) {
    timings_ = {100ms, 5000ms, 200ms, 400ms, 800ms};
    start("{A}");
    const fs::path pdf = root_ / "docs" / "slow.pdf";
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
                for (const auto& m : records_->messages())
                    if (m.starts_with("Something went wrong with sending message for")) return true;
                return false;
            },
            10s));
        EXPECT_TRUE(gateway_.sends().empty());
        // Some time later, the rest.
        std::this_thread::sleep_for(300ms);
        out << whole.substr(at);
    }
    const auto sent = [&] {
        for (const auto& m : records_->messages())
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
    EXPECT_EQ(gateway_.sends().size(), 1u);
}

// Drop files written while no watcher ran: the next start sends those
// written after the last run's heartbeat that no history row came from, in
// the order they were written, and says how many.
TEST_F(WatcherTest, VouchersWrittenWhileNotRunningAreSentAtTheNextStart) {
    auto history = std::make_shared<history::History>(history::History::file_in(root_ / "Dorvane"));
    start("{A}", history);
    export_voucher(a_, "sent-while-running", "first");
    ASSERT_TRUE(wait_until([&] { return gateway_.sends().size() == 1; }, 10s));
    ASSERT_TRUE(wait_until([&] { return history->has_drop_file((a_ / "sent-while-running.xml").string()); }, 10s));
    watcher_->stop();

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
    records_->clear();

    start("{A}", history);
    ASSERT_TRUE(wait_until([&] { return gateway_.sends().size() == 4; }, 10s))
        << ::testing::PrintToString(take_lines());
    EXPECT_EQ(captions(), (std::vector<std::string>{"first", "zeta", "alpha", "mid"}));
    const auto lines = take_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], expand("👀 Watching directory: {A}"));
    EXPECT_EQ(lines[1], "Found 3 vouchers written while Dorvane was not running; sending them.");
    // Nothing more: the one sent before has its row, the old one is older.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(gateway_.sends().size(), 4u);
}

// A history made just now has no earlier run: nothing from before it is sent.
TEST_F(WatcherTest, ANewHistorySendsNothingFromBeforeIt) {
    export_voucher(a_, "stale", "stale");
    auto history = std::make_shared<history::History>(history::History::file_in(root_ / "Dorvane"));
    start("{A}", history);
    export_voucher(a_, "new", "new");
    ASSERT_TRUE(wait_until([&] { return gateway_.sends().size() == 1; }, 10s));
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
    start("{A}");
    gateway_.hold();
    export_voucher(a_, "holder", "holder");
    ASSERT_TRUE(gateway_.wait_started(1));
    // The queue fills with other files' events, then the vouchers come.
    for (int n = 0; n < limit + 100; ++n) write_file(a_ / ("junk-" + std::to_string(n) + ".tmp"), "");
    for (const char* name : {"lost-1", "lost-2", "lost-3"}) export_voucher(a_, name, name);
    gateway_.release();

    ASSERT_TRUE(wait_until([&] { return gateway_.sends().size() == 4; }, 60s)) << gateway_.sends().size();
    EXPECT_EQ(captions(), (std::vector<std::string>{"holder", "lost-1", "lost-2", "lost-3"}));
    const auto lines = take_lines();
    EXPECT_THAT(lines, ::testing::Contains(
                           "File system event queue overflowed: drop files created meanwhile may have been missed."));
    EXPECT_THAT(lines, ::testing::Contains("Found 3 vouchers missed while the event queue overflowed; sending them."));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(gateway_.sends().size(), 4u);
}
#endif

TEST_F(WatcherTest, AStopWhileAFileIsBeingSentLetsItFinish) {
    timings_ = {50ms, 200ms};
    start("{A}");
    gateway_.hold();
    export_voucher(a_, "busy", "busy");
    ASSERT_TRUE(gateway_.wait_started(1));
    take_lines();

    watcher_->stop();
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("Stopping file observer...", "File observer stopped."));
    EXPECT_TRUE(watcher_->watched().empty());
    EXPECT_TRUE(watcher_->running());

    // The old thread is still ending: a start does not replace it.
    EXPECT_EQ(start("{A}").kind, Kind::already_running);
    EXPECT_THAT(take_lines(), ::testing::ElementsAre("File observer already running, skipping start."));
    EXPECT_TRUE(watcher_->watched().empty());

    export_voucher(a_, "after_stop", "late");
    EXPECT_EQ(changes_.load(), 0);
    gateway_.release();
    ASSERT_TRUE(wait_until([&] {
        const auto m = records_->messages();
        return std::any_of(m.begin(), m.end(), [](const std::string& l) { return l.starts_with("✅ Sent to"); });
    }));
    EXPECT_EQ(captions(), std::vector<std::string>{"busy"});
    // Its end is told, and a start makes a new watcher.
    ASSERT_TRUE(wait_until([&] { return changes_.load() == 1; }, 10s));
    EXPECT_FALSE(watcher_->running());
    timings_.stop_wait = 5000ms;
    EXPECT_EQ(start("{A}").kind, Kind::watching);
}

// At the end of the run a send in progress is ended: the stop does not wait
// for the gateway's answer.
TEST_F(WatcherTest, AStopAtTheEndOfTheRunEndsASendInProgress) {
    timings_ = {50ms, 5000ms};
    start("{A}");
    gateway_.hold();
    export_voucher(a_, "busy", "busy");
    ASSERT_TRUE(gateway_.wait_started(1));
    const auto asked = std::chrono::steady_clock::now();
    watcher_->stop(StopMode::end_sends);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
    EXPECT_FALSE(watcher_->running());
}

}  // namespace
}  // namespace dorvane::dispatch
