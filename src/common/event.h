#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dorvane {

// A flag that can be set, cleared, tested and waited for with a time limit;
// the four operations are atomic with respect to each other.
class Event final {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            flag_ = true;
        }
        cv_.notify_all();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        flag_ = false;
    }

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return flag_;
    }

    // Returns true when the flag is set (at once if it already was), false
    // when the time ran out. Does not clear the flag.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return flag_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool flag_ = false;
};

}  // namespace dorvane
