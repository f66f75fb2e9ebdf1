#include "app/window_settings.h"

#include "common/utf8.h"
#include "configuration/config.h"
#include "configuration/settings.h"

namespace dorvane::app {

WindowSettings WindowSettings::from(const configuration::Settings& settings) {
    WindowSettings s;
    s.watch_directories = settings.watch_directories;
    s.api_key = settings.gateway.api_key;
    s.session = settings.gateway.session;
    s.logo_path = settings.logo_path;
    s.business_name = configuration::text_or(settings.business_name);
    s.mobile = settings.mobile;
    s.website = settings.website;
    s.email = settings.email;
    return s;
}

// Counts code points rather than bytes, so a key of three characters that takes four bytes gives
// three asterisks. The parentheses matter: braces would select the initializer-list constructor.
std::string mask_api_key(const std::string& key) { return std::string(utf8::length(utf8::sanitize(key)), '*'); }

}  // namespace dorvane::app
