#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/installation.h"
#include "configuration/json.h"

namespace dorvane::configuration {

// What a gateway call needs, in the order the calls take it.
struct GatewaySettings {
    std::string api_key;
    std::string session;
    std::string base_url;
    friend bool operator==(const GatewaySettings&, const GatewaySettings&) = default;
};

// The voucher types that have a caption template, by the VOUCHER word of
// their drop files, in the order config.json keeps them.
inline constexpr std::array<std::string_view, 4> CAPTION_VOUCHER_TYPES{"invoice", "purchase_order", "quotation",
                                                                       "payment_reminder"};

// The settings as one load of config.json left them: merged over the
// defaults, migrated, the API key unsealed. A text setting that the file
// holds as something else (a hand edit) reads as its fallback (see the key
// table in settings.cpp); the business details and the caption templates are
// kept as the file holds them, because what is done with a value that is not
// text is the sender's decision.
struct Settings {
    GatewaySettings gateway;
    // The stored list of watch folders, as it is stored (folders joined by
    // ";"); watch_folders() is its reading.
    std::string watch_directories;
    // company_details.name: text, or any value a hand edit put there;
    // "Your Business" when the file has none.
    Json business_name;
    // templates.<type>.message, in the order of CAPTION_VOUCHER_TYPES: text,
    // or any value a hand edit put there; null when the file has none.
    std::array<Json, CAPTION_VOUCHER_TYPES.size()> caption_templates;
    // Footer: "N/A" when unset.
    std::string mobile, website, email;
    std::string logo_path;  // gui.logo_path: a data URL, or anything else
    // The file held a sealed key that does not unseal on this machine; the
    // key reads "" and has to be entered again.
    bool api_key_unreadable = false;

    // The folders of watch_directories (split_watch_directories).
    std::vector<std::string> watch_folders() const;

    // The caption template of a VOUCHER word (exact match), or nullptr for
    // a word that has none.
    const Json* caption_template(std::string_view voucher_type) const;
};

class Config;

// The settings of a configuration tree (the tree of a loaded Config).
Settings settings_from_tree(const Json& tree);

// Store a value at the key of a Settings field with Config::set (which
// saves at once).
void store_setting(Config& config, std::string GatewaySettings::*field, std::string value);
void store_setting(Config& config, std::string Settings::*field, std::string value);
void store_setting(Config& config, Json Settings::*field, Json value);
// Stores the caption template of a voucher type (one of
// CAPTION_VOUCHER_TYPES; any other word stores nothing).
void store_caption_template(Config& config, std::string_view voucher_type, std::string message);

// The tree a new config.json holds: every key of the key table with its
// default, in the table's order (which is the file's order).
Json default_settings_tree(const InstallationSettings& installation);

}  // namespace dorvane::configuration
