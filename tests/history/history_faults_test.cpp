// Database failures under a live History: another connection's write lock,
// a trigger that refuses writes, a full file, objects that are not the
// history's. None may end the process, and no record may be lost.
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/log.h"
#include "history/history.h"
#include "outcomes.h"
#include "test_support.h"

namespace dorvane::history {
namespace {

using namespace std::chrono_literals;
using dorvane::testing::failed_outcome;
using dorvane::testing::sent_outcome;
using ::testing::HasSubstr;

// Lines of WARNING and above written while it lives.
class Lines {
public:
    Lines() : handler_(std::make_shared<Handler>()) { log::add_handler(handler_); }
    ~Lines() { log::remove_all_handlers(); }
    std::vector<std::string> at(log::Level level) const {
        std::lock_guard lock(handler_->mutex);
        std::vector<std::string> out;
        for (const auto& [l, m] : handler_->lines)
            if (l == level) out.push_back(m);
        return out;
    }

private:
    struct Handler final : log::Handler {
        void deliver(const log::Record& r) override {
            std::lock_guard lock(mutex);
            if (r.level >= log::Level::Warning) lines.emplace_back(r.level, r.message);
        }
        mutable std::mutex mutex;
        std::vector<std::pair<log::Level, std::string>> lines;
    };
    std::shared_ptr<Handler> handler_;
};

// A second connection to the file, as another program would hold it.
class OtherProgram {
public:
    explicit OtherProgram(const std::filesystem::path& file) {
        EXPECT_EQ(sqlite3_open(file.string().c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~OtherProgram() { sqlite3_close(db_); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;
    void run(const std::string& sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
        sqlite3_free(message);
    }

private:
    sqlite3* db_ = nullptr;
};

Entry voucher(const std::string& trn, std::size_t caption_size = 40) {
    Entry e;
    e.when = Clock::now();
    e.voucher_type = "Sales";
    e.trn_no = trn;
    e.party = "Acme Traders";
    e.number = "98765 43210";
    e.chat_id = "919876543210@c.us";
    e.document_path = "/drop/export/" + trn + ".pdf";
    e.caption = std::string(caption_size, 'c');
    return e;
}

std::vector<std::filesystem::path> set_aside(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("history.sqlite3.damaged-")) out.push_back(entry.path());
    return out;
}

class HistoryFaults : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path file = History::file_in(dir.path());
    Options options() const {
        Options o;
        o.busy_timeout = 100ms;
        return o;
    }
    // Makes the file with one completed row, then closes it.
    void make_file() {
        History h(file, options());
        const auto id = h.record_pending(voucher("INV-0"));
        ASSERT_TRUE(id && *id > 0);
        h.complete(*id, sent_outcome(201, R"({"id":"m0"})", "m0"));
    }
};

TEST_F(HistoryFaults, AWriteLockHeldElsewhereHoldsTheRecordsBackUntilItEnds) {
    make_file();
    History h(file, options());
    Lines lines;
    auto other = std::make_unique<OtherProgram>(file);
    other->run("BEGIN IMMEDIATE; UPDATE sends SET party = party;");
    // Past the busy time-out the row gets a provisional id and the send goes on.
    const auto id = h.record_pending(voucher("INV-1"));
    ASSERT_TRUE(id);
    EXPECT_LT(*id, 0);
    h.complete(*id, sent_outcome(201, R"({"id":"m1"})", "m1"));
    const auto second = h.record_pending(voucher("INV-2"));
    ASSERT_TRUE(second);
    h.complete(*second, failed_outcome(SendOutcome::Kind::may_have_reached, 500, "Error sending media: boom"));
    EXPECT_EQ(h.held_back(), 4u);
    EXPECT_TRUE(h.enabled());
    ASSERT_EQ(lines.at(log::Level::Warning).size(), 1u);
    EXPECT_THAT(lines.at(log::Level::Warning)[0], HasSubstr("kept until it can be written"));

    other->run("COMMIT;");
    other.reset();
    // The next call that finds the file free writes everything, in order.
    EXPECT_TRUE(h.due_for_resend(Clock::now()).empty());
    EXPECT_EQ(h.held_back(), 0u);
    const auto rows = h.query({});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].entry.trn_no, "INV-1");
    EXPECT_EQ(rows[1].status, SendStatus::sent);
    EXPECT_EQ(rows[1].message_id, "m1");
    EXPECT_EQ(rows[0].entry.trn_no, "INV-2");
    EXPECT_EQ(rows[0].status, SendStatus::failed);
    EXPECT_TRUE(lines.at(log::Level::Error).empty());
    EXPECT_TRUE(set_aside(dir.path()).empty());
}

// The folder watcher's runs, the rows of drop files that end before a
// request and their outcomes go the same held-back way as the sends.
TEST_F(HistoryFaults, WatcherRunsAndLocalRefusalsAreHeldBackInOrderWhileTheFileIsLocked) {
    make_file();
    const TimePoint start = Clock::now() - 10min;
    {
        History h(file, options());
        const auto first = h.begin_watcher_run(start);
        ASSERT_TRUE(first);
        EXPECT_GT(first->id, 0);
        h.watcher_heartbeat(first->id, start + 1min);
    }
    History h(file, options());
    Lines lines;
    auto other = std::make_unique<OtherProgram>(file);
    other->run("BEGIN IMMEDIATE; UPDATE sends SET party = party;");
    // The last heartbeat of the run before is read; the new run waits.
    const auto run = h.begin_watcher_run(start + 5min);
    ASSERT_TRUE(run);
    EXPECT_LT(run->id, 0);
    ASSERT_TRUE(run->previous);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*run->previous - (start + 1min)).count(), 0);
    h.watcher_heartbeat(run->id, start + 6min);
    h.watcher_heartbeat(run->id, start + 7min);
    Entry refused = voucher("INV-9");
    refused.drop_file = "/drop/INV-9.xml";
    const auto id = h.record(refused, SendOutcome::local("PDF not found: INV-9.pdf"));
    ASSERT_TRUE(id);
    EXPECT_LT(*id, 0);
    // A row held back counts for the drop file already.
    EXPECT_TRUE(h.has_drop_file("/drop/INV-9.xml"));
    // The run, one heartbeat for both, the row and its completion.
    EXPECT_EQ(h.held_back(), 4u);
    EXPECT_TRUE(h.enabled());

