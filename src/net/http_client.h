#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

// The generic HTTP client: the one wrapper over libcurl, used by the gateway
// calls and the updater alike. Every exchange: headers sent in the order
// given, a time-out for connecting and one for each wait for data (no byte for
// that long ends the exchange; a transfer that keeps moving is not cut),
// redirects followed (http and https only, bounded), certificates always
// verified. Status 400 and above is a failure that names the status.
// Callable from any thread, also at the same time: every exchange uses a
// connection of its own and nothing (connection, cookie, answer) outlives it.
// libcurl's own Accept, Expect and Content-Type headers are left out unless
// the request names them.
namespace dorvane::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    Headers headers;
    // Body of a POST, sent as it stands. A request may instead give
    // body_parts: pieces sent one after the other without being joined (the
    // document's data URL travels this way without a second copy).
    std::string body;
    std::vector<std::string_view> body_parts;
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds wait_timeout{30000};
    // The limit for the whole exchange, redirects included, however the
    // bytes trickle in; zero for none.
    std::chrono::milliseconds total_timeout{0};
};

struct HttpResponse {
    long status = 0;
    Headers headers;  // as received, names as sent by the server
    std::string body;
    // A header's value by name without regard to case; empty when missing.
    std::string header(std::string_view name) const;
};

struct HttpError {
    // The answer's status when one came (400 and above), else nullopt.
    std::optional<long> status;
    // One line describing the failure, for example
    // "401 Client Error: Unauthorized for url: http://..." or
    // "Connection error: Failed to connect to 127.0.0.1 port 9 after 0 ms:
    // Couldn't connect to server for url: http://...". Never holds a header.
    std::string description;
    // The error answer, when one came.
    std::optional<HttpResponse> response;
};

template <class T>
using HttpResult = std::variant<T, HttpError>;

// Sends the request and returns the whole answer, or the failure.
HttpResult<HttpResponse> perform(const HttpRequest& request);

// Streams the body to sink in chunks as it arrives (at most chunk_size bytes
// per call); the response's body stays empty. A sink that returns false
// aborts the exchange as a failure.
using BodySink = std::function<bool(std::string_view chunk)>;
HttpResult<HttpResponse> perform_streaming(const HttpRequest& request, const BodySink& sink,
                                           std::size_t chunk_size = 8192);

}  // namespace dorvane::net
