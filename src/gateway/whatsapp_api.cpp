#include "gateway/whatsapp_api.h"

#include <algorithm>
#include <variant>

#include "common/log.h"
#include "common/utf8.h"
#include "net/http_client.h"
#include "util/phone.h"

namespace dorvane::gateway {
namespace {

using net::Headers;
using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;
using net::perform;

// The first max_chars characters of a body decoded as text. Only the bytes
// that can hold them are decoded (a character takes at most four bytes, an
// ill-formed byte becomes one character), so a huge answer is not copied
// whole.
std::string text_start(std::string_view body, std::size_t max_chars) {
    const std::string decoded = utf8::sanitize(body.substr(0, 4 * max_chars + 4));
    return std::string(utf8::prefix_chars(decoded, max_chars));
}

constexpr std::size_t kSendTextChars = 500;
constexpr std::size_t kQrBodyStartChars = 100;

// Whether bytes start like a picture the window can show. The gateway never
// decodes the picture; the window does, and copes with one that is damaged
// beyond its first bytes.
bool looks_like_image(std::string_view bytes) {
    return bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.starts_with("\xFF\xD8\xFF") || bytes.starts_with("GIF8") ||
           bytes.starts_with("BM");
}

// The wire form of a JSON body: ASCII only, invalid UTF-8 replaced rather
// than thrown at the caller.
std::string to_body(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

std::string join(std::string_view a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    s.append(a).append(b);
    return s;
}

HttpRequest make_request(std::string method, std::string url, Headers headers, std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.connect_timeout = timeout;
    r.wait_timeout = timeout;
    return r;
}

// True when text can stand inside a JSON string as it is (what a data URL
// made of base64 always can).
bool json_safe(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
}

// Decodes a JSON answer; the description of a body that is not JSON.
std::variant<Json, std::string> decode_json(const std::string& body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::string(e.what());
    }
}

// One session operation with a JSON answer: the request, the success line
// (logged before the body is decoded, none when empty), then the decoded
// answer. Every failure is logged as "{failure}: {description}" and comes
// back as its description.
template <class MakeRequest>
std::variant<Json, std::string> json_call(MakeRequest make, std::string_view success, std::string_view failure) {
    std::string description;
    try {
        auto result = perform(make());
        if (auto* error = std::get_if<HttpError>(&result)) {
            description = error->description;
        } else {
            if (!success.empty()) log::info("{}", success);
            auto decoded = decode_json(std::get<HttpResponse>(result).body);
            if (auto* value = std::get_if<Json>(&decoded)) return std::move(*value);
            description = std::get<std::string>(decoded);
        }
    } catch (const std::exception& e) {
        description = e.what();
    }
    log::error("{}: {}", failure, description);
    return description;
}

std::optional<Json> as_optional(std::variant<Json, std::string> outcome) {
    if (auto* value = std::get_if<Json>(&outcome)) return std::move(*value);
    return std::nullopt;
}

}  // namespace

SendResult send_whatsapp_message(std::optional<std::string_view> phone, std::string_view text,
                                 std::optional<std::string_view> media_path, std::string_view filename,
                                 std::string_view api_key, std::string_view session, std::string_view base_url,
                                 const Timeouts& timeouts) {
    const auto number = util::sanitize_phone_number(phone);
    if (!number) return {400, "Invalid phone number format."};
    if (!media_path || media_path->empty()) return {400, "Media path is required. Text-only is disabled."};
    const std::string_view data_url = *media_path;

    Json body = Json::object();
    body["chatId"] = *number + "@c.us";
    body["file"] = Json::object();
    body["file"]["mimetype"] = "application/pdf";
    body["file"]["filename"] = filename.empty() ? std::string("document.pdf") : std::string(filename);
    body["file"]["url"] = "";
    body["caption"] = std::string(text);
    body["session"] = std::string(session);

    HttpRequest request = make_request(
        "POST", join(base_url, "sendFile"),
        {{"accept", "application/json"}, {"X-Api-Key", std::string(api_key)}, {"Content-Type", "application/json"}},
        timeouts.send);

    // The document is by far the largest member: the text around it is
    // written by the JSON library and the data URL goes out from the caller's
    // string, so the body is never held twice. Inside JSON strings every quote
    // is escaped, so the empty "url" member is found exactly once.
    std::string head;
    std::string tail;
    if (json_safe(data_url)) {
        const std::string around = to_body(body);
        static constexpr std::string_view kMarker = R"("url":"")";
        const auto at = around.find(kMarker);
        head = around.substr(0, at + kMarker.size() - 1);
        tail = around.substr(at + kMarker.size() - 1);
        request.body_parts = {head, data_url, tail};
    } else {
        body["file"]["url"] = std::string(data_url);
        request.body = to_body(body);
    }

    auto result = perform(request);
    if (auto* error = std::get_if<HttpError>(&result)) {
        return {static_cast<int>(error->status.value_or(500)), "Error sending media: " + error->description};
    }
    const auto& response = std::get<HttpResponse>(result);
    std::string answer(text_start(response.body, kSendTextChars));
    log::info("Media send response: {} - {}", response.status, answer);
    return {static_cast<int>(response.status), std::move(answer)};
}

std::optional<Json> get_status(std::string_view api_key, std::string_view session, std::string_view base_url,
                               const Timeouts& timeouts) {
    return as_optional(json_call(
        [&] {
            return make_request("GET", join(base_url, join("sessions/", session)),
                                {{"Accept", "application/json"}, {"X-Api-Key", std::string(api_key)}}, timeouts.status);
        },
        "Session status retrieved successfully!", "Error retrieving session status"));
}

std::optional<std::string> get_qr(std::string_view api_key, std::string_view session, std::string_view base_url,
                                  const Timeouts& timeouts) {
    try {
        auto result =
            perform(make_request("GET", join(base_url, join(session, "/auth/qr?format=image")),
                                 {{"Accept", "image/png"}, {"X-Api-Key", std::string(api_key)}}, timeouts.qr));
        if (auto* error = std::get_if<HttpError>(&result)) {
            log::error("Error retrieving QR code: {}", error->description);
            return std::nullopt;
        }
        const auto& response = std::get<HttpResponse>(result);
        if (response.header("Content-Type").find("image") == std::string::npos) {
            log::warning("Received non-image content when expecting QR: {} - {}", response.status,
                         text_start(response.body, kQrBodyStartChars));
            return std::nullopt;
        }
        if (!looks_like_image(response.body)) {
            log::error("Error retrieving QR code: the answer is not a PNG, JPEG, GIF or BMP image");
            return std::nullopt;
        }
        return std::move(std::get<HttpResponse>(result).body);
    } catch (const std::exception& e) {
        log::error("Error retrieving QR code: {}", e.what());
        return std::nullopt;
    }
}

Json logout(std::string_view api_key, std::string_view session, std::string_view base_url, const Timeouts& timeouts) {
    auto outcome = json_call(
        [&] {
            HttpRequest request = make_request(
                "POST", join(base_url, "sessions/logout"),
                {{"Content-Type", "application/json"}, {"X-Api-Key", std::string(api_key)}}, timeouts.logout);
            request.body = to_body(Json{{"name", std::string(session)}});
            return request;
        },
        {}, "Error during logout");
    if (auto* description = std::get_if<std::string>(&outcome)) {
        Json record = Json::object();
        record["error"] = *description;
        return record;
    }
    return std::get<Json>(std::move(outcome));
}

std::optional<Json> start_session(std::string_view api_key, std::string_view session, std::string_view base_url,
                                  const Timeouts& timeouts) {
    return as_optional(json_call(
        [&] {
            HttpRequest request = make_request(
                "POST", join(base_url, "sessions/start"),
                {{"Content-Type", "application/json"}, {"X-Api-Key", std::string(api_key)}}, timeouts.start);
            Json body = Json::object();
            body["name"] = std::string(session);
            body["config"] = Json{{"debug", false}};
            request.body = to_body(body);
            return request;
        },
        "Session started successfully!", "Error starting session"));
}

std::optional<Json> restart_session(std::string_view api_key, std::string_view session, std::string_view base_url,
                                    const Timeouts& timeouts) {
    return as_optional(json_call(
        [&] {
            return make_request("POST", join(base_url, join(join("sessions/", session), "/restart")),
                                {{"Accept", "application/json"}, {"X-Api-Key", std::string(api_key)}},
                                timeouts.restart);
        },
        "Session restarted successfully!", "Error restarting session"));
}

}  // namespace dorvane::gateway
