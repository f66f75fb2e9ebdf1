#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/concurrent_queue.h"
#include "common/event.h"

namespace dorvane::status {

using StatusQueue = ConcurrentQueue<std::string>;

struct WorkerPauses {
    std::chrono::milliseconds normal{10000};
    std::chrono::milliseconds working{600000};
};

// The background thread that keeps the gateway session linked and posts one
// status message per check ("working", "qr:<base64 png>", "scan",
// "connecting", "failed") to the window's status queue. Never keeps the
// process alive; nothing inside a check ends it.
class StatusWorker final {
public:
    explicit StatusWorker(std::shared_ptr<StatusQueue> status_q, WorkerPauses pauses = {});
    ~StatusWorker();
    StatusWorker(const StatusWorker&) = delete;
    StatusWorker& operator=(const StatusWorker&) = delete;

    void start();
    void check_now();
    void stop();
    bool is_running() const { return is_running_.load(); }

private:
    void run();
    void _perform_status_check();

    std::shared_ptr<StatusQueue> status_q;
    Event run_once_event;
    std::atomic<bool> is_running_{true};
    std::string _last_status = "connecting";
    WorkerPauses pauses_;
};

}  // namespace dorvane::status
