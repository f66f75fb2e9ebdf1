#include "status/status_message.h"

#include "common/base64.h"

namespace dorvane::status {

std::string to_text(const StatusMessage& message) {
    switch (message.kind) {
        case StatusMessage::Kind::working:
            return "working";
        case StatusMessage::Kind::working_unwatched:
            return "working_unwatched";
        case StatusMessage::Kind::qr: {
            std::string text = "qr:";
            base64::encode_append(message.qr_image, text);
            return text;
        }
        case StatusMessage::Kind::scan:
            return "scan";
        case StatusMessage::Kind::failed:
            return "failed";
        case StatusMessage::Kind::not_configured:
            return "not_configured";
        case StatusMessage::Kind::key_refused:
            return "key_refused";
        case StatusMessage::Kind::unreachable:
            return "unreachable:" + message.base_url;
        case StatusMessage::Kind::session_refused:
            return "session_refused:" + message.session + ":" + message.reason;
        case StatusMessage::Kind::connecting:
            break;
    }
    return "connecting";
}

}  // namespace dorvane::status
