#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// What became of one document sent to one recipient. Made once, where the
// facts are known (the HTTP client knows whether a connection was made and
// whether the whole body went out; the gateway client reads the answer; the
// drop-file processing knows what it refused before any request), and read
// unchanged by the log line, the sent history, the resend rule and the
// window. Nothing decides anything by reading the words back.
namespace dorvane {

struct SendOutcome {
    enum class Kind {
        // The gateway answered 2xx.
        sent,
        // The gateway certainly did not take the document: no connection (or
        // the body never went out whole), 401, no such session, the session
        // not working. Resent automatically once the session works.
        not_taken,
        // The body went out and then no answer came (a time-out, a broken
        // connection), or the gateway answered 5xx: the customer may have it.
        // Never resent without asking.
        may_have_reached,
        // The gateway answered and refused: any other status, with its reason.
        refused,
        // Refused here before any request: an invalid number, a missing or
        // unfit document, a caption that cannot be made.
        not_sent_locally,
    };

    Kind kind = Kind::not_sent_locally;
    // The HTTP status of the gateway's answer, when it answered.
    std::optional<int> status;
    // One line for people, fit for a log line: the gateway's own reason, the
    // client's description of the failed exchange, or the local refusal.
    std::string reason;
    // A 2xx answer's first 500 characters, fit for a log line.
    std::string answer;
    // The gateway's id of the message sent, when its answer named one.
    std::string message_id;
    // Set when the body went out and no answer came within this wait.
    std::optional<std::chrono::milliseconds> no_answer_within;

    bool ok() const { return kind == Kind::sent; }

    static SendOutcome local(std::string reason) {
        SendOutcome o;
        o.kind = Kind::not_sent_locally;
        o.reason = std::move(reason);
        return o;
    }
};

// The kind's stored name: "sent", "not_taken", "may_have_reached", "refused",
// "not_sent_locally".
constexpr std::string_view kind_name(SendOutcome::Kind kind) {
    switch (kind) {
        case SendOutcome::Kind::sent:
            return "sent";
        case SendOutcome::Kind::not_taken:
            return "not_taken";
        case SendOutcome::Kind::may_have_reached:
            return "may_have_reached";
        case SendOutcome::Kind::refused:
            return "refused";
        case SendOutcome::Kind::not_sent_locally:
            return "not_sent_locally";
    }
    return "not_sent_locally";
}

// The kind of a stored name; nullopt for a name that is none of them.
constexpr std::optional<SendOutcome::Kind> kind_from_name(std::string_view name) {
    for (auto k : {SendOutcome::Kind::sent, SendOutcome::Kind::not_taken, SendOutcome::Kind::may_have_reached,
                   SendOutcome::Kind::refused, SendOutcome::Kind::not_sent_locally})
        if (kind_name(k) == name) return k;
    return std::nullopt;
}

}  // namespace dorvane
