/*
 * Sorts the outcome of a document send, given as a status code and a text, by whether the document
 * may have gone out, and words that outcome for a reader. The class from classify goes into
 * failure_reason together with the same status and text, because both read the client's
 * description behind the shared prefix. Class names convert both ways, and the message id is taken
 * from the answer separately. Nothing here keeps state between calls.
 */
#include "history/failure_class.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace dorvane::history {

namespace {

// Must match what send_result in the gateway client puts before a description. If the two differ,
// a failed connection is classed as may_have_reached instead of not_taken.
constexpr std::string_view kPrefix = "Error sending media: ";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Descriptions of the gateway client for an exchange that never reached the
// point of sending the body.
constexpr std::array<std::string_view, 5> kNoConnection = {
    "Connection error:", "Connect timed out", "Invalid URL", "Unsupported protocol", "SSL error",
};

}  // namespace

std::string_view failure_name(FailureClass failure) {
    switch (failure) {
        case FailureClass::none:
            return "";
        case FailureClass::not_taken:
            return "not_taken";
        case FailureClass::may_have_reached:
            return "may_have_reached";
        case FailureClass::refused:
            return "refused";
    }
    return "";
}

FailureClass failure_from_name(std::string_view name) {
    // none is left out of the list, so an empty name and an unknown one both end in the fallback
    // below.
    for (FailureClass f : {FailureClass::not_taken, FailureClass::may_have_reached, FailureClass::refused})
        if (failure_name(f) == name) return f;
    return FailureClass::none;
}

FailureClass classify(int status_code, std::string_view text, bool session_working) {
    if (status_code > 0 && status_code < 400) return FailureClass::none;
    if (status_code == 401 || status_code == 403 || status_code == 404) return FailureClass::not_taken;
    // The same status means two things: with a working session the request itself was turned down,
    // otherwise the session could not take it.
    if (status_code == 422) return session_working ? FailureClass::refused : FailureClass::not_taken;
    if (status_code == 500 && starts_with(text, kPrefix)) {
        // 500 stands both for a 500 answer and for an exchange without one;
        // the client's description tells them apart.
        const std::string_view error = text.substr(kPrefix.size());
        // "Error sending media: Connect timed out" gives not_taken, while "Error sending media:
        // Read timed out" matches no entry and gives may_have_reached.
        for (std::string_view kind : kNoConnection)
            if (starts_with(error, kind)) return FailureClass::not_taken;
        return FailureClass::may_have_reached;
    }
    // 502 or 0 leaves delivery open; what remains, such as 400 or 429, is a refusal.
    if (status_code >= 500 || status_code <= 0) return FailureClass::may_have_reached;
    return FailureClass::refused;
}

std::string failure_reason(FailureClass failure, int status_code, std::string_view text) {
    switch (failure) {
        case FailureClass::none:
            return {};
        case FailureClass::not_taken:
            if (status_code == 401 || status_code == 403) return "API key refused";
            if (status_code == 404) return "Session not found";
            if (status_code == 422) return "Session not working";
            return "No connection to the gateway";
        case FailureClass::may_have_reached:
            if (status_code == 500 && starts_with(text, kPrefix)) {
                const std::string_view error = text.substr(kPrefix.size());
                if (starts_with(error, "Read timed out")) return "Timed out after sending (may have been delivered)";
                if (starts_with(error, "Connection aborted")) return "Connection broken (may have been delivered)";
                // A description starting with "500 " is a real answer with that status and falls
                // through to the gateway error below.
                if (!starts_with(error, "500 ")) return "Exchange failed (may have been delivered)";
            }
            return "Gateway error " + std::to_string(status_code) + " (may have been delivered)";
        case FailureClass::refused:
            if (starts_with(text, "Invalid phone number")) return "Invalid number";
            if (starts_with(text, "Media path is required")) return "No document";
            return "Refused by the gateway (" + std::to_string(status_code) + ")";
    }
    return {};
}

std::string message_id_from_answer(std::string_view answer) {
    // The last argument turns exceptions off: malformed text yields a discarded value, which fails
    // the object check and gives an empty id.
    const auto json = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
    if (!json.is_object()) return {};
    const auto id = json.find("id");
    if (id == json.end()) return {};
    if (id->is_string()) return id->get<std::string>();
    if (id->is_object()) {
        // Order matters: {"id": {"_serialized": "a", "id": "b"}} gives "a".
        for (const char* key : {"_serialized", "id"}) {
            const auto inner = id->find(key);
            if (inner != id->end() && inner->is_string()) return inner->get<std::string>();
        }
    }
    return {};
}

}  // namespace dorvane::history
