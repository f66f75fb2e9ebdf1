#include "configuration/config.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "configuration/console.h"
#include "configuration/installation.h"
#include "configuration/json_format.h"
#include "configuration/settings.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/secret_seal.h"
#include "platform/shared_folder.h"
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

// The whatsapp.api_key string of a tree, or nullptr when the tree has none.
std::string* api_key_text(Json& tree) {
    if (!tree.is_object()) return nullptr;
    auto section = tree.find("whatsapp");
    if (section == tree.end() || !section->is_object()) return nullptr;
    auto key = section->find("api_key");
    if (key == section->end() || !key->is_string()) return nullptr;
    return &key->get_ref<std::string&>();
}

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::string to_utf8_name(const fs::path& path) { return platform::to_utf8(path.filename()); }

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parse_reason(const std::string& message) {
    std::string_view text = message;
    if (text.starts_with("[json.exception.")) {
        // A message without the closing "] " is kept whole. as_clause then drops one final full
        // stop, because the reason is placed inside a longer sentence.
        if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text::as_clause(text));
}

// Separate from store_lock, so taking the notices does not have to wait for a store that is
// loading or saving.
std::mutex& notices_lock() {
    static std::mutex lock;
    return lock;
}

// Never destroyed: a background thread may make a store while the process
// ends.
std::vector<KeptAside>& pending_notices() {
    static auto* notices = new std::vector<KeptAside>;
    return *notices;
}

// The member of an object, or null when it is missing.
const Json& member(const Json& object, const std::string& key) {
    // Static because the function returns a reference. The null it holds makes text_or give its
    // fallback, so callers need no check of their own for a missing key.
    static const Json missing;
    auto found = object.find(key);
    return found == object.end() ? missing : *found;
}

std::atomic<std::uint64_t>& writes_by_this_process() {
    static std::atomic<std::uint64_t> writes{0};
    return writes;
}

// The state in which this process last loaded or wrote each configuration
// file (there is one in the product; tests make many). Under the store lock.
std::vector<std::pair<fs::path, Config::FileState>>& seen_files() {
    static auto* seen = new std::vector<std::pair<fs::path, Config::FileState>>;
    return *seen;
}

bool same_as_last_seen(const fs::path& path, const Config::FileState& state) {
    for (const auto& [file, seen] : seen_files())
        if (file == path) return seen == state;
    return false;
}

void remember_seen(const fs::path& path, const Config::FileState& state) {
    for (auto& [file, seen] : seen_files()) {
        if (file == path) {
            seen = state;
            return;
        }
    }
    seen_files().emplace_back(path, state);
}

}  // namespace

std::uint64_t config_writes() { return writes_by_this_process().load(); }

// It has to be re-entrant: the constructor holds it while loading, and the saves made during
// loading lock it again on the same thread.
std::recursive_mutex& store_lock() {
    static std::recursive_mutex lock;
    return lock;
}

std::vector<std::string> split_watch_directories(std::string_view list) {
    std::vector<std::string> folders;
    // A missing semicolon gives npos, which min turns into the list's size, so the last piece is
    // handled like the others and start then passes the size. " a;;b " gives "a" and "b"; an empty
    // list gives no folders.
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        if (const std::string_view piece = text::trim(list.substr(start, end - start)); !piece.empty())
            folders.emplace_back(piece);
        start = end + 1;
    }
    return folders;
}

std::vector<KeptAside> take_kept_aside_files() {
    std::lock_guard lock(notices_lock());
    return std::exchange(pending_notices(), {});
}

std::vector<std::string> take_kept_aside_notices() {
    std::vector<std::string> notices;
    for (KeptAside& kept : take_kept_aside_files()) notices.push_back(std::move(kept.notice));
    return notices;
}

std::string text_or(const Json& value, std::string_view fallback) {
    if (value.is_string()) return value.get<std::string>();
    return std::string(fallback);
}

