/*
 * Both entry points end in run_as_named_thread, which names the calling thread and turns an
 * exception escaping the body into a log record; start_detached_thread only puts a new thread
 * around it and hands back a failed creation as a Status.
 */
#include "common/thread.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "common/log.h"

namespace dorvane {
namespace {

void name_this_thread(const std::string& name) {
#if defined(__linux__)
    // The kernel keeps 16 bytes with the terminating zero.
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
    (void)name;
#endif
}

// Logging itself failing is the one thing left to swallow.
void log_escape(const std::string& name, const char* what) noexcept {
    try {
        log::error_trace("Thread {} ended by an unexpected error: {}", name, what);
    } catch (...) {
    }
}

}  // namespace

void run_as_named_thread(const std::string& name, const std::function<void()>& body) noexcept {
    name_this_thread(name);
    try {
        body();
    } catch (const std::exception& e) {
        log_escape(name, e.what());
    } catch (...) {
        log_escape(name, "unknown error");
    }
}

Status start_detached_thread(std::string name, std::function<void()> body) {
    try {
        // name and body are moved into the closure, so the new thread owns both and nothing refers
        // to this call's parameters after it returns.
        std::thread([name = std::move(name), body = std::move(body)] { run_as_named_thread(name, body); }).detach();
    } catch (const std::system_error& e) {
        return make_error(e.what());
    }
    return {};
}

}  // namespace dorvane
