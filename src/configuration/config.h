#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "configuration/installation.h"
#include "configuration/json.h"

namespace dorvane::configuration {

// The process-wide re-entrant store lock: held for every construction of a
// Config and for every save.
std::recursive_mutex& store_lock();

// The configuration store over config.json in the shared data folder
// (ALLUSERSPROFILE/<app_name>, else ~/.config/<app_name>). Constructing a
// store is loading it: read, merge over the defaults, unseal the API key, run
// the migrations, save. Reports through single lines on standard output,
// never through the log. A store belongs to the thread that made it; it never
// reloads, so a change saved by another store shows only in stores made later.
// Readers of the settings ask SettingsStore (settings_store.h) for the
// settings in force instead of loading a store of their own.
//
// The API key (whatsapp.api_key) is held in plain in the tree and written
// sealed for this machine ("sealed:v1:" and base64).
//
// Nothing the user stored is lost by an accident:
// - a file that exists but cannot be used (not JSON, not text, not an
//   object) is moved aside as config.json.broken-YYYYMMDD-HHMMSS before the
//   defaults replace it (the newest five are kept), logged at WARNING and
//   kept for the window (take_kept_aside_notices);
// - a file that cannot be read (permission denied, I/O error) is never
//   replaced: the store holds the defaults and every save of it fails;
// - a sealed key that does not unseal here reads as "" and is written back
//   as it was until a new key is set (logged at WARNING once per process);
// - a key that cannot be sealed is not written in plain: the rest is saved,
//   the field keeps what the file held, and the save fails naming the key.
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

    // Writes the whole tree to config.json and prints its line. The error
    // tells why the file, or the API key in it, was not stored; nothing is
    // thrown.
    Status save_config();

    // The file held a sealed API key that does not unseal on this machine;
    // get yields "" for it, and saves keep the sealed value until a new key
    // is set.
    bool api_key_unreadable() const { return key_unreadable_; }

    const std::filesystem::path& config_dir() const { return config_dir_; }
    const std::filesystem::path& path() const { return path_; }
    const Json& config() const { return config_; }

    // A file's size and modification time.
    struct FileState {
        std::filesystem::file_time_type written;
        std::uintmax_t size = 0;
        bool operator==(const FileState&) const = default;
    };
    // The state of a file now, or nothing when either cannot be read.
    static std::optional<FileState> state_of(const std::filesystem::path& file);
    // The state of config.json as this store last read or wrote it; nothing
    // when the file was not read whole (missing, unreadable, changing while
    // it was read) and not written since.
    std::optional<FileState> last_seen_state() const;

private:
    // Reads the file over a fresh default tree, unseals the key, migrates
    // and saves.
    void load();
    // Lays custom over defaults (objects key by key, anything else whole);
    // keys that only custom has are dropped. Returns defaults.
    static Json& merge_into_defaults(Json& defaults, const Json& custom);
    // The retired-host migration and the API-key provisioning; saves once
    // when either changed something.
    void migrate_gateway_settings();
    // Folds directory.watch_directory of the loaded file into
    // directory.watch_directories; saves when the file had the legacy key.
    void fold_legacy_watch_directory(const Json& loaded);

    // Reads the file: the parsed content, or an empty object after printing
    // why not (and keeping an unusable file aside, or blocking saves).
    Json read_file_content();
    void keep_aside(const std::string& reason);
    void unseal_api_key();
    // The file is as this store last saw it and holds exactly text.
    bool file_already_holds(const std::string& text) const;
    std::optional<FileState> state_on_disk() const;

    std::filesystem::path config_dir_;
    std::filesystem::path path_;
    Json config_;
    InstallationSettings installation_;
    // Why this store must not write the file (it could not read it, or could
    // not keep an unusable one aside); empty when it may.
    std::string save_blocked_;
    // The api_key text as the file holds it (sealed, or plain from an older
    // version) and its plain value; the field is written back unchanged
    // while the key in the tree is that plain value.
    std::string stored_key_field_;
    std::string stored_key_plain_;
    bool key_unreadable_ = false;
    // The file as this store last read or wrote it. A save whose text is
    // exactly that, of a file nobody has touched since, has nothing to
    // write: every start loads and saves an unchanged file, and each write
    // costs the disk two flushes.
    struct OnDisk {
        std::string text;
        FileState state;
    };
    std::optional<OnDisk> on_disk_;
};

// How many times stores of this process have written or moved aside a
// configuration file: a change that a file's size and modification time may
// not show (two saves within the clock's tick).
std::uint64_t config_writes();

// A configuration file kept aside: its new name (in the configuration
// folder), why it could not be used, and the log's WARNING text.
struct KeptAside {
    std::string file_name;
    std::string reason;
    std::string notice;
};

// The files kept aside in this process since the last call, oldest first.
std::vector<KeptAside> take_kept_aside_files();

// The WARNING texts ("config.json could not be used ...; kept as ...") of the
// files kept aside in this process since the last call, oldest first. The
// window shows them once after start.
std::vector<std::string> take_kept_aside_notices();

// How many config.json.broken-* copies a folder keeps.
inline constexpr std::size_t KEPT_BROKEN_FILES = 5;

// The folders of a directory.watch_directories value: the pieces between
// semicolons, white space trimmed from both ends, empty pieces dropped, in
// their order. The one reading of that list for the store, the watcher and
// the window.
std::vector<std::string> split_watch_directories(std::string_view list);

// Text of a string value, or fallback for anything else.
std::string text_or(const Json& value, std::string_view fallback = "");

}  // namespace dorvane::configuration