Config::Config(std::string app_name, InstallationSettings installation) : installation_(std::move(installation)) {
    std::lock_guard lock(store_lock());
    const platform::SharedDataDir shared = platform::shared_data_dir(app_name);
    config_dir_ = shared.path;
    if (shared.from_home) {
        // Every store says so; the log hears it once.
        static bool logged = false;
        const std::string text = "ALLUSERSPROFILE not found, falling back to " + path_text(config_dir_);
        if (std::exchange(logged, true))
            print_line("Warning: " + text);
        else
            report_warning(text);
    }
    if (shared.from_home) {
        fs::create_directories(config_dir_);
    } else if (const Status made = platform::create_shared_folder(config_dir_); !made) {
        // Every user of the machine adds files of their own here.
        throw std::runtime_error(made.error_message());
    }
    path_ = config_dir_ / "config.json";
    config_ = Json::object();
    load();
}

Json Config::read_file_content() {
    const std::string where = path_text(path_);
    std::error_code ec;
    const fs::file_status status = fs::status(path_, ec);
    if (!fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            // Whether the file is there cannot even be told: like a read
            // error, never a reason to write over it.
            const std::string reason(text::as_clause(ec.message()));
            report_error("Error reading config.json from " + where + ": " + reason +
                         ". Will use default config and attempt to save.");
            save_blocked_ = "config.json could not be read (" + reason + "), so it is left as it is";
        } else {
            report_info("config.json not found at " + where + ". Creating a default config.");
        }
        return Json::object();
    }

    auto bytes = platform::read_file(path_);
    if (!bytes) {
        // A passing problem (permissions being changed, a disk hiccup) must
        // not cost the user's settings: the defaults are used in memory only.
        const std::string reason(text::as_clause(bytes.error_message()));
        report_error("Error reading config.json from " + where + ": " + reason +
                     ". Will use default config and attempt to save.");
        save_blocked_ = "config.json could not be read (" + reason + "), so it is left as it is";
        return Json::object();
    }
    std::string text = std::move(*bytes);
    const auto state = state_on_disk();
    if (state && state->size == text.size()) on_disk_ = OnDisk{text, *state};
    // The file as this process last loaded or wrote it is no news.
    const bool news = !state || state->size != text.size() || !same_as_last_seen(path_, *state);
    if (state && state->size == text.size()) remember_seen(path_, *state);
    // Windows Notepad starts a UTF-8 file with a byte-order mark.
    if (text.starts_with(UTF8_BOM)) text.erase(0, UTF8_BOM.size());
    // A file edited by hand may be in the system's code page rather than
    // UTF-8 (Windows' "ANSI"); read it as such instead of replacing the
    // user's settings with the defaults.
    if (!utf8::is_valid(text)) {
        if (auto converted = platform::system_codepage_to_utf8(text)) text = std::move(*converted);
    }
    auto parsed = parse_config_text(text);
    if (auto* value = std::get_if<Json>(&parsed)) {
        if (news) report_info("Loaded config.json from " + where);
        if (value->is_object()) return std::move(*value);
        keep_aside("its top-level value is not an object");
        return Json::object();
    }
    const auto& failure = std::get<ParseFailure>(parsed);
    if (failure.kind == ParseFailure::Kind::Decode) {
        report_error("Error reading config.json from " + where + ": " + failure.message +
                     ". Will use default config and attempt to save.");
        keep_aside("it is not text: " + failure.message);
    } else {
        report_warning("config.json at " + where +
                       " is empty or malformed. Will use default config and attempt to save.");
        keep_aside(text::trim(text).empty() ? std::string("it is empty") : parse_reason(failure.message));
    }
    return Json::object();
}

