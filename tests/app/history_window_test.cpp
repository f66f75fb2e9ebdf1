// The Sent History window and the status area's notice, under the offscreen
// platform, over a real database in a temporary folder; dialogs and choosers
// answer from the test, resends go to a gateway on 127.0.0.1.
#include "app/history_window.h"

#include <QBrush>
#include <QComboBox>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>

#include <gmock/gmock.h>

#include "app/today_line.h"
#include "app/unsent_notice.h"
#include "app_fixture.h"
#include "drop_folder.h"
#include "fake_gateway.h"
#include "history/history.h"
#include "outcomes.h"

namespace dorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorvane::testing::process_for;
using dorvane::testing::process_until;
using history::SendStatus;
using ::testing::HasSubstr;

// A stored attempt as the gateway client would have made it of a status.
SendOutcome outcome_of(int status, const std::string& text) {
    using Kind = SendOutcome::Kind;
    // A 2xx is told apart first and becomes a sent outcome; what falls through is a failure. 204
    // goes out here, while 302 or 404 ends as refused.
    if (status >= 200 && status < 300) return dorvane::testing::sent_outcome(status, text);
    // The kind decides what the window later does with the row. 401 and 422 count as not taken and
    // are resent without a question; 500 and above may have reached the party, so 502 makes the
    // window ask first. A status of 0 would land in refused, which is why add() doesn't call this
    // function for it.
    const Kind kind = status == 401 || status == 422 ? Kind::not_taken
                      : status >= 500                ? Kind::may_have_reached
                                                     : Kind::refused;
    return dorvane::testing::failed_outcome(kind, status, text);
}

// Shared ground for the window's tests: one real history file, one fake gateway and one set of
// scripted answers per test. Tests write rows straight into history_, then open() a window over
// the same object, so what the window shows has passed through the database.
class HistoryWindowTest : public ::testing::Test {
protected:
    // Runs before each test body. Rows can be added as soon as it returns, and the window isn't
    // opened here because tests change refresh_interval_ or add rows first.
    void SetUp() override {
        root_.configure(gateway_.base_url());
        history_ = std::make_shared<history::History>(history::History::file_in(root_ / "Dorvane"));
    }

    // A row as a send leaves it; the document exists unless told otherwise.
    std::int64_t add(const std::string& trn, const std::string& party, int status, const std::string& text,
                     history::TimePoint when = history::Clock::now(), bool document = true) {
        // The rows differ in voucher number, party and time, while the chat id is the same for all
        // of them.
        history::Entry e;
        e.when = when;
        e.voucher_type = "Sales";
        e.trn_no = trn;
        e.party = party;
        // The last digit comes from the length of the voucher number, so the shown number is
        // predictable: "INV-1" has 5 characters and gives "98765 43215", which the resend question
        // is later compared with.
        e.number = "98765 4321" + std::to_string(trn.size() % 10);
        e.chat_id = "91" + std::to_string(9876543210LL) + "@c.us";
        // Without a document the path still names a place in the documents folder, so the row
        // looks like one whose file was there once and has since been removed.
        e.document_path = (document ? root_.pdf(trn) : root_.documents() / (trn + ".pdf")).string();
        e.caption = "Invoice " + trn;
        // Recording takes two steps, as in a send: the row is first stored as pending, then
        // completed with its outcome. value() throws if the row could not be stored, which ends
        // the test there.
        const auto id = history_->record_pending(e).value();
        // Status 0 skips the second step and leaves the row pending, which the window shows as
        // "Interrupted".
        if (status) history_->complete(id, outcome_of(status, text));
        return id;
    }

    // A row sent at `when` with the gateway's message id, its delivery then
    // followed.
    std::int64_t sent_at(const std::string& trn, history::TimePoint when) {
        // No document path is set: these rows serve the delivery column and its filter, and are
        // neither opened nor resent.
        history::Entry e;
        e.when = when;
        e.voucher_type = "Sales";
        e.trn_no = trn;
        e.party = "Acme Traders";
        e.number = "98765 43210";
        e.chat_id = "919876543210@c.us";
        const auto id = history_->record_pending(e).value();
        // The message id ends in the voucher number, so rows for different vouchers have different
        // ids.
        history_->complete(id, dorvane::testing::sent_outcome(201, "{}", "true_919876543210@c.us_" + trn));
        return id;
    }
    // Stores one delivery check by hand. In the tests 2 shows as delivered, 3 as read and -1 as
    // not delivered; the note is the text that the tooltip adds for an error.
    void ack(std::int64_t id, int value, history::TimePoint at, std::string note = {}) {
        history::AckCheck c;
        c.ack = value;
        c.checked = at;
        c.next_check = at + 1min;
        c.note = std::move(note);
        // ASSERT_TRUE returns from this helper alone when it fails; the test is marked failed but
        // its body goes on.
        ASSERT_TRUE(history_->record_ack(id, c));
    }

    // Builds the window with the fixture's settings as they are at this moment, so
    // refresh_interval_ must be changed before the call. The callbacks hold `this`; the tests keep
    // the returned window in a local variable, which is destroyed before the fixture.
    std::unique_ptr<HistoryWindow> open() {
        HistoryWindowOptions o;
        o.dialogs = dialogs_;
        // Even with no delay the text filter is awaited with process_until in the tests, whereas a
        // change of the status filter is checked at once.
        o.filter_delay = 0ms;
        // Small enough that the paging test passes it with 120 rows, large enough that the other
        // tests fit in one page.
        o.page_size = 50;
        o.refresh_interval = refresh_interval_;
        // Keeps the suggested path for the test to look at, even when the answer is empty. An
        // empty csv_answer_ stands for a chooser the user cancelled.
        o.choose_csv_file = [this](const fs::path& suggested) {
            suggested_ = suggested;
            return csv_answer_;
        };
        // Only notes the path and reports success, so no viewer is started and a test can tell
        // whether the window got as far as opening.
        o.open_document = [this](const fs::path& document) {
            opened_.push_back(document.string());
            return true;
        };
        auto w = std::make_unique<HistoryWindow>(history_, o);
        w->show();
        return w;
    }

