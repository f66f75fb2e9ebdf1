#include "configuration/settings_store.h"

#include <utility>

#include "platform/paths.h"

namespace dorvane::configuration {

SettingsStore::SettingsStore(std::string app_name, InstallationSettings installation)
    : app_name_(std::move(app_name)), installation_(std::move(installation)) {}

std::filesystem::path SettingsStore::file_now() const {
    return platform::shared_data_dir(app_name_).path / "config.json";
}

std::shared_ptr<const Settings> SettingsStore::current() {
    const std::filesystem::path file = file_now();
    std::lock_guard lock(lock_);
    if (snapshot_ && seen_ && seen_->file == file && seen_->writes == config_writes() &&
        Config::state_of(file) == seen_->state)
        return snapshot_;
    // Held across the load and the look at what it left, so that no save of
    // another thread falls in between unseen.
    std::lock_guard store(store_lock());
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
    if (saved) {
        take(config);
    } else {
        // What the file holds now is for the next load to tell.
        seen_.reset();
    }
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
