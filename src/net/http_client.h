#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

// The generic HTTP client: the one wrapper over libcurl, used by the gateway
// calls and the updater alike. Every exchange: headers sent in the order
// given, a time-out for connecting and one for each wait for data (no byte for
// that long ends the exchange; a transfer that keeps moving is cut only by the
// request's total deadline), redirects followed (http and https only, bounded,
// never from https to http, and only within the request's origin when it
// asks so), answers read up to the request's bound, certificates always
// verified. Status 400 and above is a failure that names the status. A header
// holding control characters is refused before anything is sent.
// Callable from any thread, also at the same time: every exchange uses a
// connection of its own and nothing (connection, cookie, answer) outlives it.
// libcurl's own Accept, Expect and Content-Type headers are left out unless
// the request names them.
// An exchange made on a Worker's thread ends as a failure ("Request stopped:
// ...") within about a second of that worker's stop request.
namespace dorvane::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A piece of a request body that is produced while it is sent: its size is
// promised before the request starts (it counts into the Content-Length) and
// its bytes are asked for by position, in order, or again from an earlier
// position when libcurl rewinds the upload. Used on the exchange's thread only.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::uint64_t size() const = 0;
    // Writes bytes of the piece from offset (below size()) on into buffer (not
    // empty): how many, at least one (fewer than fit leaves the rest of that
    // upload buffer to the next call); nullopt when the piece can no longer
    // be produced as promised, which ends the exchange as a failure.
    virtual std::optional<std::size_t> read(std::uint64_t offset, std::span<char> buffer) = 0;
};

// One piece of a body given in parts: bytes that outlive the exchange, or a
// source.
struct BodyPart {
    BodyPart(std::string_view bytes) : bytes(bytes) {}
    BodyPart(const std::string& bytes) : bytes(bytes) {}
    BodyPart(const char* bytes) : bytes(bytes) {}
    BodyPart(BodySource& source) : source(&source) {}
    std::uint64_t size() const { return source ? source->size() : bytes.size(); }

    std::string_view bytes;
    BodySource* source = nullptr;
};

// Where a redirect may lead. Neither ever goes from https to http.
enum class Redirects {
    // Any http or https address: downloads, which are checked by other means.
    no_downgrade,
    // Only the request's own origin (scheme, host and port): a request that
    // carries a key must not hand it, or its body, to another server.
    same_origin,
};

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    Headers headers;
    // Body of a POST, sent as it stands. A request may instead give
    // body_parts: pieces sent one after the other without being joined (the
    // document's data URL travels this way, made while it is sent).
    std::string body;
    std::vector<BodyPart> body_parts;
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds wait_timeout{30000};
    // Once the last byte of the body has gone out, how long the answer may
    // take to begin when that is longer than wait_timeout (a server that
    // passes a large document on before it answers); 0: wait_timeout. The
    // whole exchange's deadline grows by the difference.
    std::chrono::milliseconds answer_timeout{0};
    // The whole exchange, connecting included, ends after this; 0: no limit.
    // The time the body takes to go out is not counted: a body that keeps
    // moving is never cut off (one that stalls is, by wait_timeout).
    std::chrono::milliseconds total_timeout{0};
    // The most bytes of an answer's body that are read; 0: no bound. A longer
    // answer fails the exchange as "Answer too large (more than {n} bytes)";
    // an error answer is kept cut at the bound and still fails by its status.
    // A streamed answer counts what reaches the sink.
    std::size_t max_answer_bytes = 0;
    Redirects redirects = Redirects::no_downgrade;
};

struct HttpResponse {
    long status = 0;
    // The status line's reason phrase, control characters escaped; the
    // standard phrase when the server gave none (empty for an unknown one).
    std::string reason;
    Headers headers;  // as received, names as sent by the server
    std::string body;
    // A header's value by name without regard to case; empty when missing.
    std::string header(std::string_view name) const;
};

struct HttpError {
    enum class Kind {
        status,            // an answer with status 400 or above
        no_connection,     // the host could not be found, or connecting failed or timed out
        timed_out,         // connected, then no data for the wait time-out, or past the deadline
        too_large,         // the answer is longer than the request's bound
        redirect_refused,  // a redirect that the request's policy does not allow
        not_sent,          // the request cannot be formed (address, header, method)
        other,             // anything else: TLS, a broken connection, ...
    };
    // The answer's status when one came (400 and above), else nullopt.
    std::optional<long> status;
    // One line describing the failure, for example
    // "401 Client Error: Unauthorized for url: http://..." or
    // "Connection error: Failed to connect to 127.0.0.1 port 9 after 0 ms:
    // Couldn't connect to server for url: http://...". Never holds a header.
    std::string description;
    // The error answer, when one came.
    std::optional<HttpResponse> response;
    Kind kind = Kind::other;
    // Whether the whole request, its body included, had gone out to the
    // server: false when the exchange ended before (no connection, a body
    // that stalled or broke off half-way), so that the server cannot have
    // acted on it.
    bool request_sent = false;
    // For timed_out: the wait that ran out.
    std::chrono::milliseconds waited{0};
};

template <class T>
using HttpResult = std::variant<T, HttpError>;

// Why a redirect from the address `from` to `location` (as the answer's
// Location header gives it, relative or absolute) may not be followed under
// policy, for example "Redirect to another host refused: http://other:81/x";
// empty when it may. Pure function; any thread.
std::string redirect_refusal(std::string_view from, std::string_view location, Redirects policy);

// Sends the request and returns the whole answer, or the failure.
HttpResult<HttpResponse> perform(const HttpRequest& request);

// Streams the body to sink in chunks as it arrives (at most chunk_size bytes
// per call); the response's body stays empty. A sink that returns false
// aborts the exchange as a failure.
using BodySink = std::function<bool(std::string_view chunk)>;
HttpResult<HttpResponse> perform_streaming(const HttpRequest& request, const BodySink& sink,
                                           std::size_t chunk_size = 8192);

}  // namespace dorvane::net