    // Replaces the selection with whole rows. Row 0 is the newest record, so the numbers run
    // opposite to the order in which a test added its rows.
    void select(HistoryWindow& w, const std::vector<int>& rows) {
        auto* selection = w.table()->selectionModel();
        selection->clearSelection();
        // Select adds to what is there, so several rows can be chosen; without the
        // clearSelection() above, rows from an earlier call would stay selected.
        for (int r : rows)
            selection->select(w.model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Reads the display text through the model, so it doesn't depend on what is scrolled into view
    // or on column widths.
    QString cell(HistoryWindow& w, int row, int column) {
        return w.model()->data(w.model()->index(row, column)).toString();
    }

    // Declared first and so destroyed last: the fixture lets go of its history before the folder
    // that holds the database.
    dorvane::testing::DropFolder root_;
    dorvane::testing::FakeGateway gateway_;
    std::shared_ptr<history::History> history_;
    // Answers the window's dialogs without showing any and records them for shown(). With nothing
    // queued, a yes/no question is answered No and a choice gets its default button.
    std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
    std::optional<fs::path> csv_answer_;
    // An hour keeps the periodic refresh out of a test, so the rows change only by what the test
    // does. Tests about following new rows or acks set 20ms before open().
    std::chrono::milliseconds refresh_interval_{std::chrono::hours(1)};
    fs::path suggested_;
    // Stays empty as long as no document was handed over, which is how the refusals are checked.
    std::vector<std::string> opened_;
};

TEST_F(HistoryWindowTest, ListsNewestFirstWithTimeVoucherPartyNumberStatusReason) {
    // The times lie in the past and differ on purpose from the order of recording: INV-3 is
    // written last but carries the earliest time, t0 - 10min.
    const auto t0 = history::Clock::now() - 1h;
    add("INV-1", "Acme Traders", 201, R"({"id":"m1"})", t0);
    add("INV-2", "Gupta Oils", 401, "Unauthorized", t0 + 1min);
    add("INV-3", "Mehta", 0, "", t0 - 10min);  // left pending by an ended process
    auto w = open();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Sent History"));
    ASSERT_EQ(w->model()->rowCount(), 3);
    QStringList headers;
    for (int c = 0; c < HistoryModel::ColumnCount; ++c) headers << w->model()->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, (QStringList{"Time", "Voucher", "Party", "Number", "Status", "Delivery", "Reason"}));
    // INV-3 is in row 0 although its time is the oldest: the list goes by the order of recording,
    // not by the time of the send. So row 1 is INV-2 and row 2 is INV-1.
    EXPECT_EQ(cell(*w, 0, HistoryModel::Voucher), QStringLiteral("Sales INV-3"));
    EXPECT_EQ(cell(*w, 0, HistoryModel::Status), QStringLiteral("Interrupted"));
    EXPECT_THAT(cell(*w, 0, HistoryModel::Reason).toStdString(), HasSubstr("may have been delivered"));
    EXPECT_EQ(cell(*w, 1, HistoryModel::Party), QStringLiteral("Gupta Oils"));
    EXPECT_EQ(cell(*w, 1, HistoryModel::Status), QStringLiteral("Failed"));
    // 401 was turned into not_taken by outcome_of, hence the words "Not taken by the gateway" in
    // front of the stored text.
    EXPECT_EQ(cell(*w, 1, HistoryModel::Reason), QStringLiteral("Not taken by the gateway (401): Unauthorized"));
    EXPECT_EQ(cell(*w, 2, HistoryModel::Status), QStringLiteral("Sent"));
    EXPECT_EQ(cell(*w, 2, HistoryModel::Reason), QString());
    EXPECT_EQ(cell(*w, 2, HistoryModel::Time), QString::fromStdString(log::format_local_time(t0, "%Y-%m-%d %H:%M:%S")));
    // The three statuses are counted apart: the interrupted row is the pending one and isn't added
    // to the failures.
    EXPECT_EQ(w->counts_label()->text(), QStringLiteral("3 rows · 1 sent · 1 failed · 1 pending"));
}

// The Delivery column: each step's words (read in blue, not delivered in
// the failure colour), the times in its tooltip; none for a failed row.
TEST_F(HistoryWindowTest, DeliveryColumnShowsTheTicksWithTheirTimesInTheTooltip) {
    // Cut to whole seconds, since the tooltips show no fraction and the bound t0 + 3min below has
    // to equal the time of INV-4 exactly.
    const auto t0 = std::chrono::floor<std::chrono::seconds>(history::Clock::now()) - 3h;
    const auto stamp = [](history::TimePoint t) {
        return QString::fromStdString(log::format_local_time(t, "%Y-%m-%d %H:%M:%S"));
    };
    sent_at("INV-0", t0 - 1min);  // before the gateway stopped reporting: still followed
    const auto read = sent_at("INV-1", t0);
    // A second ack on the same row doesn't erase the first: the cell shows the latest step, read,
    // while the tooltip still has the time of delivery.
    ack(read, 2, t0 + 10s);
    ack(read, 3, t0 + 5min);
    const auto delivered = sent_at("INV-2", t0 + 1min);
    ack(delivered, 2, t0 + 2min);
    const auto error = sent_at("INV-3", t0 + 2min);
    ack(error, -1, t0 + 3min, "ERROR");
    sent_at("INV-4", t0 + 3min);
    sent_at("INV-5", t0 + 4min);
    // The bound is inclusive: INV-4 was sent at exactly t0 + 3min and is marked along with INV-5
    // at t0 + 4min. INV-3, sent at t0 + 2min, keeps its error.
    ASSERT_EQ(history_->mark_not_reported(t0 + 3min), 2);  // INV-4 and INV-5
    add("INV-6", "Gupta Oils", 401, "Unauthorized", t0 + 5min);
    auto w = open();
    ASSERT_EQ(w->model()->rowCount(), 7);
    // Delivery times are found in the tooltip alone, so the cell text and this one are checked
    // separately.
    const auto tip = [&](int row) {
        return w->model()->data(w->model()->index(row, HistoryModel::Delivery), Qt::ToolTipRole).toString();
    };
    // The model returns no value where it sets no colour; value<QBrush>() then gives a default
    // brush, whose style is Qt::NoBrush.
    const auto brush = [&](int row, int column) {
        return w->model()->data(w->model()->index(row, column), Qt::ForegroundRole).value<QBrush>();
    };
    // Seven rows were recorded, INV-0 to INV-6, so row r holds INV-(6 - r): row 0 is the failed
    // INV-6 with an empty cell, row 5 the read INV-1 and row 6 the untouched INV-0.
    const struct {
        int row;
        const char* text;
    } cells[] = {{0, ""},        {1, "Not reported"}, {2, "Not reported"}, {3, "Not delivered"}, {4, "Delivered ✓✓"},
                 {5, "Read ✓✓"}, {6, "Sent ✓"}};
    for (const auto& c : cells) EXPECT_EQ(cell(*w, c.row, HistoryModel::Delivery), QString::fromUtf8(c.text)) << c.row;

    EXPECT_EQ(tip(6), "Sent " + stamp(t0 - 1min));
    // One line per step, in the order the steps happened. The steps a row hasn't reached are left
    // out, as the shorter tooltips of rows 4 and 6 show.
    EXPECT_EQ(tip(5), "Sent " + stamp(t0) + "\nDelivered " + stamp(t0 + 10s) + "\nRead " + stamp(t0 + 5min));
    EXPECT_EQ(tip(4), "Sent " + stamp(t0 + 1min) + "\nDelivered " + stamp(t0 + 2min));
    // The gateway's note stands on a line of its own below the time of the error.
    EXPECT_EQ(tip(3), "Sent " + stamp(t0 + 2min) + "\nNot delivered " + stamp(t0 + 3min) + "\nERROR");
    // A row that isn't reported has a time for the send but none for its second line, which is a
    // fixed sentence.
    EXPECT_EQ(tip(1), "Sent " + stamp(t0 + 4min) + "\n" + QString::fromUtf8(history::kDeliveryNotReported.data()));
    EXPECT_TRUE(tip(0).isEmpty());

    // Both themes go through the same checks, because the exact shades may differ while their
    // meaning must hold in each.
    for (bool dark : {false, true}) {
        w->set_dark(dark);
        // The shade isn't pinned: blue has to lead red by more than 80 and green by at least 1, so
        // the colour can be adjusted without touching the test.
        const QColor read_colour = brush(5, HistoryModel::Delivery).color();
        EXPECT_GT(read_colour.blue(), read_colour.red() + 80) << "read is blue";
        EXPECT_GT(read_colour.blue(), read_colour.green()) << "read is blue";
        // Not delivered in the colour of a failure (INV-6's status).
        EXPECT_EQ(brush(3, HistoryModel::Delivery).color(), brush(0, HistoryModel::Status).color());
        // Delivered and plain sent rows carry no colour of their own and are drawn in the table's
        // normal text colour.
        EXPECT_EQ(brush(4, HistoryModel::Delivery).style(), Qt::NoBrush);
        EXPECT_EQ(brush(6, HistoryModel::Delivery).style(), Qt::NoBrush);
    }
}

// "Not delivered after 1 hour": sent rows over an hour old that are neither
// delivered nor read (the error ack among them), with their count; the text
// filter narrows them; a delivery seen later takes a row off the list.
TEST_F(HistoryWindowTest, TheNotDeliveredFilterListsSentRowsWithoutDeliveryAfterAnHour) {
    const auto now = history::Clock::now();
    // The one row here without any ack. It is later acked to show that a row leaves the list.
    const auto waiting = sent_at("INV-1", now - 2h);
    const auto error = sent_at("INV-2", now - 3h);
    ack(error, -1, now - 3h + 10s, "ERROR");
    const auto delivered = sent_at("INV-3", now - 2h);
    ack(delivered, 2, now - 2h + 10s);
    sent_at("INV-4", now - 10min);  // not an hour yet
    add("INV-5", "Gupta Oils", 401, "Unauthorized", now - 2h);
    // Has to come before open(), which copies the value; the ack recorded further down reaches the
    // window through this refresh.
    refresh_interval_ = 20ms;
    auto w = open();
    // The entry is picked by its position, so its text is checked first; a reordered box fails
    // here and not in a confusing row count.
    ASSERT_EQ(w->status_filter()->itemText(4), QStringLiteral("Not delivered after 1 hour"));
    w->status_filter()->setCurrentIndex(4);
    // Five rows come down to two. INV-3 was delivered, INV-4 is 10 minutes old and INV-5 was not
    // sent at all; INV-1 has no ack and INV-2 an error.
    ASSERT_EQ(w->model()->rowCount(), 2);
    EXPECT_EQ(cell(*w, 0, HistoryModel::Voucher), QStringLiteral("Sales INV-2"));
    EXPECT_EQ(cell(*w, 1, HistoryModel::Voucher), QStringLiteral("Sales INV-1"));
    // Both rows are loaded with the first page, so the view must not be told that more can be
    // fetched.
    EXPECT_FALSE(w->model()->canFetchMore({}));
    EXPECT_EQ(w->counts_label()->text(), QStringLiteral("2 rows not delivered after 1 hour"));

    // Lower case on purpose: the text filter matches "INV-2" regardless of case and works together
    // with the status filter.
    w->filter_edit()->setText(QStringLiteral("inv-2"));
    ASSERT_TRUE(process_until([&] { return w->model()->rowCount() == 1; }));
    EXPECT_EQ(w->counts_label()->text(), QStringLiteral("1 row not delivered after 1 hour"));
    w->filter_edit()->clear();
    ASSERT_TRUE(process_until([&] { return w->model()->rowCount() == 2; }));

    // Written to the history behind the window's back. INV-1 counts as delivered at the next
    // refresh, which leaves INV-2 alone in the list.
    ack(waiting, 2, now);
    ASSERT_TRUE(process_until([&] { return w->model()->rowCount() == 1; }));
    EXPECT_EQ(w->counts_label()->text(), QStringLiteral("1 row not delivered after 1 hour"));
    // Back to the entry for all rows: the five records are still there, the filter had merely
    // hidden them.
    w->status_filter()->setCurrentIndex(0);
    EXPECT_EQ(w->model()->rowCount(), 5);
}

// The arguments are the total if it is known, the rows loaded so far, and whether more can be
// loaded. A known total wins: 250 is shown though 200 are loaded.
TEST(UndeliveredCountsText, KnownOrLoadedWithMoreToCome) {
    EXPECT_EQ(undelivered_counts_text(0, 0, false), QStringLiteral("No rows not delivered after 1 hour"));
    EXPECT_EQ(undelivered_counts_text(1, 1, false), QStringLiteral("1 row not delivered after 1 hour"));
    EXPECT_EQ(undelivered_counts_text(250, 200, true), QStringLiteral("250 rows not delivered after 1 hour"));
    // Without a total the loaded rows are the best there is, and the plus sign says that more
    // follow. If nothing more can be loaded, as in the next case, the loaded number is the exact
    // one.
    EXPECT_EQ(undelivered_counts_text(std::nullopt, 200, true), QStringLiteral("200+ rows not delivered after 1 hour"));
    EXPECT_EQ(undelivered_counts_text(std::nullopt, 1, false), QStringLiteral("1 row not delivered after 1 hour"));
}

TEST_F(HistoryWindowTest, TextAndStatusFiltersAndPaging) {
    // Two independent patterns: odd i belongs to Sharma & Sons (60 rows) and every third i, from 0
    // on, failed (40 rows). Both hold for 3, 9, 15 and so on up to 117, which makes 20.
    for (int i = 0; i < 120; ++i)
        add("INV-" + std::to_string(i), i % 2 ? "Sharma & Sons" : "Acme", i % 3 ? 201 : 422,
            i % 3 ? "{}" : "Error sending media: 422 Client Error: Unprocessable Entity");
    auto w = open();
    EXPECT_EQ(w->model()->rowCount(), 50);  // one page, more as the view scrolls
    ASSERT_TRUE(w->model()->canFetchMore({}));
    // Done by hand here in place of scrolling: each call adds a page of 50, so 120 rows would need
    // one more to be complete.
    w->model()->fetchMore({});
    EXPECT_EQ(w->model()->rowCount(), 100);

    w->filter_edit()->setText(QStringLiteral("sharma"));
    // The counts cover all matching rows, 60, while the model below holds just the first page of
    // 50. The wait is on the count because the row number is 50 with either.
    ASSERT_TRUE(process_until([&] { return w->model()->counts().all == 60; }));
    EXPECT_EQ(w->model()->rowCount(), 50);
    w->status_filter()->setCurrentIndex(2);  // Failed
    EXPECT_EQ(w->model()->rowCount(), 20);
    // Checks that both filters apply to each row, which the number 20 alone would not prove.
    for (int r = 0; r < w->model()->rowCount(); ++r) {
        EXPECT_EQ(cell(*w, r, HistoryModel::Status), QStringLiteral("Failed"));
        EXPECT_EQ(cell(*w, r, HistoryModel::Party), QStringLiteral("Sharma & Sons"));
    }
    // With a status chosen the label counts rows of that status and leaves the others out, though
    // the text filter matches 60.
    EXPECT_EQ(w->counts_label()->text(), QStringLiteral("20 rows · 20 failed"));
    // 117 is odd and divisible by 3, so this row is a failed one of Sharma & Sons: it shows under
    // Failed, vanishes under Sent and returns under All.
    w->filter_edit()->setText(QStringLiteral("INV-117"));
    ASSERT_TRUE(process_until([&] { return w->model()->counts().all == 1; }));
    EXPECT_EQ(w->model()->rowCount(), 1);
    w->status_filter()->setCurrentIndex(1);  // Sent
    EXPECT_EQ(w->model()->rowCount(), 0);
    w->status_filter()->setCurrentIndex(0);  // All
    EXPECT_EQ(w->model()->rowCount(), 1);
}

TEST_F(HistoryWindowTest, ResendSendsTheSelectedFailedRowsOldestFirst) {
    const auto sent = add("INV-1", "A", 201, "{}");
    const auto a = add("INV-2", "B", 401, "Error sending media: 401 Client Error: Unauthorized");
    const auto b = add("INV-3", "C", 422, "Error sending media: 422 Client Error: Unprocessable Entity");
    auto w = open();
    // Rows run from INV-3 at 0 to INV-1 at 2. These first selections check just the button;
    // nothing is sent until the click below.
    select(*w, {0});  // INV-3 only
    EXPECT_TRUE(w->resend_button()->isEnabled());
    select(*w, {2});  // the sent one: after a question
    EXPECT_TRUE(w->resend_button()->isEnabled());
    select(*w, {0, 1});
    ASSERT_TRUE(w->resend_button()->isEnabled());
    bool finished = false;
    // Connected before the click so that the signal can't be missed, whenever it comes.
    QObject::connect(w.get(), &HistoryWindow::resend_finished, [&] { finished = true; });
    w->resend_button()->click();
    // The resend goes on after click() returns, and the button stays off meanwhile so that the
    // same rows can't be started twice.
    EXPECT_FALSE(w->resend_button()->isEnabled());
    ASSERT_TRUE(process_until([&] { return finished; }));
    // The gateway notes the files in the order they arrive. INV-2 comes before INV-3 although the
    // newer one stands higher in the list.
    const auto sends = gateway_.sent_files();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].caption, "Invoice INV-2");
    EXPECT_EQ(sends[1].caption, "Invoice INV-3");
    EXPECT_EQ(history_->row(a)->status, SendStatus::sent);
    // A resend adds an attempt to the existing row and makes no new one, which is also why INV-2
    // is still in row 1 below.
    EXPECT_EQ(history_->row(b)->attempts, 2);
    // The sent row was selected for a moment but not at the click, so it still has its first
    // attempt alone.
    EXPECT_EQ(history_->row(sent)->attempts, 1);
    EXPECT_EQ(cell(*w, 1, HistoryModel::Status), QStringLiteral("Sent"));
    EXPECT_EQ(cell(*w, 1, HistoryModel::Reason), QStringLiteral("2 attempts"));
    // 401 and 422 mean that the gateway did not take the document, so a second copy can't reach
    // the party and no question is needed.
    EXPECT_TRUE(dialogs_->shown().empty());
}

