#pragma once

// The delivery thread's life, shared by the directory-watch backends. The
// backend's state derives from DeliveryThreadState and is owned through a
// shared_ptr by both the watcher object and the (detached) thread, so a
// watcher destroyed, or a join that timed out, never leaves the thread with
// freed memory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "common/thread.h"

namespace dorvane::platform {

class DeliveryThreadState {
public:
    std::atomic<bool> stop_requested{false};

    bool alive() const { return alive_.load(); }

    // Called by the thread as its last step.
    void finished() {
        alive_.store(false);
        {
            std::lock_guard lock(done_mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
    }

    // True once the thread has finished, waiting at most timeout.
    bool wait_finished(std::chrono::milliseconds timeout) {
        std::unique_lock lock(done_mutex_);
        return done_cv_.wait_for(lock, timeout, [this] { return done_; });
    }

    // Starts run(state) on the detached thread "dorvane-watch".
    template <class State, class Run>
    static Status start(const std::shared_ptr<State>& state, Run run) {
        state->alive_.store(true);
        const Status started = start_detached_thread("dorvane-watch", [state, run] { run(state); });
        if (!started) {
            state->alive_.store(false);
            return make_error("Cannot start the directory watch thread: " + started.error_message());
        }
        return {};
    }

private:
    std::atomic<bool> alive_{false};
    std::mutex done_mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
};

}  // namespace dorvane::platform
