// Delivery in the sent history: the acks a sent row goes through, the
// queries of the window's status line and filter, the number-check cache,
// and a file written before delivery was followed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/log.h"
#include "history/history.h"
#include "log_capture.h"
#include "outcomes.h"
#include "test_support.h"

namespace dorvane::history {
namespace {

using namespace std::chrono_literals;
using dorvane::testing::failed_outcome;
using dorvane::testing::sent_outcome;
using ::testing::HasSubstr;

// A fixed instant in whole seconds. The rows of kVersion1 hold the same instant in milliseconds,
// 1800000000000, so times read from that file can be compared with kNoon plus an offset.
const TimePoint kNoon = Clock::from_time_t(1'800'000'000);

// Only the time and the names built from trn differ between two vouchers. Party, number and chat
// id are the same for all of them, and the CSV test has these constants in its expected text.
Entry voucher(const std::string& trn, TimePoint when) {
    Entry e;
    e.when = when;
    e.drop_file = "/drop/" + trn + ".xml";
    e.voucher_type = "Sales";
    e.trn_no = trn;
    e.party = "Acme Traders";
    e.number = "98765 43210";
    e.chat_id = "919876543210@c.us";
    e.document_path = "/drop/export/" + trn + ".pdf";
    e.caption = "Dear Acme, invoice " + trn;
    return e;
}

// An empty ack stands for a check that got no answer. Both times come from the caller, so a test
// can move through hours of checks without waiting.
AckCheck ack_at(std::optional<int> ack, TimePoint checked, TimePoint next = {}, std::string note = {}) {
    AckCheck c;
    c.ack = ack;
    c.checked = checked;
    // The epoch stands for "not given" here and becomes one minute after the check: ack_at(2,
    // kNoon + 370s) asks for its next check at kNoon + 430s.
    c.next_check = next == TimePoint{} ? checked + 1min : next;
    c.note = std::move(note);
    return c;
}

// A sent history as the version before delivery was followed wrote it: its
// schema (version 1) and a few rows.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE IF NOT EXISTS sends (
    id INTEGER PRIMARY KEY,
    first_try INTEGER NOT NULL,
    last_try INTEGER NOT NULL,
    drop_file TEXT NOT NULL DEFAULT '',
    voucher_type TEXT NOT NULL DEFAULT '',
    trn_no TEXT NOT NULL DEFAULT '',
    party TEXT NOT NULL DEFAULT '',
    amount TEXT NOT NULL DEFAULT '',
    number TEXT NOT NULL DEFAULT '',
    chat_id TEXT NOT NULL DEFAULT '',
    document_path TEXT NOT NULL DEFAULT '',
    document_size INTEGER NOT NULL DEFAULT -1,
    document_sha256 TEXT NOT NULL DEFAULT '',
    caption TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending',
    -- A failed attempt's outcome as the sender gave it: not_taken,
    -- may_have_reached, refused or not_sent_locally.
    failure TEXT NOT NULL DEFAULT '',
    status_code INTEGER,
    response TEXT NOT NULL DEFAULT '',
    attempts INTEGER NOT NULL DEFAULT 1,
    message_id TEXT NOT NULL DEFAULT '',
    caption_id INTEGER NOT NULL DEFAULT 0
);
-- A voucher's caption, once for all its recipients: sends.caption_id names
-- it (sends.caption is then empty; rows written before have their own).
CREATE TABLE IF NOT EXISTS captions (
    id INTEGER PRIMARY KEY,
    text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS sends_by_first_try ON sends (first_try);
CREATE INDEX IF NOT EXISTS sends_by_status ON sends (status, first_try);
CREATE INDEX IF NOT EXISTS sends_by_last_try ON sends (last_try);
-- What the text filter reads, kept by triggers: the searchable fields in
-- lower case (with the answer of a failed attempt, or the message id of a
-- sent one), a fraction of a row's size, so that a filter scans a small
-- table.
CREATE TABLE IF NOT EXISTS search (
    id INTEGER PRIMARY KEY,
    status TEXT NOT NULL,
    fields TEXT NOT NULL,
    outcome TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS sends_search_insert AFTER INSERT ON sends BEGIN
    INSERT INTO search (id, status, fields, outcome) VALUES (new.id, new.status,
        lower(new.voucher_type || char(10) || new.trn_no || char(10) || new.party || char(10) || new.amount
              || char(10) || new.number || char(10) || new.chat_id || char(10) || new.document_path),
        '');
END;
CREATE TRIGGER IF NOT EXISTS sends_search_update AFTER UPDATE OF status, response, message_id ON sends BEGIN
    UPDATE search SET status = new.status,
        outcome = lower(CASE new.status WHEN 'failed' THEN new.response ELSE new.message_id END)
        WHERE id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS sends_search_delete AFTER DELETE ON sends BEGIN
    DELETE FROM search WHERE id = old.id;
END;
-- The folder watcher's runs: when each began and its last sign of life, so
-- that a start can tell which drop files were written while none ran.
CREATE TABLE IF NOT EXISTS watcher_runs (
    id INTEGER PRIMARY KEY,
    started INTEGER NOT NULL,
    heartbeat INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sends_by_drop_file ON sends (drop_file);
PRAGMA user_version=1;
INSERT INTO captions (id, text) VALUES (1, 'Dear Acme, invoice INV-1');
INSERT INTO sends (first_try, last_try, drop_file, voucher_type, trn_no, party, amount, number, chat_id,
    document_path, document_size, document_sha256, status, failure, status_code, response, attempts, message_id,
    caption_id)
VALUES (1800000000000, 1800000000000, '/drop/INV-1.xml', 'Sales', 'INV-1', 'Acme Traders', '1,180.00',
        '98765 43210', '919876543210@c.us', '/drop/export/INV-1.pdf', 3, '', 'sent', '', 201,
        '{"id":"true_919876543210@c.us_A1"}', 1, 'true_919876543210@c.us_A1', 1),
       (1800000060000, 1800000060000, '/drop/INV-2.xml', 'Sales', 'INV-2', 'Bharat Stores', '250.00',
        '98765 43211', '919876543211@c.us', '/drop/export/INV-2.pdf', 3, '', 'failed', 'not_taken', 401,
        'Unauthorized', 1, '', 1);
INSERT INTO watcher_runs (started, heartbeat) VALUES (1800000000000, 1800000090000);
)sql";

class DeliveryTest : public ::testing::Test {
protected:
    // Has to stay above file: members are initialised in the order they are declared, and the
    // initialiser of file reads dir.path().
    testing::TempDir dir;
    std::filesystem::path file = History::file_in(dir.path());
    // With the prune at open switched off, rows dated around kNoon stay in the file whatever the
    // clock says on the day the tests run.
    Options options() const {
        Options o;
        o.prune_at_open = false;
        return o;
    }
    // A row sent at `when` with a message id.
    std::int64_t sent(History& h, const std::string& trn, TimePoint when) {
        // value() throws when no id came back, which ends the test here instead of letting it go
        // on with a row that does not exist.
        const auto id = h.record_pending(voucher(trn, when)).value();
        // The message id is what makes the row one to follow; a sent row without it is left out of
        // due_for_ack. Building it from trn gives each voucher of a test its own.
        h.complete(id, sent_outcome(201, "{}", "true_919876543210@c.us_" + trn));
        return id;
    }
};

// Walks one row through its checks with hand-made times. record_ack returns the delivery the row
// has after the ack, or nothing when the row is no longer followed.
TEST_F(DeliveryTest, AcksRiseFromSentToDeliveredToReadAndNeverFall) {
    History h(file, options());
    const auto id = sent(h, "INV-1", kNoon);
    EXPECT_EQ(h.row(id)->delivery, Delivery::sent);

    // Due first_wait after the send, not before.
    EXPECT_TRUE(h.due_for_ack(kNoon + 9s, kNoon - 24h, 10s).empty());
    // The arguments are the present time, the oldest send still followed and the wait before a
    // first check. The wait is inclusive: at 9 s nothing is due, at exactly 10 s the row is.
    auto due = h.due_for_ack(kNoon + 10s, kNoon - 24h, 10s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].id, id);
    EXPECT_EQ(due[0].trn_no, "INV-1");
    EXPECT_EQ(due[0].number, "98765 43210");
    EXPECT_EQ(due[0].chat_id, "919876543210@c.us");
    EXPECT_EQ(due[0].message_id, "true_919876543210@c.us_INV-1");
    // Counts the acks recorded so far, not the times the row was handed out as due: the call above
    // leaves it at 0.
    EXPECT_EQ(due[0].checks, 0);

    // Ack 1 (the server has it): still sent, due again at the next check.
    EXPECT_EQ(h.record_ack(id, ack_at(1, kNoon + 10s, kNoon + 70s)), Delivery::sent);
    // After a first check the stored next_check decides, no longer the 10 s wait: the row is not
    // due at 69 s and is due at 70 s.
    EXPECT_TRUE(h.due_for_ack(kNoon + 69s, kNoon - 24h, 10s).empty());
    due = h.due_for_ack(kNoon + 70s, kNoon - 24h, 10s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].checks, 1);

    // No answer this time: nothing changes but the next check.
    EXPECT_EQ(h.record_ack(id, ack_at(std::nullopt, kNoon + 70s, kNoon + 370s)), Delivery::sent);

    EXPECT_EQ(h.record_ack(id, ack_at(2, kNoon + 370s)), Delivery::delivered);
    auto row = h.row(id);
    EXPECT_EQ(row->delivery, Delivery::delivered);
    // The time kept is that of the check that saw the ack, since the ack itself brings no time of
    // its own.
    EXPECT_EQ(row->delivered_at, kNoon + 370s);
    EXPECT_FALSE(row->read_at);
    // A lower ack later does not undo it.
    EXPECT_EQ(h.record_ack(id, ack_at(1, kNoon + 400s)), Delivery::delivered);

    EXPECT_EQ(h.record_ack(id, ack_at(3, kNoon + 2000s)), Delivery::read);
    row = h.row(id);
    EXPECT_EQ(row->delivery, Delivery::read);
    // Reading adds its own time and leaves the earlier delivery time as it was, so the two differ
    // by 1630 s here.
    EXPECT_EQ(row->delivered_at, kNoon + 370s);
    EXPECT_EQ(row->read_at, kNoon + 2000s);
    // Read: no longer followed.
    EXPECT_TRUE(h.due_for_ack(kNoon + 23h, kNoon - 24h, 10s).empty());
    // A read row is final. Even an ack that would mean read again gives an empty result, so
    // callers must expect record_ack to return nothing.
    EXPECT_FALSE(h.record_ack(id, ack_at(4, kNoon + 3000s)));
}

TEST_F(DeliveryTest, ReadAtOnceIsAlsoDeliveredAndPlayedIsRead) {
    History h(file, options());
    const auto id = sent(h, "INV-1", kNoon);
    // No check saw ack 2 or 3 in between. Ack 4 counts as read as 3 does, and the missing delivery
    // time is filled from the same check.
    EXPECT_EQ(h.record_ack(id, ack_at(4, kNoon + 10s)), Delivery::read);
    const auto row = h.row(id);
    EXPECT_EQ(row->delivered_at, kNoon + 10s);
    EXPECT_EQ(row->read_at, kNoon + 10s);
}

// Runs on the real clock, because the undelivered_after_hour filter is given no time and so can
// only measure its hour from the present.
TEST_F(DeliveryTest, TheErrorAckIsNotDeliveredAndListedByTheFilter) {
    History h(file, Options{});
    // The history stores times in milliseconds. Without the floor a clock with finer ticks would
    // give times that do not come back equal, and the failed_at comparison would fail.
    const TimePoint now = std::chrono::floor<std::chrono::milliseconds>(Clock::now());
    const auto failed = sent(h, "INV-1", now - 3h);
    const auto waiting = sent(h, "INV-2", now - 2h);
    const auto delivered = sent(h, "INV-3", now - 2h);
    // Ten minutes old: already followed for acks, but too young for the one-hour filter below.
    const auto recent = sent(h, "INV-4", now - 10min);
    // The empty next time falls back to the helper's default, which has no effect, since a row
    // with the error ack is not due again.
    EXPECT_EQ(h.record_ack(failed, ack_at(-1, now - 3h + 10s, {}, "ERROR")), Delivery::not_delivered);
    EXPECT_EQ(h.record_ack(delivered, ack_at(2, now - 2h + 10s)), Delivery::delivered);
    const auto row = h.row(failed);
    EXPECT_EQ(row->delivery, Delivery::not_delivered);
    EXPECT_EQ(row->failed_at, now - 3h + 10s);
    EXPECT_EQ(row->delivery_note, "ERROR");
    // INV-4, INV-3 (delivered, not read) and INV-2; not the error one.
    EXPECT_EQ(h.due_for_ack(now, now - 24h, 10s, 10).size(), 3u);

    Filter f;
    // Of the four rows this leaves out INV-3, which was delivered, and INV-4, sent less than an
    // hour ago. A row with the error ack and one still waiting both count as undelivered.
    f.undelivered_after_hour = true;
    const auto rows = h.query(f);
    ASSERT_EQ(rows.size(), 2u);
    // Newest first: INV-2 was sent two hours ago, INV-1 three.
    EXPECT_EQ(rows[0].id, waiting);
    EXPECT_EQ(rows[1].id, failed);
    EXPECT_EQ(h.page(f).rows.size(), 2u);
    // The text narrows the filter already set instead of replacing it, and it matches without
    // regard to case: "inv-2" finds INV-2.
    f.text = "inv-2";
    ASSERT_EQ(h.query(f).size(), 1u);
    EXPECT_EQ(h.page(f).rows.at(0).id, waiting);
    (void)recent;

    // The arguments are the oldest send counted, the least age and the present time. Both rows are
    // over an hour old, so 2; neither is six hours old, so 0, the error ack making no exception;
    // and a start 150 minutes back drops INV-1, sent 180 minutes ago, which leaves 1.
    EXPECT_EQ(h.undelivered_count(now - 24h, 1h, now), 2);
    EXPECT_EQ(h.undelivered_count(now - 24h, 6h, now), 0);
    EXPECT_EQ(h.undelivered_count(now - 150min, 1h, now), 1);
}

TEST_F(DeliveryTest, TodaysCounts) {
    History h(file, options());
    // The start of the day depends on the local time zone, so the old row is placed relative to
    // it. An hour before it is yesterday in any zone, while kNoon itself cannot fall before it.
    const TimePoint day = start_of_local_day(kNoon);
    sent(h, "OLD", day - 1h);  // yesterday
    const auto a = sent(h, "INV-1", kNoon);
    const auto b = sent(h, "INV-2", kNoon);
    sent(h, "INV-3", kNoon);
    h.record(voucher("INV-4", kNoon), failed_outcome(SendOutcome::Kind::refused, std::nullopt, "not on WhatsApp"));
    h.record_ack(a, ack_at(2, kNoon + 10s));
    h.record_ack(b, ack_at(3, kNoon + 10s));
    const DayCounts c = h.day_counts(day, kNoon + 1h);
    EXPECT_EQ(c.sent, 3);
    // The counts overlap: a read row is also a delivered one, and both are among the sent. INV-1
    // and INV-2 make 2 delivered, and INV-2 alone makes 1 read.
    EXPECT_EQ(c.delivered, 2);
    EXPECT_EQ(c.read, 1);
    // The failed voucher counts only here, not among the sent.
    EXPECT_EQ(c.not_sent, 1);
}

// Marking and following again are a pair: the first takes waiting rows out of the checks, the
// second puts them back. Both take the oldest send they may touch and return how many rows they
// changed.
TEST_F(DeliveryTest, AGatewayThatCannotReportMarksTheRowsUntilAnotherIsAsked) {
    History h(file, options());
    const auto a = sent(h, "INV-1", kNoon);
    const auto b = sent(h, "INV-2", kNoon);
    const auto old = sent(h, "OLD", kNoon - 30h);
    h.record_ack(b, ack_at(2, kNoon + 10s));
    // Only INV-1 changes. INV-2 is already delivered, and OLD was sent 30 hours before kNoon,
    // outside the 24 hours given.
    EXPECT_EQ(h.mark_not_reported(kNoon - 24h), 1);
    EXPECT_EQ(h.row(a)->delivery, Delivery::not_reported);
    EXPECT_EQ(h.row(a)->delivery_note, "delivery not reported by this gateway");
    EXPECT_EQ(h.row(b)->delivery, Delivery::delivered);  // what was known stays
    EXPECT_EQ(h.row(old)->delivery, Delivery::sent);
    EXPECT_EQ(h.due_for_ack(kNoon + 1h, kNoon - 24h, 10s).size(), 1u);  // b, still to be read
    // While a row is marked, an ack for it is refused and changes nothing; the same ack is taken
    // once the row is followed again.
    EXPECT_FALSE(h.record_ack(a, ack_at(2, kNoon + 1h)));

    EXPECT_EQ(h.follow_not_reported(kNoon - 24h), 1);
    EXPECT_EQ(h.row(a)->delivery, Delivery::sent);
    // The note has to go with the mark, or the row would still say that its delivery is not
    // reported.
    EXPECT_EQ(h.row(a)->delivery_note, "");
    EXPECT_EQ(h.record_ack(a, ack_at(2, kNoon + 1h)), Delivery::delivered);
}

TEST_F(DeliveryTest, OnlySentRowsWithAMessageIdAreFollowedNewestFirst) {
    History h(file, options());
    const auto first = sent(h, "INV-1", kNoon);
    const auto second = sent(h, "INV-2", kNoon + 1s);
    const auto no_id = h.record_pending(voucher("INV-3", kNoon)).value();
    // Sent, but the outcome has no message id, so there is nothing to ask the gateway about.
    h.complete(no_id, sent_outcome(201, "{}"));
    h.record(voucher("INV-4", kNoon), failed_outcome(SendOutcome::Kind::not_taken, 401, "Unauthorized"));
    sent(h, "OLD", kNoon - 25h);
    // The oldest send followed is kNoon - 23h, so OLD at kNoon - 25h drops out. Of the five rows
    // only INV-1 and INV-2 remain.
    const auto due = h.due_for_ack(kNoon + 1h, kNoon + 1h - 24h, 10s, 10);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].id, second);
    EXPECT_EQ(due[1].id, first);