TEST_F(HistoryWindowTest, ResendOfWhatMayHaveArrivedAsksFirst) {
    // 502 becomes may_have_reached in outcome_of, the kind that calls for a question before
    // resending.
    add("INV-1", "Acme Traders", 502, "Bad Gateway");
    auto w = open();
    select(*w, {0});
    w->resend_button()->click();  // the script answers No
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].kind, "yes_no");
    EXPECT_EQ(dialogs_->shown()[0].title, "Resend");
    // The question gives the number as the entry holds it, "98765 43215", and not the digits of
    // the chat id.
    EXPECT_EQ(dialogs_->shown()[0].text,
              "This voucher may already have reached Acme Traders (98765 43215). Send it again?");
    EXPECT_FALSE(w->resend_running());
    // After No, nothing may have gone out; the count of answered requests proves it at the
    // gateway's end too.
    EXPECT_EQ(gateway_.answered("send"), 0u);

    // Queued before the click, because the question is asked and answered while click() runs.
    dialogs_->queue_answer(Dialogs::Answer::Yes);
    bool finished = false;
    QObject::connect(w.get(), &HistoryWindow::resend_finished, [&] { finished = true; });
    w->resend_button()->click();
    ASSERT_TRUE(process_until([&] { return finished; }));
    // One in total: the click answered with No added nothing, the one answered with Yes added one.
    EXPECT_EQ(gateway_.answered("send"), 1u);
}

