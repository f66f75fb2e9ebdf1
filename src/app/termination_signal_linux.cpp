#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/termination_signal.h"

namespace dorvane::app {

namespace {

int fds[2] = {-1, -1};

extern "C" void on_termination(int) {
    const char byte = 1;
    // Async-signal-safe; a full pipe already holds a pending request.
    [[maybe_unused]] const ssize_t n = ::write(fds[0], &byte, 1);
}

}  // namespace

TerminationSignal& TerminationSignal::install() {
    static TerminationSignal* instance = [] {
        auto* s = new TerminationSignal;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0) {
            struct sigaction sa {};
            sa.sa_handler = on_termination;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
        }
        // Standard output may be a pipe that its reader has closed (for
        // example `dorvane | head`): the configuration store's console lines
        // must then be dropped, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        return s;
    }();
    return *instance;
}

void TerminationSignal::connect_notifier() {
    if (fds[1] < 0 || findChild<QSocketNotifier*>()) return;
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char buf[64];
        while (::read(fds[1], buf, sizeof buf) > 0) {
        }
        Q_EMIT requested();
    });
}

}  // namespace dorvane::app
