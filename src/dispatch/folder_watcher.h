#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "history/history.h"

namespace dorvane::dispatch {

// True while the folder watcher runs. Written only under the watcher lock by
// start_watch_directory / stop_watch_directory; read without it.
extern std::atomic<bool> watcher_active;

// Waits of the watcher. Defaults are the product's; tests pass shorter ones.
struct WatcherTimings {
    std::chrono::milliseconds settle_wait{1000};  // before a drop file is read
    std::chrono::milliseconds stop_wait{5000};    // for the delivery thread on stop
};

// Starts watching the configured folders unless a watcher already runs; the
// watcher keeps the timings it was started with, and records the drop
// files' sends in history (none: not recorded). Runs on the status worker's
// thread; takes the watcher lock, then (inside) the store lock. A failure of
// the watch facility passes to the caller.
void start_watch_directory(const WatcherTimings& timings = {}, std::shared_ptr<history::History> history = nullptr);

// Stops the running watcher, if there is one, waiting at most the stop_wait
// it was started with for its thread.
void stop_watch_directory();

}  // namespace dorvane::dispatch
