#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/worker.h"
#include "configuration/json.h"
#include "dispatch/ack_poller.h"
#include "dispatch/folder_watcher.h"
#include "dispatch/send_observer.h"
#include "gateway/whatsapp_api.h"
#include "status/status_message.h"

namespace dorvane::status {

// The pauses between checks. Defaults are the product's; tests shorten them.
struct WorkerPauses {
    std::chrono::milliseconds normal{10000};   // after any check not named below
    std::chrono::milliseconds working{60000};  // after a check that found the session working
    // On the way to working: after a check that found the session starting,
    // started it (or tried to) or logged a failed one out.
    std::chrono::milliseconds transition{2000};
    // How often the long pause asks the gateway, without a log line, whether
    // the session still works: anything else ends the pause, so that the
    // window hears of a gateway gone, restarted or unlinked within this.
    std::chrono::milliseconds gateway_look{15000};
    // After a check that the gateway refused to start the session for: the
    // same request is tried again this often, with one line each time.
    std::chrono::milliseconds refused{60000};
};

// The background thread that keeps the gateway session linked and tells the
// window how it stands. It checks the session as soon as it starts, then after
// each pause or at once on check_now. Every check takes the settings in force
// (one snapshot for the whole check), asks the gateway for the session's
// state, posts exactly one status message and acts on the state: starts its
// folder watcher while the session works and none runs, fetches the QR code
// while a phone has to be linked, logs out a failed session and starts the
// session in any other state: a session the gateway has with its own start
// request (which keeps the configuration the gateway stores for it), one it
// does not have (404) by creating it. A start the gateway refuses (a session name it
// does not take) is shown as such and tried again after the refused pause
// with one log line, until the settings or the answer change. Settings that
// are missing (or a key that cannot be sent) make no request; a gateway that
// refuses the key, or cannot be reached, is reported as such and not asked to
// start the session. While the session works the gateway is also asked,
// quietly, every gateway_look whether it still does; a send it did not take
// (send_observer) asks for a check at once, and so does a change in what the
// watcher watches (a folder gone or back, its thread ended), so that the
// window shows it and a watcher that ended is started again.
//
// The worker owns the folder watcher: it starts it, restarts it when told
// that the settings changed (a send in progress may finish), and stops it
// when the loop ends (a send in progress is ended).
//
// Threads: start, check_now, settings_changed, stop, is_running and
// watched_folders may be called from any thread (the window calls them on
// the UI thread); checks and the watcher's start and stop run on the
// worker's own thread. That thread never keeps the process alive: it owns
// everything it touches, so destroying the worker, or ending the process,
// while a check sits in a gateway request leaves nothing dangling. Nothing
// that goes wrong inside a check ends the thread; it is logged and the loop
// goes on.
// The session's state as the gateway reports it. The worker acts on the
// state; the text (the answer's "status" in lower case) is only for its log
// lines.
struct SessionState {
    enum class Kind {
        unknown,   // no answer, or no "status" field
        working,   // "working"
        scan_qr,   // "scanqr" or "scan_qr_code": a phone has to be linked
        starting,  // "starting"
        failed,    // "failed"
        other,     // any other text
    };
    Kind kind = Kind::unknown;
    std::string text = "unknown";

    // The state of a "status" text (any letter case).
    static SessionState of_text(std::string status_text);
};

// The session's state in the gateway's answer to GET sessions/{session}.
// Fails when the answer is not an object or its status is not text. Pure
// function; any thread.
Result<SessionState> session_state(const std::optional<configuration::Json>& answer);

// What the worker passes down: the gateway's time-outs and the folder
// watcher's waits. Defaults are the product's; tests pass shorter ones.
struct WorkerLimits {
    gateway::Timeouts gateway;
    dispatch::WatcherTimings watcher;
    // The ack poller the worker keeps beside the sent history.
    dispatch::AckPollerOptions acks;
};

class StatusWorker final {
public:
    // history_file: the sent history, into which the watcher records and
    // from which a working check resends what the gateway did not take;
    // empty for none.
    explicit StatusWorker(std::shared_ptr<StatusQueue> status_q, WorkerPauses pauses = {}, WorkerLimits limits = {},
                          std::filesystem::path history_file = {});
    // Stops the worker and waits for its thread (a gateway request in
    // progress ends on the stop), at most the stop wait of WorkerLimits.
    ~StatusWorker();
    StatusWorker(const StatusWorker&) = delete;
    StatusWorker& operator=(const StatusWorker&) = delete;

    // Runs the loop on a new thread; the first check follows at once. Only the
    // first call has an effect, and none after stop.
    void start();
    // Asks for a check at once: ends a pause early, or, during a check, makes
    // one more check follow it. Returns at once.
    void check_now();
    // The settings were saved: the watcher is stopped (a send in progress
    // may finish) and a check follows at once, which starts it again with
    // the new folders when the session works. Returns at once.
    void settings_changed();
    // The folders the watcher watches now, as listed.
    std::vector<std::string> watched_folders() const;
    // Ends the loop: at once during a pause, after the running check
    // otherwise. Returns at once without waiting for the thread.
    void stop();
    // True until stop is called.
    bool is_running() const;
    // How many checks have ended so far, each with everything it does (its
    // message posted, its lines logged, the watcher started or not).
    int checks_done() const;
    // stop, then waits at most timeout for the thread; true when it ended.
    bool join(std::chrono::milliseconds timeout);
    // What the folder watcher and the resends tell of each send: a result
    // that says the gateway did not take the document for a reason of the
    // session or the connection asks for a check at once. Any thread; the
    // observer keeps the worker's state alive.
    dispatch::SendObserver send_observer() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::atomic<bool> started_{false};
    std::chrono::milliseconds stop_wait_;
    Worker thread_;
};

}  // namespace dorvane::status
