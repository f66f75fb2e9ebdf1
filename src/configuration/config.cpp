#include "configuration/config.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "common/base64.h"
#include "common/text.h"
#include "common/utf8.h"
#include "configuration/console.h"
#include "configuration/installation.h"
#include "configuration/json_format.h"
#include "configuration/maker_defaults.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/secret_seal.h"
#include "platform/text_encoding.h"

namespace dorvane::configuration {
namespace {

namespace fs = std::filesystem;

// Marks an api_key value as sealed; anything else in that field is a plain key
// written by an older version.
constexpr std::string_view SEALED_PREFIX = "sealed:v1:";
// Bound to the sealed bytes so they cannot be replayed into another field.
constexpr std::string_view API_KEY_PURPOSE = "whatsapp.api_key";

std::string path_text(const fs::path& path) { return platform::to_utf8(path); }

Json template_entry(std::string_view name, std::string_view message) {
    Json entry = Json::object();
    entry["template_name"] = name;
    entry["language"] = "en";
    entry["message"] = message;
    return entry;
}

// The whatsapp.api_key string of a tree, or nullptr when the tree has none.
std::string* api_key_text(Json& tree) {
    if (!tree.is_object()) return nullptr;
    auto section = tree.find("whatsapp");
    if (section == tree.end() || !section->is_object()) return nullptr;
    auto key = section->find("api_key");
    if (key == section->end() || !key->is_string()) return nullptr;
    return &key->get_ref<std::string&>();
}

// The member of an object, or null when it is missing.
const Json& member(const Json& object, const std::string& key) {
    static const Json missing;
    auto found = object.find(key);
    return found == object.end() ? missing : *found;
}

}  // namespace

std::recursive_mutex& store_lock() {
    static std::recursive_mutex lock;
    return lock;
}

std::vector<std::string> split_watch_directories(std::string_view list) {
    std::vector<std::string> folders;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        if (const std::string_view piece = text::trim(list.substr(start, end - start)); !piece.empty())
            folders.emplace_back(piece);
        start = end + 1;
    }
    return folders;
}

std::string text_or(const Json& value, std::string_view fallback) {
    if (value.is_string()) return value.get<std::string>();
    return std::string(fallback);
}

Config::Config(std::string app_name, InstallationSettings installation) : installation_(std::move(installation)) {
    std::lock_guard lock(store_lock());
    const platform::SharedDataDir shared = platform::shared_data_dir(app_name);
    config_dir_ = shared.path;
    if (shared.from_home) print_line("Warning: ALLUSERSPROFILE not found, falling back to " + path_text(config_dir_));
    fs::create_directories(config_dir_);
    path_ = config_dir_ / "config.json";
    config_ = Json::object();
    _default_config = _get_default_config_structure();
    _load_config();
}

