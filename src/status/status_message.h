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
        working,     // the session works
        qr,          // a phone has to be linked; qr_image holds the gateway's picture
        scan,        // a phone has to be linked, but the QR code could not be fetched
        connecting,  // not configured, starting, or any other state
        failed,      // the gateway reports the session failed
    };

    Kind kind = Kind::connecting;
    // The QR code's image bytes as the gateway sent them (PNG, JPEG, ...);
    // empty for every other kind. Decoded only where the picture is shown.
    std::string qr_image;

    static StatusMessage of(Kind k) { return StatusMessage{k, {}}; }
    static StatusMessage qr_code(std::string image_bytes) { return StatusMessage{Kind::qr, std::move(image_bytes)}; }

    friend bool operator==(const StatusMessage&, const StatusMessage&) = default;
};

// The message's traditional text form: "working", "qr:<base64 of the image>",
// "scan", "connecting", "failed". For logs and tests; nothing parses it back.
std::string to_text(const StatusMessage& message);

// The window owns the queue; the worker only adds.
using StatusQueue = ConcurrentQueue<StatusMessage>;

}  // namespace dorvane::status
