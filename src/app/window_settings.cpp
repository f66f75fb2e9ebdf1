#include "app/window_settings.h"

#include "common/utf8.h"
#include "configuration/config.h"

namespace dorvane::app {

WindowSettings WindowSettings::from(const configuration::Config& cfg) {
    using configuration::text_or;
    WindowSettings s;
    s.watch_directories = text_or(cfg.get({"directory", "watch_directories"}, ""));
    s.api_key = text_or(cfg.get({"whatsapp", "api_key"}, ""));
    s.session = text_or(cfg.get({"whatsapp", "session"}, ""));
    s.logo_path = text_or(cfg.get({"gui", "logo_path"}, ""));
    s.business_name = text_or(cfg.get({"company_details", "name"}, ""));
    s.mobile = text_or(cfg.get({"contact_details", "mobile"}, "N/A"), "N/A");
    s.website = text_or(cfg.get({"contact_details", "website"}, "N/A"), "N/A");
    s.email = text_or(cfg.get({"contact_details", "email"}, "N/A"), "N/A");
    return s;
}

std::string mask_api_key(const std::string& key) { return std::string(utf8::length(utf8::sanitize(key)), '*'); }

}  // namespace dorvane::app
