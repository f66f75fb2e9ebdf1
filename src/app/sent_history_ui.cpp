/*
 * Polls a store of sends and passes what it finds to a notice, a line of the day's counts, signals
 * and a window opened on demand. The two widgets pull their figures through callbacks given in the
 * constructor, while a timer of this object's own runs check_failures. All of them get the store
 * from history(), which opens it once and shares it, or gives null when no file is set.
 */
#include "app/sent_history_ui.h"

#include <QAction>
#include <QMenu>
#include <QTimer>
#include <QWidget>
#include <algorithm>

#include "common/log.h"

namespace dorvane::app {

SentHistoryUi::SentHistoryUi(QWidget* main_window, Options options)
    : QObject(main_window), main_window_(main_window), options_(std::move(options)) {
    notice_ = new UnsentNotice(
        [this]() -> std::int64_t {
            // Now is read afresh in each call, so the count starts over at local midnight without
            // a reset.
            const auto h = history();
            if (!h) return 0;
            const auto now = history::Clock::now();
            return h->unsent_since(history::start_of_local_day(now), now);
        },
        options_.notice_interval, main_window);
    today_line_ = new TodayLine(
        [this]() -> history::DayCounts {
            const auto h = history();
            if (!h) return {};
            const auto now = history::Clock::now();
            return h->day_counts(history::start_of_local_day(now), now);
        },
        options_.notice_interval, main_window);
    notice_->set_refusal([this]() -> std::string {
        const auto h = history();
        if (!h) return {};
        const auto run = h->refusal_run();
        // An empty text stands for no run of refusals.
        return run ? refusal_notice_text(run->count, run->reason) : std::string();
    });
    // The first look comes one interval after construction, five seconds with the default, not at
    // once.
    auto* failures = new QTimer(this);
    failures->setInterval(static_cast<int>(options_.notice_interval.count()));
    connect(failures, &QTimer::timeout, this, &SentHistoryUi::check_failures);
    failures->start();
}

void SentHistoryUi::check_failures() {
    if (const auto h = history()) {
        history::Filter failed;
        failed.status = history::SendStatus::failed;
        std::vector<history::Row> rows = h->query(failed, 0, 50);
        // Oldest first, as they happened.
        std::reverse(rows.begin(), rows.end());
        for (const history::Row& r : rows) {
            // Failures from before this object was made are skipped and not remembered. The key
            // includes the attempt count, so row 7 failing at attempt 1 is told once however often
            // it is polled, and told again when attempt 2 fails.
            if (r.last_try < started_ || !told_.insert({r.id, r.attempts}).second) continue;
            Q_EMIT not_sent(QString::fromStdString(r.entry.trn_no),
                            QString::fromStdString(r.entry.party.empty() ? r.entry.number : r.entry.party));
        }
        // Acks are followed for a day after the send: older rows say no more.
        const auto now = history::Clock::now();
        const std::string day = log::format_local_time(now, "%Y-%m-%d");
        // The day is marked as told only when something was found: a count of 0 is asked again at
        // each tick, and after the first hit the query rests until the local date changes.
        if (day != undelivered_day_) {
            const std::int64_t n = h->undelivered_count(now - std::chrono::hours(24), options_.undelivered_after, now);
            if (n > 0) {
                // Set before the signal, so a slot that calls check_failures again does not tell
                // the same day twice.
                undelivered_day_ = day;
                Q_EMIT undelivered(n);
            }
        }
    }
    // Sent after each pass, also when there is no history to look in.
    Q_EMIT failures_checked();
}

// Callers must test for null, the answer when the file path is empty.
std::shared_ptr<history::History> SentHistoryUi::history() {
    if (options_.file.empty()) return nullptr;
    if (!history_) {
        history::Options o;
        o.check_at_open = false;
        o.prune_at_open = false;
        history_ = std::make_shared<history::History>(options_.file, o);
    }
    return history_;
}

void SentHistoryUi::add_to_menu(QMenu* tools_menu) {
    QAction* action = tools_menu->addAction(QString::fromUtf8("Sent History\u2026"), this, [this] { show_window(); });
    action->setObjectName(QStringLiteral("sent_history_action"));
    action->setEnabled(!options_.file.empty());
}

void SentHistoryUi::show_window() {
    const auto h = history();
    if (!h) return;
    // Closing the window deletes it, which also empties the QPointer; the next call then builds a
    // new one, while a window still open only reloads its rows.
    if (!window_) {
        window_ = new HistoryWindow(h, options_.window, main_window_);
        window_->setAttribute(Qt::WA_DeleteOnClose);
        // A new window knows nothing of earlier set_dark calls, so it gets the remembered theme
        // before it is shown.
        window_->set_dark(dark_);
        // What a resend changed shows in the notice at once.
        connect(window_, &HistoryWindow::resend_finished, notice_, &UnsentNotice::refresh);
        connect(window_, &HistoryWindow::resend_finished, today_line_, &TodayLine::refresh);
    } else {
        window_->reload();
    }
    window_->show();
    // A window already open may lie behind others; show() alone would leave it there.
    window_->raise();
    window_->activateWindow();
}

void SentHistoryUi::set_dark(bool dark) {
    dark_ = dark;
    notice_->set_dark(dark);
    if (window_) window_->set_dark(dark);
}

}  // namespace dorvane::app
