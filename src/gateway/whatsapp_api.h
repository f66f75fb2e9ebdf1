#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "configuration/config.h"

// The gateway calls: document sending and the five session operations. Each
// is one blocking HTTP request on the caller's thread; failures are caught
// here, logged as described and turned into the result value.
namespace dorvane::gateway {

using Json = configuration::Json;

struct SendResult {
    int status = 0;
    std::string text;  // at most 500 characters of the answer, or a message
};

// Time-outs (connect and each wait for data), one per operation. Every call
// takes them as its last argument; the defaults are the product's and tests
// pass shorter ones.
struct Timeouts {
    std::chrono::milliseconds send{30000};
    std::chrono::milliseconds status{10000};
    std::chrono::milliseconds qr{15000};
    std::chrono::milliseconds logout{10000};
    std::chrono::milliseconds start{15000};
    std::chrono::milliseconds restart{15000};
};

// POST {base_url}sendFile. media_path is the document as a data URL.
SendResult send_whatsapp_message(std::optional<std::string_view> phone, std::string_view text,
                                 std::optional<std::string_view> media_path, std::string_view filename,
                                 std::string_view api_key, std::string_view session, std::string_view base_url,
                                 const Timeouts& timeouts = {});

// GET {base_url}sessions/{session}: the decoded answer or nullopt.
std::optional<Json> get_status(std::string_view api_key, std::string_view session, std::string_view base_url,
                               const Timeouts& timeouts = {});
// GET {base_url}{session}/auth/qr?format=image: the image bytes as sent (an
// answer labelled as an image that starts like PNG, JPEG, GIF or BMP), or
// nullopt.
std::optional<std::string> get_qr(std::string_view api_key, std::string_view session, std::string_view base_url,
                                  const Timeouts& timeouts = {});
// POST {base_url}sessions/logout: the decoded answer or {"error": ...}.
Json logout(std::string_view api_key, std::string_view session, std::string_view base_url,
            const Timeouts& timeouts = {});
// POST {base_url}sessions/start: the decoded answer or nullopt.
std::optional<Json> start_session(std::string_view api_key, std::string_view session, std::string_view base_url,
                                  const Timeouts& timeouts = {});
// POST {base_url}sessions/{session}/restart: the decoded answer or nullopt.
std::optional<Json> restart_session(std::string_view api_key, std::string_view session, std::string_view base_url,
                                    const Timeouts& timeouts = {});

}  // namespace dorvane::gateway
