/*
 * Runs bodies on named threads and tracks them in one process-wide registry, whose list, guarded
 * by its mutex, decides what counts as running. Worker::start adds a Control before the thread
 * exists, run_body takes it out once the body is over and wakes the waiters, and wait and
 * stop_all_workers sleep until that happens. The thread and its Worker share the Control, so a
 * detached thread keeps its name and stop source after the Worker is gone.
 */
#include "common/worker.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/thread.h"

namespace dorvane {

struct Worker::Control {
    explicit Control(std::string n) : name(std::move(n)) {}
    const std::string name;
    std::stop_source source;
};

namespace {

// The running bodies, process-wide. Never destroyed: a thread that was let
// go may still end after static destruction began.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Worker::Control>> running;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Call with the registry's mutex held. Pointers are compared, so two workers with the same name
// stay apart.
bool is_running(const std::shared_ptr<Worker::Control>& c) {
    const auto& v = registry().running;
    return std::find(v.begin(), v.end(), c) != v.end();
}

// The stop source of the worker whose body runs on this thread. A plain
// pointer: mingw-w64's thread-local objects with destructors are not safe
// to destroy at a thread's end.
thread_local const std::stop_source* tls_stop_source = nullptr;

void run_body(const std::shared_ptr<Worker::Control>& control, const Worker::Body& body) {
    tls_stop_source = &control->source;
    run_as_named_thread(control->name, [&] { body(control->source.get_token()); });
    tls_stop_source = nullptr;
    Registry& r = registry();
    {
        // Reached even when the body threw, since run_as_named_thread lets no exception out; a
        // Control left in the list would keep wait waiting until its timeout.
        std::lock_guard lock(r.mutex);
        std::erase(r.running, control);
    }
    r.changed.notify_all();
}

}  // namespace

Worker::~Worker() {
    if (!control_) return;
    if (!stop(stop_wait_) && thread_.joinable()) {
        // Still in its body: it owns what it touches, and stop_all_workers
        // names it at the end of the run.
        thread_.detach();
    }
}

Status Worker::start(std::string name, Body body, std::chrono::milliseconds stop_wait) {
    if (running()) return make_error("The thread " + control_->name + " is already running");
    // A body that has returned leaves its thread joinable until someone joins it, and assigning to
    // a joinable std::thread terminates the process.
    if (thread_.joinable()) thread_.join();
    auto control = std::make_shared<Control>(std::move(name));
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        // Listed before the thread starts: a body that ends at once would otherwise find nothing
        // to erase, and its Control would then stay listed for good.
        r.running.push_back(control);
    }
    try {
        thread_ = std::thread([control, body = std::move(body)] { run_body(control, body); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(r.mutex);
            std::erase(r.running, control);
        }
        return make_error(e.what());
    }
    control_ = std::move(control);
    stop_wait_ = stop_wait;
    return {};
}

void Worker::request_stop() {
    if (control_) control_->source.request_stop();
}

bool Worker::running() const {
    if (!control_) return false;
    std::lock_guard lock(registry().mutex);
    return is_running(control_);
}

bool Worker::wait(std::chrono::milliseconds timeout) {
    if (!control_) return true;
    Registry& r = registry();
    {
        std::unique_lock lock(r.mutex);
        if (!r.changed.wait_for(lock, timeout, [this] { return !is_running(control_); })) return false;
    }
    // The body is out of the registry by now, so the join covers only the thread's last steps;
    // timeout does not bound it.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return true;
}

bool Worker::stop(std::chrono::milliseconds timeout) {
    request_stop();
    return wait(timeout);
}

void Worker::let_go() {
    if (thread_.joinable()) {
        if (running())
            thread_.detach();
        else
            thread_.join();
    }
    control_.reset();
}

const std::string& Worker::name() const {
    static const std::string none;
    return control_ ? control_->name : none;
}

std::stop_token current_stop_token() { return tls_stop_source ? tls_stop_source->get_token() : std::stop_token{}; }

std::vector<std::string> running_workers() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& c : r.running) names.push_back(c->name);
    return names;
}

std::vector<std::string> stop_all_workers(std::chrono::milliseconds timeout) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // Stop callbacks registered on a token run right here, with the mutex held, so they must not
    // call running or running_workers.
    for (const auto& c : r.running) c->source.request_stop();
    r.changed.wait_for(lock, timeout, [&r] { return r.running.empty(); });
    std::vector<std::string> names;
    for (const auto& c : r.running) names.push_back(c->name);
    return names;
}

}  // namespace dorvane
