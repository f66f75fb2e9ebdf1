#include "app/startup.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "app/main_window.h"
#include "app/qt_dialogs.h"
#include "app/termination_signal.h"
#include "common/log.h"
#include "common/worker.h"
#include "configuration/config.h"
#include "configuration/settings_store.h"
#include "history/history.h"
#include "platform/paths.h"
#include "platform/process_memory.h"
#include "platform/shared_folder.h"
#include "platform/single_instance.h"
#include "update/updater.h"

namespace dorvane::app {

namespace {
// How long the end of a run waits for threads that are still running.
constexpr std::chrono::milliseconds kStopWait{5000};
}  // namespace

std::filesystem::path log_base_dir() { return platform::shared_data_dir("Dorvane").path / "logs"; }

Result<std::shared_ptr<log::LogQueue>> setup_logging(const std::filesystem::path& log_dir, bool shared) {
    if (shared) {
        // Every user of the machine adds a file of their own each day.
        if (const Status made = platform::create_shared_folder(log_dir); !made)
            return make_error("cannot create the log folder: " + made.error_message());
    } else {
        std::error_code ec;
        std::filesystem::create_directories(log_dir, ec);
        if (ec)
            return make_error(
                fmt::format("cannot create the log folder {}: {}", platform::to_utf8(log_dir), ec.message()));
    }
    // The folder is shared by every user of the machine, and the day's file
    // may belong to another one who started Dorvane first: this user's lines
    // then go to a file of its own beside it, else in its own data folder.
    const std::filesystem::path own_dir = platform::local_app_data_dir() / "Dorvane" / "logs";
    const auto day_files = [log_dir, own_dir](log::FileHandler::TimePoint day) {
        return std::vector<std::filesystem::path>{log_dir / log::daily_file_name(day),
                                                  log_dir / log::daily_file_name(day, platform::user_name()),
                                                  own_dir / log::daily_file_name(day)};
    };
    const auto on_fallback = [](const std::filesystem::path&, const std::string& why,
                                const std::filesystem::path& used) {
        log::warning("{}; logging to {} instead", why, platform::to_utf8(used));
    };
    auto file = log::FileHandler::open_daily(day_files, std::chrono::system_clock::now(), on_fallback);
    if (!file) return file.error();
    if (!(*file)->fallback_reason().empty())
        std::cerr << "Dorvane: " << (*file)->fallback_reason() << "; logging to " << platform::to_utf8((*file)->path())
                  << " instead" << std::endl;
    log::remove_all_handlers();
    log::set_threshold(log::Level::Info);
    log::add_handler(*file);
    auto queue = std::make_shared<log::LogQueue>();
    log::add_handler(std::make_shared<log::QueueHandler>(queue));
    if (!(*file)->fallback_reason().empty())
        log::warning("{}; logging to {} instead", (*file)->fallback_reason(), platform::to_utf8((*file)->path()));
    return queue;
}

std::filesystem::path history_file_for_this_user(const std::filesystem::path& shared_dir) {
    const std::filesystem::path shared = history::History::file_in(shared_dir);
    std::string why;
    // SQLite writes the database and, in WAL mode, its two side files.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path file = shared;
        file += suffix;
        std::error_code ec;
        if (*suffix && !std::filesystem::exists(file, ec)) continue;
        if (const Status ok = platform::writable(file); !ok) {
            why = ok.error_message();
            break;
        }
    }
    if (why.empty()) return shared;
    const std::filesystem::path own = history::History::file_in(platform::local_app_data_dir() / "Dorvane");
    log::warning("The shared sent history {} cannot be written ({}); this user's history is kept in {} instead.",
                 platform::to_utf8(shared), why, platform::to_utf8(own));
    return own;
}

int refuse_second_instance(Dialogs& dialogs) {
    std::cerr << "Dorvane is already running." << std::endl;
    dialogs.show_warning("Dorvane", "Dorvane is already running.");
    return 0;
}

int refuse_unchecked_start(Dialogs& dialogs, const std::string& reason) {
    const std::string text = "Dorvane could not make sure it runs only once: " + reason;
    std::cerr << text << std::endl;
    log::error("{}", text);
    dialogs.show_error("Dorvane", text);
    return 1;
}

