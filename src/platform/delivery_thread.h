#pragma once

// The delivery thread's life, shared by the directory-watch backends. The
// backend's state derives from DeliveryThreadState and is owned through a
// shared_ptr by both the watcher object and its thread, so a join that
// timed out never leaves the thread with freed memory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "common/worker.h"
#include "platform/dir_watch.h"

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

    // Starts run(state) on thread, called "dorvane-watch".
    template <class State, class Run>
    static Status start(Worker& thread, const std::shared_ptr<State>& state, Run run) {
        state->alive_.store(true);
        const Status started = thread.start("dorvane-watch", [state, run](std::stop_token) { run(state); });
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

// What the two watchers share around their delivery thread: the state that
// the thread owns with them, the callbacks that may be set until the start,
// the start itself, the join and the liveness. State derives from
// DeliveryThreadState and has folder_check, idle, watching_changed,
// overflowed and watching(); a backend adds its schedule and stop, the system handles it
// opens before the start (open_handles) and the thread's run.
template <class State>
class WatcherOnDeliveryThread : public DirectoryWatcher {
public:
    using Run = void (*)(const std::shared_ptr<State>&);

    std::size_t watching() const override { return state_->watching(); }
    void set_idle(Idle idle) override {
        if (!started_) state_->idle = std::move(idle);
    }
    void set_watching_changed(WatchingChanged changed) override {
        if (!started_) state_->watching_changed = std::move(changed);
    }
    void set_overflowed(Overflowed overflowed) override {
        if (!started_) state_->overflowed = std::move(overflowed);
    }

    Status start() override {
        if (started_) return make_error("The directory watcher has already started");
        if (const Status s = open_handles(); !s) return s;
        if (const Status s = DeliveryThreadState::start(thread_, state_, run_); !s) return s;
        started_ = true;
        return {};
    }

    bool join(std::chrono::milliseconds timeout) override {
        if (!started_) return true;
        return state_->wait_finished(timeout);
    }

    void interrupt() override { thread_.request_stop(); }

    bool is_alive() const override { return state_->alive(); }

protected:
    WatcherOnDeliveryThread(std::chrono::milliseconds folder_check, Run run)
        : state_(std::make_shared<State>()), run_(run) {
        state_->folder_check = folder_check;
    }

    virtual Status open_handles() = 0;

    std::shared_ptr<State> state_;
    bool started_ = false;

private:
    Run run_;
    // Destroyed after the backend's own destructor has stopped the thread:
    // waits for it, at most its stop wait.
    Worker thread_;
};

}  // namespace dorvane::platform
