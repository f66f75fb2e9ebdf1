#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"

namespace dorvane::gateway_sim {

// When a sent message's ack rises, and for which numbers it does not.
struct AckSchedule {
    Millis delivered_after{2000};                     // ack 1 (SERVER) -> 2 (DEVICE)
    std::optional<Millis> read_after{Millis{15000}};  // -> 3 (READ); nullopt: never read
    std::set<std::string> error;                      // digits whose messages go to -1 (ERROR) instead of 2
    std::set<std::string> stays_sent;                 // digits whose messages stay at 1, as a phone that is off
};

// The documents the gateway sent, as its message store keeps them: per
// session and chat, newest last, each with the ack it has by now. At most
// kMaxMessages in all (the oldest go first). Thread-safe.
class SentMessages final {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxMessages = 100000;

    explicit SentMessages(AckSchedule schedule);

    struct Message {
        std::string session;
        std::string chat_id;  // digits@c.us
        std::string id;       // the bare id, "3EB0..."
        std::string caption;
        std::string filename;
        Clock::time_point sent{};
        long long timestamp = 0;  // seconds since the epoch
    };

    void add(Message message);
    // The message of a chat by id, serialized ("true_{chat}_{id}") or bare.
    std::optional<Message> find(const std::string& session, const std::string& chat_id, const std::string& id) const;
    // A chat's last `limit` messages, newest first.
    std::vector<Message> last(const std::string& session, const std::string& chat_id, std::size_t limit) const;

    // The ack a message has at `now`: 1, then 2 (or -1), then 3.
    int ack(const Message& message, Clock::time_point now) const;
    // WAHA's message object.
    nlohmann::json to_json(const Message& message, Clock::time_point now) const;

private:
    AckSchedule schedule_;
    mutable std::mutex mutex_;
    std::deque<Message> messages_;
};

}  // namespace dorvane::gateway_sim
