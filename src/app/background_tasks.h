#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/worker.h"

namespace dorvane::app {

// Runs call as a queued call on receiver's thread, from any thread. What the
// posting thread wrote before the post (the call and all it carries
// included) is seen by the call as written: the hand-off goes through a mutex
// of ours that the call takes first, not only through the lock of Qt's event
// queue, which ThreadSanitizer cannot see.
void post_queued(QObject* receiver, std::function<void()> call);

// Work that must not hold the window's thread (gateway calls, saving, the
// update check), each on a named Worker of its own, whose second half then
// runs on the receiver's thread while the receiver still lives.
//
// Destroying it stops every task and waits for each at most stop_wait (a
// gateway request in progress ends on the stop); a task that does not end by
// then is let go and never calls back. Used on the receiver's thread only.
class BackgroundTasks final {
public:
    explicit BackgroundTasks(QObject* receiver, std::chrono::milliseconds stop_wait = Worker::kDefaultStopWait);
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Runs work on a new thread called name, then done (when given) as a
    // queued call on the receiver's thread, whether work returned or threw.
    // False when no thread could be started (nothing runs then).
    bool run(std::string name, std::function<void()> work, std::function<void()> done = {});

    // Stops every task and waits at most timeout for all of them; true when
    // all ended.
    bool stop_all(std::chrono::milliseconds timeout);

    struct Target;

private:
    std::shared_ptr<Target> target_;
    std::list<std::unique_ptr<Worker>> workers_;
    std::chrono::milliseconds stop_wait_;
};

}  // namespace dorvane::app