void Config::keep_aside(const std::string& reason) {
    const std::string stamp = log::format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
    const std::string stem = "config.json.broken-" + stamp;
    std::error_code ec;
    fs::path kept = config_dir_ / stem;
    for (int n = 2; fs::exists(fs::symlink_status(kept, ec)) && n < 100; ++n)
        kept = config_dir_ / (stem + "-" + std::to_string(n));
    fs::rename(path_, kept, ec);
    if (ec == std::errc::no_such_file_or_directory) return;  // another process moved it first
    if (!ec) ++writes_by_this_process();
    if (ec) {
        save_blocked_ = "config.json could not be used (" + reason + ") and could not be kept aside (" +
                        std::string(text::as_clause(ec.message())) + "), so it is left as it is";
        return;
    }
    const std::string notice = "config.json could not be used (" + reason + "); kept as " +
                               platform::to_utf8(kept.filename()) + "; defaults in use.";
    log::warning("{}", notice);
    {
        std::lock_guard lock(notices_lock());
        pending_notices().push_back({platform::to_utf8(kept.filename()), reason, notice});
    }

    // Only the newest copies stay; their names sort by the time they were made.
    std::vector<fs::path> copies;
    for (fs::directory_iterator it(config_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (to_utf8_name(it->path()).starts_with("config.json.broken-")) copies.push_back(it->path());
    }
    if (copies.size() <= KEPT_BROKEN_FILES) return;
    std::sort(copies.begin(), copies.end(),
              [](const fs::path& a, const fs::path& b) { return to_utf8_name(a) > to_utf8_name(b); });
    for (std::size_t i = KEPT_BROKEN_FILES; i < copies.size(); ++i) fs::remove(copies[i], ec);
}

void Config::unseal_api_key() {
    std::string* key = api_key_text(config_);
    if (!key) return;
    stored_key_field_ = *key;
    if (!key->starts_with(SEALED_PREFIX)) {
        stored_key_plain_ = *key;
        return;
    }
    std::optional<std::string> plain;
    if (auto sealed = base64::decode(std::string_view(*key).substr(SEALED_PREFIX.size())))
        plain = platform::unseal_secret(*sealed, API_KEY_PURPOSE);
    if (!plain) {
        // A file from another machine, a machine id gone for a while: the
        // sealed value is kept, not erased, so that it reads again once the
        // machine id is back.
        key_unreadable_ = true;
        plain.emplace();
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            log::warning("The saved API key cannot be read on this machine; enter it again in the settings.");
    }
    stored_key_plain_ = *plain;
    *key = std::move(*plain);
}

void Config::load() {
    // A save killed half-way leaves its temporary file; older ones are no
    // save going on.
    (void)platform::remove_stale_temporaries(path_);
    Json loaded = read_file_content();

    // A fresh default tree for every store: no two stores share one.
    Json defaults = default_settings_tree(installation_);
    config_ = std::move(merge_into_defaults(defaults, loaded));
    unseal_api_key();

    migrate_gateway_settings();
    fold_legacy_watch_directory(loaded);
    (void)save_config();
}

Json& Config::merge_into_defaults(Json& defaults, const Json& custom) {
    if (!custom.is_object()) return defaults;
    for (auto& [key, value] : defaults.items()) {
        auto found = custom.find(key);
        if (found == custom.end()) continue;
        if (value.is_object() && found->is_object()) {
            merge_into_defaults(value, *found);
        } else {
            value = *found;
        }
    }
    return defaults;
}

void Config::migrate_gateway_settings() {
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
            report_info("Successfully migrated base URL to " + installation.default_base_url);
            changed = true;
            break;
        }
    }
    for (const auto& [name, key] : installation.provisioning) {
        if (name != session) continue;
        if (key != api_key) {
            (*section)["api_key"] = key;
            report_info("Successfully migrated API key for session '" + session + "'");
            changed = true;
        }
        break;
    }
    if (changed) (void)save_config();
}

void Config::fold_legacy_watch_directory(const Json& loaded) {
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
    (void)save_config();
}

