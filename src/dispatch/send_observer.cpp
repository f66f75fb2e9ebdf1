#include "dispatch/send_observer.h"

namespace dorvane::dispatch {

bool asks_for_session_check(const SendOutcome& outcome) { return outcome.kind == SendOutcome::Kind::not_taken; }

}  // namespace dorvane::dispatch