    // A row sent again is followed afresh.
    h.record_ack(first, ack_at(3, kNoon + 10s));
    ASSERT_TRUE(h.begin_resend(first, kNoon + 2h, true));
    // Starting the new attempt leaves the earlier delivery in place; it is the completion that
    // resets it.
    EXPECT_EQ(h.row(first)->delivery, Delivery::read);
    h.complete(first, sent_outcome(201, "{}", "true_919876543210@c.us_NEW"));
    const auto row = h.row(first);
    // The new message has its own acks, so the state goes back from read to sent and both times
    // are cleared. Keeping them would credit the new message with the old one's reading.
    EXPECT_EQ(row->delivery, Delivery::sent);
    EXPECT_FALSE(row->read_at);
    EXPECT_FALSE(row->delivered_at);
    // A failed attempt has no delivery.
    ASSERT_TRUE(h.begin_resend(first, kNoon + 3h, true));
    h.complete(first, failed_outcome(SendOutcome::Kind::refused, 400, "Bad"));
    EXPECT_EQ(h.row(first)->delivery, Delivery::none);
}

// An answer is good for less than 24 hours from its checked time. The caller passes the present
// time, so expiry is tested without waiting.
TEST_F(DeliveryTest, NumberChecksAreRememberedForADay) {
    History h(file, options());
    EXPECT_FALSE(h.cached_number_check("919876543210", kNoon));
    h.remember_number_check("919876543210", NumberCheckEntry{true, "919876543210@c.us", kNoon, {}});
    // A negative answer is stored too. Callers must tell an empty result, meaning not known, from
    // an entry whose exists is false.
    h.remember_number_check("919876543211", NumberCheckEntry{false, "", kNoon, {}});
    auto on = h.cached_number_check("919876543210", kNoon + 23h);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->exists);
    EXPECT_EQ(on->chat_id, "919876543210@c.us");
    EXPECT_EQ(on->checked, kNoon);
    auto off = h.cached_number_check("919876543211", kNoon + 1h);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->exists);
    // The limit is exclusive: at 23 h the answer is still given, at exactly 24 h it is not.
    EXPECT_FALSE(h.cached_number_check("919876543210", kNoon + 24h));
    // A new answer replaces the old one.
    h.remember_number_check("919876543210", NumberCheckEntry{false, "", kNoon + 25h, {}});
    on = h.cached_number_check("919876543210", kNoon + 26h);
    ASSERT_TRUE(on);
    EXPECT_FALSE(on->exists);
    // Closed first, so that what the next History finds can only have come from the file and not
    // from memory.
    h.close();
    History again(file, options());
    EXPECT_TRUE(again.cached_number_check("919876543210", kNoon + 26h));
}

