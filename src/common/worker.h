#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace dorvane {

// A background thread with an owner: it has a name (what debuggers and
// `top -H` show), a stop request, and an owner that waits for it.
//
// The body gets the thread's stop token and is expected to return soon
// after a stop is requested: its waits end on the token, and every HTTP
// exchange made on the thread ends within about a second of the request
// (net reads current_stop_token()). An exception escaping the body is
// logged at ERROR with its trace as "Thread {name} ended by an unexpected
// error: {what}" and ends that thread alone.
//
// Destroying a Worker requests the stop and waits for the thread, at most
// the stop deadline given at the start. A thread that does not end by then
// is let go, and stays listed by running_workers() until it ends: the
// process's orderly end (stop_all_workers) names it and may then end hard.
// Whatever such a body touches must therefore be owned by the body.
//
// A Worker is used by its owner's thread; current_stop_token() and the
// process-wide functions below are callable from any thread.
class Worker final {
public:
    using Body = std::function<void(std::stop_token)>;
    static constexpr std::chrono::milliseconds kDefaultStopWait{5000};

    Worker() = default;
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts body on a new thread called name (Linux keeps the first 15
    // bytes). Fails, starting nothing, when a thread already runs here or the
    // system has no thread to spare.
    Status start(std::string name, Body body, std::chrono::milliseconds stop_wait = kDefaultStopWait);

    // Asks the thread to stop; returns at once.
    void request_stop();
    // True until the body has returned (false before a start).
    bool running() const;
    // Waits at most timeout for the body to return; true when it has (the
    // thread is then joined).
    bool wait(std::chrono::milliseconds timeout);
    // request_stop, then wait(timeout).
    bool stop(std::chrono::milliseconds timeout);
    // Lets a thread that is still running go (it stays listed by
    // running_workers() until it ends); destroying the Worker then waits for
    // nothing.
    void let_go();

    const std::string& name() const;

    struct Control;

private:
    std::shared_ptr<Control> control_;
    std::thread thread_;
    std::chrono::milliseconds stop_wait_ = kDefaultStopWait;
};

// The stop token of the Worker whose thread calls this; a token that is never
// stopped on any other thread.
std::stop_token current_stop_token();

// The names of the workers whose bodies are still running, in the order they
// were started.
std::vector<std::string> running_workers();

// Asks every running worker to stop and waits at most timeout for all of
// them. Returns the names of those still running then (none: all ended).
std::vector<std::string> stop_all_workers(std::chrono::milliseconds timeout);

}  // namespace dorvane
