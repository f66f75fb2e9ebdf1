#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/dialogs.h"

// The Settings group's actions as plain code over the dialogs: Save, Logout
// and Restart against the configuration store and the gateway. No widgets;
// runs on the thread that calls it (the UI thread, which the gateway
// requests then hold for their length).
namespace dorvane::app {

// What the Settings group holds when Save is pressed.
struct SettingsEdits {
    std::string watch_directories;  // the rows joined by ";"
    std::string api_key;
    std::string session;
};

// Shows, in one warning dialog titled "Warning", the notices of the
// configuration files that were kept aside in this process since the last
// call ("config.json could not be used (...); kept as ...; defaults in
// use."). Shows nothing when there are none.
void show_kept_aside_files(Dialogs& dialogs);

class SessionActions final {
public:
    // check_status asks the status worker for a check at once.
    SessionActions(std::shared_ptr<Dialogs> dialogs, std::function<void()> check_status);

    // Writes the edits (and the default base URL when none is stored), stops
    // the folder watcher, confirms and asks for a check. False when the
    // configuration could not be written (the error is shown).
    bool save(const SettingsEdits& edits);
    // Ask, then send logout / restart with the saved key and session,
    // confirm and ask for a check.
    void logout();
    void restart();

private:
    struct Texts;
    void run(const Texts& texts);

    std::shared_ptr<Dialogs> dialogs_;
    std::function<void()> check_status_;
};

}  // namespace dorvane::app