    other->run("COMMIT;");
    other.reset();
    EXPECT_FALSE(h.refusal_run(1));
    EXPECT_EQ(h.held_back(), 0u);
    const auto rows = h.query({});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].entry.trn_no, "INV-9");
    EXPECT_EQ(rows[0].status, SendStatus::failed);
    EXPECT_EQ(rows[0].outcome, SendOutcome::Kind::not_sent_locally);
    EXPECT_FALSE(rows[0].status_code);
    EXPECT_EQ(rows[0].response, "PDF not found: INV-9.pdf");
    EXPECT_TRUE(h.has_drop_file("/drop/INV-9.xml"));
    // The next run sees the held-back heartbeat as the last sign of life.
    const auto next = h.begin_watcher_run(start + 8min);
    ASSERT_TRUE(next && next->previous);
    EXPECT_GT(next->id, 0);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*next->previous - (start + 7min)).count(), 0);
    EXPECT_TRUE(lines.at(log::Level::Error).empty());
    EXPECT_TRUE(set_aside(dir.path()).empty());
}

TEST_F(HistoryFaults, AFullFileGivesOneErrorLineAndRecordingResumesWhenThereIsRoom) {
    Options o = options();
    o.max_bytes = 256 * 1024;
    History h(file, o);
    Lines lines;
    int recorded = 0;
    std::vector<std::int64_t> ids;
    while (h.held_back() == 0 && recorded < 1000) {
        const auto id = h.record_pending(voucher("INV-" + std::to_string(recorded++), 8000));
        ASSERT_TRUE(id);
        h.complete(*id, sent_outcome(201, "{}"));
        ids.push_back(*id);
    }
    ASSERT_GT(h.held_back(), 0u) << "the file never filled";
    for (int i = 0; i < 5; ++i) {
        const auto id = h.record_pending(voucher("INV-late-" + std::to_string(i)));
        ASSERT_TRUE(id);
        h.complete(*id, sent_outcome(201, "{}"));
    }
    EXPECT_TRUE(h.enabled());
    ASSERT_EQ(lines.at(log::Level::Error).size(), 1u);
    EXPECT_THAT(lines.at(log::Level::Error)[0], HasSubstr("full"));

    // Room again (old rows removed): the held-back rows are written.
    EXPECT_GT(h.prune(Clock::now() + 1h), 0);
    const auto id = h.record_pending(voucher("INV-after"));
    ASSERT_TRUE(id);
    EXPECT_GT(*id, 0);
    EXPECT_EQ(h.held_back(), 0u);
    const auto rows = h.query({});
    ASSERT_EQ(rows.size(), 6u + (recorded > 0 ? 1u : 0u));
    EXPECT_EQ(rows[0].entry.trn_no, "INV-after");
    EXPECT_EQ(rows[1].entry.trn_no, "INV-late-4");
    EXPECT_EQ(rows[1].status, SendStatus::sent);
    EXPECT_EQ(lines.at(log::Level::Error).size(), 1u);
}

// Objects a file may hold that are not the history's, found at open.
struct ForeignCase {
    const char* name;
    const char* sql;
};

