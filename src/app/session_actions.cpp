#include "app/session_actions.h"

#include <vector>

#include "common/log.h"
#include "configuration/config.h"
#include "configuration/installation.h"
#include "dispatch/folder_watcher.h"
#include "gateway/whatsapp_api.h"

namespace dorvane::app {

using configuration::Config;
using configuration::text_or;

SessionActions::SessionActions(std::shared_ptr<Dialogs> dialogs, std::function<void()> check_status)
    : dialogs_(std::move(dialogs)), check_status_(std::move(check_status)) {}

bool SessionActions::save(const SettingsEdits& edits) {
    Status saved;
    try {
        Config cfg;
        cfg.set({"directory", "watch_directories"}, edits.watch_directories);
        cfg.set({"whatsapp", "api_key"}, edits.api_key);
        cfg.set({"whatsapp", "session"}, edits.session);
        std::string base_url = text_or(cfg.get({"whatsapp", "base_url"}, ""));
        if (base_url.empty()) base_url = configuration::installation_settings().default_base_url;
        cfg.set({"whatsapp", "base_url"}, base_url);
        // The last save writes the whole tree: its result is the one that
        // tells whether the settings are stored.
        saved = cfg.save_config();
    } catch (const std::exception& e) {
        // Only a configuration folder that cannot be made gets here.
        log::error_trace("Error saving configuration: {}", e.what());
        dialogs_->show_error("Error", std::string("Failed to save configuration: ") + e.what());
        return false;
    }
    if (!saved) {
        // Nothing to restart the watcher on: the settings in force are the
        // ones stored before.
        log::error("Configuration could not be saved: {}", saved.error_message());
        dialogs_->show_error("Error", "Configuration could not be saved: " + saved.error_message());
        return false;
    }
    dispatch::stop_watch_directory();
    dialogs_->show_info("Configuration Saved",
                        "Configuration has been saved successfully.\n\nWhatsApp status will re-check and the file "
                        "watcher will restart if connected.");
    check_status_();
    return true;
}

void show_kept_aside_files(Dialogs& dialogs) {
    const std::vector<std::string> notices = configuration::take_kept_aside_notices();
    if (notices.empty()) return;
    std::string text;
    for (const std::string& notice : notices) {
        if (!text.empty()) text += "\n\n";
        text += notice;
    }
    dialogs.show_warning("Warning", text);
}

struct SessionActions::Texts {
    const char* confirm_title;
    const char* confirm_text;
    const char* done_log;
    const char* done_title;
    const char* done_text;
    const char* failed_log;
    const char* error_title;
    const char* error_text;
    bool restart;
};

void SessionActions::run(const Texts& a) {
    if (!dialogs_->ask_yes_no(a.confirm_title, a.confirm_text)) return;
    std::string api_key, session, base_url;
    try {
        const Config cfg;
        api_key = text_or(cfg.get({"whatsapp", "api_key"}, ""));
        session = text_or(cfg.get({"whatsapp", "session"}, ""));
        base_url = text_or(cfg.get({"whatsapp", "base_url"}, ""));
    } catch (const std::exception& e) {
        log::error(fmt::runtime(a.failed_log), e.what());
        dialogs_->show_error(a.error_title, fmt::format(fmt::runtime(a.error_text), e.what()));
        return;
    }
    if (api_key.empty() || session.empty()) {
        dialogs_->show_error("Error", "API Key or Session not configured.");
        return;
    }
    try {
        if (a.restart)
            (void)gateway::restart_session(api_key, session, base_url);
        else
            (void)gateway::logout(api_key, session, base_url);
    } catch (const std::exception& e) {
        log::error(fmt::runtime(a.failed_log), e.what());
        dialogs_->show_error(a.error_title, fmt::format(fmt::runtime(a.error_text), e.what()));
        return;
    }
    log::info(fmt::runtime(a.done_log));
    dialogs_->show_info(a.done_title, a.done_text);
    check_status_();
}

void SessionActions::logout() {
    run({"Confirm Logout", "Are you sure you want to log out of the current WhatsApp session?",
         "Logout command sent successfully.", "Logout", "Logout command sent. The session should restart shortly.",
         "Logout failed: {}", "Logout Error", "Failed to logout: {}", false});
}

void SessionActions::restart() {
    run({"Confirm Restart", "Are you sure you want to forcefully restart the current WhatsApp session?",
         "Restart command sent successfully.", "Restart", "Restart command sent. The session should restart shortly.",
         "Restart failed: {}", "Restart Error", "Failed to restart: {}", true});
}

}  // namespace dorvane::app
