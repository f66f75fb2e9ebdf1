#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>

namespace dorvane::app {

// The tray icon while the window is minimised to the tray: the icon "Dorvane
// Watcher" with its menu Show Dorvane, Check WhatsApp Status, Open Logs,
// Quit. Each menu action only emits its signal; whoever composes it posts
// the work to the UI thread's next turn, so that nothing runs inside the
// menu's own callback. UI thread only.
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
    // Hides the icon; deferred deletion, as this may run inside one of the
    // menu's own actions. Nothing when no icon is shown.
    void stop();
    QSystemTrayIcon* icon() const { return icon_; }

Q_SIGNALS:
    void show_window_requested();
    void check_status_requested();
    void open_logs_requested();
    void quit_requested();

private:
    std::function<bool()> available_;
    QPointer<QSystemTrayIcon> icon_;
    QPointer<QMenu> menu_;
};

}  // namespace dorvane::app
