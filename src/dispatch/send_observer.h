#pragma once

#include <functional>

#include "gateway/whatsapp_api.h"

namespace dorvane::dispatch {

// Told of every send's outcome (first sends and resends), on the thread that
// sent it, after the result is logged and recorded. The status worker
// installs one to hear at once when the gateway stops taking documents.
// Must not block; an empty one is told nothing.
using SendObserver = std::function<void(const SendOutcome& outcome)>;

// Whether a send's outcome says that the gateway did not take the document
// for a reason of the session or the connection (no connection, connect
// time-out, 401, session not found, session not working): the session's
// state needs a look. Pure function; any thread.
bool asks_for_session_check(const SendOutcome& outcome);

}  // namespace dorvane::dispatch
