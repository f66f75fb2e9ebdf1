#pragma once

// The process-wide log captured in memory for one test: while installed it
// is the only handler, and it goes on destruction. A test waits for a line
// with a deadline instead of sleeping.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace dorvane::testing {

class LogCapture {
public:
    // install = false: installed later, by install() or by a test that adds
    // handler() beside its own.
    explicit LogCapture(bool install = true) {
        if (install) this->install();
    }
    ~LogCapture() { log::remove_all_handlers(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // This capture as the only handler.
    void install() const {
        log::remove_all_handlers();
        log::add_handler(sink_);
    }
    // Runs f with nothing captured (the lines of a set-up step are not the
    // test's), then captures again.
    template <class F>
    void aside(F&& f) const {
        log::remove_all_handlers();
        std::forward<F>(f)();
        install();
    }
    std::shared_ptr<log::Handler> handler() const { return sink_; }

    std::vector<log::Record> records() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->records;
    }
    // The message texts, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.message);
        return out;
    }
    // The messages at level or above.
    std::vector<std::string> messages(log::Level at_least) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.level >= at_least) out.push_back(r.message);
        return out;
    }
    // The messages at exactly level.
    std::vector<std::string> messages_at(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    // "LEVEL message" of every record, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(line_of(r));
        return out;
    }
    // A record whose "LEVEL message" is line.
    bool has_line(const std::string& line) const {
        return any([&](const log::Record& r) { return line_of(r) == line; });
    }
    // A record whose message starts with prefix.
    bool has_message_starting(const std::string& prefix) const {
        return any([&](const log::Record& r) { return r.message.starts_with(prefix); });
    }
    bool any(const std::function<bool(const log::Record&)>& match) const {
        std::lock_guard lock(sink_->mutex);
        return std::any_of(sink_->records.begin(), sink_->records.end(), match);
    }

    // Waits until a record matches or the deadline passes.
    bool wait_for(const std::function<bool(const log::Record&)>& match,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        std::unique_lock lock(sink_->mutex);
        return sink_->arrived.wait_for(
            lock, deadline, [&] { return std::any_of(sink_->records.begin(), sink_->records.end(), match); });
    }
    bool wait_for_line(const std::string& line, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        return wait_for([&](const log::Record& r) { return line_of(r) == line; }, deadline);
    }
    bool wait_for_message_starting(const std::string& prefix,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        return wait_for([&](const log::Record& r) { return r.message.starts_with(prefix); }, deadline);
    }

    void clear() const {
        std::lock_guard lock(sink_->mutex);
        sink_->records.clear();
    }

    static std::string line_of(const log::Record& r) { return std::string(log::level_name(r.level)) + " " + r.message; }

private:
    struct Sink final : log::Handler {
        void deliver(const log::Record& record) override {
            {
                std::lock_guard lock(mutex);
                records.push_back(record);
            }
            arrived.notify_all();
        }
        mutable std::mutex mutex;
        std::condition_variable arrived;
        std::vector<log::Record> records;
    };
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace dorvane::testing
