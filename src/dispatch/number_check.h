#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "configuration/settings.h"
#include "history/history.h"

namespace dorvane::dispatch {

// How numbers are checked before a send. Defaults are the product's; tests
// and the benchmark pass others.
struct NumberCheckOptions {
    // Ask the gateway whether a number is on WhatsApp before sending to it.
    bool enabled = true;
    // The whole check takes at most this (connecting, the request and the
    // answer); a check that does not end by then lets the send go ahead.
    std::chrono::milliseconds limit{10000};
    // How long the gateway's answer for a number is used (kept in the sent
    // history).
    std::chrono::hours remember{24};
    // After a check that failed, the same gateway and session are not asked
    // again for this long: a gateway without the route, or one that does not
    // answer it, costs one check, not one per send.
    std::chrono::milliseconds after_failure{300000};
};

// What a send does about its number.
struct NumberVerdict {
    enum class Kind {
        on_whatsapp,      // send, to chat_id
        not_on_whatsapp,  // do not send
        unchecked,        // the gateway could not be asked: send as always
        not_asked,        // no check (turned off, or a number that is refused anyway)
    };
    Kind kind = Kind::not_asked;
    // Where to send: the gateway's chat for the number, when it named one
    // that can be sent to; empty for the number's own.
    std::string chat_id;
    // The gateway's answer when it was asked now: remembered with the row
    // of the send (history::Entry::number_check).
    std::optional<history::NumberCheckEntry> answer;
};

// Asks the gateway whether numbers are on WhatsApp, each at most once in
// `remember` (the answers are kept in the sent history with the rows of the
// sends; without one every send asks). Shared by the sends of one folder watcher, one at a time.
class NumberChecker final {
public:
    NumberChecker(std::shared_ptr<history::History> history, NumberCheckOptions options);

    // The verdict for number (as the drop file gave it). Never takes longer
    // than options.limit; logs nothing.
    NumberVerdict check(std::string_view number, const configuration::GatewaySettings& at);

    const NumberCheckOptions& options() const { return options_; }

private:
    std::shared_ptr<history::History> history_;
    NumberCheckOptions options_;
    std::mutex mutex_;
    // The gateway and session whose last check failed, and until when they
    // are not asked.
    std::string failed_for_;
    std::chrono::steady_clock::time_point failed_until_{};
};

// Whether a chat id the gateway named can be sent to: digits, then "@c.us"
// or "@s.whatsapp.net", at most 64 characters.
bool sendable_chat_id(std::string_view chat_id);

}  // namespace dorvane::dispatch
