// What each status message shows, decided without a window, a worker or a
// gateway: one row per message, every column of the display.
#include "app/status_display.h"

#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "app/theme.h"
#include "status/status_message.h"
#include "util/image.h"

namespace dorvane::testing {
namespace {

using app::StatusDisplay;
using status::StatusMessage;
using Kind = StatusMessage::Kind;
using log::Level;

// Gives the bytes of a real PNG in any size, so one helper serves both the picture that gets
// stretched and the one that is too large.
std::string png(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels; filling it makes the encoded bytes the same on every
    // run.
    image.fill(Qt::darkGreen);
    return *util::encode_png(image);
}

struct DisplayRow {
    const char* name;
    std::function<StatusMessage()> message;
    const char* label;  // UTF-8
    bool qr_shown;
    bool progress_running;
    app::Health health;
    Level log_level;
    std::string log_line;  // prefix of the line
    const char* label_role = app::role::STATUS_LABEL;
    friend void PrintTo(const DisplayRow& r, std::ostream* os) { *os << r.name; }
};

class StatusDisplayTest : public ::testing::TestWithParam<DisplayRow> {};

TEST_P(StatusDisplayTest, OneMessageDecidesTheWholeDisplay) {
    const DisplayRow& row = GetParam();
    const StatusDisplay d = app::status_display(row.message());
    EXPECT_EQ(d.label, QString::fromUtf8(row.label));
    ASSERT_NE(d.label_role, nullptr);
    EXPECT_STREQ(d.label_role, row.label_role);
    EXPECT_EQ(!d.qr.isNull(), row.qr_shown);
    if (row.qr_shown) {
        EXPECT_EQ(d.qr.size(), QSize(app::kQrSide, app::kQrSide));
    }
    EXPECT_EQ(d.progress_running, row.progress_running);
    EXPECT_EQ(d.health, row.health);
    EXPECT_FALSE(d.state.isEmpty());
    EXPECT_EQ(d.log_level, row.log_level);
    EXPECT_TRUE(d.log_line.starts_with(row.log_line)) << d.log_line;
    // A failure's text follows the prefix; every other line is exact.
    if (row.log_level != Level::Error) {
        EXPECT_EQ(d.log_line, row.log_line);
    } else {
        EXPECT_GT(d.log_line.size(), row.log_line.size()) << d.log_line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StatusDisplayTest,
    ::testing::Values(
        DisplayRow{"Working", [] { return StatusMessage::of(Kind::working); },
                   "You are connected to WhatsApp and the file watcher is active.", false, false, app::Health::ok,
                   Level::Debug, "UI Status: Connected and watching."},
        DisplayRow{"WorkingButNothingWatched", [] { return StatusMessage::of(Kind::working_unwatched); },
                   "Connected to WhatsApp, but no watch folder is being watched.", false, false, app::Health::error,
                   Level::Warning, "UI Status: Connected, but no watch folder is being watched.",
                   app::role::STATUS_WARNING_LABEL},
        DisplayRow{"QrCodeStretchedTo350", [] { return StatusMessage::qr_code(png(120, 80)); },
                   "Open WhatsApp on your phone \u2192 Linked devices \u2192 Link a device, and scan this code.", true,
                   false, app::Health::waiting, Level::Info, "UI Status: Displaying QR code."},
        DisplayRow{"SessionRefusedNamesTheSessionAndTheReason",
                   [] { return StatusMessage::refused_session("shop", "WAHA Core support only 'default' session."); },
                   "The gateway refused the session 'shop': WAHA Core support only 'default' session.", false, false,
                   app::Health::error, Level::Debug, "UI Status: Session refused.", app::role::STATUS_ERROR_LABEL},
        DisplayRow{"SessionRefusedTakesPercentSignsAsText",
                   [] { return StatusMessage::refused_session("a%2b", "50% %1"); },
                   "The gateway refused the session 'a%2b': 50% %1", false, false, app::Health::error, Level::Debug,
                   "UI Status: Session refused.", app::role::STATUS_ERROR_LABEL},
        DisplayRow{"QrWithNoBytes", [] { return StatusMessage::qr_code(""); }, "Failed to load QR image. Retrying...",
                   false, false, app::Health::waiting, Level::Error, "Error in QR display: "},
        DisplayRow{"QrThatIsNoImage", [] { return StatusMessage::qr_code("<html>not a png</html>"); },
                   "Failed to load QR image. Retrying...", false, false, app::Health::waiting, Level::Error,
                   "Error in QR display: "},
        // Bigger than a picture the window shows: refused instead of
        // resized for seconds on the UI thread.
        DisplayRow{"QrOfAHugeImage", [] { return StatusMessage::qr_code(png(2100, 2100)); },
                   "Failed to load QR image. Retrying...", false, false, app::Health::waiting, Level::Error,
                   "Error in QR display: "},
        DisplayRow{"Failed", [] { return StatusMessage::of(Kind::failed); },
                   "WhatsApp session failed. Attempting to log out and restart\u2026", false, true, app::Health::error,
                   Level::Warning, "UI Status: Session failed, attempting restart."},
        DisplayRow{"Scan", [] { return StatusMessage::of(Kind::scan); },
                   "Failed to retrieve QR code. Retrying in 10 seconds...", false, true, app::Health::waiting,
                   Level::Warning, "UI Status: QR retrieval failed."},
        DisplayRow{"Connecting", [] { return StatusMessage::of(Kind::connecting); }, "Connecting to WhatsApp\u2026",
                   false, true, app::Health::waiting, Level::Info, "UI Status: Connecting (connecting)."},
        DisplayRow{"NotConfigured", [] { return StatusMessage::of(Kind::not_configured); },
                   "Enter the API key and session under Settings, then press Save & Restart Watcher.", false, false,
                   app::Health::error, Level::Info, "UI Status: Not configured."},
        DisplayRow{"KeyRefused", [] { return StatusMessage::of(Kind::key_refused); },
                   "The gateway refused the API key. Check it under Settings.", false, false, app::Health::error,
                   Level::Warning, "UI Status: API key refused.", app::role::STATUS_ERROR_LABEL},
        DisplayRow{"Unreachable", [] { return StatusMessage::gateway_unreachable("http://192.168.1.20:3000/api/"); },
                   "Cannot reach the gateway at http://192.168.1.20:3000/api/. Retrying in 10 seconds...", false, true,
                   app::Health::error, Level::Warning, "UI Status: Gateway unreachable.",
                   app::role::STATUS_ERROR_LABEL}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorvane::testing
