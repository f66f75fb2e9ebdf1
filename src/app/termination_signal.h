#pragma once

#include <QObject>

namespace dorvane::app {

// Turns the termination requests of the system (SIGTERM, SIGINT, SIGHUP on
// Linux) into the Qt signal `requested`, delivered on the UI thread by the
// event loop. Install it before anything else so that a request that comes
// early waits until a loop runs instead of killing the process.
class TerminationSignal final : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; the first call wins, later ones return the
    // same object. Needs the QCoreApplication for delivery but may be made
    // before it: call connect_notifier() once the application exists.
    static TerminationSignal& install();
    void connect_notifier();

Q_SIGNALS:
    void requested();

private:
    TerminationSignal() = default;
};

}  // namespace dorvane::app
