#pragma once

#include <QImage>
#include <QString>
#include <string>

#include "common/log.h"

namespace dorvane::status {
struct StatusMessage;
}

// What the Status group shows for one status message, decided apart from any
// widget. Pure functions; any thread (QImage needs no QGuiApplication).
namespace dorvane::app {

// The QR code is decoded at this size, whatever the gateway's picture, and
// shown at it when the window has the room; a short window shows it smaller,
// never below kQrMinSide (still read by phones from a laptop screen).
inline constexpr int kQrSide = 350;
inline constexpr int kQrMinSide = 250;

// How the run stands, for the tray icon's mark: working, on the way to
// working (connecting, waiting for a scan), or held up by a fault.
enum class Health { ok, waiting, error };

// The whole display of one message: the Status group renders it and logs the
// line; nothing else decides what a message shows.
struct StatusDisplay {
    // The status label's text, a steady sentence.
    QString label;
    // The status label's style role (theme.h role::...).
    const char* label_role = nullptr;
    // The QR code at kQrSide x kQrSide; null: the QR label is cleared.
    QImage qr;
    // The busy indicator runs: something is under way (connecting, a
    // restart), not a steady state.
    bool progress_running = false;
    Health health = Health::waiting;
    // One sentence on how things stand, for the close question ("WhatsApp
    // is connected and watching.").
    QString state;
    log::Level log_level = log::Level::Info;
    std::string log_line;
};

// The display of one message. A qr message whose bytes are no picture the
// window can show gives the "Failed to load QR image" display, with the
// failure in the log line.
StatusDisplay status_display(const status::StatusMessage& message);

// The display of a qr message whose picture cannot be shown, for the reason
// given.
StatusDisplay unreadable_qr_display(const std::string& reason);

// The display before the first message: "Initializing…".
StatusDisplay initial_display();

}  // namespace dorvane::app