Json Config::get(std::initializer_list<std::string_view> keys, const Json& default_value) const {
    // A pointer walks down the tree, so only the value found is copied. The caller gets its own
    // copy, which later calls of set do not alter.
    const Json* current = &config_;
    for (std::string_view key : keys) {
        if (!current->is_object()) return default_value;
        auto found = current->find(key);
        if (found == current->end()) return default_value;
        current = &*found;
    }
    // Only an empty object counts as missing; an empty string or an empty array is returned as it
    // is.
    if (current->is_object() && current->empty()) return default_value;
    return *current;
}

void Config::set(std::initializer_list<std::string_view> keys, Json value) {
    // Without a last key, keys.end() - 1 below would point before the start of the list.
    if (keys.size() == 0) return;
    Json* current = &config_;
    auto last = keys.end() - 1;
    for (auto it = keys.begin(); it != last; ++it) {
        // operator[] adds a null for a missing key, and the next line turns it into an object, so
        // whole sections can be created on the way to the last key.
        Json& next = (*current)[std::string(*it)];
        if (!next.is_object()) next = Json::object();
        current = &next;
    }
    (*current)[std::string(*last)] = std::move(value);
    (void)save_config();
}

std::optional<Config::FileState> Config::state_of(const fs::path& file) {
    std::error_code time_ec, size_ec;
    const auto written = fs::last_write_time(file, time_ec);
    const auto size = fs::file_size(file, size_ec);
    if (time_ec || size_ec) return std::nullopt;
    return FileState{written, size};
}

std::optional<Config::FileState> Config::state_on_disk() const { return state_of(path_); }

std::optional<Config::FileState> Config::last_seen_state() const {
    if (!on_disk_) return std::nullopt;
    return on_disk_->state;
}

bool Config::file_already_holds(const std::string& text) const {
    return on_disk_ && on_disk_->text == text && state_on_disk() == on_disk_->state;
}

Status Config::save_config() {
    const std::string where = path_text(path_);
    std::string error;
    bool wrote = false;
    {
        std::lock_guard lock(store_lock());
        try {
            if (!save_blocked_.empty()) throw std::runtime_error(save_blocked_);
            Json tree = config_;
            std::string key_error;
            std::optional<std::pair<std::string, std::string>> stored;  // new field text, its plain key
            if (std::string* key = api_key_text(tree)) {
                if (key_unreadable_ && key->empty()) {
                    // No new key entered: the one that cannot be read here stays.
                    *key = stored_key_field_;
                } else if (stored_key_field_.starts_with(SEALED_PREFIX) && *key == stored_key_plain_) {
                    *key = stored_key_field_;
                } else if (key->empty()) {
                    stored.emplace("", "");
                } else if (auto sealed = platform::seal_secret(*key, API_KEY_PURPOSE)) {
                    std::string field = std::string(SEALED_PREFIX) + base64::encode(*sealed);
                    stored.emplace(field, *key);
                    *key = std::move(field);
                } else {
                    // Never in plain: the field keeps what the file held.
                    key_error = "API key not saved: " + std::string(text::as_clause(sealed.error_message()));
                    *key = stored_key_field_;
                }
            }
            std::string text = dump_config_text(tree);
            const bool unchanged = file_already_holds(text);
            const Status written = unchanged ? Status{} : platform::replace_file_atomically(path_, text);
            wrote = written && !unchanged;
            if (wrote) ++writes_by_this_process();
            // A file left as it was keeps the state just compared.
            if (wrote) {
                if (const auto state = state_on_disk()) {
                    on_disk_ = OnDisk{std::move(text), *state};
                    remember_seen(path_, *state);
                } else {
                    on_disk_.reset();
                }
            }
            if (!written) {
                error = text::as_clause(written.error_message());
            } else {
                error = std::move(key_error);
                if (stored) {
                    stored_key_field_ = std::move(stored->first);
                    stored_key_plain_ = std::move(stored->second);
                    key_unreadable_ = false;
                }
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (error.empty()) {
        if (wrote) report_info("Configuration saved to " + where);
        return {};
    }
    report_error("Error saving configuration to " + where + ": " + error);
    return make_error(std::move(error));
}

}  // namespace dorvane::configuration