TEST_F(DeliveryTest, AnAnswerRecordedWithARowIsRememberedInTheSameCommit) {
    History h(file, options());
    Entry e = voucher("INV-1", kNoon);
    // The last field names the number the answer is for. It is needed here because record() takes
    // no separate key, and the entry's own number is written differently, "98765 43210".
    e.number_check = NumberCheckEntry{false, "", kNoon, "919876543210"};
    h.record(e, failed_outcome(SendOutcome::Kind::refused, std::nullopt, "this number is not on WhatsApp."));
    const auto cached = h.cached_number_check("919876543210", kNoon + 1h);
    ASSERT_TRUE(cached);
    EXPECT_FALSE(cached->exists);
    // Rows without one leave the cache alone.
    h.record_pending(voucher("INV-2", kNoon));
    EXPECT_FALSE(h.cached_number_check("919876543211", kNoon + 1h));
}

TEST_F(DeliveryTest, NumbersNotOnWhatsAppAreNoRunOfGatewayRefusals) {
    History h(file, options());
    // A refusal with no status code, unlike the 422 refusals further down that do make a run.
    const SendOutcome not_on =
        failed_outcome(SendOutcome::Kind::refused, std::nullopt, "this number is not on WhatsApp.");
    h.record(voucher("INV-1", kNoon), not_on);
    h.record(voucher("INV-2", kNoon + 1s), not_on);
    EXPECT_FALSE(h.refusal_run());
    // Between two refusals of the gateway's own they count neither way.
    h.record(voucher("INV-3", kNoon + 2s), failed_outcome(SendOutcome::Kind::refused, 422, "session failed"));
    h.record(voucher("INV-4", kNoon + 3s), not_on);
    h.record(voucher("INV-5", kNoon + 4s), failed_outcome(SendOutcome::Kind::refused, 422, "session failed"));
    const auto run = h.refusal_run();
    ASSERT_TRUE(run);
    // INV-3 and INV-5 make the 2. INV-4 lies between them and neither adds to the count nor ends
    // the run.
    EXPECT_EQ(run->count, 2);
    EXPECT_EQ(run->reason, "session failed");
}