Json Config::_get_default_config_structure() const {
    std::string business_name(MAKER_COMPANY_NAME);
    business_name += " \nAddress : ";
    business_name += MAKER_STREET_ADDRESS;
    business_name += " \n";
    business_name += MAKER_PHONE;

    std::string logo = "data:image/png;base64,";
    logo += MAKER_LOGO_PNG_BASE64;

    Json tree = Json::object();
    tree["whatsapp"] = {{"base_url", installation_.default_base_url}, {"api_key", ""}, {"session", ""}};
    tree["directory"] = {{"watch_directories", "C:\\Program Files\\TallyPrime\\Tesmir\\meta"}};
    tree["company_details"] = {{"name", business_name}};

    Json templates = Json::object();
    templates["invoice"] = template_entry(
        "Invoice Notification",
        "Hi {{PARTY}},\n\nThank you for your purchase!\n\nYou can view and download your invoice here \n\n"
        "If you have any questions, feel free to contact us.\n\nBest regards,\n{{business_name}}");
    templates["purchase_order"] = template_entry(
        "Purchase Order Notification",
        "Hello {{PARTY}},\n\nWe\u2019ve issued a new purchase order\n\nYou can view the PO document here:\n"
        "Please confirm receipt. Thank you!\n\nRegards,\n{{business_name}}");
    templates["quotation"] =
        template_entry("Quotation Sent",
                       "Hi {{PARTY}},\n\nHere is the quotation as requested:\n\n"
                       "\U0001F389 Quotation #: {{quotation_number}}\n"
                       "\U0001F5D3\uFE0F Date: {{quotation_date}}\n"
                       "\U0001F4B0 Total Estimate: {{quotation_amount}}\n\n"
                       "View/download the quotation here:\n\U0001F517 {{quotation_link}}\n\n"
                       "Let us know if you have any questions or would like to proceed.\n\nThanks,\n{{business_name}}");
    templates["payment_reminder"] =
        template_entry("Payment Reminder",
                       "Hi {{PARTY}},\n\nJust a friendly reminder that your payment is due:\n\n"
                       "\U0001F9FE Invoice #: {{invoice_number}}\n"
                       "\U0001F4B0 Amount Due: {{amount_due}}\n"
                       "\U0001F4C5 Due Date: {{due_date}}\n\n"
                       "You can pay here:\n\U0001F517 {{payment_link}}\n\n"
                       "If you've already made the payment, please ignore this message.\n\nThanks for your business!\n"
                       "{{business_name}}");
    tree["templates"] = std::move(templates);

    tree["contact_details"] = {{"mobile", MAKER_MOBILE}, {"website", MAKER_WEBSITE}, {"email", MAKER_EMAIL}};
    tree["gui"] = {{"logo_path", std::move(logo)}};
    return tree;
}

void Config::_load_config() {
    Json loaded = Json::object();
    const std::string where = path_text(path_);
    std::error_code ec;
    if (fs::exists(path_, ec)) {
        auto bytes = platform::read_file(path_);
        if (!bytes) {
            print_line("Error reading config.json from " + where + ": " + bytes.error_message() +
                       ". Will use default config and attempt to save.");
        } else {
            // A file edited by hand may be in the system's code page rather
            // than UTF-8 (Windows' "ANSI"); read it as such instead of
            // replacing the user's settings with the defaults.
            if (!utf8::is_valid(*bytes)) {
                if (auto converted = platform::system_codepage_to_utf8(*bytes)) *bytes = std::move(*converted);
            }
            auto parsed = parse_config_text(*bytes);
            if (auto* value = std::get_if<Json>(&parsed)) {
                loaded = std::move(*value);
                print_line("Info: Loaded config.json from " + where);
            } else if (const auto& failure = std::get<ParseFailure>(parsed);
                       failure.kind == ParseFailure::Kind::Decode) {
                print_line("Error reading config.json from " + where + ": " + failure.message +
                           ". Will use default config and attempt to save.");
            } else {
                print_line("Warning: config.json at " + where +
                           " is empty or malformed. Will use default config and attempt to save.");
            }
        }
    } else {
        print_line("Info: config.json not found at " + where + ". Creating a default config.");
    }

    config_ = std::move(_merge_configs(_default_config, loaded));
    _default_config = Json::object();

    if (std::string* key = api_key_text(config_); key && key->starts_with(SEALED_PREFIX)) {
        std::string plain;
        if (auto sealed = base64::decode(std::string_view(*key).substr(SEALED_PREFIX.size())))
            plain = platform::unseal_secret(*sealed, API_KEY_PURPOSE).value_or("");
        *key = std::move(plain);
    }

    _migrate_api_key();
    _fold_legacy_watch_directory(loaded);
    save_config();
}

Json& Config::_merge_configs(Json& default_value, const Json& custom) {
    if (!custom.is_object()) return default_value;
    for (auto& [key, value] : default_value.items()) {
        auto found = custom.find(key);
        if (found == custom.end()) continue;
        if (value.is_object() && found->is_object()) {
            _merge_configs(value, *found);
        } else {
            value = *found;
        }
    }
    return default_value;
}

