#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>

#include <windows.h>

#include "app/termination_signal.h"

namespace dorvane::app {

namespace {

// Windows asks a window program to end by sending its windows WM_CLOSE:
// taskkill without /F posts one to each top-level window (another program
// may send one instead), and the log-off or shutdown ends the session with
// WM_ENDSESSION. The user's own close (the title bar's X, Alt+F4, the system
// menu) is a WM_CLOSE too, but one that DefWindowProc sends on this thread
// while it handles WM_SYSCOMMAND SC_CLOSE. So a WM_CLOSE that was posted (the
// event loop takes it from the queue) or sent from another thread or process
// (InSendMessage) is a termination request and is swallowed; one sent on this
// thread goes on to the window, which asks its question.
//
// Qt's event loop hands the filter each message it takes from the queue with
// no result to fill in, and the window procedure hands it each message it
// gets (WM_SYSCOMMAND excepted: Qt counts it as input, which application
// filters see from the loop only), with a result.
class CloseRequestFilter final : public QAbstractNativeEventFilter {
public:
    explicit CloseRequestFilter(TerminationSignal* signal) : signal_(signal) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override {
        if (type != "windows_generic_MSG" && type != "windows_dispatcher_MSG") return false;
        const MSG* msg = static_cast<const MSG*>(message);
        const bool from_queue = result == nullptr;
        switch (msg->message) {
            case WM_CLOSE:
                if (!from_queue && !InSendMessage()) return false;
                request();
                if (result) *result = 0;
                return true;
            case WM_ENDSESSION:
                if (msg->wParam == 0) return false;
                // The process may be ended as soon as this message returns:
                // the request is carried out before that, not left to the loop.
                request();
                QCoreApplication::sendPostedEvents();
                if (result) *result = 0;
                return true;
            default:
                return false;
        }
    }

private:
    void request() {
        if (signal_) Q_EMIT signal_->requested();
    }

    QPointer<TerminationSignal> signal_;
};

}  // namespace

TerminationSignal& TerminationSignal::install() {
    static TerminationSignal* instance = new TerminationSignal;
    return *instance;
}

void TerminationSignal::connect_notifier() {
    static CloseRequestFilter* filter = nullptr;
    if (filter || !QCoreApplication::instance()) return;
    filter = new CloseRequestFilter(this);
    QCoreApplication::instance()->installNativeEventFilter(filter);
}

}  // namespace dorvane::app
