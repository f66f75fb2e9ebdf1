#include "dispatch/send_observer.h"

#include "history/failure_class.h"

namespace dorvane::dispatch {

bool asks_for_session_check(const gateway::SendResult& result) {
    return history::classify(result.status, result.text) == history::FailureClass::not_taken;
}

}  // namespace dorvane::dispatch
