#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "configuration/config.h"
#include "configuration/installation.h"
#include "configuration/settings.h"

namespace dorvane::configuration {

// Hands out the settings in force as immutable snapshots. A snapshot is made
// by loading config.json through a Config (merge, unseal, migrations and
// their saves, as every load does) and is handed out again until the file
// changes: its size or modification time differs from the last load, or a
// store of this process has written it since. Any thread may ask; a snapshot
// once handed out never changes, so a reader keeps one for the length of an
// operation (a drop file, a status check, an action) and sees one version of
// the settings throughout.
//
// The folder follows ALLUSERSPROFILE at every call, as a Config does.
class SettingsStore final {
public:
    explicit SettingsStore(std::string app_name = "Dorvane",
                           InstallationSettings installation = installation_settings());

    // The settings in force. Throws what constructing a Config throws (a
    // configuration folder that cannot be made).
    std::shared_ptr<const Settings> current();

    // Loads the file into a Config, lets edit change it (each set saves, as
    // always) and saves it whole; when that save stored the file, a load of
    // it (with the migrations) gives the settings in force. The save's
    // outcome; throws what constructing a Config throws. edit must not ask
    // this store for anything.
    Status change(const std::function<void(Config&)>& edit);

    // How often this store has loaded the file (tests, benchmarks).
    std::uint64_t loads() const;

private:
    struct Seen {
        std::filesystem::path file;
        Config::FileState state;
        std::uint64_t writes = 0;  // config_writes() then
    };
    std::filesystem::path file_now() const;
    // The snapshot was made from this file in this state; under lock_.
    bool still_in_force(const std::filesystem::path& file, std::uint64_t writes,
                        const std::optional<Config::FileState>& state) const;
    // Makes the snapshot from a loaded store; under lock_.
    void take(const Config& store);

    const std::string app_name_;
    const InstallationSettings installation_;
    mutable std::mutex lock_;
    std::shared_ptr<const Settings> snapshot_;
    // What the snapshot was made from; nothing when the file could not be
    // told apart from a later one (then every call loads it).
    std::optional<Seen> seen_;
    std::uint64_t loads_ = 0;
};

// The process's store ("Dorvane", the installation's settings). Never
// destroyed: a background thread may ask while the process ends.
SettingsStore& settings_store();

// settings_store().current().
std::shared_ptr<const Settings> settings();

}  // namespace dorvane::configuration