TEST_F(HistoryWindowTest, OpenDocumentOpensTheStoredPathOrSaysItIsGone) {
    add("INV-1", "A", 201, "{}");
    // The row is stored with a path, but no file is written there.
    add("INV-2", "B", 201, "{}", history::Clock::now(), false);
    auto w = open();
    // INV-1 was added first and so sits in row 1, below INV-2.
    select(*w, {1});
    ASSERT_TRUE(w->open_button()->isEnabled());
    w->open_button()->click();
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], (root_.documents() / "INV-1.pdf").string());
    select(*w, {0});
    w->open_button()->click();
    // Still the one document from before: the missing file is noticed before open_document is
    // called.
    EXPECT_EQ(opened_.size(), 1u);
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].kind, "warning");
    EXPECT_THAT(dialogs_->shown()[0].text, HasSubstr("INV-2.pdf is gone"));
    // Opening works on a single row. Two selected rows turn the button off, even though one of
    // their files exists.
    select(*w, {0, 1});
    EXPECT_FALSE(w->open_button()->isEnabled());
}

// A row may name any file: only a PDF document under a PDF document's name
// is handed to the system.
TEST_F(HistoryWindowTest, OpenDocumentOpensPdfDocumentsOnly) {
    // Serves as a pattern: the cases copy this entry and change just the path, so the rest of the
    // row is valid.
    const auto id = add("INV-1", "A", 201, "{}");
    auto w = open();
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each case meets one of the two conditions and fails the other, so dropping either check from
    // the window makes one of them fail.
    const Case cases[] = {
        {"run.bat", "%PDF-1.4\r\n@echo off\r\ncalc\r\n"},  // passes the content check, not the name
        {"fake.pdf", "MZ\x90\x00"},                        // the name, not the content
    };
    std::size_t shown = 0;
    for (const auto& c : cases) {
        const auto file = root_.documents() / c.name;
        dorvane::testing::write_file(file, c.bytes);
        history::Entry e = history_->row(id)->entry;
        e.document_path = file.string();
        // Recorded as a sent row, the sort whose document can normally be opened, so a refusal is
        // due to the file itself.
        const auto planted = history_->record_pending(e).value();
        history_->complete(planted, dorvane::testing::sent_outcome(201, "{}"));
        // The regular refresh is an hour away, so the new row is loaded by hand. Being the newest,
        // it is then in row 0 in both rounds.
        w->model()->reload();
        select(*w, {0});
        w->open_button()->click();
        EXPECT_TRUE(opened_.empty()) << c.name;
        // The expected number is raised here, which asks for exactly one further message per case:
        // 1 after the first, 2 after the second.
        ASSERT_EQ(dialogs_->shown().size(), ++shown) << c.name;
        EXPECT_THAT(dialogs_->shown().back().text, HasSubstr("is not a PDF document")) << c.name;
    }
}

