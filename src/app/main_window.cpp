#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include "app/application_icon.h"
#include "app/header_bar.h"
#include "app/live_log_view.h"
#include "app/main_frame.h"
#include "app/messages_dialog.h"
#include "app/qt_dialogs.h"
#include "app/settings_panel.h"
#include "app/status_panel.h"
#include "app/tray_controller.h"
#include "app/widget_helpers.h"
#include "common/log.h"
#include "configuration/config.h"
#include "configuration/settings_store.h"
#include "dispatch/resend.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "update/version.h"

// Q_INIT_RESOURCE has to be used outside any namespace; the resources live
// in a static library, so nothing loads them by itself.
static void init_app_resources() { Q_INIT_RESOURCE(app); }

namespace dorvane::app {

namespace {

std::shared_ptr<Dialogs> dialogs_for(const MainWindowOptions& o, QWidget* window) {
    return o.dialogs ? o.dialogs : std::make_shared<QtDialogs>(window);
}

// The actions' slow halves run on a worker of the window's; their UI halves
// come back as a queued call while the window lives.
BackgroundRunner background_runner(BackgroundTasks& tasks) {
    return [&tasks](std::function<void()> work, std::function<void()> done) {
        return tasks.run("dorvane-action", std::move(work), std::move(done));
    };
}

}  // namespace

MainWindow::MainWindow(MainWindowOptions options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      dialogs_(dialogs_for(options_, this)),
      // One snapshot of the settings for everything the window is built with.
      settings_(WindowSettings::from(*configuration::settings())),
      actions_(
          dialogs_, [this] { check_status(); }, [this](bool busy) { set_busy(busy); }, background_runner(tasks_)),
      status_queue_(std::make_shared<status::StatusQueue>()) {
    ::init_app_resources();
    if (!options_.log_queue) options_.log_queue = std::make_shared<log::LogQueue>();
    setWindowTitle(QStringLiteral("Dorvane \u2013 v%1").arg(QString::fromLatin1(update::CURRENT_APP_VERSION)));
    place_on_screen();
    // The palette this user chose last time.
    dark_mode_ = QSettings(ui_state_path(), QSettings::IniFormat).value(QStringLiteral("theme/dark"), false).toBool();
    apply_theme(dark_mode_);

    log::info("Config loaded - Watch Directory: '{}'", settings_.watch_directories);
    log::info("Config loaded - API Key: '{}' (masked)", mask_api_key(settings_.api_key));
    log::info("Config loaded - Session: '{}'", settings_.session);

    SentHistoryUi::Options history_options;
    history_options.file = options_.history_file;
    history_options.notice_interval = options_.unsent_notice_interval;
    history_options.window.dialogs = dialogs_;
    history_options.window.resend = [timeouts = options_.worker_limits.gateway, on_send = resend_observer_](
                                        history::History& h, const std::vector<std::int64_t>& ids) {
        // Sent rows among them have been confirmed by the user.
        dispatch::resend_rows(h, ids, timeouts, *on_send, true);
    };
    sent_history_ = new SentHistoryUi(this, std::move(history_options));
    sent_history_->set_dark(dark_mode_);

    create_menu();
    create_ui();
    status_wake_ = status_queue_->set_wake(
        [this] { QMetaObject::invokeMethod(this, &MainWindow::show_status_messages, Qt::QueuedConnection); });
    start_threads();
    // A settings file that the stores of the start had to keep aside is
    // told once, centred over the window once it is on the screen.
    kept_aside_pending_ = true;
}

MainWindow::~MainWindow() {
    // No wake reaches the window from here on; a call posted before goes
    // with it.
    status_queue_->clear_wake(status_wake_);
    // A window torn down without quit_app (tests) stops its threads as
    // quitting does: the worker, which stops its watcher.
    if (status_worker_) (void)status_worker_->join(options_.worker_limits.watcher.stop_wait);
    (void)tasks_.stop_all(options_.worker_limits.watcher.stop_wait);
}

Placement initial_placement(const QRect& available) {
    Placement p;
    const int width = std::min(kComfortableWidth, available.width());
    const int height = std::min(kComfortableHeight, std::max(0, available.height() - kFrameAllowance));
    p.maximized = available.height() < kComfortableHeight + kFrameAllowance;
    p.geometry = QRect(0, 0, width, height);
    p.geometry.moveCenter(available.center());
    return p;
}

QString MainWindow::ui_state_path() const {
    const std::filesystem::path file = options_.ui_state_file.empty()
                                           ? platform::local_app_data_dir() / "Dorvane" / "window.ini"
                                           : options_.ui_state_file;
    return QString::fromStdString(platform::to_utf8(file));
}

void MainWindow::place_on_screen() {
    const QSettings state(ui_state_path(), QSettings::IniFormat);
    // Qt moves a saved geometry back onto a screen that is there now.
    if (restoreGeometry(state.value(QStringLiteral("window/geometry")).toByteArray())) return;
    QRect available;
    if (options_.screen_area)
        available = options_.screen_area();
    else if (const QScreen* screen = QGuiApplication::primaryScreen())
        available = screen->availableGeometry();
    if (!available.isValid()) available = QRect(0, 0, kComfortableWidth, kComfortableHeight + kFrameAllowance);
    const Placement p = initial_placement(available);
    resize(p.geometry.size());
    move(p.geometry.topLeft());
    if (p.maximized) setWindowState(windowState() | Qt::WindowMaximized);
}

void MainWindow::save_ui_state() {
    QSettings state(ui_state_path(), QSettings::IniFormat);
    state.setValue(QStringLiteral("window/geometry"), saveGeometry());
    state.setValue(QStringLiteral("theme/dark"), dark_mode_);
    state.sync();
}

void MainWindow::start_threads() {
    status_worker_ = std::make_unique<status::StatusWorker>(status_queue_, options_.worker_pauses,
                                                            options_.worker_limits, options_.history_file);
    *resend_observer_ = status_worker_->send_observer();
    status_worker_->start();
    if (options_.check_for_updates)
        QTimer::singleShot(options_.update_check_delay, this, [this] { run_update_check(true); });
}

void MainWindow::run_update_check(bool silent) {
    if (!options_.check_for_updates) return;
    // The update check blocks on the network and on its dialogs: it runs on
    // a thread of its own, which shares the dialogs with the window.
    if (!tasks_.run("dorvane-update-check",
                    [check = options_.check_for_updates, dialogs = dialogs_, silent] { check(silent, dialogs); }))
        log::error("Updater Error: the update check could not start.");
}

void MainWindow::apply_theme(bool dark) {
    colors_ = dark ? &DARK_PALETTE : &LIGHT_PALETTE;
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // On the application, so that every window and dialog (Sent History,
    // message boxes, the folder chooser) takes the palette too.
    QApplication::setPalette(application_palette(*colors_));
    qApp->setStyleSheet(style_sheet(*colors_, ui_font_family()));
    if (settings_panel_) settings_panel_->apply_theme(*colors_, true);
    if (live_log_) live_log_->apply_theme(*colors_, true);
    if (sent_history_) sent_history_->set_dark(dark);
    if (tools_menu_ && help_menu_) style_menus();
}

void MainWindow::style_menus() {
    // The menu bar's own overflow menu among them.
    const QString style = menu_style(*colors_);
    menuBar()->setStyleSheet(style);
    for (QMenu* m : menuBar()->findChildren<QMenu*>()) m->setStyleSheet(style);
}

void MainWindow::toggle_theme() {
    dark_mode_ = !dark_mode_;
    header_->set_dark(dark_mode_);
    apply_theme(dark_mode_);
    QSettings state(ui_state_path(), QSettings::IniFormat);
    state.setValue(QStringLiteral("theme/dark"), dark_mode_);
}

void MainWindow::create_menu() {
    tools_menu_ = menuBar()->addMenu(QStringLiteral("Tools"));
    tools_menu_->addAction(QStringLiteral("Check WhatsApp Status"), this, [this] { check_status(); });
    tools_menu_->addAction(QStringLiteral("Check for Updates"), this, [this] { run_update_check(false); });
    tools_menu_->addAction(QString::fromUtf8("Messages\u2026"), this, [this] { show_messages(); })
        ->setObjectName(QStringLiteral("messages_action"));
    sent_history_->add_to_menu(tools_menu_);
    help_menu_ = menuBar()->addMenu(QStringLiteral("Help"));
    help_menu_->addAction(QStringLiteral("Open Logs"), this, [this] { open_logs(); });
    style_menus();
}

void MainWindow::create_ui() {
    header_ = new HeaderBar(settings_.logo_path);
    connect(header_, &HeaderBar::theme_clicked, this, &MainWindow::toggle_theme);
    header_->set_dark(dark_mode_);
    // The window and the tray show the square application icon; the maker's
    // wide logo stays in the header, where it has the room.
    const QIcon icon = application_icon();
    setWindowIcon(icon);
    QApplication::setWindowIcon(icon);
    status_panel_ = new StatusPanel;
    sent_history_->today_line()->setContentsMargins(10, 0, 10, 10);
    status_panel_->add_line(sent_history_->today_line());
    sent_history_->notice()->setContentsMargins(10, 0, 10, 10);
    status_panel_->add_line(sent_history_->notice());
    // Until the owner has put in their own business, customers would read
    // the sample's name under every message.
    business_notice_ = new QLabel(
        QString::fromUtf8("Set your business name under Tools \u2192 Messages before sending to customers."));
    business_notice_->setObjectName(QStringLiteral("business_notice"));
    business_notice_->setAlignment(Qt::AlignCenter);
    business_notice_->setWordWrap(true);
    business_notice_->setContentsMargins(10, 0, 10, 10);
    set_role(business_notice_, role::UNSAVED_LABEL);
    status_panel_->add_line(business_notice_);
    show_business_notice();
    settings_panel_ = new SettingsPanel(settings_, dialogs_);
    connect(settings_panel_, &SettingsPanel::save_requested, this, &MainWindow::save_config);
    connect(settings_panel_, &SettingsPanel::logout_requested, this, &MainWindow::logout_session);
    connect(settings_panel_, &SettingsPanel::restart_requested, this, &MainWindow::restart_session);
    live_log_ = new LiveLogView(options_.log_queue);
    setCentralWidget(new MainFrame(header_, status_panel_, settings_panel_, live_log_, make_footer(settings_)));

    // The plain widgets get their colours now; the focus outline keeps the
    // toolkit's colour until the first theme switch.
    settings_panel_->apply_theme(*colors_, false);
    live_log_->apply_theme(*colors_, false);

    tray_ = new TrayController(options_.tray_available, this);
    connect(tray_, &TrayController::show_window_requested, this, &MainWindow::show_window);
    connect(tray_, &TrayController::check_status_requested, this, &MainWindow::check_status, Qt::QueuedConnection);
    connect(tray_, &TrayController::open_logs_requested, this, &MainWindow::open_logs, Qt::QueuedConnection);
    connect(tray_, &TrayController::quit_requested, this, &MainWindow::quit_app_from_tray);
    connect(tray_, &TrayController::notification_clicked, sent_history_, &SentHistoryUi::show_window);
    connect(status_panel_, &StatusPanel::display_changed, this, &MainWindow::show_state_in_tray);
    // What fails while the window is hidden is told from the tray.
    not_sent_ = std::make_unique<NotSentNotices>(options_.not_sent_notice_gap);
    connect(sent_history_, &SentHistoryUi::not_sent, this, [this](const QString& trn_no, const QString& party) {
        if (!isVisible() || isMinimized()) not_sent_->add(trn_no.toStdString(), party.toStdString());
    });
    // Sent and never delivered is told once a day, whether the window shows
    // or not: nothing else in the window tells it.
    connect(sent_history_, &SentHistoryUi::undelivered, this,
            [this](std::int64_t count) { not_sent_->add_undelivered(count); });
    connect(sent_history_, &SentHistoryUi::failures_checked, this, &MainWindow::flush_not_sent_notices);
    // The tray keeps watch for the whole run, whenever the desktop has one.
    if (tray_->available()) create_tray_icon();
    show_state_in_tray();
}

void MainWindow::show_business_notice() { business_notice_->setVisible(is_sample_business(settings_.business_name)); }

void MainWindow::show_messages() {
    auto* dialog = new MessagesDialog(dialogs_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &MessagesDialog::saved, this, [this, dialog] {
        settings_.business_name = dialog->business_edit()->toPlainText().toStdString();
        show_business_notice();
    });
    dialog->open();
}

void MainWindow::show_state_in_tray() {
    const StatusDisplay& d = status_panel_->current();
    tray_->set_state(d.health, d.label);
}

void MainWindow::flush_not_sent_notices() {
    if (const auto text = not_sent_->take(NotSentNotices::Clock::now())) tray_->notify(QString::fromStdString(*text));
}

void MainWindow::show_status_messages() {
    for (const status::StatusMessage& message : status_queue_->take_all()) {
        try {
            status_panel_->show_status(message);
        } catch (...) {
            // That message is not shown; the next ones are.
        }
    }
}

void MainWindow::check_status() {
    if (status_worker_) status_worker_->check_now();
}

void MainWindow::save_config() {
    const SettingsEdits edits = settings_panel_->edits();
    actions_.save(edits, [this, edits] {
        settings_panel_->mark_saved(edits);
        if (status_worker_) status_worker_->settings_changed();
        settings_.watch_directories = edits.watch_directories;
        settings_.api_key = edits.api_key;
        settings_.session = edits.session;
    });
}

void MainWindow::set_busy(bool busy) {
    settings_panel_->set_actions_enabled(!busy);
    status_panel_->set_busy(busy);
}

void MainWindow::logout_session() { actions_.logout(); }
void MainWindow::restart_session() { actions_.restart(); }

void MainWindow::showEvent(QShowEvent* event) {
    // The menu bar makes its overflow menu when it is first laid out.
    style_menus();
    QMainWindow::showEvent(event);
    if (kept_aside_pending_) {
        kept_aside_pending_ = false;
        QTimer::singleShot(0, this, [this] { show_kept_aside_files(*dialogs_); });
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    ask_quit_or_keep_running();
}

std::string close_question_text(const QString& state) {
    return state.toStdString() + "\n\nWhile Dorvane is not running, no vouchers are sent.";
}

void MainWindow::ask_quit_or_keep_running() {
    if (quitting_) return;
    // Closing is the moment a shop stops sending without noticing: it is
    // always asked, and keeping Dorvane running is the default answer.
    const std::string text = close_question_text(status_panel_->current().state);
    const bool tray = tray_->available();
    const std::optional<std::size_t> answer = dialogs_->ask_choice(
        "Quit or Minimize", text, {tray ? "Keep running in the tray" : "Keep running", "Quit Dorvane"}, 0);
    if (!answer) return;
    if (*answer == 1) {
        quit_app();
        return;
    }
    if (!tray) {
        // Without a tray the window stays in the task bar, where it can be
        // found again.
        showMinimized();
        return;
    }
    hide();
    create_tray_icon();
    log::info("Application minimized to system tray.");
}

void MainWindow::quit_app() {
    if (quitting_) return;
    quitting_ = true;
    log::info("Quitting application...");
    save_ui_state();
    // The worker stops its watcher as it ends: a send in progress ends.
    if (status_worker_) (void)status_worker_->join(options_.worker_limits.watcher.stop_wait);
    tray_->stop();
    hide();
    deleteLater();
}

void MainWindow::create_tray_icon() { tray_->create_tray_icon(application_icon()); }

void MainWindow::show_window() { QMetaObject::invokeMethod(this, &MainWindow::bring_to_front, Qt::QueuedConnection); }

void MainWindow::quit_app_from_tray() {
    log::info("Quit initiated from system tray.");
    QMetaObject::invokeMethod(this, &MainWindow::quit_app, Qt::QueuedConnection);
}

void MainWindow::bring_to_front() {
    const bool was_hidden = !isVisible();
    // From the tray or the task bar: shown as it was, in front.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
    if (was_hidden) log::info("Main window restored from the system tray.");
}

void MainWindow::open_logs() {
    if (options_.open_folder)
        options_.open_folder(options_.log_base_dir);
    else
        (void)platform::open_folder(options_.log_base_dir);
}

QSystemTrayIcon* MainWindow::tray_icon() const { return tray_->icon(); }
const std::optional<QImage>& MainWindow::logo_image() const { return header_->logo_image(); }

}  // namespace dorvane::app
