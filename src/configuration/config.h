#pragma once

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "configuration/installation.h"

namespace dorvane::configuration {

// JSON tree that keeps the order of object keys.
using Json = nlohmann::ordered_json;

// The process-wide re-entrant store lock: held for every construction of a
// Config and for every save.
std::recursive_mutex& store_lock();

// The configuration store over config.json in the shared data folder
// (ALLUSERSPROFILE/<app_name>, else ~/.config/<app_name>). Constructing a
// store is loading it: read, merge over the defaults, unseal the API key, run
// the migrations, save. Reports through single lines on standard output,
// never through the log. A store belongs to the thread that made it; it never
// reloads, so a change saved by another store shows only in stores made later.
//
// The API key (whatsapp.api_key) is held in plain in the tree and written
// sealed for this machine ("sealed:v1:" and base64); a key that cannot be
// sealed fails that save rather than being written in plain.
class Config final {
public:
    // installation gives the default base URL and the migrations' retired
    // hosts and provisioned keys. Throws std::filesystem::filesystem_error
    // when the folder cannot be made.
    explicit Config(std::string app_name = "Dorvane", InstallationSettings installation = installation_settings());

    // Value at the key path, or default_value when missing, when the path runs
    // through a non-object, or when the value is an empty object.
    Json get(std::initializer_list<std::string_view> keys, const Json& default_value = nullptr) const;

    // Stores value at the key path (replacing non-objects on the way by
    // objects) and saves at once; never fails towards the caller. An empty
    // path changes nothing.
    void set(std::initializer_list<std::string_view> keys, Json value);

    // Writes the whole tree to config.json; never fails towards the caller.
    void save_config();

    const std::filesystem::path& config_dir() const { return config_dir_; }
    const std::filesystem::path& path() const { return path_; }
    const Json& config() const { return config_; }

private:
    Json _get_default_config_structure() const;
    void _load_config();
    static Json& _merge_configs(Json& default_value, const Json& custom);
    void _migrate_api_key();
    // Folds directory.watch_directory of the loaded file into
    // directory.watch_directories; saves when the file had the legacy key.
    void _fold_legacy_watch_directory(const Json& loaded);

    std::filesystem::path config_dir_;
    std::filesystem::path path_;
    Json config_;
    Json _default_config;
    InstallationSettings installation_;
};

// The folders of a directory.watch_directories value: the pieces between
// semicolons, white space trimmed from both ends, empty pieces dropped, in
// their order. The one reading of that list for the store, the watcher and
// the window.
std::vector<std::string> split_watch_directories(std::string_view list);

// Text of a string value, or fallback for anything else.
std::string text_or(const Json& value, std::string_view fallback = "");

}  // namespace dorvane::configuration
