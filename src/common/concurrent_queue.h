#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace dorvane {

// Unbounded, thread-safe first-in-first-out queue. Producers never block on
// the consumer; the consumer takes entries without waiting. Used for the
// status queue and the live-log queue.
//
// A consumer that is not polling sets a wake: a call made on the pushing
// thread after a push, unless one is pending already, i.e. made since the
// consumer last called take_all(). A burst of pushes thus costs one wake,
// and an entry pushed while the consumer is taking the others wakes it
// again: nothing waits for a wake that is not coming.
template <class T>
class ConcurrentQueue final {
public:
    using WakeToken = std::uint64_t;

    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        if (!wake_pending_.exchange(true)) wake();
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    // Every entry queued, oldest first. The next push wakes the consumer.
    std::deque<T> take_all() {
        wake_pending_.store(false);
        std::deque<T> taken;
        std::lock_guard lock(mutex_);
        taken.swap(items_);
        return taken;
    }

    // Makes `wake` the consumer's wake (replacing any other) and calls it
    // once, for what is queued already. It must not push to this queue.
    WakeToken set_wake(std::function<void()> wake) {
        std::lock_guard lock(wake_mutex_);
        wake_ = std::move(wake);
        wake_pending_.store(true);
        if (wake_) wake_();
        return ++wake_token_;
    }

    // Removes the wake set with `token` (not a later one). Returns when no
    // call of it runs any more: the consumer may be destroyed right after.
    void clear_wake(WakeToken token) {
        std::lock_guard lock(wake_mutex_);
        if (token == wake_token_) wake_ = nullptr;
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
    void wake() {
        std::lock_guard lock(wake_mutex_);
        if (wake_) wake_();
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::atomic<bool> wake_pending_{false};
    std::mutex wake_mutex_;
    std::function<void()> wake_;
    WakeToken wake_token_ = 0;
};

}  // namespace dorvane
