#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/dialogs.h"

// The Settings group's actions as plain code over the dialogs: Save, Logout
// and Restart against the settings store and the gateway. No widgets.
// Each action asks its question on the calling (UI) thread, hands the slow
// part (the store's writes, the gateway request) to the
// background runner, and shows its result's dialog when the runner brings
// the outcome back to the UI thread. While the slow part runs the action is
// busy: set_busy(true) before it starts, set_busy(false) just before the
// result's dialog.
namespace dorvane::app {

// What the Settings group holds when Save is pressed.
struct SettingsEdits {
    std::string watch_directories;  // the rows joined by ";"
    std::string api_key;
    std::string session;
};

// Shows, in one warning dialog titled "Warning", that the settings file was
// set aside and has to be entered again, with the parser's reason for each
// file kept aside in this process since the last call under its details.
// Shows nothing when there are none.
void show_kept_aside_files(Dialogs& dialogs);

// Runs work on a background thread, then done on the UI thread (a queued
// call); done is dropped when its receiver is gone. False when no thread
// could be started (nothing runs).
using BackgroundRunner = std::function<bool(std::function<void()> work, std::function<void()> done)>;

class SessionActions final {
public:
    // check_status asks the status worker for a check at once; set_busy
    // disables the buttons and shows the busy status.
    SessionActions(std::shared_ptr<Dialogs> dialogs, std::function<void()> check_status,
                   std::function<void(bool busy)> set_busy, BackgroundRunner run_in_background);

    // Writes the edits (and the default base URL when none is stored),
    // confirms and asks for a check; saved runs on the UI thread before the
    // confirmation when the writes succeeded (the window tells the status
    // worker there, which restarts its watcher).
    void save(const SettingsEdits& edits, std::function<void()> saved = {});
    // Ask, then send logout / restart with the saved key and session,
    // confirm and ask for a check.
    void logout();
    void restart();
    bool busy() const { return *busy_; }

private:
    struct Texts;
    void run(const Texts& texts);
    // Marks busy and runs work then done; a failure to start shows error.
    void in_background(std::function<void()> work, std::function<void()> done);

    std::shared_ptr<Dialogs> dialogs_;
    std::function<void()> check_status_;
    std::function<void(bool)> set_busy_;
    BackgroundRunner run_in_background_;
    std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
};

}  // namespace dorvane::app
