#pragma once

// What the window tests share: a QApplication on the offscreen platform, a
// gateway on 127.0.0.1, a configuration folder of their own and a window
// built over it with scripted dialogs.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/main_window.h"
#include "common/log.h"
#include "common/log_handlers.h"
#include "configuration/config.h"
#include "dispatch/folder_watcher.h"
#include "fake_gateway.h"
#include "log_capture.h"
#include "scripted_dialogs.h"
#include "test_support.h"

namespace dorvane::testing {

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // Wine passes no QT_* variable on to a Windows program, so
        // scripts/test-windows names the platform (the windows plugin with
        // fontengine=freetype) in DORVANE_TEST_QPA_PLATFORM instead.
        if (!qEnvironmentVariableIsEmpty("DORVANE_TEST_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", qgetenv("DORVANE_TEST_QPA_PLATFORM"));
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // Also given as -platform: the windows plugin reads its options from
        // the command line only.
        static std::string platform = qgetenv("QT_QPA_PLATFORM").toStdString();
        static int argc = 3;
        static char name[] = "dorvane_app_test";
        static char option[] = "-platform";
        static char* argv[] = {name, option, platform.data(), nullptr};
        app_ = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }

private:
    QApplication* app_ = nullptr;
};

inline ::testing::Environment* const qt_environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs the event loop until cond holds or the time is up.
inline bool process_until(const std::function<bool()>& cond,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

inline void process_for(std::chrono::milliseconds time) {
    process_until([] { return false; }, time);
}

// Scripted answers, and a hook that runs whenever a dialog is shown (to
// look at the world at that moment).
class ProbeDialogs final : public Dialogs {
public:
    ScriptedDialogs script;
    std::function<void(const std::string& kind, const std::string& title)> on_show;

    void show_info(const std::string& t, const std::string& x) override { hook("info", t), script.show_info(t, x); }
    void show_warning(const std::string& t, const std::string& x) override {
        hook("warning", t), script.show_warning(t, x);
    }
    void show_error(const std::string& t, const std::string& x) override { hook("error", t), script.show_error(t, x); }
    bool ask_yes_no(const std::string& t, const std::string& x) override {
        hook("yes_no", t);
        return script.ask_yes_no(t, x);
    }
    Answer ask_yes_no_cancel(const std::string& t, const std::string& x) override {
        hook("yes_no_cancel", t);
        return script.ask_yes_no_cancel(t, x);
    }
    std::optional<std::size_t> ask_choice(const std::string& t, const std::string& x,
                                          const std::vector<std::string>& buttons, std::size_t def) override {
        hook("choice", t);
        return script.ask_choice(t, x, buttons, def);
    }
    void show_warning_details(const std::string& t, const std::string& x, const std::string& d) override {
        hook("warning", t), script.show_warning_details(t, x, d);
    }
    std::optional<std::string> choose_folder() override {
        hook("folder", "");
        return script.choose_folder();
    }

private:
    void hook(const std::string& kind, const std::string& title) {
        if (on_show) on_show(kind, title);
    }
};

// A gateway on 127.0.0.1 answering as the window tests expect: the session
// STARTING, sends taken with {"id":"x"}, logout and restart with {"ok":true}.
class WindowGateway : public FakeGateway {
public:
    WindowGateway() {
        answer("start", {200, R"({"ok":true})"});
        answer("send", {200, R"({"id":"x"})"});
    }
    // The session commands that came: ("logout" or "restart", the key they carried).
    std::vector<std::pair<std::string, std::string>> session_calls() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : requests())
            if (r.route == "logout" || r.route == "restart") out.emplace_back(r.route, r.header("X-Api-Key"));
        return out;
    }
    // How long logout and restart take to answer.
    void delay_session_calls(std::chrono::milliseconds d) {
        delay("logout", d);
        delay("restart", d);
    }
    // Logout and restart refused as WAHA refuses a session that is not running.
    void refuse_session_calls() {
        const GatewayAnswer refusal{
            422, R"({"statusCode":422,"message":"Session 'default' is not running","error":"Unprocessable Entity"})"};
        answer("logout", refusal);
        answer("restart", refusal);
    }
};

// A configuration folder, a gateway, the log captured in memory and fed to
// a live-log queue, and (after make_window) a window over them.
// The watcher's waits in the window tests: a short settle, the usual stop.
inline const dispatch::WatcherTimings kWatcherTimings{std::chrono::milliseconds(10), std::chrono::milliseconds(5000)};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "home");
        log::set_threshold(log::Level::Info);
        memory.install();
        log::add_handler(std::make_shared<log::QueueHandler>(log_queue));
        configure({{"whatsapp", "api_key"}, "key-123"});
        configure({{"whatsapp", "session"}, "default"});
        configure({{"whatsapp", "base_url"}, gateway.base_url()});
    }

    void TearDown() override {
        if (window) delete window.data();
        log::remove_all_handlers();
    }

    struct Setting {
        std::pair<const char*, const char*> key;
        configuration::Json value;
    };
    void configure(const Setting& s) { configuration::Config().set({s.key.first, s.key.second}, s.value); }

    app::MainWindow& make_window() {
        app::MainWindowOptions o;
        o.dialogs = dialogs;
        o.log_queue = log_queue;
        o.log_base_dir = dir / "logs";
        o.worker_pauses.normal = o.worker_pauses.working = o.worker_pauses.transition = o.worker_pauses.refused =
            o.worker_pauses.gateway_look = std::chrono::minutes(10);
        o.worker_limits.watcher = kWatcherTimings;
        o.tray_available = [this] { return tray_available; };
        o.open_folder = [this](const std::filesystem::path& p) { opened.push_back(p); };
        // This test's own window state, on a large screen.
        o.ui_state_file = dir / "home" / "window.ini";
        o.screen_area = [this] { return screen_area; };
        if (adjust) adjust(o);
        window = new app::MainWindow(std::move(o));
        return *window;
    }

    // Waits until the window's worker watches a folder.
    bool watching(app::MainWindow& w) {
        return process_until([&] { return !w.status_worker()->watched_folders().empty(); });
    }

    // Waits until the worker's first check has ended and its message has
    // reached the display, so that nothing of that check (its message, its
    // log lines) lands in what a test sets up.
    void wait_first_status(app::MainWindow& w) {
        ASSERT_TRUE(process_until([&] { return w.status_worker()->checks_done() > 0 && w.status_queue()->empty(); }));
    }

    // The message texts logged so far.
    std::vector<std::string> logged() const { return memory.messages(); }
    bool was_logged(const std::string& text) const {
        return memory.any([&](const log::Record& r) { return r.message == text; });
    }

    TempDir dir;
    EnvGuard all_users{"ALLUSERSPROFILE", dir.path().string()};
    EnvGuard home{"HOME", (dir.path() / "home").string()};
    WindowGateway gateway;
    LogCapture memory{false};
    std::shared_ptr<log::LogQueue> log_queue = std::make_shared<log::LogQueue>();
    std::shared_ptr<ProbeDialogs> dialogs = std::make_shared<ProbeDialogs>();
    std::function<void(app::MainWindowOptions&)> adjust;
    bool tray_available = true;
    QRect screen_area{0, 0, 1920, 1040};
    std::vector<std::filesystem::path> opened;
    QPointer<app::MainWindow> window;
};

}  // namespace dorvane::testing