TEST_F(HistoryWindowTest, ExportCsvWritesTheFilteredListWhereTheUserChose) {
    add("INV-1", "Acme", 201, "{}");
    add("INV-2", "Gupta", 401, "Error sending media: 401 Client Error: Unauthorized");
    auto w = open();
    w->status_filter()->setCurrentIndex(2);  // Failed
    // csv_answer_ is still empty. The chooser was asked, as the suggested name shows, but a
    // cancelled export ends without any message.
    w->export_csv();                         // cancelled
    EXPECT_THAT(suggested_.filename().string(), ::testing::StartsWith("sent-history-"));
    EXPECT_TRUE(dialogs_->shown().empty());

    // Counted and not just flagged, since three exports follow and each wait must be for its own
    // result.
    int finished = 0;
    QObject::connect(w.get(), &HistoryWindow::export_finished, [&] { ++finished; });
    csv_answer_ = root_ / "out.csv";
    w->export_csv();
    // The writing goes on after export_csv() returns, so the file may be read only after
    // export_finished.
    EXPECT_FALSE(w->export_button()->isEnabled());  // the window goes on meanwhile
    ASSERT_TRUE(process_until([&] { return finished == 1; }));
    EXPECT_TRUE(w->export_button()->isEnabled());
    const std::string csv = dorvane::testing::read_file(root_ / "out.csv");
    // The status filter is still on Failed: INV-2 is in the file and the sent INV-1 is not, the
    // same as on screen.
    EXPECT_THAT(csv, HasSubstr("INV-2,Gupta"));
    EXPECT_THAT(csv, ::testing::Not(HasSubstr("INV-1")));
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].kind, "info");

    // The folder does not exist, so the file can't be created. export_finished comes for a failed
    // export as well, which lets one counter serve both results.
    csv_answer_ = root_ / "no-such-folder" / "out.csv";
    w->export_csv();
    ASSERT_TRUE(process_until([&] { return finished == 2; }));
    ASSERT_EQ(dialogs_->shown().size(), 2u);
    EXPECT_EQ(dialogs_->shown()[1].kind, "error");
    EXPECT_THAT(dialogs_->shown()[1].text, ::testing::StartsWith("The list could not be written: "));

    // Straight after a result, another export runs: the last thread is not
    // in its way.
    csv_answer_ = root_ / "again.csv";
    // Nothing is waited for between the failure and this call; an info message as the third dialog
    // shows that the earlier error left nothing behind.
    w->export_csv();
    ASSERT_TRUE(process_until([&] { return finished == 3; }));
    ASSERT_EQ(dialogs_->shown().size(), 3u);
    EXPECT_EQ(dialogs_->shown()[2].kind, "info") << dialogs_->shown()[2].text;
}