class ForeignSchema : public HistoryFaults, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignSchema, IsMovedAsideAtOpenAndANewFileStarted) {
    make_file();
    OtherProgram(file).run(GetParam().sql);
    Lines lines;
    History h(file, options());
    ASSERT_TRUE(h.enabled());
    const auto aside = set_aside(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    // history.sqlite3.damaged-YYYYMMDD-HHMMSS
    const std::string name = aside[0].filename().string();
    const std::string stamp = name.substr(std::string_view("history.sqlite3.damaged-").size());
    ASSERT_EQ(stamp.size(), 15u) << name;
    for (std::size_t i = 0; i < stamp.size(); ++i)
        EXPECT_TRUE(i == 8 ? stamp[i] == '-' : std::isdigit(stamp[i])) << name;
    ASSERT_EQ(lines.at(log::Level::Warning).size(), 1u);
    EXPECT_THAT(lines.at(log::Level::Warning)[0], HasSubstr("not the sent history's"));
    EXPECT_TRUE(h.query({}).empty());
    const auto id = h.record_pending(voucher("INV-1"));
    ASSERT_TRUE(id && *id > 0);
    h.complete(*id, sent_outcome(201, "{}"));
    EXPECT_EQ(h.row(*id)->status, SendStatus::sent);
    EXPECT_TRUE(lines.at(log::Level::Error).empty());
    // The new file is the history's: reopened, it stays.
    h.close();
    History again(file, options());
    EXPECT_EQ(again.query({}).size(), 1u);
    EXPECT_EQ(set_aside(dir.path()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ForeignSchema,
    ::testing::Values(ForeignCase{"TriggerRefusingInserts",
                                  "CREATE TRIGGER x BEFORE INSERT ON sends BEGIN SELECT RAISE(ABORT, 'x'); END;"},
                      // The prune at open deletes: this one fired there.
                      ForeignCase{"TriggerRefusingDeletes",
                                  "UPDATE sends SET first_try = 0; "
                                  "CREATE TRIGGER x BEFORE DELETE ON sends BEGIN SELECT RAISE(ABORT, 'x'); END;"},
                      ForeignCase{"ExtraTable", "CREATE TABLE notes (t TEXT);"},
                      ForeignCase{"View", "CREATE VIEW v AS SELECT id FROM sends;"},
                      ForeignCase{"ExtraColumn", "ALTER TABLE sends ADD COLUMN extra TEXT;"},
                      ForeignCase{"ChangedTable",
                                  "DROP TRIGGER sends_search_insert; DROP TRIGGER sends_search_update; "
                                  "DROP TRIGGER sends_search_delete; DROP TABLE search; "
                                  "CREATE TABLE search (id INTEGER PRIMARY KEY, status TEXT);"}),
    [](const ::testing::TestParamInfo<ForeignCase>& c) { return std::string(c.param.name); });

// The same objects added while the History is open: the first write they
// refuse moves the file aside and the record goes into a new one.
TEST_F(HistoryFaults, ATriggerAddedWhileOpenRefusingWritesStartsANewFileWithTheRecord) {
    make_file();
    History h(file, options());
    Lines lines;
    OtherProgram(file).run("CREATE TRIGGER x BEFORE INSERT ON sends BEGIN SELECT RAISE(ABORT, 'x'); END;");
    const auto id = h.record_pending(voucher("INV-1"));
    ASSERT_TRUE(id && *id > 0);
    h.complete(*id, sent_outcome(201, "{}"));
    EXPECT_TRUE(h.enabled());
    EXPECT_EQ(set_aside(dir.path()).size(), 1u);
    EXPECT_EQ(lines.at(log::Level::Warning).size(), 1u);
    const auto rows = h.query({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].entry.trn_no, "INV-1");
    EXPECT_EQ(rows[0].status, SendStatus::sent);
}

TEST_F(HistoryFaults, ATriggerAddedWhileOpenRefusingCompletionsStartsANewFile) {
    make_file();
    History h(file, options());
    const auto id = h.record_pending(voucher("INV-1"));
    ASSERT_TRUE(id && *id > 0);
    OtherProgram(file).run("CREATE TRIGGER x BEFORE UPDATE ON sends BEGIN SELECT RAISE(ABORT, 'x'); END;");
    h.complete(*id, sent_outcome(201, "{}"));  // refused, then the file is replaced
    EXPECT_TRUE(h.enabled());
    EXPECT_EQ(set_aside(dir.path()).size(), 1u);
    // The row itself stayed in the old file; the new one takes the next,
    // numbered above every row of the old one, so that a late completion of
    // an old row cannot land on it.
    const auto next = h.record_pending(voucher("INV-2"));
    ASSERT_TRUE(next && *next > *id);
    h.complete(*id, failed_outcome(SendOutcome::Kind::may_have_reached, 500, "late"));
    EXPECT_EQ(h.row(*next)->status, SendStatus::pending);
    EXPECT_FALSE(h.begin_resend(*id));
    h.complete(*next, sent_outcome(201, "{}"));
    EXPECT_EQ(h.row(*next)->status, SendStatus::sent);
    EXPECT_EQ(h.query({}).size(), 1u);
}

TEST_F(HistoryFaults, CloseMergesTheWriteAheadFileSoTheDatabaseAloneHoldsEveryRow) {
    History h(file, options());
    for (int i = 0; i < 50; ++i)
        h.complete(*h.record_pending(voucher("INV-" + std::to_string(i))), sent_outcome(201, "{}"));
    // Another connection keeps the write-ahead file from being removed.
    OtherProgram other(file);
    other.run("SELECT COUNT(*) FROM sends;");
    close_all();
    EXPECT_FALSE(h.enabled());
    auto wal = file;
    wal += "-wal";
    EXPECT_EQ(std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0u, 0u);
    const auto copy = dir / "copy.sqlite3";
    std::filesystem::copy_file(file, copy);
    History from_copy(copy, options());
    EXPECT_EQ(from_copy.query({}).size(), 50u);
}

}  // namespace
}  // namespace dorvane::history

namespace dorvane::history {
namespace {

// Files of earlier versions: the tables, indexes and columns they lack are
// added, the rows kept, nothing moved aside.
TEST_F(HistoryFaults, AFileOfAnEarlierVersionIsUpgradedInPlace) {
    struct Case {
        const char* name;
        const char* change;
        const char* caption;  // of the earlier row, as the file now has it
    };
    const Case cases[] = {
        // Before captions had a table of their own.
        {"captions",
         "UPDATE sends SET caption = 'old caption'; DROP INDEX sends_followed; DROP TABLE number_checks; "
         "ALTER TABLE sends DROP COLUMN ack_due; ALTER TABLE sends DROP COLUMN ack_checked; "
         "ALTER TABLE sends DROP COLUMN ack_checks; ALTER TABLE sends DROP COLUMN delivery_note; "
         "ALTER TABLE sends DROP COLUMN number_unchecked; ALTER TABLE sends DROP COLUMN failed_at; "
         "ALTER TABLE sends DROP COLUMN read_at; ALTER TABLE sends DROP COLUMN delivered_at; "
         "ALTER TABLE sends DROP COLUMN ack; ALTER TABLE sends DROP COLUMN delivery; "
         "ALTER TABLE sends DROP COLUMN caption_id; DROP TABLE captions;",
         "old caption"},
        // Before the folder watcher's runs were recorded.
        {"watcher runs", "DROP TABLE watcher_runs; DROP INDEX sends_by_drop_file; DROP INDEX sends_by_last_try;",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        {
            History h(file, options());
            h.complete(*h.record_pending(voucher("INV-0")), sent_outcome(201, "{}"));
        }
        OtherProgram(file).run(c.change);
        Lines lines;
        History h(file, options());
        EXPECT_TRUE(set_aside(dir.path()).empty());
        EXPECT_TRUE(lines.at(log::Level::Warning).empty());
        h.complete(*h.record_pending(voucher("INV-1")), sent_outcome(201, "{}"));
        EXPECT_TRUE(h.begin_watcher_run(Clock::now()));
        const auto rows = h.query({});
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].entry.caption, c.caption ? std::string(c.caption) : std::string(40, 'c'));
        EXPECT_EQ(rows[0].entry.caption, std::string(40, 'c'));
        h.close();
        // Upgraded once: the next open finds the history's own schema.
        History again(file, options());
        EXPECT_TRUE(set_aside(dir.path()).empty());
        EXPECT_EQ(again.query({}).size(), 2u);
    }
}

TEST_F(HistoryFaults, OneCaptionPerVoucherAndEveryTextCapped) {
    History h(file, options());
    Entry e = voucher("INV-1", 500000);
    e.party = std::string(3000, 'p');
    for (int i = 0; i < 50; ++i) {
        e.number = std::to_string(9876543210LL + i);
        h.complete(*h.record_pending(e), failed_outcome(SendOutcome::Kind::refused, 400, std::string(100000, 'r')));
    }
    h.close();
    // 50 recipients of a caption of 500,000 characters: the caption once, and
    // capped (64 KiB), the answers capped too.
    EXPECT_LT(std::filesystem::file_size(file), 2u << 20);
    History again(file, options());
    const auto rows = again.query({});
    ASSERT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows[0].entry.caption.size(), 65536u);
    EXPECT_EQ(rows[0].entry.party.size(), 1024u);
    EXPECT_EQ(rows[0].response.size(), 4096u);
}

}  // namespace
}  // namespace dorvane::history
