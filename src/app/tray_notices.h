#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace dorvane::app {

// Decides the tray's notifications of vouchers that were not sent while the
// window was hidden, and of sent vouchers still not delivered hours after
// the send (told once a day): at most one notification per min_gap; what is
// seen meanwhile waits and is told together. Plain logic; UI thread only.
class NotSentNotices final {
public:
    using Clock = std::chrono::steady_clock;

    explicit NotSentNotices(std::chrono::milliseconds min_gap = std::chrono::minutes(1)) : min_gap_(min_gap) {}

    // One voucher and recipient not sent: its TRN_NO and party (the number
    // when the party is empty).
    void add(const std::string& trn_no, const std::string& party);
    // How many sent vouchers are still not delivered 6 hours after their
    // send, for the next notification; the last count given is told.
    void add_undelivered(std::int64_t count);
    // The notification to show at now ("INV-0012 to Verma Electricals was
    // not sent", "3 vouchers not sent", "2 sent vouchers not delivered after
    // 6 hours", the failures and the undelivered joined by "; "), or nullopt
    // when none is waiting or the last one was shown less than min_gap ago.
    std::optional<std::string> take(Clock::time_point now);
    int waiting() const { return waiting_; }

private:
    std::chrono::milliseconds min_gap_;
    int waiting_ = 0;
    std::int64_t undelivered_ = 0;
    std::string first_;
    std::optional<Clock::time_point> last_shown_;
};

}  // namespace dorvane::app
