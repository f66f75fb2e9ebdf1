#include "configuration/settings_store.h"

#include <utility>

#include "platform/paths.h"

namespace dorvane::configuration {

SettingsStore::SettingsStore(std::string app_name, InstallationSettings installation)
    : app_name_(std::move(app_name)), installation_(std::move(installation)) {}

std::filesystem::path SettingsStore::file_now() const {
    return platform::shared_data_dir(app_name_).path / "config.json";
}

bool SettingsStore::still_in_force(const std::filesystem::path& file, std::uint64_t writes,
                                   const std::optional<Config::FileState>& state) const {
    return snapshot_ && seen_ && seen_->file == file && seen_->writes == writes && state == seen_->state;
}

std::shared_ptr<const Settings> SettingsStore::current() {
    const std::filesystem::path file = file_now();
    // The file is looked at outside the lock, so that readers on several
    // threads do not wait for each other's system calls.
    {
        const std::uint64_t writes = config_writes();
        const auto state = Config::state_of(file);
        std::lock_guard lock(lock_);
        if (still_in_force(file, writes, state)) return snapshot_;
    }
    std::lock_guard lock(lock_);
    // Held across the look, the load and the look at what it left, so that
    // no save of another thread falls in between unseen.
    std::lock_guard store(store_lock());
    // Another reader may have loaded the change meanwhile.
    if (still_in_force(file, config_writes(), Config::state_of(file))) return snapshot_;
    const Config loaded(app_name_, installation_);
    ++loads_;
    take(loaded);
    return snapshot_;
}

Status SettingsStore::change(const std::function<void(Config&)>& edit) {
    std::lock_guard lock(lock_);
    std::lock_guard store(store_lock());
    Config config(app_name_, installation_);
    ++loads_;
    edit(config);
    const Status saved = config.save_config();
    if (!saved) {
        // What the file holds now is for the next load to tell.
        seen_.reset();
        return saved;
    }
    // In force is what a load of the saved file gives: the provisioning
    // puts a provisioned session's key back over one that was just saved.
    const Config reloaded(app_name_, installation_);
    ++loads_;
    take(reloaded);
    return saved;
}

void SettingsStore::take(const Config& store) {
    auto settings = std::make_shared<Settings>(settings_from_tree(store.config()));
    settings->api_key_unreadable = store.api_key_unreadable();
    snapshot_ = std::move(settings);
    if (const auto state = store.last_seen_state())
        seen_ = Seen{store.path(), *state, config_writes()};
    else
        seen_.reset();
}

std::uint64_t SettingsStore::loads() const {
    std::lock_guard lock(lock_);
    return loads_;
}

SettingsStore& settings_store() {
    static auto* store = new SettingsStore();
    return *store;
}

std::shared_ptr<const Settings> settings() { return settings_store().current(); }

}  // namespace dorvane::configuration