namespace {

// Closes whatever modal dialog is open, so that the loop it runs returns.
void close_modal_dialogs() {
    while (QWidget* modal = QApplication::activeModalWidget()) {
        auto* dialog = qobject_cast<QDialog*>(modal);
        if (!dialog) break;
        dialog->reject();
        // A dialog that stays open after reject would loop forever here.
        if (QApplication::activeModalWidget() == modal) break;
    }
}

// DORVANE_SCREENSHOT=<light|dark>:<file.png> (read by scripts/screenshots
// only): once the window has painted, switch to the named theme, save the
// window's picture and quit. DORVANE_SCREENSHOT_SIZE=<w>x<h> resizes the
// window first, DORVANE_SCREENSHOT_DELAY=<ms> waits longer (for a QR code
// from a gateway), DORVANE_SCREENSHOT_SCREEN=1 saves the whole screen (the
// window manager's frame and task bar with it), and
// DORVANE_SCREENSHOT_OPEN=history|messages opens Sent History or the
// Messages dialog and saves that instead.
void arm_screenshot(QPointer<MainWindow> window) {
    const std::optional<std::string> shot = platform::env("DORVANE_SCREENSHOT");
    if (!shot) return;
    const std::size_t colon = shot->find(':');
    if (colon == std::string::npos) return;
    const bool dark = shot->substr(0, colon) == "dark";
    const QString file = QString::fromStdString(shot->substr(colon + 1));
    int delay_ms = 1500;
    if (const auto delay = platform::env("DORVANE_SCREENSHOT_DELAY")) delay_ms = std::atoi(delay->c_str());
    if (const auto size = platform::env("DORVANE_SCREENSHOT_SIZE")) {
        int w = 0, h = 0;
        if (std::sscanf(size->c_str(), "%dx%d", &w, &h) == 2) window->resize(w, h);
    }
    const bool whole_screen = platform::env("DORVANE_SCREENSHOT_SCREEN").value_or("") == "1";
    const std::string open = platform::env("DORVANE_SCREENSHOT_OPEN").value_or("");
    QTimer::singleShot(delay_ms, window, [window, dark, file, whole_screen, open] {
        if (dark != window->dark_mode()) window->toggle_theme();
        if (open == "history") window->sent_history()->show_window();
        if (open == "messages") window->show_messages();
        QTimer::singleShot(700, window, [window, file, whole_screen, open] {
            QWidget* shown = window;
            if (open == "history" && window->sent_history()->window()) shown = window->sent_history()->window();
            if (open == "messages")
                if (auto* d = window->findChild<QDialog*>(QStringLiteral("messages_dialog"))) shown = d;
            QPixmap picture;
            if (whole_screen) {
                if (QScreen* screen = QGuiApplication::primaryScreen()) picture = screen->grabWindow(0);
            } else {
                picture = shown->grab();
            }
            const bool saved = picture.save(file, "PNG");
            std::cerr << (saved ? "Saved " : "Could not save ") << file.toStdString() << std::endl;
            window->quit_app();
        });
    });
}

// DORVANE_STARTUP_PROBE=1 (read by bench/app only): writes
// "FIRST_PAINT <steady-clock ns>" to standard error when the window has
// painted for the first time, and quits two seconds later (the benchmark
// reads the process's memory meanwhile). DORVANE_STARTUP_PROBE=qr also
// writes "QR_PAINTED <steady-clock ns>" when the status area has painted
// the gateway's first QR code, and quits two seconds after that instead
// (after 30 s without one).
void write_probe_stamp(const char* what) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::fprintf(stderr, "%s %lld\n", what,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::fflush(stderr);
}

class StartupProbe final : public QObject {
public:
    StartupProbe(MainWindow* window, bool until_qr) : QObject(window), window_(window) {
        window->installEventFilter(this);
        if (until_qr) {
            qr_label_ = window->findChild<QLabel*>(QStringLiteral("qr_label"));
            if (qr_label_) qr_label_->installEventFilter(this);
            QTimer::singleShot(30000, window_, [window = window_] { window->quit_app(); });
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        if (watched == window_ && !painted_) {
            painted_ = true;
            write_probe_stamp("FIRST_PAINT");
            if (!qr_label_) QTimer::singleShot(2000, window_, [window = window_] { window->quit_app(); });
        } else if (watched == qr_label_ && !qr_painted_ && !qr_label_->pixmap().isNull()) {
            qr_painted_ = true;
            write_probe_stamp("QR_PAINTED");
            QTimer::singleShot(2000, window_, [window = window_] { window->quit_app(); });
        }
        return false;
    }

private:
    MainWindow* window_;
    QLabel* qr_label_ = nullptr;
    bool painted_ = false;
    bool qr_painted_ = false;
};

}  // namespace

int run(int argc, char** argv) {
    TerminationSignal& termination = TerminationSignal::install();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dorvane"));
    // Hiding the window in the tray or closing a dialog must not end the run;
    // only the window's destruction does.
    QApplication::setQuitOnLastWindowClosed(false);
    termination.connect_notifier();

    // Before any secret is read: no core file and no other user's debugger
    // may see the plain API key.
    if (const Status protect = platform::protect_process_memory(); !protect)
        std::cerr << "Dorvane: cannot keep this process out of core files: " << protect.error_message() << std::endl;

    // Logging comes before the first configuration store, so that what the
    // store has to tell the user (a file kept aside, a key that cannot be
    // read) reaches the log.
    const std::filesystem::path log_dir = log_base_dir();
    auto log_queue = setup_logging(log_dir, !platform::shared_data_dir("Dorvane").from_home);
    if (!log_queue) {
        std::cerr << "Dorvane: " << log_queue.error_message() << std::endl;
        return 1;
    }

    // One instance per machine, decided before anything reads or writes the
    // settings: a refused start leaves config.json to the running one.
    const std::filesystem::path settings_dir = platform::shared_data_dir("Dorvane").path;
    const Result<platform::InstanceCheck> instance =
        platform::acquire_single_instance(settings_dir, platform::INSTANCE_NAME);
    if (!instance || *instance == platform::InstanceCheck::another_runs) {
        QtDialogs dialogs;
        QObject::connect(&termination, &TerminationSignal::requested, &app, [] { close_modal_dialogs(); });
        if (instance) return refuse_second_instance(dialogs);
        return refuse_unchecked_start(dialogs, instance.error_message());
    }

    // The first load of the settings (with the migrations and their saves);
    // the window and every later reader get this snapshot until the file
    // changes.
    try {
        (void)configuration::settings();
    } catch (const std::exception& e) {
        std::cerr << "Dorvane: cannot read the configuration: " << e.what() << std::endl;
        return 1;
    }

    MainWindowOptions options;
    options.log_queue = *log_queue;
    options.log_base_dir = log_dir;
    // Beside config.json, in the shared settings folder.
    options.history_file = history_file_for_this_user(platform::shared_data_dir("Dorvane").path);
    // The installation's settings, read once here and passed on.
    const configuration::InstallationSettings& installation = configuration::installation_settings();
    options.check_for_updates = [updater = update::updater_options_from_installation(installation)](
                                    bool silent, std::shared_ptr<Dialogs> dialogs) {
        update::check_for_updates(silent, dialogs, updater);
    };
    QPointer<MainWindow> window = new MainWindow(std::move(options));
    QObject::connect(window.data(), &QObject::destroyed, &app, &QCoreApplication::quit);
    // A termination request ends the run as the tray's Quit does.
    QObject::connect(&termination, &TerminationSignal::requested, &app, [window] {
        close_modal_dialogs();
        if (window) QMetaObject::invokeMethod(window.data(), &MainWindow::quit_app, Qt::QueuedConnection);
    });
    window->show();
    arm_screenshot(window);
    if (const auto probe = platform::env("DORVANE_STARTUP_PROBE")) new StartupProbe(window.data(), *probe == "qr");
    QApplication::exec();

    // The window has stopped and waited for its own threads; whatever else
    // still runs is asked once more. Only a thread that does not end is a
    // reason to end the process hard.
    const std::vector<std::string> left = stop_all_workers(kStopWait);
    // Every sent history is merged into its file, whichever way the process
    // ends (a History still held by a thread that did not stop included).
    history::close_all();
    if (!left.empty()) {
        log::error("Threads that did not stop within {} s: {}; ending the process.", kStopWait.count() / 1000,
                   fmt::join(left, ", "));
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace dorvane::app
