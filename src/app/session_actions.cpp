/*
 * Carries a save, logout or restart through its steps: snapshot or question on the calling thread,
 * slow work on a background thread, result dialog back on the UI thread. save and run each build a
 * work and a done closure that share a heap-allocated result, and in_background wraps the pair in
 * the busy flag. The closures hold copies of the flag, dialogs and callbacks rather than this, so
 * a late finish touches no member of a destroyed SessionActions. show_kept_aside_files stands
 * apart and reports settings files that were set aside.
 */
#include "app/session_actions.h"

#include <vector>

#include "common/log.h"
#include "configuration/config.h"
#include "configuration/installation.h"
#include "configuration/settings_store.h"
#include "gateway/whatsapp_api.h"

namespace dorvane::app {

using configuration::Config;

// check_status must be callable, as the result closures call it without a test. set_busy may be
// empty, and an empty run_in_background counts as a failure to start.
SessionActions::SessionActions(std::shared_ptr<Dialogs> dialogs, std::function<void()> check_status,
                               std::function<void(bool)> set_busy, BackgroundRunner run_in_background)
    : dialogs_(std::move(dialogs)),
      check_status_(std::move(check_status)),
      set_busy_(std::move(set_busy)),
      run_in_background_(std::move(run_in_background)) {}

// The flag goes up before the runner is called, so finish cannot clear it too early. Callers test
// *busy_ first; this method does not.
void SessionActions::in_background(std::function<void()> work, std::function<void()> done) {
    *busy_ = true;
    if (set_busy_) set_busy_(true);
    // The UI half clears the busy state first, so that the result's dialog
    // is shown over a window that works again.
    auto finish = [busy = busy_, set_busy = set_busy_, done = std::move(done)] {
        *busy = false;
        if (set_busy) set_busy(false);
        done();
    };
    // Once the runner has accepted, clearing the busy state is finish's task. When it refuses,
    // neither work nor done runs, so the state is cleared below instead, or the actions would stay
    // blocked. The closures have been given away by then, so there is no second try.
    if (run_in_background_ && run_in_background_(std::move(work), finish)) return;
    *busy_ = false;
    if (set_busy_) set_busy_(false);
    log::error("The action could not start: no thread is available.");
    dialogs_->show_error("Error", "The action could not start: the system has no thread to spare.");
}

// A call while another action runs is dropped without a dialog. The edits are copied into the
// background half, since the caller's object may be gone by the time it runs.
void SessionActions::save(const SettingsEdits& edits, std::function<void()> saved) {
    if (*busy_) return;
    // Written by the background half, read by the UI half after it.
    auto error = std::make_shared<std::string>();
    auto work = [edits, error] {
        try {
            // The last save writes the whole tree: its result is the one that
            // tells whether the settings are stored.
            const Status stored = configuration::settings_store().change([&edits](Config& cfg) {
                using configuration::GatewaySettings;
                using configuration::store_setting;
                store_setting(cfg, &configuration::Settings::watch_directories, edits.watch_directories);
                store_setting(cfg, &GatewaySettings::api_key, edits.api_key);
                store_setting(cfg, &GatewaySettings::session, edits.session);
                // Read from the tree being changed, so a base URL that is already stored is
                // written back as it was; only an empty one is replaced by the installation's
                // default.
                std::string base_url = configuration::settings_from_tree(cfg.config()).gateway.base_url;
                if (base_url.empty()) base_url = configuration::installation_settings().default_base_url;
                store_setting(cfg, &GatewaySettings::base_url, base_url);
            });
            // A refused write is no exception: it comes back as a status, and the text put in
            // error carries it to the UI half.
            if (!stored) {
                // The settings in force are the ones stored before.
                log::error("Configuration could not be saved: {}", stored.error_message());
                *error = "Configuration could not be saved: " + stored.error_message();
                return;
            }
        } catch (const std::exception& e) {
            // Only a configuration folder that cannot be made gets here.
            log::error_trace("Error saving configuration: {}", e.what());
            *error = std::string("Failed to save configuration: ") + e.what();
            return;
        }
    };
    auto done = [dialogs = dialogs_, check = check_status_, saved = std::move(saved), error] {
        // Empty means success. Both failure paths put a fixed prefix before the reason, so the
        // text is not empty even if the reason is.
        if (!error->empty()) {
            dialogs->show_error("Error", *error);
            return;
        }
        // Runs before the dialog, which may block until the user closes it; the caller's follow-up
        // does not wait for that click.
        if (saved) saved();
        dialogs->show_info("Configuration Saved",
                           "Configuration has been saved successfully.\n\nWhatsApp status will re-check and the file "
                           "watcher will restart if connected.");
        check();
    };
    in_background(std::move(work), std::move(done));
}

void show_kept_aside_files(Dialogs& dialogs) {
    // Taking the list also empties it, so a second call does not repeat the same files.
    const std::vector<configuration::KeptAside> kept = configuration::take_kept_aside_files();
    if (kept.empty()) return;
    // What happened and what to do; the parser's words are for support.
    std::string details;
    for (const configuration::KeptAside& k : kept) {
        if (!details.empty()) details += "\n";
        details += k.file_name + ": " + k.reason;
    }
    // The text names only the last file set aside, while the details list each one on a line of
    // its own. With files A and B the text says B and the details hold "A: reason" and "B:
    // reason".
    dialogs.show_warning_details("Warning",
                                 "Your settings file could not be read and was set aside as " + kept.back().file_name +
                                     ". Please enter the API key, session and folders again.",
                                 details);
}

// The words and the switch that make run() a logout or a restart. failed_log and error_text are
// fmt patterns with one {} for the error; done_log is also read as a pattern, but gets no
// argument, so a literal brace in it would have to be doubled. The pointers must refer to string
// literals, since copies of the struct outlive the call.
struct SessionActions::Texts {
    const char* confirm_title;
    const char* confirm_text;
    const char* confirm_button;
    const char* done_log;
    const char* done_title;
    const char* done_text;
    const char* failed_log;
    const char* error_title;
    const char* error_text;
    // Picks the gateway call in run(): true restarts the session, false logs it out.
    bool restart;
};

// Goes on only for answer 0, the confirm button. Cancel is 1, and a box closed without an answer
// gives an empty optional, which also differs from 0.
void SessionActions::run(const Texts& a) {
    if (*busy_) return;
    // Cancel is the default: both actions stop the sending for a while.
    if (dialogs_->ask_choice(a.confirm_title, a.confirm_text, {a.confirm_button, "Cancel"}, 1) != 0u) return;
    enum class Outcome { sent, not_configured, failed };
    struct Result {
        Outcome outcome = Outcome::sent;
        std::string error;
    };
    auto result = std::make_shared<Result>();
    // The struct is copied because the one built in logout() or restart() is a temporary that is
    // gone before the background half ends.
    auto work = [a, result] {
        try {
            const std::shared_ptr<const configuration::Settings> settings = configuration::settings();
            // The names bind to the gateway members by position, so reordering that struct would
            // swap the values silently. They refer into the object that settings keeps alive for
            // the whole request.
            const auto& [api_key, session, base_url] = settings->gateway;
            // Without a key or session no request is made.
            if (api_key.empty() || session.empty()) {
                result->outcome = Outcome::not_configured;
                return;
            }
            if (a.restart) {
                if (!gateway::restart_session(api_key, session, base_url, {}, &result->error))
                    result->outcome = Outcome::failed;
            } else {
                // A failed logout comes back as the error record, an object
                // with the one text field "error".
                const gateway::Json answer = gateway::logout(api_key, session, base_url);
                // All the conditions count: {"error": "x"} is a failure, whereas an object with a
                // second field next to "error" passes as sent.
                if (answer.is_object() && answer.size() == 1 && answer.contains("error") &&
                    answer["error"].is_string()) {
                    result->outcome = Outcome::failed;
                    result->error = answer["error"].get<std::string>();
                }
            }
        } catch (const std::exception& e) {
            // An exception takes the same path as a refused request, so the user gets the error
            // dialog for it too.
            result->outcome = Outcome::failed;
            result->error = e.what();
        }
    };
    auto done = [a, result, dialogs = dialogs_, check = check_status_] {
        switch (result->outcome) {
            case Outcome::not_configured:
                // Nothing was sent, so the session cannot have changed and no status check is
                // asked for.
                dialogs->show_error("Error", "API Key or Session not configured.");
                return;
            case Outcome::failed:
                log::error(fmt::runtime(a.failed_log), result->error);
                // The status area shows the session as it now stands while
                // the dialog is open.
                check();
                dialogs->show_error(a.error_title, fmt::format(fmt::runtime(a.error_text), result->error));
                return;
            case Outcome::sent:
                log::info(fmt::runtime(a.done_log));
                // Asked for before the dialog, so the check does not wait until the user closes
                // it.
                check();
                dialogs->show_info(a.done_title, a.done_text);
                return;
        }
    };
    in_background(std::move(work), std::move(done));
}

// The texts are matched to the fields of Texts by order alone; a string added or left out here
// shifts the ones after it.
void SessionActions::logout() {
    run({"Confirm Logout",
         "Log out of WhatsApp?\n\nYour phone is unlinked from Dorvane and has to scan a new QR code. No vouchers "
         "are sent until then.",
         "Log Out", "Logout command sent successfully.", "Logout",
         "Logout command sent. The session should restart shortly.", "Logout failed: {}", "Logout Error",
         "Failed to logout: {}", false});
}

// Differs from logout() only in its words and the final true, which selects the restart call.
void SessionActions::restart() {
    run({"Confirm Restart",
         "Restart the WhatsApp session?\n\nNo vouchers are sent until the session works again; the phone stays "
         "linked.",
         "Restart", "Restart command sent successfully.", "Restart",
         "Restart command sent. The session should restart shortly.", "Restart failed: {}", "Restart Error",
         "Failed to restart: {}", true});
}

}  // namespace dorvane::app
