/*
 * Shows an icon with a four-entry menu in the system tray and turns clicks on either into signals.
 * The icon and the menu are built together and dropped together. The icon pointer holds the state:
 * while it is set, building again does nothing, and while it is null, stopping does nothing.
 */
#include "app/tray_controller.h"

#include <QMenu>
#include <QSystemTrayIcon>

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

void TrayController::create_tray_icon(const QIcon& image) {
    if (icon_) return;
    menu_ = new QMenu;
    menu_->addAction(QStringLiteral("Show Dorvane"), this, [this] { Q_EMIT show_window_requested(); });
    menu_->addAction(QStringLiteral("Check WhatsApp Status"), this, [this] { Q_EMIT check_status_requested(); });
    menu_->addAction(QStringLiteral("Open Logs"), this, [this] { Q_EMIT open_logs_requested(); });
    menu_->addAction(QStringLiteral("Quit"), this, [this] { Q_EMIT quit_requested(); });

    icon_ = new QSystemTrayIcon(image, this);
    icon_->setObjectName(QStringLiteral("Dorvane"));
    icon_->setToolTip(QStringLiteral("Dorvane Watcher"));
    // The icon does not take ownership of the menu, which has no parent either, so stop() and the
    // destructor delete it separately.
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
