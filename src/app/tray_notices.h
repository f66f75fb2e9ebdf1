#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace dorvane::app {

// Decides the tray's notifications of vouchers that were not sent while the
// window was hidden: at most one per min_gap; the failures seen meanwhile
// wait and are told together. Plain logic; UI thread only.
class NotSentNotices final {
public:
    using Clock = std::chrono::steady_clock;

    explicit NotSentNotices(std::chrono::milliseconds min_gap = std::chrono::minutes(1)) : min_gap_(min_gap) {}

    // One voucher and recipient not sent: its TRN_NO and party (the number
    // when the party is empty).
    void add(const std::string& trn_no, const std::string& party);
    // The notification to show at now ("INV-0012 to Verma Electricals was
    // not sent", "3 vouchers not sent"), or nullopt when none is waiting or
    // the last one was shown less than min_gap ago.
    std::optional<std::string> take(Clock::time_point now);
    int waiting() const { return waiting_; }

private:
    std::chrono::milliseconds min_gap_;
    int waiting_ = 0;
    std::string first_;
    std::optional<Clock::time_point> last_shown_;
};

}  // namespace dorvane::app
