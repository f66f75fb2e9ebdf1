#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace dorvane {

// Unbounded, thread-safe first-in-first-out queue. Producers never block on
// the consumer; the consumer takes entries without waiting. Used for the
// status queue and the live-log queue.
template <class T>
class ConcurrentQueue final {
public:
    void push(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace dorvane
