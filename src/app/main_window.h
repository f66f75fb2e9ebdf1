#pragma once

#include <QMainWindow>
#include <QRect>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/background_tasks.h"
#include "app/sent_history_ui.h"
#include "app/session_actions.h"
#include "app/theme.h"
#include "app/tray_notices.h"
#include "app/window_settings.h"
#include "common/dialogs.h"
#include "common/log_handlers.h"
#include "status/status_worker.h"

class QLabel;
class QMenu;
class QSystemTrayIcon;

namespace dorvane::app {

class HeaderBar;
class LiveLogView;
class SettingsPanel;
class StatusPanel;
class TrayController;

// The window's comfortable size: every part at the room it asks for.
inline constexpr int kComfortableWidth = 1050;
inline constexpr int kComfortableHeight = 780;
// What a window manager's title bar and borders add, about.
inline constexpr int kFrameAllowance = 40;

// Where a window opens on a free screen area: the comfortable size, less
// where the area is smaller, centred; maximized when the area is lower than
// the comfortable height with its frame.
struct Placement {
    QRect geometry;
    bool maximized = false;
};
Placement initial_placement(const QRect& available);

// The close question's text: how things stand, and what quitting means.
std::string close_question_text(const QString& state);

// Collaborators and waits of the window. The defaults are the product's;
// tests shorten the waits and answer the dialogs from a script.
struct MainWindowOptions {
    // Dialogs of the window's actions; a Qt implementation on the window when
    // empty.
    std::shared_ptr<Dialogs> dialogs;
    // The live-log queue that the logging facility feeds; a fresh (unfed)
    // queue when empty.
    std::shared_ptr<log::LogQueue> log_queue;
    // The folder that "Open Logs" opens.
    std::filesystem::path log_base_dir;
    status::WorkerPauses worker_pauses;
    // The gateway's time-outs and the watcher's waits the worker passes on.
    status::WorkerLimits worker_limits;
    std::chrono::milliseconds update_check_delay{10000};
    // The update check, run on a thread of its own; no check when empty.
    std::function<void(bool silent, std::shared_ptr<Dialogs> dialogs)> check_for_updates;
    // Whether the desktop has a system tray; QSystemTrayIcon's answer when
    // empty.
    std::function<bool()> tray_available;
    // Opens a folder in the file browser; the platform's when empty.
    std::function<void(const std::filesystem::path&)> open_folder;
    // The sent history (history.sqlite3 beside config.json); none when empty.
    std::filesystem::path history_file;
    // How often the status area counts today's unsent vouchers (and the
    // tray looks for new failures).
    std::chrono::milliseconds unsent_notice_interval{5000};
    // This user's own window state (size, position, palette): an INI file,
    // local_app_data_dir()/Dorvane/window.ini when empty.
    std::filesystem::path ui_state_file;
    // The screen area the window may take (the desktop minus task bars); the
    // primary screen's available geometry when empty.
    std::function<QRect()> screen_area;
    // The least time between two tray notifications of vouchers not sent.
    std::chrono::milliseconds not_sent_notice_gap{60000};
};

// The application's one window, composed of its parts: the header (logo and
// theme button), the Status group, the Settings group, the Live Log, the
// footer, the menus and the tray controller. The window reads the settings
// once, owns the status worker and the status queue, shows the queue's
// messages, wires the parts' signals to the session actions, and owns
// closing. UI thread only: the worker reaches it through the status queue
// (whose push wakes the window with a queued call), every thread that logs
// through the live-log queue, the tray's actions through queued calls.
// Destroys itself (deleteLater) at the end of quit_app.
class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(MainWindowOptions options = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    void apply_theme(bool dark);
    void toggle_theme();
    bool dark_mode() const { return dark_mode_; }
    const Palette& colors() const { return *colors_; }

    // Every message on the status queue to the Status group, oldest first.
    // The queue calls for it when a message arrives.
    void show_status_messages();

    void check_status();
    void save_config();
    void logout_session();
    void restart_session();
    // True while Save, Logout or Restart waits for its background half.
    bool busy() const { return actions_.busy(); }

    void ask_quit_or_keep_running();
    void quit_app();
    // The tray icon (the application icon with its mark), once.
    void create_tray_icon();
    // Tools → "Messages…": the business details and the caption templates.
    void show_messages();
    // The tray's Show and Quit: each posts its work to the next turn.
    void show_window();
    void quit_app_from_tray();
    void bring_to_front();

    const std::shared_ptr<status::StatusQueue>& status_queue() const { return status_queue_; }
    status::StatusWorker* status_worker() const { return status_worker_.get(); }
    StatusPanel& status_panel() const { return *status_panel_; }
    SentHistoryUi* sent_history() const { return sent_history_; }
    SettingsPanel& settings_panel() const { return *settings_panel_; }
    QSystemTrayIcon* tray_icon() const;
    TrayController& tray() const { return *tray_; }
    const std::optional<QImage>& logo_image() const;
    // The watch-directory list as last read or saved.
    const std::string& watch_directories() const { return settings_.watch_directories; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void create_menu();
    void style_menus();
    void create_ui();
    void start_threads();
    void run_update_check(bool silent);
    void open_logs();
    void set_busy(bool busy);
    void show_state_in_tray();
    void show_business_notice();
    // The saved size and position, else the comfortable size within the
    // screen's free area (maximized when even that is too low).
    void place_on_screen();
    void save_ui_state();
    QString ui_state_path() const;
    void flush_not_sent_notices();

    MainWindowOptions options_;
    std::shared_ptr<Dialogs> dialogs_;
    WindowSettings settings_;
    SessionActions actions_;
    bool dark_mode_ = false;
    const Palette* colors_ = &LIGHT_PALETTE;
    bool quitting_ = false;
    bool kept_aside_pending_ = false;
    std::shared_ptr<status::StatusQueue> status_queue_;
    status::StatusQueue::WakeToken status_wake_ = 0;
    std::unique_ptr<status::StatusWorker> status_worker_;
    // The worker's send observer for the window's resends; set when the
    // worker is made, before any resend can run.
    std::shared_ptr<dispatch::SendObserver> resend_observer_ = std::make_shared<dispatch::SendObserver>();

    HeaderBar* header_ = nullptr;
    StatusPanel* status_panel_ = nullptr;
    SentHistoryUi* sent_history_ = nullptr;
    SettingsPanel* settings_panel_ = nullptr;
    LiveLogView* live_log_ = nullptr;
    TrayController* tray_ = nullptr;
    std::unique_ptr<NotSentNotices> not_sent_;
    QMenu* tools_menu_ = nullptr;
    QLabel* business_notice_ = nullptr;
    QMenu* help_menu_ = nullptr;
    // Last, so that its tasks are stopped and waited for before anything
    // they may call back into goes.
    BackgroundTasks tasks_{this};
};

}  // namespace dorvane::app
