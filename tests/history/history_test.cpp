/*
 * Exercises the sent history against real database files in a temporary folder. Tests follow a
 * row's path: record_pending writes it before a send, complete stores the outcome, and
 * begin_resend claims it for another try, which complete must close again. Queries, counts, the
 * refusal run and the CSV export are then checked against rows built by the voucher helper.
 * Moments are passed in relative to kNoon, so the age rules do not depend on when the tests run.
 * The last part damages, blocks or locks the file and checks what the history does at open and how
 * many error lines it logs.
 */
#include "history/history.h"

#include <mutex>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/log.h"
#include "history/document_digest.h"
#include "outcomes.h"
#include "test_support.h"

namespace dorvane::history {
namespace {

using namespace std::chrono_literals;
using dorvane::testing::failed_outcome;
using dorvane::testing::sent_outcome;
using ::testing::HasSubstr;
using Kind = SendOutcome::Kind;

// Collects the ERROR lines written while it lives.
class ErrorLines {
public:
    // The same handler object goes to the log and stays in handler_, so lines() reads what
    // deliver() collected. Construct this before the History under test, or lines logged while
    // opening are missed.
    ErrorLines() : handler_(std::make_shared<Handler>()) { log::add_handler(handler_); }
    // Takes down all log handlers, not just this one, so a test should hold one ErrorLines at a
    // time.
    ~ErrorLines() { log::remove_all_handlers(); }
    // Returns a copy made under the lock, so the caller can look through it while other threads
    // may still log.
    std::vector<std::string> lines() const {
        std::lock_guard lock(handler_->mutex);
        return handler_->lines;
    }

private:
    struct Handler final : log::Handler {
        void deliver(const log::Record& r) override {
            std::lock_guard lock(mutex);
            // The comparison also keeps levels above Error, so a more severe line counts as well.
            if (r.level >= log::Level::Error) lines.push_back(r.message);
        }
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Handler> handler_;
};

// Counted in seconds since the epoch. Which local day it falls in depends on the time zone, so
// tests that need the day's start ask start_of_local_day for it.
const TimePoint kNoon = Clock::from_time_t(1'800'000'000);  // a fixed moment for the time rules

// Builds a complete entry in which the number goes into the drop file, the document path and the
// caption too. A text search for the number can therefore match in several fields of one row. The
// comma in the amount forces quoting in the CSV tests.
Entry voucher(std::string trn, TimePoint when = kNoon) {
    Entry e;
    e.when = when;
    e.drop_file = "/drop/" + trn + ".xml";
    e.voucher_type = "Sales";
    e.trn_no = trn;
    e.party = "Acme Traders";
    e.amount = "1,180.00";
    e.number = "98765 43210";
    e.chat_id = "919876543210@c.us";
    e.document_path = "/drop/export/" + trn + ".pdf";
    // Three is the length of "abc", whose digest is stored on the next line, so size and hash
    // describe the same content.
    e.document_size = 3;
    e.document_sha256 = digest_of("abc").sha256;
    e.caption = "Dear Acme, invoice " + trn;
    return e;
}

// Without a status the filter restricts by text alone; with one, a row must satisfy both.
Filter matching(std::string text, std::optional<SendStatus> status = std::nullopt) {
    Filter f;
    f.text = std::move(text);
    f.status = status;
    return f;
}
Filter only(SendStatus status) { return matching("", status); }
// Sets the moment that opening takes as now, which decides the rows old enough to prune.
Options opened_at(TimePoint now) {
    Options o;
    o.now = now;
    return o;
}

// The files moved aside in dir ("history.sqlite3.damaged-YYYYMMDD-HHMMSS").
std::vector<std::filesystem::path> moved_aside(const std::filesystem::path& dir) {
    // Directory order is unspecified, so callers check the size before they look at an element.
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("history.sqlite3.damaged-")) out.push_back(entry.path());
    return out;
}

// The folder is declared before the file because the path is computed from it, and members are
// initialized in declaration order. A History is a local of the test body, so it is closed before
// the folder member is destroyed.
class HistoryTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path file = History::file_in(dir.path());
};

TEST_F(HistoryTest, SuccessKeepsEveryFieldAndTheMessageId) {
    History h(file);
    ASSERT_TRUE(h.enabled());
    const auto id = h.record_pending(voucher("INV-1"));
    ASSERT_TRUE(id);
    auto row = h.row(*id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, SendStatus::pending);
    // There is no answer yet, so the code is absent rather than zero.
    EXPECT_FALSE(row->status_code);

    // The raw answer is expected back character for character. The message id is handed to the
    // outcome separately, so this test does not show it being extracted from the JSON.
    const std::string answer =
        R"({"id":{"fromMe":true,"remote":"919876543210@c.us","id":"A1","_serialized":"true_919876543210@c.us_A1"}})";
    h.complete(*id, sent_outcome(201, answer, "true_919876543210@c.us_A1"));
    row = h.row(*id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, SendStatus::sent);
    EXPECT_EQ(row->outcome, Kind::sent);
    EXPECT_EQ(row->status_code, 201);
    EXPECT_EQ(row->response, answer);
    EXPECT_EQ(row->message_id, "true_919876543210@c.us_A1");
    EXPECT_EQ(row->attempts, 1);
    const Entry want = voucher("INV-1");
    EXPECT_EQ(row->entry.when, want.when);
    // After a single attempt the first try and the last try are the same moment; they part only
    // when a resend is claimed.
    EXPECT_EQ(row->last_try, want.when);
    EXPECT_EQ(row->entry.drop_file, want.drop_file);
    EXPECT_EQ(row->entry.voucher_type, want.voucher_type);
    EXPECT_EQ(row->entry.trn_no, want.trn_no);
    EXPECT_EQ(row->entry.party, want.party);
    EXPECT_EQ(row->entry.amount, want.amount);
    EXPECT_EQ(row->entry.number, want.number);
    EXPECT_EQ(row->entry.chat_id, want.chat_id);
    EXPECT_EQ(row->entry.document_path, want.document_path);
    EXPECT_EQ(row->entry.document_size, 3);
    // This is the published SHA-256 test value for "abc", so the check does not rest on digest_of
    // alone.
    EXPECT_EQ(row->entry.document_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(row->entry.caption, want.caption);
}

// One failure as complete() receives it, with the resend decision expected for it. The status is
// empty where no HTTP answer arrived.
struct FailureCase {
    const char* name;
    Kind kind;
    std::optional<int> status;
    const char* reason;
    bool resent_automatically;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failing case would be shown as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureRecordTest : public HistoryTest, public ::testing::WithParamInterface<FailureCase> {};

// Runs once per case, checking first that the outcome is stored unchanged and then what the two
// follow-up queries make of it.
TEST_P(FailureRecordTest, FailureIsStoredWithTheKindAsGiven) {
    const auto& c = GetParam();
    History h(file);
    const auto id = h.record_pending(voucher("INV-9"));
    ASSERT_TRUE(id);
    h.complete(*id, failed_outcome(c.kind, c.status, c.reason));
    const auto row = h.row(*id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, SendStatus::failed);
    EXPECT_EQ(row->outcome, c.kind);
    EXPECT_EQ(row->status_code, c.status);
    EXPECT_EQ(row->response, c.reason);
    EXPECT_EQ(row->message_id, "");
    // One minute after the try is well inside the 24-hour window, so only the kind can keep the
    // row out of the list.
    EXPECT_EQ(h.due_for_resend(kNoon + 1min).size(), c.resent_automatically ? 1u : 0u);
    // All the kinds count as unsent, including those that are not resent automatically: the user
    // still has to be told.
    EXPECT_EQ(h.unsent_since(start_of_local_day(kNoon), kNoon + 1min), 1);
}

// Only the not_taken cases are resent, with or without a status code. A 503 may have reached the
// recipient, so repeating it could deliver the document twice. The final lambda turns the name
// into the test's suffix, so names must be unique and stick to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    EachKind, FailureRecordTest,
    ::testing::Values(
        FailureCase{"NoConnection", Kind::not_taken, std::nullopt, "Connection error: Couldn't connect to server",
                    true},
        FailureCase{"Unauthorized", Kind::not_taken, 401, "Unauthorized", true},
        FailureCase{"TimeoutAfterBody", Kind::may_have_reached, std::nullopt, "Read timed out (no data for 30 s)",
                    false},
        FailureCase{"ServerError", Kind::may_have_reached, 503, "Service Unavailable", false},
        FailureCase{"Refused", Kind::refused, 422, "The feature is available only in Plus version", false},
        FailureCase{"InvalidNumber", Kind::not_sent_locally, std::nullopt, "Invalid phone number format.", false},
        FailureCase{"MissingDocument", Kind::not_sent_locally, std::nullopt, "PDF not found: INV-0009.pdf", false}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

// record() stores the entry and its outcome in one call, for a send that never started, so no
// pending stage is visible in between.
TEST_F(HistoryTest, ALocalFailureIsOneCompletedRow) {
    History h(file);
    const auto id = h.record(voucher("INV-0009"), SendOutcome::local("PDF not found: INV-0009.pdf"));
    ASSERT_TRUE(id);
    const auto row = h.row(*id).value();
    EXPECT_EQ(row.status, SendStatus::failed);
    EXPECT_EQ(row.outcome, Kind::not_sent_locally);
    EXPECT_EQ(row.status_code, std::nullopt);
    EXPECT_EQ(outcome_text(row), "Not sent: PDF not found: INV-0009.pdf");
    EXPECT_EQ(h.unsent_since(start_of_local_day(kNoon), kNoon + 1min), 1);
}

// The status area's line: the same refusal for the latest attempts, ended
// by a send that went out; local refusals do not break the run.
TEST_F(HistoryTest, ARunOfTheSameRefusalIsCountedUntilASendSucceeds) {
    History h(file);
    const char* plus = "The feature is available only in Plus version";
    // Makes one attempt from start to end at the given moment. Calls below go forward in time, so
    // the latest call is also the newest row.
    auto attempt = [&](TimePoint when, const SendOutcome& outcome) {
        const auto id = h.record_pending(voucher("V", when)).value();
        h.complete(id, outcome);
        return id;
    };
    EXPECT_FALSE(h.refusal_run().has_value());
    attempt(kNoon, failed_outcome(Kind::refused, 422, "another reason"));
    attempt(kNoon + 1min, failed_outcome(Kind::refused, 422, plus));
    EXPECT_FALSE(h.refusal_run().has_value());  // one is no run
    attempt(kNoon + 2min, SendOutcome::local("Invalid phone number format."));
    attempt(kNoon + 3min, failed_outcome(Kind::refused, 422, plus));
    attempt(kNoon + 4min, failed_outcome(Kind::refused, 422, plus));
    auto run = h.refusal_run();
    ASSERT_TRUE(run.has_value());
    // Counted backwards from the newest: the refusals at 4, 3 and 1 minutes make three. The local
    // failure at 2 minutes is passed over, and the one at 0 minutes has another reason and ends
    // the run.
    EXPECT_EQ(run->count, 3);
    EXPECT_EQ(run->reason, plus);

    attempt(kNoon + 5min, sent_outcome(201, "{}"));
    EXPECT_FALSE(h.refusal_run().has_value());
    attempt(kNoon + 6min, failed_outcome(Kind::refused, 422, plus));
    // The send at 5 minutes cut off the older refusals, which leaves just the one at 6 minutes,
    // with a connection failure after it. That is no run.
    attempt(kNoon + 7min, failed_outcome(Kind::not_taken, std::nullopt, "Connection error"));
    EXPECT_FALSE(h.refusal_run().has_value());
}

TEST_F(HistoryTest, CrashBetweenPendingAndCompletedLeavesAPendingRow) {
    std::int64_t id = 0;
    {
        // The inner scope closes this History before the file is opened again, so the row below is
        // read back from disk.
        History h(file);
        id = h.record_pending(voucher("INV-2")).value();
        // No complete(): the process "ended" mid-send.
    }
    History h(file);
    const auto row = h.row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, SendStatus::pending);
    EXPECT_EQ(h.counts({}).pending, 1);
    // Still in flight for a few minutes, then counted as not sent.
    EXPECT_EQ(h.unsent_since(start_of_local_day(kNoon), kNoon + 1min), 0);
    // The row is one minute old in the check above and six minutes old here; the limit for a send
    // in flight lies between.
    EXPECT_EQ(h.unsent_since(start_of_local_day(kNoon), kNoon + 6min), 1);
    // Never resent automatically: it may have gone out before the crash.
    EXPECT_TRUE(h.due_for_resend(kNoon + 1min).empty());
}

TEST_F(HistoryTest, ResendRuleOrderAndWindow) {
    History h(file);
    // Placed two days later so that tries of up to a day back can be written as offsets from it.
    const TimePoint now = kNoon + 48h;
    // Records a try at the given moment and completes it at once, returning the id for the later
    // claims.
    auto failed = [&](std::string trn, TimePoint when, const SendOutcome& outcome) {
        const auto id = h.record_pending(voucher(std::move(trn), when)).value();
        h.complete(id, outcome);
        return id;
    };
    const SendOutcome refused_conn =
        failed_outcome(Kind::not_taken, std::nullopt, "Connection error: Couldn't connect to server");
    // One second outside the 24-hour window, to pin down its edge.
    failed("too-old", now - 24h - 1s, refused_conn);
    const auto a = failed("A", now - 23h, failed_outcome(Kind::not_taken, 401, "Unauthorized"));
    failed("maybe", now - 22h, failed_outcome(Kind::may_have_reached, std::nullopt, "Read timed out"));
    const auto b = failed("B", now - 2h, refused_conn);
    const auto sent = h.record_pending(voucher("sent", now - 1h)).value();
    h.complete(sent, sent_outcome(201, "{}"));
    // A 422 that is still due, because its kind is not_taken. The same code stored as refused,
    // further down, is not: the kind decides, not the number.
    const auto c = failed("C", now - 1min, failed_outcome(Kind::not_taken, 422, "Session status is not as expected"));

    auto ids = [](const std::vector<Row>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    };
    // Oldest first. "too-old" falls out by age, "maybe" by its kind and "sent" by its status.
    EXPECT_EQ(ids(h.due_for_resend(now)), (std::vector<std::int64_t>{a, b, c}));

    // A resend claims the row once; the second claim (the window's Resend at
    // the same moment) is refused.
    EXPECT_TRUE(h.begin_resend(a, now));
    EXPECT_FALSE(h.begin_resend(a, now));
    EXPECT_FALSE(h.begin_resend(sent, now));
    // A sent row is claimed only when the user asked for it, once.
    EXPECT_TRUE(h.begin_resend(sent, now, true));
    // The flag lets a sent row through, but not one that is already claimed, so a double click
    // cannot send twice.
    EXPECT_FALSE(h.begin_resend(sent, now, true));
    // The claim itself raises the number of attempts; complete() has not run yet.
    EXPECT_EQ(h.row(sent)->attempts, 2);
    h.complete(sent, sent_outcome(201, "{}"));
    // Row a is claimed but not completed, and a claimed row is not offered again.
    EXPECT_EQ(ids(h.due_for_resend(now)), (std::vector<std::int64_t>{b, c}));
    h.complete(a, sent_outcome(201, R"({"id":"m-a"})", "m-a"));
    auto row = h.row(a).value();
    EXPECT_EQ(row.status, SendStatus::sent);
    EXPECT_EQ(row.attempts, 2);
    EXPECT_EQ(row.last_try, now);
    // The first try keeps its time while last_try moves to the resend.
    EXPECT_EQ(row.entry.when, now - 23h);
    EXPECT_EQ(row.message_id, "m-a");

    // A resend that fails again stays due; one the gateway refuses is not
    // tried again.
    ASSERT_TRUE(h.begin_resend(b, now));
    h.complete(b, refused_conn);
    ASSERT_TRUE(h.begin_resend(c, now));
    h.complete(c, failed_outcome(Kind::refused, 422, "The feature is available only in Plus version"));
    EXPECT_EQ(ids(h.due_for_resend(now)), (std::vector<std::int64_t>{b}));
    EXPECT_EQ(h.row(c)->outcome, Kind::refused);
    // Past 24 hours after the first try nothing is resent automatically.
    EXPECT_TRUE(h.due_for_resend(now + 23h).empty());
}

TEST_F(HistoryTest, OldRowsArePrunedAtOpen) {
    {
        History h(file, opened_at(kNoon));
        // Recording does not prune, so a row already past the limit can be written here and is
        // still there at the next open.
        h.record_pending(voucher("old", kNoon - 366 * 24h));
        h.record_pending(voucher("kept", kNoon - 364 * 24h));
    }
    // The first open pruned nothing that was there; the second one removes
    // the row past the year.
    History h(file, opened_at(kNoon));
    // The limit lies between the two ages, 364 and 366 days, measured against the moment given at
    // open.
    const auto rows = h.query({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].entry.trn_no, "kept");
}

TEST_F(HistoryTest, QueriesNewestFirstWithTextAndStatusFilters) {
    History h(file);
    // The remainder of i by 3 spreads the statuses: 0 failed, 1 sent, 2 left pending, ten rows of
    // each. Row times rise with i, so newest first means highest number first.
    for (int i = 0; i < 30; ++i) {
        Entry e = voucher("INV-" + std::to_string(i), kNoon + std::chrono::minutes(i));
        // Percent and underscore are wildcards in SQL LIKE; the searches below need them taken
        // literally.
        if (i == 7) e.party = "Gupta 100% Pure_Oils";
        const auto id = h.record_pending(e).value();
        if (i % 3 == 0)
            h.complete(id, failed_outcome(Kind::not_taken, std::nullopt, "Connection error: x"));
        else if (i % 3 == 1)
            h.complete(id, sent_outcome(201, "{}"));
    }
    auto rows = h.query({}, 0, 5);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].entry.trn_no, "INV-29");
    EXPECT_EQ(rows[4].entry.trn_no, "INV-25");
    // The arguments are offset and limit: skipping 28 of 30 rows leaves two, fewer than the limit.
    EXPECT_EQ(h.query({}, 28, 5).size(), 2u);

    // Letter case is ignored.
    EXPECT_EQ(h.query(matching("inv-2")).size(), 11u);  // INV-2, INV-20..29
    EXPECT_EQ(h.query(matching("100%")).size(), 1u);
    EXPECT_EQ(h.query(matching("E_O")).size(), 1u);  // "_" is no wildcard
    EXPECT_EQ(h.query(matching("0% P")).front().entry.trn_no, "INV-7");
    EXPECT_EQ(h.query(matching("9198765")).size(), 30u);  // chat id
    EXPECT_TRUE(h.query(matching("nobody")).empty());

    const auto failed = h.query(only(SendStatus::failed));
    ASSERT_EQ(failed.size(), 10u);
    for (const auto& r : failed) EXPECT_EQ(r.status, SendStatus::failed);
    EXPECT_EQ(h.query(matching("INV-2", SendStatus::sent)).size(), 3u);  // 22, 25, 28

    const Counts c = h.counts({});
    EXPECT_EQ(c.all, 30);
    EXPECT_EQ(c.failed, 10);
    EXPECT_EQ(c.sent, 10);
    EXPECT_EQ(c.pending, 10);
    const Counts t = h.counts(matching("INV-2", SendStatus::sent));
    // The counts apply the text but not the status: only three of the eleven matching rows are
    // sent, yet all eleven are counted. The totals thus stay the same whichever status is
    // selected.
    EXPECT_EQ(t.all, 11);

    // The window's page: the same rows and counts in one pass.
    for (const Filter& f : {matching(""), matching("INV-2"), matching("inv-2", SendStatus::sent),
                            only(SendStatus::failed), matching("nobody")}) {
        // An offset of 1 and a limit of 3 make the page smaller than most of these results, so
        // counts taken from the page's rows alone would be wrong.
        const Page page = h.page(f, 1, 3);
        const auto want = h.query(f, 1, 3);
        ASSERT_EQ(page.rows.size(), want.size()) << f.text;
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(page.rows[i].id, want[i].id);
        const Counts c2 = h.counts(f);
        EXPECT_EQ(page.counts.all, c2.all);
        EXPECT_EQ(page.counts.sent, c2.sent);
        EXPECT_EQ(page.counts.failed, c2.failed);
        EXPECT_EQ(page.counts.pending, c2.pending);
    }
    // A sent row is found by its message id, a failed one by its answer.
    EXPECT_EQ(h.query(matching("connection error")).size(), 10u);
}

TEST_F(HistoryTest, FailuresOfTodayThatWereNotResent) {
    History h(file);
    const TimePoint today = start_of_local_day(kNoon);
    const auto yesterday = h.record_pending(voucher("Y", today - 1h)).value();
    h.complete(yesterday, failed_outcome(Kind::not_taken, 401, "Unauthorized"));
    const auto a = h.record_pending(voucher("A", today + 1h)).value();
    h.complete(a, failed_outcome(Kind::not_taken, 401, "Unauthorized"));
    const auto b = h.record_pending(voucher("B", today + 2h)).value();
    h.complete(b, failed_outcome(Kind::may_have_reached, 503, "Service Unavailable"));
    // A and B count; Y was tried an hour before the day began and is left out.
    EXPECT_EQ(h.unsent_since(today, kNoon), 2);
    ASSERT_TRUE(h.begin_resend(a, kNoon));
    h.complete(a, sent_outcome(201, "{}"));
    // The resend turned the same row into a sent one, so it drops out without a second row to
    // match it against.
    EXPECT_EQ(h.unsent_since(today, kNoon), 1);
}

TEST_F(HistoryTest, CsvExportQuotesAndDefusesFormulas) {
    History h(file);
    Entry e = voucher("INV-1");
    e.party = "Sharma, \"Sons\"";
    // This value needs two treatments: the leading equals sign gets an apostrophe, then the quotes
    // and the line break make the whole cell quoted.
    e.caption = "=HYPERLINK(\"x\")\nline two";
    const auto id = h.record_pending(e).value();
    h.complete(id, failed_outcome(Kind::not_taken, 401, "Unauthorized"));
    const auto csv_file = dir / "out.csv";
    ASSERT_TRUE(h.export_csv(csv_file));
    const std::string csv = testing::read_file(csv_file);
    // The first three bytes are the UTF-8 byte order mark. They stand in a literal of their own
    // because a hex escape takes in as many hex digits as follow, and the "f" of "first_try" would
    // become part of it. Column order is fixed by this line, and the row checks rely on it.
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
              "\xEF\xBB\xBF"
              "first_try,voucher_type,trn_no,party,number,status,reason,delivery,delivered_at,read_at,"
              "not_delivered_at,amount,last_try,attempts,failure_class,status_code,message_id,chat_id,"
              "number_checked,delivery_note,document_path,document_size,document_sha256,caption,response,"
              "drop_file,id");
    // Four empty cells follow the reason: delivery and the three delivery times. The amount comes
    // next, quoted for its comma.
    EXPECT_THAT(
        csv,
        HasSubstr(
            ",Sales,INV-1,\"Sharma, \"\"Sons\"\"\",98765 43210,failed,Not taken by the gateway (401): Unauthorized,"
            ",,,,\"1,180.00\","));
    // The line break inside the cell stays a bare newline, while rows end in CR LF.
    EXPECT_THAT(csv, HasSubstr(",\"'=HYPERLINK(\"\"x\"\")\nline two\","));
    // No partial file is left beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(csv_file.string() + ".part"));
    EXPECT_TRUE(h.export_csv(dir / "none.csv", only(SendStatus::sent)));
    const std::string none = testing::read_file(dir / "none.csv");
    // An export without matching rows still succeeds and holds the header line alone.
    EXPECT_EQ(std::count(none.begin(), none.end(), '\n'), 1);
}

// Every start a spreadsheet program takes for a formula, from a real drop
// file's amount among them, is defused; a Devanagari name stays as it is.
TEST_F(HistoryTest, CsvExportDefusesEveryFormulaStart) {
    History h(file);
    // Pairs of an amount and the cell expected for it. A tab needs just the apostrophe, a carriage
    // return also needs quotes, and a minus inside the text, as in "a-b", is no formula start.
    const std::vector<std::pair<std::string, std::string>> cells = {
        {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
        {"-2+3", "'-2+3"},
        {"=1+1", "'=1+1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"1,180.00", "\"1,180.00\""},
        {"राम ट्रेडर्स", "राम ट्रेडर्स"},
        {"a-b", "a-b"},
    };
    for (const auto& [amount, expected] : cells) {
        Entry e = voucher("INV-" + amount);
        e.amount = amount;
        h.complete(h.record_pending(e).value(), sent_outcome(201, "{}"));
    }
    ASSERT_TRUE(h.export_csv(dir / "out.csv"));
    const std::string csv = testing::read_file(dir / "out.csv");
    // The amount is also part of the voucher number, so the search is tied to the cells before it:
    // status sent, empty reason, delivery text, three empty times. A match elsewhere in the row
    // does not count.
    for (const auto& [amount, expected] : cells)
        EXPECT_THAT(csv, HasSubstr(",sent,,Sent ✓,,,," + expected + ",")) << amount;
}

// Many rows, in batches: all of them, newest first, and progress to the end.
TEST_F(HistoryTest, CsvExportOfManyRowsReportsProgress) {
    History h(file);
    for (int i = 0; i < 500; ++i)
        h.complete(h.record_pending(voucher("INV-" + std::to_string(i))).value(), sent_outcome(201, "{}"));
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
    ASSERT_TRUE(h.export_csv(dir / "out.csv", {},
                             [&](std::int64_t done, std::int64_t total) { steps.emplace_back(done, total); }));
    const std::string csv = testing::read_file(dir / "out.csv");
    // 500 rows and the header.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 501);
    // All rows have the same time, so here newest first means the one recorded last.
    EXPECT_LT(csv.find("INV-499"), csv.find("INV-0,"));
    // At least one report must fall between the first and the last, so a long export shows
    // movement.
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps.front(), std::make_pair(std::int64_t{0}, std::int64_t{500}));
    EXPECT_EQ(steps.back(), std::make_pair(std::int64_t{500}, std::int64_t{500}));
}

// POSIX mode bits; on Windows the data folder's inherited ACL gives the rights.
#if !defined(_WIN32)
TEST_F(HistoryTest, TakesTheRightsOfTheConfigFile) {
    const auto config = dir / "config.json";
    testing::write_file(config, "{}");
    // Replacing the mode sets exactly these bits, whatever the umask gave the new file. Read and
    // write for the owner and read for the group make the 0640 expected below.
    std::filesystem::permissions(
        config,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read,
        std::filesystem::perm_options::replace);
    Options options;
    options.rights_from = config;
    History h(file, options);
    ASSERT_TRUE(h.enabled());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}
#endif

TEST_F(HistoryTest, ANonDatabaseFileIsMovedAsideAndANewOneStarted) {
    testing::write_file(file, std::string(8192, 'x'));
    ErrorLines errors;
    History h(file);
    ASSERT_TRUE(h.enabled());
    // Moving a file aside leaves a working history, so it is not reported at error level.
    EXPECT_TRUE(errors.lines().empty());
    const auto aside = moved_aside(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    // The content is kept unchanged under the new name, so whatever was there can still be
    // examined.
    EXPECT_EQ(testing::read_file(aside[0]), std::string(8192, 'x'));
    EXPECT_TRUE(h.record_pending(voucher("INV-1")));
    EXPECT_EQ(h.integrity_check().value(), "ok");
}

TEST_F(HistoryTest, ADatabaseDamagedInsideIsFoundAtOpen) {
    {
        History h(file);
        // Enough rows to make the file larger than the stretch overwritten below, which the size
        // check confirms.
        for (int i = 0; i < 2000; ++i) h.record_pending(voucher("INV-" + std::to_string(i)));
    }
    // Overwrite pages in the middle of the file (the header and schema stay).
    std::string bytes = testing::read_file(file);
    ASSERT_GT(bytes.size(), 64u * 1024);
    // Replaces the bytes from 16 KiB up to 48 KiB and keeps the file's length. The file still
    // looks like a database from its start, so recognizing it takes more than reading the header.
    for (std::size_t i = 16 * 1024; i < 48 * 1024; ++i) bytes[i] = static_cast<char>(i * 7);
    testing::write_file(file, bytes);

    ErrorLines errors;
    History h(file);
    ASSERT_TRUE(h.enabled());
    EXPECT_TRUE(errors.lines().empty());
    EXPECT_EQ(moved_aside(dir.path()).size(), 1u);
    // The new database starts empty; rows from the damaged one are not carried over.
    EXPECT_TRUE(h.query({}).empty());
    EXPECT_TRUE(h.record_pending(voucher("INV-new")));
}

TEST_F(HistoryTest, ADatabaseThatCannotBeOpenedTurnsTheHistoryOff) {
    // The path's folder is a file: nothing can be created there.
    testing::write_file(dir / "blocker", "");
    ErrorLines errors;
    // The path lies below a regular file, so creating the database fails for any user, root
    // included.
    History h(History::file_in(dir / "blocker"));
    EXPECT_FALSE(h.enabled());
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_THAT(errors.lines()[0], HasSubstr("Sent history unavailable"));
    // Everything is a no-op from here on, without further lines.
    EXPECT_FALSE(h.record_pending(voucher("INV-1")));
    h.complete(1, sent_outcome(201, "{}"));
    EXPECT_FALSE(h.begin_resend(1));
    EXPECT_TRUE(h.due_for_resend(kNoon).empty());
    EXPECT_TRUE(h.query({}).empty());
    EXPECT_EQ(h.counts({}).all, 0);
    EXPECT_EQ(h.unsent_since(kNoon), 0);
    EXPECT_FALSE(h.export_csv(dir / "x.csv"));
    // Still the one line from opening: the calls above added none, so a broken history cannot
    // flood the log.
    EXPECT_EQ(errors.lines().size(), 1u);
}

TEST_F(HistoryTest, AFileThatBecomesReadOnlyTurnsTheHistoryOffWithOneLine) {
#if !defined(_WIN32)
    // Permission bits do not stop root from writing, so the failure this test needs would not
    // occur.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
#endif
    { History h(file); }
    // The file was created and closed just before, so what fails here is writing to an existing
    // database, not creating one.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read, std::filesystem::perm_options::replace);
    ErrorLines errors;
    History h(file);
    EXPECT_FALSE(h.record_pending(voucher("INV-1")));
    EXPECT_FALSE(h.record_pending(voucher("INV-2")));
    // The two records share one line, whether the fault shows at open or at the first write.
    EXPECT_EQ(errors.lines().size(), 1u);
}

TEST(DocumentDigest, OfBytesAndOfAFileAgree) {
    testing::TempDir dir;
    std::string bytes;
    // The cast keeps the low byte of i * 31, and since 31 is odd all 256 byte values occur, zero
    // bytes among them. Code that treated the content as text would give a different size or hash.
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 31);
    testing::write_file(dir / "doc.pdf", bytes);
    const auto from_file = digest_of_file(dir / "doc.pdf");
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->size, 200000);
    EXPECT_EQ(from_file->sha256, digest_of(bytes).sha256);
    EXPECT_EQ(digest_of("").sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A file that cannot be found gives no digest at all, so it cannot be mistaken for an empty
    // document.
    EXPECT_FALSE(digest_of_file(dir / "missing.pdf"));
}

}  // namespace
}  // namespace dorvane::history
