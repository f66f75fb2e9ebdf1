#pragma once

#include <QGroupBox>
#include <QPixmap>
#include <string>

#include "app/status_display.h"

class QLabel;
class QProgressBar;

namespace dorvane::app {

// The Status group: the status label, the QR code and the busy indicator.
// The QR code's room is there only while a code is on show, the indicator
// only while something is under way. Renders what status_display decides for
// each message and logs the display's line; decides nothing itself. UI
// thread only.
class StatusPanel final : public QGroupBox {
    Q_OBJECT

public:
    explicit StatusPanel(QWidget* parent = nullptr);

    // Adds a line of another part below the progress bar (the sent
    // history's notice); the panel takes it over.
    void add_line(QWidget* line);
    // Applies one status message to the display.
    void show_status(const status::StatusMessage& message);

    // While busy the label shows "Please wait…" and the indicator runs; the
    // messages that arrive meanwhile are rendered as usual except for the
    // label, which shows the last of them once the panel is no longer busy.
    void set_busy(bool busy);
    bool busy() const { return busy_; }

    bool has_qr_image() const { return !qr_image_.isNull(); }
    // The display of the last message (the initial one before any).
    const StatusDisplay& current() const { return last_; }

Q_SIGNALS:
    // A message has changed the display (current() tells what it shows).
    void display_changed();

private:
    void render(const StatusDisplay& display, const QPixmap& qr);
    void set_progress_running(bool running);
    void clear_qr();
    void show_qr_room(bool shown);
    // Shows the QR code at the largest side from kQrMinSide to kQrSide that
    // the label's room allows.
    void fit_qr();
    bool eventFilter(QObject* watched, QEvent* event) override;

    QLabel* status_label_ = nullptr;
    QLabel* qr_label_ = nullptr;
    QWidget* qr_holder_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QWidget* progress_holder_ = nullptr;
    QPixmap qr_image_;
    // The side at which qr_image_ is on show; 0 while it is not yet.
    int qr_shown_side_ = 0;
    bool busy_ = false;
    // The last display rendered, shown again when the busy state ends.
    StatusDisplay last_;
    QPixmap last_qr_;
};

}  // namespace dorvane::app
