/*
 * Builds a SendOutcome in one call, either a sent one or one of the kind the caller names; each
 * builder sets only the fields its parameters cover and leaves the others at their defaults.
 */
#pragma once

// Send outcomes as tests write them.

#include <optional>
#include <string>

#include "common/send_outcome.h"

namespace dorvane::testing {

inline SendOutcome sent_outcome(int status, std::string answer, std::string message_id = {}) {
    SendOutcome o;
    o.kind = SendOutcome::Kind::sent;
    o.status = status;
    o.answer = std::move(answer);
    o.message_id = std::move(message_id);
    return o;
}

inline SendOutcome failed_outcome(SendOutcome::Kind kind, std::optional<int> status, std::string reason) {
    SendOutcome o;
    o.kind = kind;
    o.status = status;
    o.reason = std::move(reason);
    return o;
}

}  // namespace dorvane::testing