TEST_F(DeliveryTest, TheNumberCheckIsKeptInTheRow) {
    History h(file, options());
    Entry e = voucher("INV-1", kNoon);
    e.number_unchecked = true;
    const auto id = h.record_pending(e).value();
    h.complete(id, sent_outcome(201, "{}", "m1"));
    // The flag is readable in two places, on the row and in its entry, and both must agree.
    EXPECT_TRUE(h.row(id)->number_unchecked);
    EXPECT_TRUE(h.row(id)->entry.number_unchecked);
    EXPECT_FALSE(h.row(sent(h, "INV-2", kNoon))->number_unchecked);
}

TEST_F(DeliveryTest, CsvExportCarriesTheDeliveryColumns) {
    History h(file, options());
    const auto id = sent(h, "INV-1", kNoon);
    h.record_ack(id, ack_at(3, kNoon + 10s));
    Entry e = voucher("INV-2", kNoon);
    e.number_unchecked = true;
    h.complete(h.record_pending(e).value(), sent_outcome(201, "{}", "m2"));
    const auto csv_file = dir / "out.csv";
    ASSERT_TRUE(h.export_csv(csv_file));
    const std::string csv = testing::read_file(csv_file);
    // Pins the byte order mark and the order of the columns, up to the first line end. The mark is
    // a literal of its own because a hex escape takes in every hex digit after it: joined to
    // "first_try", the f would become part of the last escape.
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
              "\xEF\xBB\xBF"
              "first_try,voucher_type,trn_no,party,number,status,reason,delivery,delivered_at,read_at,"
              "not_delivered_at,amount,last_try,attempts,failure_class,status_code,message_id,chat_id,"
              "number_checked,delivery_note,document_path,document_size,document_sha256,caption,response,"
              "drop_file,id");
    // Formatted in local time as the export does, so the test holds in any time zone.
    const std::string read_time = log::format_local_time(kNoon + 10s, "%Y-%m-%d %H:%M:%S");
    // Read was the first ack seen, so both times are the same. The empty field before the delivery
    // is the reason, the one after the times is not_delivered_at.
    EXPECT_THAT(csv, HasSubstr(",INV-1,Acme Traders,98765 43210,sent,,Read ✓✓," + read_time + "," + read_time + ",,"));
    EXPECT_THAT(csv, HasSubstr(",INV-2,Acme Traders,98765 43210,sent,,Sent ✓,,,,"));
    // The column turns the flag round: number_unchecked true is written as "no". The empty field
    // after it is the delivery note.
    EXPECT_THAT(csv, HasSubstr(",m2,919876543210@c.us,no,,"));
    EXPECT_THAT(csv, HasSubstr(",true_919876543210@c.us_INV-1,919876543210@c.us,yes,,"));
}

