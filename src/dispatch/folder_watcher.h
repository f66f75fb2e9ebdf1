#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "dispatch/number_check.h"
#include "dispatch/send_observer.h"
#include "history/history.h"

namespace dorvane::dispatch {

// True while at least one watch folder is being watched: set by a start that
// watches one, by the watcher's thread when a folder appears or disappears,
// and cleared by a stop. Read without a lock.
extern std::atomic<bool> watcher_active;

// True while the watcher's thread runs (also after a stop whose wait ran out,
// until the thread has ended): a start until then logs "File observer
// already running, skipping start.". Any thread.
bool watcher_running();

// Waits of the watcher. Defaults are the product's; tests pass shorter ones.
struct WatcherTimings {
    std::chrono::milliseconds settle_wait{1000};   // after a drop file's creation, before it is read
    std::chrono::milliseconds stop_wait{5000};     // for the delivery thread on stop
    std::chrono::milliseconds folder_check{1000};  // how often missing and vanished folders are looked for
    // A drop file that does not parse while it keeps changing is read again,
    // until it has not changed for writer_quiet, at most writer_wait. One
    // given up on so is still looked at every settle_wait: once it changes
    // it is read again, after the settle wait, as if new.
    std::chrono::milliseconds writer_quiet{5000};
    std::chrono::milliseconds writer_wait{30000};
    // How often the watcher's run is marked alive in the sent history.
    std::chrono::milliseconds heartbeat{60000};
    // Whether and how numbers are checked before their first send.
    NumberCheckOptions number_check{};
};

// Starts watching the configured folders unless a watcher already runs; the
// watcher keeps the timings it was started with. Each folder is registered on
// its own: a missing one is logged and watched once it appears, one that
// cannot be watched is logged at ERROR with the reason (and tried again at the
// next start), the others are watched. The drop files of all folders are
// handled on the watcher's thread in the order of their creation, each read
// no earlier than settle_wait after it, the waits overlapping.
//
// With a sent history, the watcher's run and its heartbeat are recorded
// there, and drop files that no event told of are sent too: at the start
// those written since the watcher before last gave a sign of life, with the
// INFO line "Found {n} vouchers written while Dorvane was not running;
// sending them." (none for a history without an earlier run); after an
// overflowed event queue those written since the last event. Each only when
// no history row came from it, in the order they were written.
//
// Runs on the status worker's thread; takes the watcher lock, then (inside)
// the store lock. The drop files' sends are recorded in history (none: not
// recorded); each send's result is then told to on_send. A failure of the
// watch facility passes to the caller.
void start_watch_directory(const WatcherTimings& timings = {}, std::shared_ptr<history::History> history = nullptr,
                           SendObserver on_send = {});

// Whether a send in progress on the watcher's thread finishes (a new start
// of the watcher) or is ended within about a second (the end of the run).
enum class StopMode { finish_sends, end_sends };

// Stops the running watcher, if there is one, waiting at most the stop_wait
// it was started with for its thread.
void stop_watch_directory(StopMode mode = StopMode::finish_sends);

}  // namespace dorvane::dispatch