// Failures are found at a glance: each status has its colour and icon, a
// failed row is tinted; the cells say what a person reads (voucher types as
// words, the number the send went to), the whole text in the tooltip.
TEST_F(HistoryWindowTest, StatusesHaveColoursAndIconsAndCellsReadAsWords) {
    const auto sent = add("INV-0011", "Verma Electricals", 201, R"({"id":"m1"})");
    add("INV-0012", "Verma Electricals", 401, "Error sending media: 401 Client Error: Unauthorized");
    // Built by hand because add() sets the type to "Sales"; this entry needs a type with an
    // underscore and a number that differs from its chat id.
    history::Entry e;
    e.when = history::Clock::now();
    e.voucher_type = "payment_reminder";
    e.trn_no = "PR-7";
    e.party = "A party whose name is far longer than the column that shows it";
    e.number = "9876500001";
    e.chat_id = "919876500001@c.us";
    history_->complete(history_->record_pending(e).value(), outcome_of(201, "{}"));
    auto w = open();
    ASSERT_EQ(w->model()->rowCount(), 3);
    EXPECT_EQ(cell(*w, 0, HistoryModel::Voucher), QStringLiteral("Payment reminder PR-7"));
    // The column shows the digits of the chat id, 919876500001, not the number as entered,
    // 9876500001: it tells where the message really went.
    EXPECT_EQ(cell(*w, 0, HistoryModel::Number), QStringLiteral("919876500001"));
    // A long name is cut off in its column, so the tooltip has to carry it whole.
    EXPECT_EQ(w->model()->data(w->model()->index(0, HistoryModel::Party), Qt::ToolTipRole).toString(),
              QString::fromStdString(e.party));
    // The underscore becomes a space and the first letter a capital; a one-word type just gets the
    // capital.
    EXPECT_EQ(voucher_type_words("purchase_order"), QStringLiteral("Purchase order"));
    EXPECT_EQ(voucher_type_words("invoice"), QStringLiteral("Invoice"));

    const auto colour = [&](int row) {
        return w->model()
            ->data(w->model()->index(row, HistoryModel::Status), Qt::ForegroundRole)
            .value<QBrush>()
            .color();
    };
    // A row without a tint returns no value for its background, so validity is enough to tell the
    // two apart and no colour has to be named.
    const auto tinted = [&](int row) {
        return w->model()->data(w->model()->index(row, HistoryModel::Party), Qt::BackgroundRole).isValid();
    };
    // Row 0 is the payment reminder, row 1 the failed INV-0012 and row 2 the sent INV-0011.
    EXPECT_NE(colour(1), colour(2));  // failed, sent
    EXPECT_TRUE(tinted(1));
    EXPECT_FALSE(tinted(2));
    for (int r = 0; r < 3; ++r)
        EXPECT_FALSE(
            w->model()->data(w->model()->index(r, HistoryModel::Status), Qt::DecorationRole).value<QIcon>().isNull());
    // Kept before the switch to the dark theme, as the model has just one set of colours at a
    // time.
    const QColor light_failed = colour(1);
    w->set_dark(true);
    EXPECT_NE(colour(1), light_failed);
    const auto reason_tip =
        w->model()->data(w->model()->index(1, HistoryModel::Reason), Qt::ToolTipRole).toString().toStdString();
    // The tooltip holds both texts: the sentence that the cell shows and the gateway's own words.
    EXPECT_THAT(reason_tip, HasSubstr("Not taken by the gateway (401)"));
    EXPECT_THAT(reason_tip, HasSubstr("401 Client Error"));
    (void)sent;

    // The columns share the window's width: nothing sticks out or is left
    // over at either size.
    for (int width : {960, 1900}) {
        w->resize(width, 560);
        // The resize reaches the layout through events, so the loop has to run before the widths
        // are read.
        process_for(20ms);
        int total = 0;
        for (int c = 0; c < HistoryModel::ColumnCount; ++c) total += w->table()->columnWidth(c);
        // The viewport is compared, not the window, since frame and scroll bar take their own
        // share. Two pixels are allowed for rounding among seven columns.
        EXPECT_NEAR(total, w->table()->viewport()->width(), 2) << width;
    }
}

// One case for the label's text. The counts are given as all, sent, failed, pending: {9, 6, 2, 1}
// is nine rows, of which six were sent, two failed and one is pending.
struct CountsRow {
    const char* name;
    history::Counts counts;
    std::optional<history::SendStatus> status;
    const char* text;
    // GoogleTest finds this by its name and prints the case's name in a message instead of the raw
    // bytes of the struct.
    friend void PrintTo(const CountsRow& r, std::ostream* os) { *os << r.name; }
};
class HistoryCountsText : public ::testing::TestWithParam<CountsRow> {};
TEST_P(HistoryCountsText, FollowsTheFilterWithPlurals) {
    // Without a status the rows are counted in full and zero parts are dropped. With one, its own
    // count takes the place of the total: {9, 6, 3, 0} under failed reads "3 rows", and a count of
    // zero reads "No rows".
    EXPECT_EQ(history_counts_text(GetParam().counts, GetParam().status), QString::fromUtf8(GetParam().text));
}
// The last argument turns each case's name into the test's name. Such names must be unique and
// made of letters and digits, which is why they are written as one word.
INSTANTIATE_TEST_SUITE_P(
    Rows, HistoryCountsText,
    ::testing::Values(CountsRow{"All", {9, 6, 3, 0}, std::nullopt, "9 rows \u00b7 6 sent \u00b7 3 failed"},
                      CountsRow{"OneRow", {1, 1, 0, 0}, std::nullopt, "1 row \u00b7 1 sent"},
                      CountsRow{"FailedOnly", {9, 6, 3, 0}, SendStatus::failed, "3 rows \u00b7 3 failed"},
                      CountsRow{"OnePending", {9, 6, 2, 1}, SendStatus::pending, "1 row \u00b7 1 pending"},
                      CountsRow{"NoneOfTheStatus", {9, 9, 0, 0}, SendStatus::failed, "No rows"},
                      CountsRow{"Empty", {0, 0, 0, 0}, std::nullopt, "No rows"}),
    [](const auto& row) { return std::string(row.param.name); });

// The open window follows new rows as they are recorded, keeping the
// selection and what the user looks at.
TEST_F(HistoryWindowTest, FollowsNewRowsKeepingSelectionAndScroll) {
    const auto t0 = history::Clock::now() - 2h;
    // A minute apart from two hours ago, so the last one, INV-39, is still in the past and is row
    // 0 of the list.
    for (int i = 0; i < 40; ++i) add("INV-" + std::to_string(i), "P", 201, "{}", t0 + std::chrono::minutes(i));
    refresh_interval_ = 20ms;
    auto w = open();
    // Low enough that 40 rows don't fit; without a scroll range, checked below, the test would
    // prove nothing about the position.
    w->resize(900, 300);
    process_for(20ms);
    select(*w, {10});
    // Remembered by id, not by row: row 10 is INV-29 now and moves to row 11 when a new record
    // comes in above it.
    const std::int64_t chosen = w->model()->row_at(10).id;
    QScrollBar* bar = w->table()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    w->table()->scrollTo(w->model()->index(20, 0), QAbstractItemView::PositionAtTop);
    // The record under the top left corner of the view, found from the pixel, so it is what the
    // user really sees there.
    const std::int64_t top = w->model()->row_at(w->table()->indexAt(QPoint(1, 1)).row()).id;

    add("INV-NEW", "Q", 401, "Error sending media: 401 Client Error: Unauthorized");
    ASSERT_TRUE(process_until([&] { return w->model()->rowCount() == 41; }));
    EXPECT_EQ(w->counts_label()->text(), QString::fromUtf8("41 rows \u00b7 40 sent \u00b7 1 failed"));
    const auto selected = w->table()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    // The selection has followed the record to its new row and has not stayed at row 10, where a
    // different voucher now stands.
    EXPECT_EQ(w->model()->row_at(selected[0].row()).id, chosen);
    EXPECT_EQ(w->model()->row_at(w->table()->indexAt(QPoint(1, 1)).row()).id, top);

    // At the top, the view shows the newest row.
    w->table()->scrollToTop();
    add("INV-NEWER", "Q", 201, "{}");
    ASSERT_TRUE(process_until([&] { return w->model()->rowCount() == 42; }));
    // Someone who is at the top wants to see new rows come in, so here the view keeps its position
    // and not its record.
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(cell(*w, 0, HistoryModel::Voucher), QStringLiteral("Sales INV-NEWER"));
}