void Config::_migrate_api_key() {
    auto section = config_.find("whatsapp");
    if (section == config_.end() || !section->is_object()) return;
    const std::string session = text_or(member(*section, "session"));
    const std::string api_key = text_or(member(*section, "api_key"));
    const std::string base_url = text_or(member(*section, "base_url"));

    const InstallationSettings& installation = installation_;
    bool changed = false;
    for (const std::string& host : installation.retired_hosts) {
        if (!host.empty() && base_url.find(host) != std::string::npos) {
            (*section)["base_url"] = installation.default_base_url;
            print_line("Info: Successfully migrated base URL to " + installation.default_base_url);
            changed = true;
            break;
        }
    }
    for (const auto& [name, key] : installation.provisioning) {
        if (name != session) continue;
        if (key != api_key) {
            (*section)["api_key"] = key;
            print_line("Info: Successfully migrated API key for session '" + session + "'");
            changed = true;
        }
        break;
    }
    if (changed) save_config();
}

void Config::_fold_legacy_watch_directory(const Json& loaded) {
    if (!loaded.is_object()) return;
    auto loaded_directory = loaded.find("directory");
    if (loaded_directory == loaded.end() || !loaded_directory->is_object()) return;
    auto legacy = loaded_directory->find("watch_directory");
    if (legacy == loaded_directory->end()) return;

    // The merge keeps a non-object directory section as the file had it;
    // then there is no list to fold into.
    Json& directory = config_["directory"];
    if (legacy->is_string() && directory.is_object()) {
        const std::string& folder = legacy->get_ref<const std::string&>();
        if (!loaded_directory->contains("watch_directories")) {
            directory["watch_directories"] = folder;
        } else if (const Json& current = directory["watch_directories"]; current.is_string() && !folder.empty()) {
            const std::string& list = current.get_ref<const std::string&>();
            const auto folders = split_watch_directories(list);
            const bool present = std::find(folders.begin(), folders.end(), text::trim(folder)) != folders.end();
            if (!present) directory["watch_directories"] = list.empty() ? folder : list + ";" + folder;
        }
    }
    save_config();
}

Json Config::get(std::initializer_list<std::string_view> keys, const Json& default_value) const {
    const Json* current = &config_;
    for (std::string_view key : keys) {
        if (!current->is_object()) return default_value;
        auto found = current->find(key);
        if (found == current->end()) return default_value;
        current = &*found;
    }
    if (current->is_object() && current->empty()) return default_value;
    return *current;
}

void Config::set(std::initializer_list<std::string_view> keys, Json value) {
    if (keys.size() == 0) return;
    Json* current = &config_;
    auto last = keys.end() - 1;
    for (auto it = keys.begin(); it != last; ++it) {
        Json& next = (*current)[std::string(*it)];
        if (!next.is_object()) next = Json::object();
        current = &next;
    }
    (*current)[std::string(*last)] = std::move(value);
    save_config();
}

void Config::save_config() {
    const std::string where = path_text(path_);
    std::string error;
    {
        std::lock_guard lock(store_lock());
        try {
            Status written;
            if (const std::string* key = api_key_text(config_); key && !key->empty()) {
                auto sealed = platform::seal_secret(*key, API_KEY_PURPOSE);
                if (!sealed) {
                    error = sealed.error_message();
                } else {
                    Json tree = config_;
                    *api_key_text(tree) = std::string(SEALED_PREFIX) + base64::encode(*sealed);
                    written = platform::replace_file_atomically(path_, dump_config_text(tree));
                }
            } else {
                written = platform::replace_file_atomically(path_, dump_config_text(config_));
            }
            if (error.empty() && !written) error = written.error_message();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (error.empty()) {
        print_line("Info: Configuration saved to " + where);
    } else {
        print_line("Error saving configuration to " + where + ": " + error);
    }
}

}  // namespace dorvane::configuration
