#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/worker.h"
#include "dispatch/number_check.h"
#include "dispatch/send_observer.h"
#include "gateway/whatsapp_api.h"
#include "history/history.h"

namespace dorvane::dispatch {

// Waits of the watcher. Defaults are the product's; tests pass shorter ones.
struct WatcherTimings {
    std::chrono::milliseconds settle_wait{1000};   // after a drop file's creation, before it is read
    std::chrono::milliseconds stop_wait{5000};     // for the watcher's thread on stop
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

// What the watcher needs of the settings: the watch folders as listed
// (trimmed, none empty, in their order) and its waits.
struct WatchSettings {
    std::vector<std::string> folders;
    WatcherTimings timings;
};

// What a start came to.
struct WatchOutcome {
    enum class Kind {
        watching,         // at least one folder is watched
        none_configured,  // no folder is listed
        failed,  // no listed folder can be watched now (problems say why), or the watch could not start (reason)
        already_running,  // a watcher runs, or one stopped is still ending: nothing was started
    };
    struct Problem {
        std::string folder;  // as listed
        std::string reason;  // "does not exist", or the system's reason
    };
    Kind kind = Kind::none_configured;
    std::vector<std::string> watched;  // the folders watched now, as listed, in order
    std::vector<Problem> problems;     // the listed folders not watched now, in order
    std::string reason;                // failed without a folder's problem: why the watch itself could not start
};

// Whether a send in progress on the watcher's thread finishes (a restart of
// the watcher) or is ended within about a second (the end of the run).
enum class StopMode { finish_sends, end_sends };

// Watches the watch folders for new drop files and hands each to the
// drop-file processing (XMLFileHandler), on a thread of its own.
//
// The folders are looked at every folder_check: one missing at the start is
// watched as soon as it appears (INFO "👀 Watching directory: {folder}"), one
// that disappears is logged (ERROR "Watch directory disappeared: {folder}")
// and watched again once it is back (INFO "Watch directory is back:
// {folder}"); one that cannot be watched is logged once (ERROR "Cannot watch
// {folder}: {reason}") and tried again at each look. Lost events are logged
// at WARNING "File system event queue overflowed: drop files created
// meanwhile may have been missed.". The drop files of all folders are handled
// on the watcher's thread in the order of their creation, each read no
// earlier than settle_wait after it, the waits overlapping.
//
// With a sent history, the watcher's run and its heartbeat are recorded
// there, and drop files that no event told of are sent too: at the start
// those written since the watcher before last gave a sign of life, with the
// INFO line "Found {n} vouchers written while Dorvane was not running;
// sending them." (none for a history without an earlier run); after lost
// events those written since the last event. Each only when no history row
// came from it, in the order they were written.
//
// Threads: start, stop and running on the owner's thread; watched on any.
// on_change and on_send are called on the watcher's thread (on_change also
// after the owner has let the watcher go: it must own what it touches).
class FolderWatcher final {
public:
    struct Options {
        gateway::Timeouts timeouts;  // of each send
        SendObserver on_send;        // told each send's outcome
        // What is watched changed: a folder disappeared, appeared or came
        // back, or the watcher's thread ended by itself (also one whose stop
        // did not wait for it to end).
        std::function<void()> on_change;
    };

    explicit FolderWatcher(Options options = {});
    // Stops the watcher (StopMode::end_sends).
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Starts watching the folders unless a watcher runs. Logs the lines of
    // each folder: ERROR "Watch directory does not exist: {folder}" for each
    // missing one, then, in the listed order, INFO "👀 Watching directory:
    // {folder}" for each one watched and ERROR "Cannot watch {folder}:
    // {reason}" for each one that cannot be; or INFO "File observer already
    // running, skipping start.". Unless nothing is listed or the watch could
    // not start, the watcher's thread runs from now on, also while none of
    // the folders can be watched yet. The drop files' sends are recorded in
    // history (none: not recorded).
    WatchOutcome start(const WatchSettings& settings, std::shared_ptr<history::History> history = nullptr);
    // Stops the running watcher, if there is one ("Stopping file observer...",
    // "File observer stopped."), waiting at most the stop_wait it was started
    // with for its thread. A thread still running then ends by itself.
    void stop(StopMode mode = StopMode::finish_sends);
    // True while the watcher's thread runs (also after a stop whose wait ran
    // out, until the thread has ended).
    bool running() const;
    // The folders watched now, as listed; none once stopped.
    std::vector<std::string> watched() const;

private:
    struct Run;
    Options options_;
    std::shared_ptr<Run> run_;
    std::unique_ptr<Worker> thread_;
    std::chrono::milliseconds stop_wait_{};
    mutable std::mutex mutex_;  // guards published_
    std::shared_ptr<Run> published_;
};

}  // namespace dorvane::dispatch