// Resend is offered where it can do good: not for an invalid number or a
// document that is gone; for a sent row after the user confirms.
TEST_F(HistoryWindowTest, ResendIsOfferedWhereItCanWorkAndAsksForASentRow) {
    // The document exists and the number is invalid, so the number alone can be the reason that
    // the button is off.
    history::Entry bad;
    bad.when = history::Clock::now() - 1min;
    bad.trn_no = "INV-BAD";
    bad.number = "12";
    bad.document_path = (root_.documents() / "INV-BAD.pdf").string();
    dorvane::testing::write_file(bad.document_path, "%PDF-1.4\n%%EOF\n");
    // Failed before it reached the gateway, so there is no HTTP status: nullopt, not 0.
    history_->complete(history_->record_pending(bad).value(),
                       dorvane::testing::failed_outcome(SendOutcome::Kind::not_sent_locally, std::nullopt,
                                                        "Invalid phone number format."));
    // The counterpart of the entry above: a usable number and a failure that could be resent, but
    // no file.
    add("INV-GONE", "B", 401, "Error sending media: 401 Client Error: Unauthorized", history::Clock::now(), false);
    const auto sent = add("INV-OK", "Verma Electricals", 201, "{}", history::Clock::now() + 1s);
    auto w = open();
    ASSERT_EQ(w->model()->rowCount(), 3);
    select(*w, {2});  // invalid number
    EXPECT_FALSE(w->resend_button()->isEnabled());
    select(*w, {1});  // document gone
    EXPECT_FALSE(w->resend_button()->isEnabled());

    select(*w, {0});
    ASSERT_TRUE(w->resend_button()->isEnabled());
    // A row known to be sent gets a choice, not the yes/no question of an uncertain one, and its
    // default is the button at index 1, which sends nothing.
    w->resend_button()->click();  // unanswered: Cancel, the default
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].kind, "choice");
    // Only the beginning and the end are compared; what stands in the brackets is left open.
    EXPECT_THAT(dialogs_->shown()[0].text, ::testing::StartsWith("Sales INV-OK was sent to Verma Electricals ("));
    EXPECT_THAT(dialogs_->shown()[0].text, ::testing::EndsWith(". Send it again?"));
    EXPECT_EQ(dialogs_->shown()[0].default_button, 1u);
    EXPECT_FALSE(w->resend_running());

    // Index 0 is the button that sends. It is queued before the click, as the dialog is answered
    // within it.
    dialogs_->queue_choice(0);
    bool finished = false;
    QObject::connect(w.get(), &HistoryWindow::resend_finished, [&] { finished = true; });
    w->resend_button()->click();
    ASSERT_TRUE(process_until([&] { return finished; }));
    EXPECT_EQ(gateway_.answered("send"), 1u);
    // The confirmed resend is the second attempt on the same row; the cancelled one left no trace.
    EXPECT_EQ(history_->row(sent)->attempts, 2);
    EXPECT_EQ(history_->row(sent)->status, SendStatus::sent);
}

TEST(UnsentNotice, SaysHowManyAndHidesAtNone) {
    EXPECT_EQ(unsent_notice_text(0), "");
    EXPECT_EQ(unsent_notice_text(1), "1 voucher not sent today — see Tools → Sent History.");
    EXPECT_EQ(unsent_notice_text(3), "3 vouchers not sent today — see Tools → Sent History.");
    EXPECT_EQ(refusal_notice_text(4, "The feature is available only in Plus version"),
              "The gateway refused the last 4 documents: The feature is available only in Plus version");
    QWidget holder;
    std::int64_t n = 2;
    // The notice asks the function for the number at each interval, so changing n is all it takes
    // to change the text. The raw pointer is owned by holder, its Qt parent.
    auto* notice = new UnsentNotice([&] { return n; }, 10ms, &holder);
    // A child widget counts as visible only while its parents are, so the holder has to be shown
    // for the check below to mean anything.
    holder.show();
    // Brings the text up to date at once, with no wait for the first interval.
    notice->refresh();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QStringLiteral("2 vouchers not sent today — see Tools → Sent History."));
    EXPECT_THAT(notice->styleSheet().toStdString(), HasSubstr(warning_color(false)));
    notice->set_dark(true);
    EXPECT_THAT(notice->styleSheet().toStdString(), HasSubstr(warning_color(true)));
    // No call to refresh() this time: the timer alone has to notice that nothing is left and hide
    // the notice.
    n = 0;
    ASSERT_TRUE(process_until([&] { return !notice->isVisible(); }));
}

// The window's share: the Tools entry opens the list, the status area counts
// today's vouchers that did not go out.
class MainWindowHistoryTest : public dorvane::testing::WindowTest {};

TEST_F(MainWindowHistoryTest, ToolsEntryOpensTheListAndTheStatusAreaCountsTodaysFailures) {
    const auto file = history::History::file_in(dir / "Dorvane");
    {
        // Lives in a block of its own, so this History is gone before the main window opens the
        // same file.
        history::History h(file);
        for (int i = 0; i < 2; ++i) {
            history::Entry e;
            e.when = history::Clock::now();
            e.trn_no = "INV-" + std::to_string(i);
            const auto id = h.record_pending(e).value();
            h.complete(id, dorvane::testing::failed_outcome(SendOutcome::Kind::not_taken, 401, "Unauthorized"));
        }
    }
    // Takes effect on the options of the window, so it has to be set before make_window() is
    // called.
    adjust = [&](MainWindowOptions& o) {
        o.history_file = file;
        o.unsent_notice_interval = 20ms;
    };
    MainWindow& w = make_window();
    w.show();
    UnsentNotice* notice = w.findChild<UnsentNotice*>(QStringLiteral("unsent_notice"));
    ASSERT_NE(notice, nullptr);
    // Looks again from the status group downwards, which proves where the notice sits and not just
    // that it exists.
    ASSERT_NE(w.findChild<QWidget*>(QStringLiteral("status_group"))->findChild<UnsentNotice*>(), nullptr);
    ASSERT_TRUE(process_until([&] { return notice->isVisible(); }));
    EXPECT_EQ(notice->text(), QStringLiteral("2 vouchers not sent today — see Tools → Sent History."));
    EXPECT_THAT(notice->styleSheet().toStdString(), HasSubstr(warning_color(false)));
    // The window starts in the light theme, so a single toggle leads to the dark warning colour.
    w.toggle_theme();
    EXPECT_THAT(notice->styleSheet().toStdString(), HasSubstr(warning_color(true)));

    // Goes through the menu bar as a user would, so the test also fails if the action exists but
    // isn't in the Tools menu.
    QAction* entry = nullptr;
    for (QAction* menu : w.menuBar()->actions())
        if (menu->text() == QStringLiteral("Tools"))
            for (QAction* a : menu->menu()->actions())
                if (a->text() == QString::fromUtf8("Sent History…")) entry = a;
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->isEnabled());
    entry->trigger();
    HistoryWindow* list = w.sent_history()->window();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(list->model()->rowCount(), 2);
    entry->trigger();  // raised, not a second one
    // The list is a child of the main window; one child after two triggers means that the first
    // window was used again.
    EXPECT_EQ(w.findChildren<HistoryWindow*>().size(), 1);
}

