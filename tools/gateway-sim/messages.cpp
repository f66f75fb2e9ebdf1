/*
 * Keeps a bounded, mutex-guarded list of sent messages and answers lookups from it, newest first.
 * Delivery state is not stored: ack derives it from a message's age and the schedule whenever it
 * is asked for, and to_json builds the reply around that result.
 */
#include "messages.h"

#include <algorithm>
#include <utility>

#include "sessions.h"

namespace dorvane::gateway_sim {
namespace {

std::string serialized(const SentMessages::Message& m) { return "true_" + m.chat_id + "_" + m.id; }

// A chat id without '@' comes back whole, since substr then runs to the end.
std::string digits_of(const std::string& chat_id) { return chat_id.substr(0, chat_id.find('@')); }

const char* ack_name(int ack) {
    switch (ack) {
        case -1:
            return "ERROR";
        case 0:
            return "PENDING";
        case 1:
            return "SERVER";
        case 2:
            return "DEVICE";
        case 3:
            return "READ";
        // Takes every number not listed above; ack itself yields only -1, 1, 2 or 3.
        default:
            return "PLAYED";
    }
}

}  // namespace

SentMessages::SentMessages(AckSchedule schedule) : schedule_(std::move(schedule)) {}

void SentMessages::add(Message message) {
    std::lock_guard lock(mutex_);
    // At the limit the oldest message makes room, so it can no longer be found.
    if (messages_.size() >= kMaxMessages) messages_.pop_front();
    messages_.push_back(std::move(message));
}

std::optional<SentMessages::Message> SentMessages::find(const std::string& session, const std::string& chat_id,
                                                        const std::string& id) const {
    std::lock_guard lock(mutex_);
    // Searching from the back returns the latest message if an id occurs twice. Both the bare id
    // and the serialized form match, and the result is a copy that stays valid after the lock is
    // released.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (it->session == session && it->chat_id == chat_id && (it->id == id || serialized(*it) == id)) return *it;
    }
    return std::nullopt;
}

std::vector<SentMessages::Message> SentMessages::last(const std::string& session, const std::string& chat_id,
                                                      std::size_t limit) const {
    std::lock_guard lock(mutex_);
    std::vector<Message> out;
    // A limit of 0 gives an empty list.
    for (auto it = messages_.rbegin(); it != messages_.rend() && out.size() < limit; ++it) {
        if (it->session == session && it->chat_id == chat_id) out.push_back(*it);
    }
    return out;
}

// The order of checks matters: stays_sent wins over everything, and an error shows only once
// delivered_after has passed. With delivered_after 2 s and read_after 5 s, an ordinary chat gives
// 1 at 1 s, 2 at 3 s and 3 from 5 s on. Without read_after it stays at 2.
int SentMessages::ack(const Message& m, Clock::time_point now) const {
    const std::string digits = digits_of(m.chat_id);
    if (schedule_.stays_sent.contains(digits)) return 1;
    const auto age = now - m.sent;
    if (age < schedule_.delivered_after) return 1;
    if (schedule_.error.contains(digits)) return -1;
    return !schedule_.read_after || age < *schedule_.read_after ? 2 : 3;
}

nlohmann::json SentMessages::to_json(const Message& m, Clock::time_point now) const {
    // Computed once, so that ack and ackName agree.
    const int a = ack(m, now);
    return {{"id", serialized(m)},
            {"timestamp", m.timestamp},
            {"from", Sessions::kOwnId},
            {"fromMe", true},
            {"source", "api"},
            {"to", m.chat_id},
            {"participant", nullptr},
            {"body", m.caption},
            {"hasMedia", true},
            {"media", nullptr},
            {"ack", a},
            {"ackName", ack_name(a)},
            {"replyTo", nullptr},
            {"_data",
             {{"id", {{"fromMe", true}, {"remote", m.chat_id}, {"id", m.id}, {"_serialized", serialized(m)}}},
              {"type", "document"},
              {"filename", m.filename}}}};
}

}  // namespace dorvane::gateway_sim
