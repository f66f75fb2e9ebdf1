#pragma once

#include <QObject>
#include <QPointer>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "app/history_window.h"
#include "app/today_line.h"
#include "app/unsent_notice.h"

class QMenu;
class QWidget;

namespace dorvane::app {

// The window's share of the sent history: Tools → "Sent History…", the
// status area's line of today's sends and its notice of today's unsent
// vouchers, the daily count of sent vouchers not delivered, and the Sent
// History window. Reads through a History of its own, opened on first use without
// the start-up's check and pruning (the status worker's History does those on
// its own thread). With an empty file there is no history: the menu entry is
// disabled and the notice stays hidden. UI thread only.
class SentHistoryUi final : public QObject {
    Q_OBJECT

public:
    struct Options {
        std::filesystem::path file;
        // The notice's and the today line's count interval.
        std::chrono::milliseconds notice_interval{5000};
        // A sent voucher not delivered this long after its send is told
        // (undelivered), once a day.
        std::chrono::hours undelivered_after{6};
        // The window's collaborators (dialogs, choosers, resend).
        HistoryWindowOptions window;
    };

    SentHistoryUi(QWidget* main_window, Options options);

    // Adds "Sent History…" to the menu.
    void add_to_menu(QMenu* tools_menu);
    // The notice, for the status area to hold.
    UnsentNotice* notice() const { return notice_; }
    // The "Today: …" line, for the status area to hold.
    TodayLine* today_line() const { return today_line_; }
    // Opens the Sent History window, or raises it when it is open.
    void show_window();
    HistoryWindow* window() const { return window_; }
    void set_dark(bool dark);
    // Looks for sends that failed since the last look (since the window was
    // made, at the first): not_sent for each; then, once a local day, for
    // sends of the last 24 hours still not delivered undelivered_after their
    // send: undelivered when there are any; then failures_checked. Runs
    // every notice interval by itself.
    void check_failures();

Q_SIGNALS:
    // A voucher and recipient that failed: its TRN_NO and party (the number
    // when the party is empty).
    void not_sent(const QString& trn_no, const QString& party);
    void undelivered(std::int64_t count);
    void failures_checked();

private:
    std::shared_ptr<history::History> history();

    QWidget* main_window_;
    Options options_;
    std::shared_ptr<history::History> history_;
    UnsentNotice* notice_ = nullptr;
    TodayLine* today_line_ = nullptr;
    // The local day ("YYYY-MM-DD") whose undelivered count has been told.
    std::string undelivered_day_;
    QPointer<HistoryWindow> window_;
    bool dark_ = false;
    history::TimePoint started_ = history::Clock::now();
    // The failed attempts told already, by row id and attempt.
    std::set<std::pair<std::int64_t, int>> told_;
};

}  // namespace dorvane::app