// A gateway that refuses every document with the same reason: the status
// area says so, until a send goes out.
TEST_F(MainWindowHistoryTest, TheStatusAreaTellsARefusalTheGatewayKeepsGiving) {
    const auto file = history::History::file_in(dir / "Dorvane");
    // Stays open beside the main window, so later sends can be recorded while the window is
    // running and have to be picked up from the file.
    auto h = std::make_shared<history::History>(file);
    const std::string plus = "The feature is available only in Plus version. Check this out: https://waha.devlike.pro/";
    for (int i = 0; i < 3; ++i) {
        history::Entry e;
        e.when = history::Clock::now();
        e.trn_no = "INV-" + std::to_string(i);
        const auto id = h->record_pending(e).value();
        // The kind is given directly: outcome_of would turn a 422 into not_taken, and this test
        // needs refused, three times with the same text.
        h->complete(id, dorvane::testing::failed_outcome(SendOutcome::Kind::refused, 422, plus));
    }
    adjust = [&](MainWindowOptions& o) {
        o.history_file = file;
        o.unsent_notice_interval = 20ms;
    };
    MainWindow& w = make_window();
    w.show();
    UnsentNotice* notice = w.findChild<UnsentNotice*>(QStringLiteral("unsent_notice"));
    ASSERT_NE(notice, nullptr);
    ASSERT_TRUE(process_until([&] { return notice->isVisible(); }));
    // Two lines, the refusal first and the day's count below it, each with its own number.
    EXPECT_EQ(notice->text().toStdString(), "The gateway refused the last 3 documents: " + plus +
                                                "\n3 vouchers not sent today — see Tools → Sent History.");

    history::Entry e;
    e.when = history::Clock::now();
    const auto id = h->record_pending(e).value();
    h->complete(id, dorvane::testing::sent_outcome(201, "{}"));
    // The successful send ends the run of refusals, so the first line goes. The three failures of
    // today remain, and the text now starts with their count.
    ASSERT_TRUE(process_until([&] { return notice->text().startsWith(QStringLiteral("3 vouchers")); }));
}

// The status area's line of today's sends and what became of them, from
// the history; it follows new acks and is hidden while today has none.
TEST_F(MainWindowHistoryTest, TheStatusAreaCountsTodaysSendsDeliveredAndRead) {
    // The numbers are given as sent, delivered, read, not sent.
    EXPECT_EQ(today_line_text({14, 12, 9, 1}), "Today: 14 sent · 12 delivered · 9 read · 1 not sent");
    const auto file = history::History::file_in(dir / "Dorvane");
    auto h = std::make_shared<history::History>(file);
    adjust = [&](MainWindowOptions& o) {
        o.history_file = file;
        o.unsent_notice_interval = 20ms;
    };
    MainWindow& w = make_window();
    w.show();
    auto* line = w.findChild<QWidget*>(QStringLiteral("status_group"))->findChild<TodayLine*>("today_line");
    ASSERT_NE(line, nullptr);
    // Three intervals of 20ms, so the line has had its chance to appear before it is found hidden.
    process_for(60ms);
    EXPECT_FALSE(line->isVisible()) << "nothing sent today";

    const auto now = history::Clock::now();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        history::Entry e;
        e.when = now;
        e.trn_no = "INV-" + std::to_string(i);
        e.chat_id = "919876500012@c.us";
        ids.push_back(h->record_pending(e).value());
        h->complete(ids.back(), dorvane::testing::sent_outcome(201, "{}", "true_919876500012@c.us_" + e.trn_no));
    }
    history::Entry refused;
    refused.when = now;
    // Stores entry and outcome in one step, for a send that ends at once. It adds to the "not
    // sent" part and not to the three sent.
    h->record(refused, dorvane::testing::failed_outcome(SendOutcome::Kind::refused, std::nullopt, "not on WhatsApp"));
    const auto ack = [&](std::int64_t id, int value) {
        history::AckCheck c;
        c.ack = value;
        c.checked = history::Clock::now();
        c.next_check = c.checked + 1min;
        h->record_ack(id, c);
    };
    ack(ids[0], 2);
    ack(ids[1], 3);
    ASSERT_TRUE(process_until([&] { return line->isVisible(); }));
    // A read message counts as delivered too: one ack of 2 and one of 3 give 2 delivered and 1
    // read.
    EXPECT_EQ(line->text(), QString::fromUtf8("Today: 3 sent · 2 delivered · 1 read · 1 not sent"));
    // The third message goes straight to read without a separate delivery, and still raises both
    // numbers, to 3 delivered and 2 read.
    ack(ids[2], 3);
    ASSERT_TRUE(process_until(
        [&] { return line->text() == QString::fromUtf8("Today: 3 sent · 3 delivered · 2 read · 1 not sent"); }));
}

TEST_F(MainWindowHistoryTest, WithoutAHistoryTheEntryIsOffAndNothingIsCounted) {
    // No history_file is set here; the short interval is there so that several rounds pass within
    // the 60ms below.
    adjust = [&](MainWindowOptions& o) { o.unsent_notice_interval = 10ms; };
    MainWindow& w = make_window();
    w.show();
    process_for(60ms);
    EXPECT_FALSE(w.findChild<UnsentNotice*>(QStringLiteral("unsent_notice"))->isVisible());
    EXPECT_FALSE(w.findChild<TodayLine*>(QStringLiteral("today_line"))->isVisible());
    EXPECT_FALSE(w.findChild<QAction*>(QStringLiteral("sent_history_action"))->isEnabled());
    // Running without a history must not create the database as a side effect either.
    EXPECT_FALSE(std::filesystem::exists(history::History::file_in(dir / "Dorvane")));
}

}  // namespace
}  // namespace dorvane::app
