#pragma once

#include <QObject>

namespace dorvane::app {

// Turns the termination requests of the system into the Qt signal
// `requested`, delivered on the UI thread: SIGTERM, SIGINT and SIGHUP on
// Linux; on Windows a WM_CLOSE that the user did not ask for through the
// window (taskkill without /F) and the end of the session (WM_ENDSESSION).
// The user's own close (title bar, Alt+F4, system menu) is no termination
// request: it still reaches the window. Install it before anything else so
// that a request that comes early waits until a loop runs instead of
// killing the process.
class TerminationSignal final : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; the first call wins, later ones return the
    // same object. Needs the QCoreApplication for delivery but may be made
    // before it: call connect_notifier() once the application exists (on
    // Windows it installs the application's native event filter).
    static TerminationSignal& install();
    void connect_notifier();

Q_SIGNALS:
    void requested();

private:
    TerminationSignal() = default;
};

}  // namespace dorvane::app
