#pragma once

#include <string>
#include <utility>

#include "common/concurrent_queue.h"

namespace dorvane::status {

// What one check of the session tells the window. The worker posts exactly one
// per check; the window decides what each kind shows (app/status_display).
// Plain value; crosses from the worker thread to the UI thread by copy.
struct StatusMessage {
    enum class Kind {
        working,            // the session works and at least one watch folder is watched
        working_unwatched,  // the session works, but no watch folder is being watched
        qr,                 // a phone has to be linked; qr_image holds the gateway's picture
        scan,               // a phone has to be linked, but the QR code could not be fetched
        connecting,         // starting, or any state not named here
        failed,             // the gateway reports the session failed
        not_configured,     // the API key, session or base URL is missing (no request was made)
        key_refused,        // the gateway answered 401: it does not take the API key
        unreachable,        // no connection to the gateway; base_url says where it was looked for
        session_refused,    // the gateway refuses to start the session; session and reason say which and why
    };

    Kind kind = Kind::connecting;
    // The QR code's image bytes as the gateway sent them (PNG, JPEG, ...);
    // empty for every other kind. Decoded only where the picture is shown.
    std::string qr_image;
    // The gateway's base URL, for unreachable; empty for every other kind.
    std::string base_url;
    // For session_refused: the session's name and the gateway's reason (text
    // fit for a log line); empty for every other kind.
    std::string session;
    std::string reason;

    static StatusMessage of(Kind k) { return StatusMessage{k, {}, {}, {}, {}}; }
    static StatusMessage qr_code(std::string image_bytes) {
        return StatusMessage{Kind::qr, std::move(image_bytes), {}, {}, {}};
    }
    static StatusMessage gateway_unreachable(std::string url) {
        return StatusMessage{Kind::unreachable, {}, std::move(url), {}, {}};
    }
    static StatusMessage refused_session(std::string name, std::string why) {
        return StatusMessage{Kind::session_refused, {}, {}, std::move(name), std::move(why)};
    }

    friend bool operator==(const StatusMessage&, const StatusMessage&) = default;
};

// The message's text form: "working", "qr:<base64 of the image>", "scan",
// "connecting", "failed", "not_configured", "key_refused",
// "unreachable:<base URL>", "working_unwatched",
// "session_refused:<session>:<reason>". For logs and tests; nothing
// parses it back.
std::string to_text(const StatusMessage& message);

// The window owns the queue; the worker only adds.
using StatusQueue = ConcurrentQueue<StatusMessage>;

}  // namespace dorvane::status