// These words also fill the delivery column of the CSV export. Delivered and read have the same
// ticks, so only the word tells them apart.
TEST(DeliveryText, EveryDeliveryInWords) {
    EXPECT_EQ(delivery_text(Delivery::none), "");
    EXPECT_EQ(delivery_text(Delivery::sent), "Sent ✓");
    EXPECT_EQ(delivery_text(Delivery::delivered), "Delivered ✓✓");
    EXPECT_EQ(delivery_text(Delivery::read), "Read ✓✓");
    EXPECT_EQ(delivery_text(Delivery::not_delivered), "Not delivered");
    EXPECT_EQ(delivery_text(Delivery::not_reported), "Not reported");
}

// A history.sqlite3 written before delivery was followed keeps every row
// and is upgraded where it is: never moved aside.
TEST_F(DeliveryTest, AFileOfTheVersionBeforeIsUpgradedInPlaceWithItsRows) {
    {
        // The file is made through SQLite directly, because a History would create it with its
        // present schema.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
        // The journal mode stays with the file, so the History opens a database already in
        // write-ahead mode.
        const std::string sql = std::string(kVersion1) + "PRAGMA journal_mode=WAL;";
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        // SQLite allocates the error text and the caller frees it; on success the pointer is null,
        // which sqlite3_free accepts.
        sqlite3_free(message);
        sqlite3_close(db);
    }
    // Starts before the History opens and outlives it, so it catches warnings from the upgrade and
    // from the second open below.
    const dorvane::testing::LogCapture captured;
    {
        History h(file, options());
        ASSERT_TRUE(h.enabled());
        EXPECT_TRUE(captured.messages(log::Level::Warning).empty());
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("damaged")));
        // Newest first: INV-2, tried 60 s after INV-1, is rows[0].
        auto rows = h.query({});
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].entry.trn_no, "INV-1");
        EXPECT_EQ(rows[1].status, SendStatus::sent);
        EXPECT_EQ(rows[1].message_id, "true_919876543210@c.us_A1");
        // The old row's own caption column is empty; the text comes from the captions table
        // through caption_id 1.
        EXPECT_EQ(rows[1].entry.caption, "Dear Acme, invoice INV-1");
        EXPECT_EQ(rows[1].delivery, Delivery::none);  // sent before delivery was followed
        EXPECT_EQ(rows[0].entry.trn_no, "INV-2");
        EXPECT_EQ(rows[0].outcome, SendOutcome::Kind::not_taken);
        EXPECT_EQ(h.query(Filter{"bharat", std::nullopt}).size(), 1u);
        const auto run = h.begin_watcher_run(kNoon + 1h);
        ASSERT_TRUE(run);
        // The old run's heartbeat, 1800000090000 ms, is 90 s after kNoon.
        EXPECT_EQ(run->previous, kNoon + 90s);
        // New rows are followed.
        const auto id = sent(h, "INV-3", kNoon + 1h);
        EXPECT_EQ(h.record_ack(id, ack_at(2, kNoon + 1h + 10s)), Delivery::delivered);
        h.remember_number_check("919876543210", NumberCheckEntry{true, "919876543210@c.us", kNoon, {}});
        EXPECT_TRUE(h.cached_number_check("919876543210", kNoon + 1h));
    }
    // Upgraded once: the next open finds the history's own schema.
    History again(file, options());
    // The two rows of the old file and INV-3, added after the upgrade.
    EXPECT_EQ(again.query({}).size(), 3u);
    EXPECT_TRUE(captured.messages(log::Level::Warning).empty());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // The upgrade raised the schema version in the file from 1 to 2.
    EXPECT_EQ(sqlite3_column_int(s, 0), 2);
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one open.
    sqlite3_finalize(s);
    sqlite3_close(db);
}

}  // namespace
}  // namespace dorvane::history
