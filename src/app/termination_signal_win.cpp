#include "app/termination_signal.h"

namespace dorvane::app {

// Windows asks a window application to end through WM_CLOSE, which reaches
// the window as its close request; there is no signal to turn into one.
TerminationSignal& TerminationSignal::install() {
    static TerminationSignal* instance = new TerminationSignal;
    return *instance;
}

void TerminationSignal::connect_notifier() {}

}  // namespace dorvane::app
