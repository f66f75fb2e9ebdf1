#pragma once

#include <string>

namespace dorvane::configuration {
struct Settings;
}

// The settings the window shows, taken from one snapshot of the settings
// before the window is built.
namespace dorvane::app {

struct WindowSettings {
    std::string watch_directories;  // the stored list, as it is stored
    std::string api_key;
    std::string session;
    std::string logo_path;      // gui.logo_path: a data URL, or anything else
    std::string business_name;  // company_details.name
    // Footer: contact_details.mobile, website, email; "N/A" when unset.
    std::string mobile, website, email;

    static WindowSettings from(const configuration::Settings& settings);
};

// "*" for each character (code point) of the key.
std::string mask_api_key(const std::string& key);

}  // namespace dorvane::app
