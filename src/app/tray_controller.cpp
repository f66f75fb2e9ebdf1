#include "app/tray_controller.h"

#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <algorithm>

#include "common/log.h"

namespace dorvane::app {

TrayController::TrayController(std::function<bool()> available, QObject* parent)
    : QObject(parent), available_(std::move(available)) {}

TrayController::~TrayController() {
    // A QPointer reads null once its object is gone, so deleting through it is harmless then and
    // after stop().
    delete icon_.data();
    delete menu_.data();
}

bool TrayController::available() const { return available_ ? available_() : QSystemTrayIcon::isSystemTrayAvailable(); }

QIcon icon_with_mark(const QIcon& image, Health health) {
    QIcon marked;
    for (int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap = image.pixmap(side, side);
        if (pixmap.isNull()) continue;
        pixmap = pixmap.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const char* colour = health == Health::ok ? "#28A745" : health == Health::waiting ? "#F0A000" : "#E0271B";
        const qreal d = side * 0.5;
        const QRectF disc(side - d - side * 0.02, side - d - side * 0.02, d, d);
        p.setPen(QPen(Qt::white, std::max(1.0, side / 16.0)));
        p.setBrush(QColor(QString::fromLatin1(colour)));
        p.drawEllipse(disc);
        p.end();
        marked.addPixmap(pixmap);
    }
    return marked;
}

void TrayController::set_state(Health health, const QString& tooltip) {
    const bool changed = health != health_ || !icon_;
    health_ = health;
    tooltip_ = tooltip;
    if (!icon_) return;
    icon_->setToolTip(tooltip_);
    if (changed) show_state();
}

void TrayController::show_state() {
    if (icon_) icon_->setIcon(icon_with_mark(image_, health_));
}

void TrayController::notify(const QString& text) {
    if (!icon_) return;
    notifications_ << text;
    icon_->showMessage(QStringLiteral("Dorvane"), text, QSystemTrayIcon::Warning);
}

void TrayController::create_tray_icon(const QIcon& image) {
    if (icon_) return;
    image_ = image;
    menu_ = new QMenu;
    menu_->addAction(QStringLiteral("Show Dorvane"), this, [this] { Q_EMIT show_window_requested(); });
    menu_->addAction(QStringLiteral("Check WhatsApp Status"), this, [this] { Q_EMIT check_status_requested(); });
    menu_->addAction(QStringLiteral("Open Logs"), this, [this] { Q_EMIT open_logs_requested(); });
    menu_->addAction(QStringLiteral("Quit"), this, [this] { Q_EMIT quit_requested(); });

    icon_ = new QSystemTrayIcon(icon_with_mark(image_, health_), this);
    icon_->setObjectName(QStringLiteral("Dorvane"));
    icon_->setToolTip(tooltip_);
    connect(icon_, &QSystemTrayIcon::messageClicked, this, [this] { Q_EMIT notification_clicked(); });
    icon_->setContextMenu(menu_);
    // A click on the icon brings the window back, as on every other tray
    // icon; the menu stays on the other button.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            Q_EMIT show_window_requested();
    });
    icon_->show();
    log::info("System tray icon started.");
}

void TrayController::stop() {
    if (!icon_) return;
    icon_->hide();
    icon_->deleteLater();
    if (menu_) menu_->deleteLater();
    // Cleared at once although the objects live until the event loop deletes them, so
    // create_tray_icon() can build a new pair straight away.
    icon_ = nullptr;
    menu_ = nullptr;
}

}  // namespace dorvane::app
