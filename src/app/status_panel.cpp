#include "app/status_panel.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QTimer>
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

    status_lbl_ = new QLabel(QString::fromUtf8("Initializing\u2026"));
    status_lbl_->setObjectName(QStringLiteral("status_lbl"));
    set_role(status_lbl_, role::STATUS_LABEL);
    status_lbl_->setAlignment(Qt::AlignCenter);
    status_lbl_->setWordWrap(true);
    // The messages of a working start (connecting, the QR code) keep to one
    // line however narrow the window, so that the QR code keeps its room;
    // the longer notices of a fault may take two.
    const QFontMetrics status_metrics(QFont(ui_font_family(), 16, QFont::Bold));
    status_lbl_->setMinimumWidth(
        status_metrics.horizontalAdvance(QStringLiteral("Please scan the QR code to connect to WhatsApp.")) + 24);
    // It shows the configured gateway address, which is never markup.
    status_lbl_->setTextFormat(Qt::PlainText);
    grid->addWidget(padded(status_lbl_, 10, 4, 10, 4), 0, 0);

    qr_lbl_ = new QrLabel;
    qr_lbl_->setObjectName(QStringLiteral("qr_lbl"));
    set_role(qr_lbl_, role::LABEL);
    qr_lbl_->setAlignment(Qt::AlignCenter);
    qr_lbl_->installEventFilter(this);
    grid->addWidget(padded(qr_lbl_, 0, 2, 0, 2), 1, 0);
    grid->setRowStretch(1, 1);

    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("progress"));
    progress_->setOrientation(Qt::Horizontal);
    progress_->setTextVisible(false);
    set_progress_running(false);
    grid->addWidget(padded(progress_, 20, 6, 20, 8), 2, 0);
}

void StatusPanel::add_line(QWidget* line) {
    auto* grid = static_cast<QGridLayout*>(layout());
    grid->addWidget(line, grid->rowCount(), 0);
}

void StatusPanel::update_ui(const status::StatusMessage& message) {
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
    if (spinner_running() && !d.spinner) stop_spinner();

    if (d.label_role && status_lbl_->property("role").toString() != QLatin1String(d.label_role)) {
        set_role(status_lbl_, d.label_role);
        status_lbl_->style()->unpolish(status_lbl_);
        status_lbl_->style()->polish(status_lbl_);
    }
    if (qr.isNull()) {
        clear_qr();
    } else {
        // Every picture is shown anew: the gateway's next QR code has the
        // size of the one before it, never its content.
        qr_image_ = qr;
        qr_shown_side_ = 0;
        fit_qr();
    }
    set_progress_running(d.progress_running);
    if (busy_) return;
    if (d.spinner) {
        working_ = d;
        if (!spinner_running()) _animate_working_status();
    } else {
        status_lbl_->setText(d.label);
    }
}

void StatusPanel::set_busy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
        stop_spinner();
        status_lbl_->setText(QString::fromUtf8("Working\u2026"));
        // A Logout or Restart ends the QR code on show: nobody may scan it
        // meanwhile. The next one comes with the next check.
        if (!qr_image_.isNull()) {
            clear_qr();
            last_qr_ = QPixmap();
            last_ = status_display(status::StatusMessage::of(status::StatusMessage::Kind::connecting));
        }
        return;
    }
    if (!last_.label.isEmpty())
        render(last_, last_qr_);
    else
        status_lbl_->setText(QString::fromUtf8("Initializing\u2026"));
}

void StatusPanel::fit_qr() {
    if (qr_image_.isNull()) return;
    const int room = std::min(qr_lbl_->width(), qr_lbl_->height());
    const int side = std::clamp(room, kQrMinSide, kQrSide);
    if (qr_shown_side_ == side) return;
    qr_shown_side_ = side;
    qr_lbl_->setPixmap(side == qr_image_.width()
                           ? qr_image_
                           : qr_image_.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

bool StatusPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qr_lbl_ && event->type() == QEvent::Resize) fit_qr();
    return QGroupBox::eventFilter(watched, event);
}

void StatusPanel::stop_spinner() {
    if (working_spinner_id_) {
        working_spinner_id_->stop();
        working_spinner_id_->deleteLater();
        working_spinner_id_ = nullptr;
    }
    working_spinner_state_ = 0;
}

void StatusPanel::_animate_working_status() {
    if (busy_) return;
    if (working_.label.isEmpty())
        working_ = status_display(status::StatusMessage::of(status::StatusMessage::Kind::working));
    status_lbl_->setText(working_spinner_text(working_, working_spinner_state_));
    working_spinner_state_ = (working_spinner_state_ + 1) % static_cast<int>(WORKING_SPINNER_CHARS.size());
    if (!working_spinner_id_) {
        working_spinner_id_ = new QTimer(this);
        working_spinner_id_->setSingleShot(true);
        connect(working_spinner_id_, &QTimer::timeout, this, [this] { _animate_working_status(); });
    }
    working_spinner_id_->start(200);
}

void StatusPanel::set_progress_running(bool running) {
    if (running) {
        if (progress_->maximum() != 0) progress_->setRange(0, 0);
    } else if (progress_->maximum() == 0 || progress_->value() != 0) {
        progress_->setRange(0, 1);
        progress_->setValue(0);
    }
}

void StatusPanel::clear_qr() {
    qr_lbl_->clear();
    qr_image_ = QPixmap();
    qr_shown_side_ = 0;
}

}  // namespace dorvane::app
