#include "dispatch/folder_watcher.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.h"
#include "configuration/config.h"
#include "dispatch/xml_file_handler.h"
#include "platform/dir_watch.h"
#include "platform/paths.h"

namespace dorvane::dispatch {

std::atomic<bool> watcher_active{false};

namespace {

// The watcher lock and what it guards. Never destroyed, so that a stop or a
// delivery thread running while the process ends finds them intact.
struct WatcherState {
    std::mutex lock;
    std::unique_ptr<platform::DirectoryWatcher> file_observer;
    std::chrono::milliseconds stop_wait{};
};

WatcherState& state() {
    static auto* s = new WatcherState;
    return *s;
}

}  // namespace

void start_watch_directory(const WatcherTimings& timings, std::shared_ptr<history::History> history) {
    auto& s = state();
    std::lock_guard lock(s.lock);

    std::string value;
    {
        const configuration::Config store;
        value = configuration::text_or(store.get({"directory", "watch_directories"}, ""));
    }
    if (value.empty()) {
        log::error("No watch directory configured.");
        return;
    }

    std::vector<std::string> valid;
    for (std::string& piece : configuration::split_watch_directories(value)) {
        std::error_code ec;
        if (std::filesystem::exists(platform::from_utf8(piece), ec))
            valid.push_back(std::move(piece));
        else
            log::error("Watch directory does not exist: {}", piece);
    }
    if (valid.empty()) {
        log::error("No valid watch directories found.");
        return;
    }

    if (s.file_observer && s.file_observer->is_alive()) {
        log::info("File observer already running, skipping start.");
        return;
    }

    auto watcher = platform::DirectoryWatcher::create();
    for (const auto& directory : valid) {
        const XMLFileHandler handler(timings.settle_wait, history);
        const Status scheduled = watcher->schedule(
            platform::from_utf8(directory), [handler](const platform::CreatedEvent& e) { handler.on_created(e); });
        if (!scheduled) throw std::runtime_error(scheduled.error_message());
        log::info("👀 Watching directory: {}", directory);
    }
    if (const Status started = watcher->start(); !started) throw std::runtime_error(started.error_message());
    s.file_observer = std::move(watcher);
    s.stop_wait = timings.stop_wait;
    watcher_active.store(true);
}

void stop_watch_directory() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    if (!s.file_observer || !s.file_observer->is_alive()) return;
    log::info("Stopping file observer...");
    s.file_observer->stop();
    s.file_observer->join(s.stop_wait);
    watcher_active.store(false);
    log::info("File observer stopped.");
}

}  // namespace dorvane::dispatch
