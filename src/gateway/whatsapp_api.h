#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/send_outcome.h"
#include "configuration/json.h"
#include "util/data_url.h"

// The gateway calls: document sending and the five session operations. Each
// is one blocking HTTP request on the caller's thread; failures are caught
// here, logged as described and turned into the result value.
//
// Every call follows redirects only within the gateway's own origin, reads at
// most MAX_JSON_ANSWER_BYTES of an answer (MAX_QR_ANSWER_BYTES for the QR
// picture), ends after four times its time-out in all, decodes JSON nested at
// most MAX_ANSWER_DEPTH deep, and sends nothing when the API key cannot stand
// in a header. A failure's description carries the gateway's own reason when
// its error answer gives one (" – {message}"); text from an answer reaches a
// log line or a result only with its control characters escaped.
namespace dorvane::gateway {

using Json = configuration::Json;

inline constexpr std::size_t MAX_JSON_ANSWER_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_QR_ANSWER_BYTES = std::size_t{8} << 20;
// A chat's last messages carry thumbnails and engine data beside their acks.
inline constexpr std::size_t MAX_MESSAGES_ANSWER_BYTES = std::size_t{8} << 20;
inline constexpr int MAX_ANSWER_DEPTH = 512;
// The most characters of the gateway's reason added to a description.
inline constexpr std::size_t MAX_REASON_CHARS = 200;

// The description of a call refused because of its API key.
inline constexpr std::string_view UNSENDABLE_KEY = "API key contains characters that cannot be sent";

// Whether the API key can travel in the X-Api-Key header: no control
// characters. Pure function.
bool sendable_api_key(std::string_view api_key);

// Why a session operation came back without an answer.
enum class Failure {
    none,
    key_refused,  // the gateway answered 401: it does not take the API key
    unreachable,  // no connection: the host was not found, refused it, or did not answer in time
    not_found,    // the gateway answered 404 for the session: it has no session of that name
    other,        // anything else: another error status, a broken or too large answer, a time-out
};

// Whether a session operation writes its log lines. The status worker asks
// quietly when it only looks (between its checks) or repeats a request whose
// failure it has already reported.
enum class Logging { on, off };

// The outcome of a session operation whose answer is JSON.
struct Reply {
    std::optional<Json> answer;  // the decoded answer; nullopt when the operation failed
    Failure failure = Failure::none;
    // The gateway said yes with an empty body (start, restart, logout): the
    // answer is then an empty object.
    bool empty_body = false;
    // The answer's status when the gateway answered with an error (400 and
    // above); nullopt otherwise.
    std::optional<int> http_status;
    // Why the operation failed: the gateway's own reason when its error
    // answer gives one, else the failure's description (escaped, bounded).
    // Empty on success.
    std::string reason;
};

// The largest request body the gateway takes (WAHA's JSON body limit). A
// document whose sendFile body would be larger is refused before any
// request: with base64's four characters for three bytes that is a document
// of about 37.5 MiB.
inline constexpr std::uint64_t MAX_GATEWAY_BODY_BYTES = std::uint64_t{50} << 20;

// The message id in a successful sendFile answer, in each engine's shape:
// WEBJS "id" (text, or an object with "_serialized"), NOWEB "key"."id", GOWS
// "id". Empty when the answer is not JSON or names none.
std::string message_id_of(std::string_view answer);

// Time-outs (connect and each wait for data), one per operation. Every call
// takes them as its last argument; the defaults are the product's and tests
// pass shorter ones.
struct Timeouts {
    // sendFile: connecting and each wait for data; after the body's last
    // byte the answer may take longer (send_per_64k).
    std::chrono::milliseconds send{30000};
    std::chrono::milliseconds status{10000};
    std::chrono::milliseconds qr{15000};
    std::chrono::milliseconds logout{10000};
    std::chrono::milliseconds start{15000};
    std::chrono::milliseconds restart{15000};
    // The gateway answers sendFile only once it has passed the document on:
    // after the body's last byte the answer may take `send` and this much
    // more for every 64 KiB of the document.
    std::chrono::milliseconds send_per_64k{1000};
    std::chrono::milliseconds check_exists{10000};
    std::chrono::milliseconds ack{10000};
};

// POST {base_url}sendFile. media_path is the document as a data URL. The
// outcome: sent (2xx, with the answer's start and its message id); not
// taken (no connection, the body never went out whole, 401, 404, 422 in the
// gateway's "session not working" shape); may have reached (no answer or a
// broken connection after the whole body went out, 5xx after it); refused
// (any other answer); not sent locally (invalid number, no document, a body
// over MAX_GATEWAY_BODY_BYTES). Logs INFO "Media send response: ..." for a
// 2xx answer and nothing else.
SendOutcome send_whatsapp_message(std::optional<std::string_view> phone, std::string_view text,
                                  std::optional<std::string_view> media_path, std::string_view filename,
                                  std::string_view api_key, std::string_view session, std::string_view base_url,
                                  const Timeouts& timeouts = {});

// The same request with the document's data URL made from the file while it
// is sent (same bytes on the wire, a few hundred KiB of memory whatever the
// document's size). A document that changes or disappears meanwhile ends the
// exchange as not sent locally, "Document changed while sending: {path}",
// rather than sending a body that does not match its announced length.
SendOutcome send_whatsapp_message(std::optional<std::string_view> phone, std::string_view text,
                                  util::FileDataUrl& media, std::string_view filename, std::string_view api_key,
                                  std::string_view session, std::string_view base_url, const Timeouts& timeouts = {});

// The same to a chat the gateway named for the number (check_number_exists's
// chat id), which goes into the body as it is given.
SendOutcome send_whatsapp_message_to_chat(std::string_view chat_id, std::string_view text, util::FileDataUrl& media,
                                          std::string_view filename, std::string_view api_key, std::string_view session,
                                          std::string_view base_url, const Timeouts& timeouts = {});

// GET {base_url}sessions/{session}: the decoded answer, or why none came. A
// 404 for the session is Failure::not_found and logs nothing: the caller
// says what it does about a session the gateway does not have.
Reply get_status(std::string_view api_key, std::string_view session, std::string_view base_url,
                 const Timeouts& timeouts = {}, Logging logging = Logging::on);
// GET {base_url}{session}/auth/qr?format=image: the image bytes as sent (an
// answer labelled as an image that starts like PNG, JPEG, GIF or BMP), or
// nullopt.
std::optional<std::string> get_qr(std::string_view api_key, std::string_view session, std::string_view base_url,
                                  const Timeouts& timeouts = {});
// POST {base_url}sessions/logout: the decoded answer ({} for an empty one) or
// {"error": ...}.
Json logout(std::string_view api_key, std::string_view session, std::string_view base_url,
            const Timeouts& timeouts = {});
// POST {base_url}sessions/{session}/start (no body): starts a session the
// gateway knows with the configuration it keeps for it. The decoded answer
// ({} for an empty one), or why none came. A 422 saying the session is
// already started counts as started: INFO "Session is already starting."
// and the 422's answer. "Session started successfully!" only for an answer
// that says yes: an empty body, or one that is not an empty JSON object,
// list or text, nor false, zero or null.
Reply start_session(std::string_view api_key, std::string_view session, std::string_view base_url,
                    const Timeouts& timeouts = {}, Logging logging = Logging::on);
// POST {base_url}sessions with {"name": session, "start": true}: creates a
// session the gateway does not have and starts it. A gateway that has one of
// that name by now refuses (422) and keeps it as it is. Answers and lines as
// start_session.
Reply create_session(std::string_view api_key, std::string_view session, std::string_view base_url,
                     const Timeouts& timeouts = {}, Logging logging = Logging::on);
// Whether a start answer says yes: it came empty (a 2xx without a body), or
// it is not null, false, zero or an empty object, list or text.
bool start_accepted(const Reply& reply);
// POST {base_url}sessions/{session}/restart: the decoded answer ({} for an
// empty one) or nullopt; error, when given, receives the failure's
// description.
std::optional<Json> restart_session(std::string_view api_key, std::string_view session, std::string_view base_url,
                                    const Timeouts& timeouts = {}, std::string* error = nullptr);

// ---- delivery: whether a number is on WhatsApp, and a message's ack --------
//
// The two calls below log nothing: their callers say what an answer means
// to them. Every text taken from an answer is escaped and bounded.

// The gateway's word on a number.
struct NumberCheck {
    bool exists = false;
    std::string chat_id;  // where to send to; empty when the gateway gave none
};

struct NumberCheckReply {
    std::optional<NumberCheck> check;  // nullopt: the check failed
    Failure failure = Failure::none;   // why, as for Reply
    std::optional<int> http_status;    // the error answer's status, when one came
    std::string reason;                // the gateway's reason or the failure's description
};

// GET {base_url}contacts/check-exists?phone={digits}&session={session}; the
// answer {"numberExists": true|false, "chatId": "..."}. An answer without a
// boolean "numberExists" is a failure (Failure::other).
NumberCheckReply check_number_exists(std::string_view digits, std::string_view api_key, std::string_view session,
                                     std::string_view base_url, const Timeouts& timeouts = {});

// A message's delivery state as the gateway reports it: ack -1 error,
// 0 pending, 1 server, 2 device (delivered), 3 read, 4 played; ack_name the
// gateway's name for it (its own when it gave one).
struct MessageAck {
    int ack = 0;
    std::string ack_name;
};

// Which of the gateway's routes tells a message's ack. The caller keeps it
// per gateway and session, starting from unknown.
enum class AckRoute { unknown, single, list };

struct AckReply {
    enum class State {
        found,        // the message and its ack
        not_found,    // the gateway answered, without the message
        unsupported,  // the gateway cannot report acks (see get_message_ack)
        failed,       // no answer worth keeping: try again later
    } state = State::failed;
    std::optional<MessageAck> ack;  // when found
    std::optional<int> http_status;
    std::string reason;  // escaped, bounded; what the gateway said
};

// A message's ack. With route single or unknown:
// GET {base_url}{session}/chats/{chatId}/messages/{messageId}?downloadMedia=false
// (messageId in its serialized form "true_{chatId}_{id}", built from a bare
// id); a 404 about the message ("Message not found") is not_found and turns
// route to single; an answer that says the route is missing (any other 404
// but one about the session, 400, 405, 501, another 4xx) turns route to list
// and the list is asked at once. With route list:
// GET {base_url}{session}/chats/{chatId}/messages?limit=20&downloadMedia=false
// and the message found among them by id, in every engine's shape (WEBJS
// "true_{chat}_{id}" or an object with "_serialized", NOWEB "key"."id", GOWS
// "id"; a bare id matches its serialized form). unsupported: the list route
// is missing (404) or answers an error such as NOWEB's without a message
// store (400). failed: no connection, a time-out, 401, 408, 429, 5xx, a
// session that is not working, or an answer that is not what the route
// gives. route is updated in place. chat_id and message_id are
// percent-encoded in the path.
AckReply get_message_ack(std::string_view chat_id, std::string_view message_id, AckRoute& route,
                         std::string_view api_key, std::string_view session, std::string_view base_url,
                         const Timeouts& timeouts = {});

// The id a message id stands for, whatever engine gave it: the part after
// "true_{chat}_" / "false_{chat}_" of a serialized id (without a group
// participant's suffix), else the id itself. Pure function.
std::string_view bare_message_id(std::string_view message_id);

}  // namespace dorvane::gateway
