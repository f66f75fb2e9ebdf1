#include "configuration/installation.h"

#include <optional>
#include <system_error>
#include <variant>

#include "configuration/config.h"
#include "configuration/console.h"
#include "configuration/json_format.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace dorvane::configuration {
namespace {

namespace fs = std::filesystem;

// Reads the settings from a parsed installation.json; nullopt with a reason
// when a field has the wrong shape. Unknown fields are ignored so that older
// builds accept newer files.
std::optional<InstallationSettings> from_json(const Json& root, std::string& reason) {
    InstallationSettings settings;
    if (!root.is_object()) {
        reason = "the top-level value is not an object";
        return std::nullopt;
    }
    auto text_field = [&](const char* name, std::string& out) {
        auto found = root.find(name);
        if (found == root.end()) return true;
        if (!found->is_string()) {
            reason = std::string(name) + " is not a string";
            return false;
        }
        out = found->get<std::string>();
        return true;
    };
    if (!text_field("default_base_url", settings.default_base_url) ||
        !text_field("update_check_url", settings.update_check_url) ||
        !text_field("update_public_key", settings.update_public_key))
        return std::nullopt;

    if (auto hosts = root.find("retired_hosts"); hosts != root.end()) {
        if (!hosts->is_array()) {
            reason = "retired_hosts is not an array";
            return std::nullopt;
        }
        for (const Json& host : *hosts) {
            // An empty host would be found in every base URL.
            if (!host.is_string() || host.get_ref<const std::string&>().empty()) {
                reason = "retired_hosts holds an entry that is not a non-empty string";
                return std::nullopt;
            }
            settings.retired_hosts.push_back(host.get<std::string>());
        }
    }
    if (auto map = root.find("provisioning"); map != root.end()) {
        if (!map->is_object()) {
            reason = "provisioning is not an object";
            return std::nullopt;
        }
        for (const auto& [session, key] : map->items()) {
            if (!key.is_string()) {
                reason = "provisioning holds a key that is not a string";
                return std::nullopt;
            }
            settings.provisioning.emplace_back(session, key.get<std::string>());
        }
    }
    return settings;
}

InstallationSettings find_and_load() {
    const fs::path exe_dir = platform::executable_dir();
    const fs::path candidates[] = {exe_dir / "installation.json",
                                   exe_dir / ".." / "share" / "dorvane" / "installation.json"};
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return load_installation_settings(candidate);
    }
    return {};
}

}  // namespace

InstallationSettings load_installation_settings(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return {};
    std::string reason;
    if (auto bytes = platform::read_file(file); !bytes) {
        reason = bytes.error_message();
    } else {
        auto parsed = parse_config_text(*bytes);
        if (const auto* failure = std::get_if<ParseFailure>(&parsed)) {
            reason = failure->message;
        } else if (auto settings = from_json(std::get<Json>(parsed), reason)) {
            return std::move(*settings);
        }
    }
    report_warning("installation.json at " + platform::to_utf8(file) + " is malformed (" + reason +
                   "). Using the built-in installation settings.");
    return {};
}

const InstallationSettings& installation_settings() {
    // Loaded once, on first use, and never destroyed: a background thread
    // (the status worker, the watcher) may still make a store while the
    // process exits and static objects are torn down.
    static const auto* settings = new InstallationSettings(find_and_load());
    return *settings;
}

}  // namespace dorvane::configuration
