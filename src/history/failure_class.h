#pragma once

#include <string>
#include <string_view>

// How a completed attempt is judged, from the send result alone (its status
// code and text as the gateway client returns them).
namespace dorvane::history {

enum class FailureClass {
    none,  // sent
    // The gateway certainly did not take the document: no connection could
    // be made (refused, name not resolved, connect time-out, TLS handshake,
    // invalid URL), 401 or 403 (key), 404 (no such session) or 422 (the
    // session was not working). Resent automatically.
    not_taken,
    // The document may have reached the customer: the exchange broke or
    // timed out after the body went out, or the gateway answered 5xx. Never
    // resent automatically, so the customer gets no duplicate.
    may_have_reached,
    // Refused for a reason another attempt does not mend: an invalid number,
    // no document, any other 4xx. Not resent automatically.
    refused,
};

std::string_view failure_name(FailureClass failure);  // "", "not_taken", ...
FailureClass failure_from_name(std::string_view name);

// The class of a send result. A status below 400 (and above 0) is a success.
// session_working says the session was known to be WORKING when the request
// went out (a resend right after the worker saw it so): a 422 then is not the
// session's state but a refusal of this message.
FailureClass classify(int status_code, std::string_view text, bool session_working = false);

// A short reason for the window's list: empty for none.
std::string failure_reason(FailureClass failure, int status_code, std::string_view text);

// The gateway's message id in a successful answer: its "id" when that is
// text, or the "_serialized" (else "id") text inside an "id" object. Empty
// when the answer is not JSON (a cut answer is not) or carries none.
std::string message_id_from_answer(std::string_view answer);

}  // namespace dorvane::history
