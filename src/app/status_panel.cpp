#include "app/status_panel.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <algorithm>

#include "app/theme.h"
#include "app/widget_helpers.h"
#include "status/status_message.h"

namespace dorvane::app {

namespace {

// Asks for the room of a full-size QR code and accepts down to the smallest
// one that phones still read, whether or not a code is on show, so that the
// layout does not jump when one arrives.
class QrLabel final : public QLabel {
public:
    QSize sizeHint() const override { return {kQrSide, kQrSide}; }
    QSize minimumSizeHint() const override { return {kQrMinSide, kQrMinSide}; }
};

}  // namespace

StatusPanel::StatusPanel(QWidget* parent) : QGroupBox(QStringLiteral("Status"), parent) {
    setObjectName(QStringLiteral("status_group"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    last_ = initial_display();
    status_label_ = new QLabel(last_.label);
    status_label_->setObjectName(QStringLiteral("status_label"));
    set_role(status_label_, role::STATUS_LABEL);
    status_label_->setAlignment(Qt::AlignCenter);
    status_label_->setWordWrap(true);
    // The scanning instructions take two lines at most, however narrow the
    // window, so that the QR code keeps its room.
    const QFontMetrics status_metrics(QFont(ui_font_family(), 16, QFont::Bold));
    status_label_->setMinimumWidth(
        status_metrics.horizontalAdvance(QString::fromUtf8("Open WhatsApp on your phone \u2192 Linked devices")) + 24);
    // It shows the configured gateway address, which is never markup.
    status_label_->setTextFormat(Qt::PlainText);
    grid->addWidget(padded(status_label_, 10, 4, 10, 4), 0, 0);

    qr_label_ = new QrLabel;
    qr_label_->setObjectName(QStringLiteral("qr_label"));
    set_role(qr_label_, role::LABEL);
    qr_label_->setAlignment(Qt::AlignCenter);
    qr_label_->installEventFilter(this);
    // Only a code on show takes room (and the body's extra height); without
    // one the Live Log has it.
    qr_label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    qr_holder_ = padded(qr_label_, 0, 2, 0, 2);
    grid->addWidget(qr_holder_, 1, 0);
    show_qr_room(false);

    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("progress"));
    progress_->setOrientation(Qt::Horizontal);
    progress_->setTextVisible(false);
    progress_holder_ = padded(progress_, 20, 6, 20, 8);
    grid->addWidget(progress_holder_, 2, 0);
    set_progress_running(false);
}

void StatusPanel::add_line(QWidget* line) {
    auto* grid = static_cast<QGridLayout*>(layout());
    // The constructor fills rows 0 to 2, so the first added line lands in row 3, the next in row
    // 4.
    grid->addWidget(line, grid->rowCount(), 0);
}

void StatusPanel::show_status(const status::StatusMessage& message) {
    StatusDisplay display = status_display(message);
    QPixmap qr;
    if (!display.qr.isNull()) {
        qr = QPixmap::fromImage(display.qr);
        if (qr.isNull()) display = unreadable_qr_display("the image cannot be shown");
    }
    render(display, qr);
    if (log::enabled(display.log_level)) log::write(display.log_level, display.log_line);
}

void StatusPanel::render(const StatusDisplay& d, const QPixmap& qr) {
    last_ = d;
    last_qr_ = qr;

    if (d.label_role && status_label_->property("role").toString() != QLatin1String(d.label_role)) {
        set_role(status_label_, d.label_role);
        status_label_->style()->unpolish(status_label_);
        status_label_->style()->polish(status_label_);
    }
    if (qr.isNull()) {
        clear_qr();
    } else {
        // Every picture is shown anew: the gateway's next QR code has the
        // size of the one before it, never its content.
        qr_image_ = qr;
        qr_shown_side_ = 0;
        show_qr_room(true);
        fit_qr();
    }
    set_progress_running(d.progress_running || busy_);
    if (!busy_) status_label_->setText(d.label);
    Q_EMIT display_changed();
}

void StatusPanel::set_busy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
        status_label_->setText(QString::fromUtf8("Please wait\u2026"));
        set_progress_running(true);
        // A Logout or Restart ends the QR code on show: nobody may scan it
        // meanwhile. The next one comes with the next check.
        if (!qr_image_.isNull()) {
            clear_qr();
            last_qr_ = QPixmap();
            last_ = status_display(status::StatusMessage::of(status::StatusMessage::Kind::connecting));
        }
        return;
    }
    render(last_, last_qr_);
}

void StatusPanel::fit_qr() {
    if (qr_image_.isNull()) return;
    const int room = std::min(qr_label_->width(), qr_label_->height());
    const int side = std::clamp(room, kQrMinSide, kQrSide);
    if (qr_shown_side_ == side) return;
    qr_shown_side_ = side;
    qr_label_->setPixmap(side == qr_image_.width()
                             ? qr_image_
                             : qr_image_.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

bool StatusPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qr_label_ && event->type() == QEvent::Resize) fit_qr();
    return QGroupBox::eventFilter(watched, event);
}

void StatusPanel::set_progress_running(bool running) {
    progress_holder_->setVisible(running);
    if (running) {
        if (progress_->maximum() != 0) progress_->setRange(0, 0);
    } else if (progress_->maximum() == 0 || progress_->value() != 0) {
        progress_->setRange(0, 1);
        progress_->setValue(0);
    }
}

void StatusPanel::clear_qr() {
    qr_label_->clear();
    qr_image_ = QPixmap();
    qr_shown_side_ = 0;
    show_qr_room(false);
}

void StatusPanel::show_qr_room(bool shown) {
    qr_holder_->setVisible(shown);
    // An empty row with a stretch would still take the extra height.
    static_cast<QGridLayout*>(layout())->setRowStretch(1, shown ? 1 : 0);
}

}  // namespace dorvane::app
