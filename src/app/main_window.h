#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/theme.h"
#include "common/dialogs.h"
#include "common/log_handlers.h"
#include "status/status_worker.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

class QTimer;

namespace dorvane::app {

inline constexpr std::array<const char*, 4> WORKING_SPINNER_CHARS{"|", "/", "-", "\\"};

// Collaborators and waits of the window. The defaults are the product's;
// tests shorten the waits and answer the dialogs from a script.
struct MainWindowOptions {
    // Dialogs of the window's actions; a Qt implementation on the window when
    // empty.
    std::shared_ptr<Dialogs> dialogs;
    // The live-log queue that the logging facility feeds; a fresh (unfed)
    // queue when empty.
    std::shared_ptr<log::LogQueue> log_q;
    // The folder that "Open Logs" opens.
    std::filesystem::path log_base_dir;
    status::WorkerPauses worker_pauses;
    // The gateway's time-outs and the watcher's waits the worker passes on.
    status::WorkerLimits worker_limits;
    std::chrono::milliseconds pump_interval{100};
    std::chrono::milliseconds update_check_delay{10000};
    // The update check, run on a thread of its own; no check when empty.
    std::function<void(bool silent, std::shared_ptr<Dialogs> dialogs)> check_for_updates;
    // Whether the desktop has a system tray; QSystemTrayIcon's answer when
    // empty.
    std::function<bool()> tray_available;
    // Opens a folder in the file browser; the platform's when empty.
    std::function<void(const std::filesystem::path&)> open_folder;
};

// The application's one window: header with logo and theme button, the
// Status group (status text, QR code, progress bar), the Settings group, the
// Live Log and the footer; the menus, the close question and the tray icon.
// Owns the status worker and the status queue. Lives on the UI thread and is
// touched by no other thread: the worker reaches it through the status
// queue, every thread that logs through the live-log queue, and the tray's
// actions through queued calls. Destroys itself (deleteLater) at the end of
// quit_app; whoever runs the event loop ends it when the window is gone.
class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(MainWindowOptions options = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Theme
    void apply_theme(bool dark);
    void toggle_theme();
    bool dark_mode() const { return dark_mode_; }
    const Palette& colors() const { return *colors_; }

    // Status and Live Log, each pump re-arming itself.
    void process_status_queue();
    void process_log_queue();
    void update_ui(const status::StatusMessage& message);
    // The same for a message's text form ("qr:" followed by base64).
    void update_ui(const std::string& st);
    void _animate_working_status();
    void append_log(const QString& msg);
    bool spinner_running() const;

    // Settings and session actions
    void check_status();
    void add_directory();
    void remove_directory();
    void toggle_api_key_visibility();
    void save_config();
    void logout_session();
    void restart_session_action();

    // Menus, closing and tray
    void on_closing();
    void quit_app();
    void create_tray_icon();
    void show_window();
    void quit_app_from_tray();
    void _show_window_on_main_thread();

    const std::shared_ptr<status::StatusQueue>& status_q() const { return status_q_; }
    QSystemTrayIcon* tray_icon() const { return tray_icon_; }
    const std::optional<QImage>& logo_image() const { return logo_image_; }
    bool has_qr_image() const { return !qr_image_.isNull(); }
    const std::string& dir_var() const { return dir_var_; }
    status::StatusWorker* status_worker() const { return status_worker_.get(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void create_menu();
    void create_ui();
    void start_threads();
    QWidget* create_header();
    QWidget* create_status_group();
    QWidget* create_settings_group();
    QWidget* create_log_group();
    QWidget* create_footer();
    void load_logo(QLabel* header_label);
    void stop_spinner();
    void set_progress_running(bool running);
    void clear_qr();
    void show_qr(const Result<QImage>& image);
    void stop_tray_icon();
    void open_logs();
    void arm_pump(void (MainWindow::*pump)());
    void share_extra_height();
    struct SessionAction;
    void run_session_action(const SessionAction& action);

    MainWindowOptions options_;
    std::shared_ptr<Dialogs> dialogs_;
    bool dark_mode_ = false;
    const Palette* colors_ = &LIGHT_PALETTE;
    std::string dir_var_;
    std::string api_var_;
    std::string sess_var_;
    bool api_key_visible_ = false;
    std::shared_ptr<status::StatusQueue> status_q_;
    std::shared_ptr<log::LogQueue> log_q_;
    QPointer<QSystemTrayIcon> tray_icon_;
    QPointer<QMenu> tray_menu_;
    std::optional<QImage> logo_image_;
    QPixmap logo_photo_;
    QPixmap qr_image_;
    std::unique_ptr<status::StatusWorker> status_worker_;
    int working_spinner_state_ = 0;
    QTimer* working_spinner_id_ = nullptr;
    bool quitting_ = false;

    QWidget* main_frame_ = nullptr;
    QWidget* header_ = nullptr;
    QWidget* body_ = nullptr;
    QWidget* log_holder_ = nullptr;
    QWidget* footer_ = nullptr;
    QMenu* tools_menu_ = nullptr;
    QMenu* help_menu_ = nullptr;
    QPushButton* theme_btn = nullptr;
    QLabel* status_lbl = nullptr;
    QLabel* qr_lbl = nullptr;
    QProgressBar* progress = nullptr;
    QListWidget* dir_listbox = nullptr;
    QLineEdit* api_entry = nullptr;
    QPushButton* toggle_api_btn = nullptr;
    QLineEdit* sess_entry = nullptr;
    QPlainTextEdit* log_text = nullptr;
};

// "*" for each character (code point) of the key.
std::string mask_api_key(const std::string& key);

// The base64 part of a logo data URL: after the first comma up to the next
// comma or the end; the whole text without a comma.
std::string logo_base64_part(const std::string& text);

// Base64 text decoded as an image and resized with Lanczos to width x height.
Result<QImage> decode_base64_image(std::string_view base64_text, int width, int height);

}  // namespace dorvane::app
