#include "app/tray_notices.h"

#include <fmt/format.h>

namespace dorvane::app {

void NotSentNotices::add(const std::string& trn_no, const std::string& party) {
    if (waiting_++ == 0) {
        const std::string voucher = trn_no.empty() ? std::string("A voucher") : trn_no;
        first_ = party.empty() ? voucher + " was not sent" : voucher + " to " + party + " was not sent";
    }
}

void NotSentNotices::add_undelivered(std::int64_t count) { undelivered_ = count; }

std::optional<std::string> NotSentNotices::take(Clock::time_point now) {
    if (waiting_ == 0 && undelivered_ <= 0) return std::nullopt;
    if (last_shown_ && now - *last_shown_ < min_gap_) return std::nullopt;
    std::string text;
    if (waiting_ > 0) text = waiting_ == 1 ? first_ : fmt::format("{} vouchers not sent", waiting_);
    if (undelivered_ > 0) {
        if (!text.empty()) text += "; ";
        text += fmt::format("{} sent {} not delivered after 6 hours", undelivered_,
                            undelivered_ == 1 ? "voucher" : "vouchers");
    }
    waiting_ = 0;
    undelivered_ = 0;
    first_.clear();
    last_shown_ = now;
    return text;
}

}  // namespace dorvane::app
