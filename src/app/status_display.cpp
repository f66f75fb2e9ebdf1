#include "app/status_display.h"

#include <algorithm>
#include <iterator>

#include "app/theme.h"
#include "status/status_message.h"
#include "util/image.h"

namespace dorvane::app {

namespace {

using Kind = status::StatusMessage::Kind;
using log::Level;

// One row per thing the Status group can show. A new kind of message is one
// more row here (and one in the test table).
struct Row {
    Kind kind;
    const char* label;  // UTF-8
    bool progress_running;
    Health health;
    const char* state;  // UTF-8
    Level log_level;
    const char* log_line;
    const char* label_role = role::STATUS_LABEL;
};

constexpr Row kRows[] = {
    {Kind::working, "You are connected to WhatsApp and the file watcher is active.", false, Health::ok,
     "WhatsApp is connected and watching.", Level::Debug, "UI Status: Connected and watching."},
    {Kind::working_unwatched, "Connected to WhatsApp, but no watch folder is being watched.", false, Health::error,
     "WhatsApp is connected, but no watch folder is being watched.", Level::Warning,
     "UI Status: Connected, but no watch folder is being watched.", role::STATUS_WARNING_LABEL},
    {Kind::qr, "Open WhatsApp on your phone \u2192 Linked devices \u2192 Link a device, and scan this code.", false,
     Health::waiting, "WhatsApp is waiting for the QR code to be scanned.", Level::Info,
     "UI Status: Displaying QR code."},
    {Kind::failed, "WhatsApp session failed. Attempting to log out and restart\u2026", true, Health::error,
     "The WhatsApp session failed and is being restarted.", Level::Warning,
     "UI Status: Session failed, attempting restart."},
    {Kind::scan, "Failed to retrieve QR code. Retrying in 10 seconds...", true, Health::waiting,
     "WhatsApp is waiting for a phone to be linked.", Level::Warning, "UI Status: QR retrieval failed."},
    {Kind::not_configured, "Enter the API key and session under Settings, then press Save & Restart Watcher.", false,
     Health::error, "The API key and session are not set up yet.", Level::Info, "UI Status: Not configured."},
    {Kind::key_refused, "The gateway refused the API key. Check it under Settings.", false, Health::error,
     "The gateway refused the API key.", Level::Warning, "UI Status: API key refused.", role::STATUS_ERROR_LABEL},
    // "{base_url}" is replaced by the message's base URL.
    {Kind::unreachable, "Cannot reach the gateway at {base_url}. Retrying in 10 seconds...", true, Health::error,
     "The gateway cannot be reached; Dorvane keeps trying.", Level::Warning, "UI Status: Gateway unreachable.",
     role::STATUS_ERROR_LABEL},
    // "%1" and "%2" are replaced by the message's session and reason. The worker
    // logs the refusal once; the display adds no line of its own to the
    // repeats that follow.
    {Kind::session_refused, "The gateway refused the session '%1': %2", false, Health::error,
     "The gateway refused the session.", Level::Debug, "UI Status: Session refused.", role::STATUS_ERROR_LABEL},
    // The last row stands for any kind without a row of its own.
    {Kind::connecting, "Connecting to WhatsApp\u2026", true, Health::waiting, "Dorvane is connecting to WhatsApp.",
     Level::Info, "UI Status: Connecting (connecting)."},
};

// A qr message whose picture cannot be shown; the line takes the failure.
constexpr Row kQrUnreadable{Kind::qr,
                            "Failed to load QR image. Retrying...",
                            false,
                            Health::waiting,
                            "WhatsApp is waiting for the QR code to be scanned.",
                            Level::Error,
                            "Error in QR display: "};

// The QR code is a small picture; one that declares a huge size is refused
// rather than resized for seconds on the UI thread.
constexpr std::size_t kQrMaxBytes = 16u << 20;  // 4 Mpixel at 32 bits

StatusDisplay from_row(const Row& row) {
    StatusDisplay d;
    d.label = QString::fromUtf8(row.label);
    d.label_role = row.label_role;
    d.progress_running = row.progress_running;
    d.health = row.health;
    d.state = QString::fromUtf8(row.state);
    d.log_level = row.log_level;
    d.log_line = row.log_line;
    return d;
}

// Every kind has its row; the last one (connecting) stands for any other.
const Row& row_of(Kind kind) {
    const auto it = std::find_if(std::begin(kRows), std::end(kRows), [kind](const Row& r) { return r.kind == kind; });
    return it != std::end(kRows) ? *it : kRows[std::size(kRows) - 1];
}

Result<QImage> qr_picture(const std::string& bytes) {
    Result<QImage> image = util::decode_image(bytes, kQrMaxBytes);
    if (!image) return image.error();
    QImage resized = util::resize_lanczos(*image, kQrSide, kQrSide);
    if (resized.isNull()) return make_error("the image cannot be shown");
    return resized;
}

}  // namespace

StatusDisplay status_display(const status::StatusMessage& message) {
    if (message.kind == Kind::unreachable) {
        StatusDisplay d = from_row(row_of(message.kind));
        d.label.replace(QLatin1String("{base_url}"), QString::fromUtf8(message.base_url));
        return d;
    }
    if (message.kind == Kind::session_refused) {
        StatusDisplay d = from_row(row_of(message.kind));
        // One pass: a name or reason holding "%2" stays as it is.
        d.label = d.label.arg(QString::fromUtf8(message.session), QString::fromUtf8(message.reason));
        return d;
    }
    if (message.kind != Kind::qr) return from_row(row_of(message.kind));
    Result<QImage> picture = qr_picture(message.qr_image);
    if (!picture) return unreadable_qr_display(picture.error_message());
    StatusDisplay d = from_row(row_of(Kind::qr));
    d.qr = std::move(*picture);
    return d;
}

StatusDisplay unreadable_qr_display(const std::string& reason) {
    StatusDisplay d = from_row(kQrUnreadable);
    d.log_line += reason;
    return d;
}

StatusDisplay initial_display() {
    StatusDisplay d;
    d.label = QString::fromUtf8("Initializing\u2026");
    d.label_role = role::STATUS_LABEL;
    d.state = QStringLiteral("Dorvane is starting.");
    d.log_level = Level::Debug;
    return d;
}

}  // namespace dorvane::app
