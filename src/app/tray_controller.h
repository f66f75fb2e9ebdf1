#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>
#include <functional>

#include "app/status_display.h"

namespace dorvane::app {

// The application icon with a disc in its lower right corner: green while
// working, amber on the way there, red when something is in the way.
QIcon icon_with_mark(const QIcon& image, Health health);

// The tray icon, shown for the whole run when the desktop has a tray: the
// application icon with a small mark of how things stand, the status text as
// its tooltip, the menu Show Dorvane, Check WhatsApp Status, Open Logs,
// Quit, and the notifications of vouchers not sent. Each menu action only
// emits its signal; whoever composes it posts the work to the UI thread's
// next turn, so that nothing runs inside the menu's own callback. UI thread
// only.
class TrayController final : public QObject {
    Q_OBJECT

public:
    // available: whether the desktop has a system tray; QSystemTrayIcon's
    // answer when empty.
    explicit TrayController(std::function<bool()> available, QObject* parent = nullptr);
    ~TrayController() override;

    bool available() const;
    // Builds and shows the icon with the image (once; a shown icon stays as
    // it is).
    void create_tray_icon(const QIcon& image);
    // The mark on the icon and the tooltip; kept for an icon made later.
    void set_state(Health health, const QString& tooltip);
    Health health() const { return health_; }
    // A notification from the icon; nothing without one.
    void notify(const QString& text);
    // The notifications shown so far, oldest first.
    const QStringList& notifications() const { return notifications_; }
    // Hides the icon; deferred deletion, as this may run inside one of the
    // menu's own actions. Nothing when no icon is shown.
    void stop();
    QSystemTrayIcon* icon() const { return icon_; }

Q_SIGNALS:
    void show_window_requested();
    void check_status_requested();
    void open_logs_requested();
    void quit_requested();
    // The user clicked the last notification.
    void notification_clicked();

private:
    void show_state();

    std::function<bool()> available_;
    QIcon image_;
    Health health_ = Health::waiting;
    QString tooltip_ = QStringLiteral("Dorvane");
    QStringList notifications_;
    QPointer<QSystemTrayIcon> icon_;
    QPointer<QMenu> menu_;
};

}  // namespace dorvane::app
