#include "app/background_tasks.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <mutex>
#include <utility>

#include "common/log.h"

namespace dorvane::app {
namespace {

// Held while a call is put into Qt's event queue, and taken by the call
// before it reads anything it carries. A static: reaching it reads nothing
// the posting thread wrote.
std::mutex& handoff_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void post_queued(QObject* receiver, std::function<void()> call) {
    std::lock_guard lock(handoff_mutex());
    QMetaObject::invokeMethod(
        receiver,
        [call = std::move(call)] {
            { std::lock_guard taken(handoff_mutex()); }
            call();
        },
        Qt::QueuedConnection);
}

// The receiver as the tasks see it: cleared, under the mutex, before the
// receiver can go, so a task let go after its owner's wait never posts to it.
struct BackgroundTasks::Target {
    std::mutex mutex;
    QObject* receiver = nullptr;
};

BackgroundTasks::BackgroundTasks(QObject* receiver, std::chrono::milliseconds stop_wait)
    : target_(std::make_shared<Target>()), stop_wait_(stop_wait) {
    target_->receiver = receiver;
}

BackgroundTasks::~BackgroundTasks() {
    (void)stop_all(stop_wait_);
    {
        std::lock_guard lock(target_->mutex);
        target_->receiver = nullptr;
    }
    // What did not end is let go here; it owns what it touches.
    for (auto& w : workers_) w->let_go();
}

bool BackgroundTasks::run(std::string name, std::function<void()> work, std::function<void()> done) {
    workers_.remove_if([](const std::unique_ptr<Worker>& w) { return !w->running(); });
    auto worker = std::make_unique<Worker>();
    const Status started = worker->start(
        name,
        [target = target_, name, work = std::move(work), done = std::move(done)](std::stop_token) mutable {
            try {
                work();
            } catch (const std::exception& e) {
                log::error_trace("Thread {} ended by an unexpected error: {}", name, e.what());
            }
            if (!done) return;
            std::lock_guard lock(target->mutex);
            if (target->receiver) post_queued(target->receiver, std::move(done));
        },
        stop_wait_);
    if (!started) {
        log::error("Cannot start the thread {}: {}", name, started.error_message());
        return false;
    }
    workers_.push_back(std::move(worker));
    return true;
}

bool BackgroundTasks::stop_all(std::chrono::milliseconds timeout) {
    for (auto& w : workers_) w->request_stop();
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool all = true;
    for (auto& w : workers_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        all = w->wait(std::max(left, std::chrono::milliseconds(0))) && all;
    }
    return all;
}

}  // namespace dorvane::app
