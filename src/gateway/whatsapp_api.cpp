#include "gateway/whatsapp_api.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "util/phone.h"

namespace dorvane::gateway {
namespace {

using net::Headers;
using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;
using net::perform;

// The first max_chars characters of a body decoded as text, control
// characters escaped for a log line. Only the bytes that can hold them are
// decoded (a character takes at most four bytes, an ill-formed byte becomes
// one character), so a huge answer is not copied whole.
std::string text_start(std::string_view body, std::size_t max_chars) {
    const std::string decoded = utf8::sanitize(body.substr(0, 4 * max_chars + 4));
    return utf8::for_log(utf8::prefix_chars(decoded, max_chars));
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

HttpRequest make_request(std::string method, std::string url, Headers headers, std::chrono::milliseconds timeout,
                         std::size_t max_answer = MAX_JSON_ANSWER_BYTES) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.connect_timeout = timeout;
    r.wait_timeout = timeout;
    // A gateway that keeps sending a trickle is cut off all the same.
    r.total_timeout = 4 * timeout;
    r.max_answer_bytes = max_answer;
    // The key goes to the gateway and nowhere else.
    r.redirects = net::Redirects::same_origin;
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

struct TooDeep final : std::runtime_error {
    TooDeep() : std::runtime_error(fmt::format("the answer is nested deeper than {} levels", MAX_ANSWER_DEPTH)) {}
};

// Decodes a JSON answer; the description of a body that is not JSON. The
// nesting is bounded before a deep tree is built: what comes back can be
// compared, copied and written out without exhausting the stack.
std::variant<Json, std::string> decode_json(std::string_view body) {
    try {
        const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
            if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
                depth >= MAX_ANSWER_DEPTH)
                throw TooDeep();
            return true;
        };
        return Json::parse(body.begin(), body.end(), limit_depth);
    } catch (const TooDeep& e) {
        return std::string(e.what());
    } catch (const Json::exception& e) {
        // The parser quotes what it last read: the answer's own bytes.
        return utf8::for_log(e.what());
    }
}

// Picks the gateway's reason out of an error answer as it is read, so that
// an answer cut at its bound (WAHA's 500 echoes the whole request after its
// exception) still gives the fields that came before the cut.
class ReasonReader final : public Json::json_sax_t {
public:
    std::optional<std::string> message, error, exception_message;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(Json::number_integer_t) override { return value(); }
    bool number_unsigned(Json::number_unsigned_t) override { return value(); }
    bool number_float(Json::number_float_t, const Json::string_t&) override { return value(); }
    bool binary(Json::binary_t&) override { return value(); }
    bool string(Json::string_t& text) override {
        if (levels_.size() == 1 && !levels_.back().array) {
            if (key_ == "message" && !message) message = text;
            if (key_ == "error" && !error) error = text;
        } else if (levels_.size() == 2 && !levels_.back().array && levels_.back().under == "exception" &&
                   key_ == "message" && !exception_message) {
            exception_message = text;
        }
        return value();
    }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(Json::string_t& name) override {
        key_ = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Level {
        bool array;
        std::string under;  // the key this container is the value of
    };
    bool value() {
        key_.clear();
        return true;
    }
    bool open(bool array) {
        // A plain value at the top holds no reason.
        if (levels_.empty() && array) return false;
        if (static_cast<int>(levels_.size()) >= MAX_ANSWER_DEPTH) return false;
        levels_.push_back({array, std::exchange(key_, {})});
        return true;
    }
    bool close() {
        if (!levels_.empty()) levels_.pop_back();
        key_.clear();
        return true;
    }
    std::vector<Level> levels_;
    std::string key_;
};

// The gateway's own reason in an error answer: the text `message`, else
// `error`, of a JSON object, else its `exception`'s `message`; at most
// MAX_REASON_CHARS characters, control characters escaped. WAHA answers
// {"message": ..., "error": "Not Found", "statusCode": 404},
// {"error": "Session status is not as expected...", ...} or, for a 500,
// {"statusCode": 500, "exception": {"message": ...}, "request": {...}}.
std::optional<std::string> reason_of(std::string_view body) {
    ReasonReader reader;
    (void)Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json, false);
    for (const auto* field : {&reader.message, &reader.error, &reader.exception_message}) {
        if (!*field || text::trim(**field).empty()) continue;
        return utf8::for_log(utf8::prefix_chars(utf8::sanitize(**field), MAX_REASON_CHARS));
    }
    return std::nullopt;
}

// A failed exchange's description, with the gateway's reason when it gave one.
std::string describe(const HttpError& error) {
    if (!error.response) return error.description;
    const auto reason = reason_of(error.response->body);
    return reason ? error.description + " \u2013 " + *reason : error.description;
}

// WAHA answers a path it has no route for with 404 "Cannot GET /..." (a base
// URL without its final "/"): that is no word about the session.
bool says_no_route(const HttpError& error) {
    if (!error.response) return false;
    const auto reason = reason_of(error.response->body);
    return reason && reason->starts_with("Cannot ");
}

Failure failure_of(const HttpError& error) {
    if (error.status == 401) return Failure::key_refused;
    if (error.kind == HttpError::Kind::no_connection) return Failure::unreachable;
    if (error.status == 404 && !says_no_route(error)) return Failure::not_found;
    return Failure::other;
}

// An answer counts when it came and is not null, false, zero or an empty
// object, list or text.
bool present_and_not_empty(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_object() || v.is_array()) return !v.empty();
    return true;
}

// How a session operation treats its answer.
struct JsonRules {
    std::string_view success = {};  // the success line, empty for none
    std::string_view failure = {};  // the failure line's text before ": {description}"
    // A 2xx answer with nothing in it is a success with an empty object.
    bool empty_is_success = false;
    // A 422 that says the session is already started counts as success.
    bool already_started_is_success = false;
    // A 404 for the session is the caller's to tell: no failure line.
    bool not_found_is_quiet = false;
    // The success line only for an answer that says yes (a start's).
    bool success_needs_content = false;
    Logging logging = Logging::on;
};

bool says_already_started(const HttpError& error) {
    if (error.status != 422 || !error.response) return false;
    const auto reason = reason_of(error.response->body);
    if (!reason) return false;
    std::string lower = *reason;
    for (char& c : lower) c = text::ascii_lower(c);
    return lower.find("already started") != std::string::npos;
}

// One session operation with a JSON answer: the request, then the decoded
// answer and, once it is in hand, the success line. Every failure is logged
// as "{failure}: {description}".
template <class MakeRequest>
Reply json_call(std::string_view api_key, MakeRequest make, const JsonRules& rules, std::string* description_out) {
    const bool logging = rules.logging == Logging::on;
    Reply reply;
    reply.failure = Failure::other;
    std::string description;
    auto succeed = [&](Json answer, bool empty) {
        reply.answer = std::move(answer);
        reply.empty_body = empty;
        reply.failure = Failure::none;
        if (logging && !rules.success.empty() && (!rules.success_needs_content || start_accepted(reply)))
            log::info("{}", rules.success);
        return reply;
    };
    try {
        if (!sendable_api_key(api_key)) {
            description = UNSENDABLE_KEY;
        } else if (auto result = perform(make()); auto* error = std::get_if<HttpError>(&result)) {
            if (rules.already_started_is_success && says_already_started(*error)) {
                if (logging) log::info("Session is already starting.");
                auto decoded = decode_json(error->response->body);
                reply.answer = std::get_if<Json>(&decoded) ? std::get<Json>(std::move(decoded)) : Json::object();
                reply.failure = Failure::none;
                return reply;
            }
            description = describe(*error);
            reply.failure = failure_of(*error);
            if (error->status) reply.http_status = static_cast<int>(*error->status);
            const auto reason = error->response ? reason_of(error->response->body) : std::nullopt;
            reply.reason = reason ? *reason : description;
            if (reply.failure == Failure::not_found && rules.not_found_is_quiet) {
                if (description_out) *description_out = std::move(description);
                return reply;
            }
        } else {
            const std::string& body = std::get<HttpResponse>(result).body;
            if (rules.empty_is_success && text::trim(body).empty()) return succeed(Json::object(), true);
            auto decoded = decode_json(body);
            if (auto* value = std::get_if<Json>(&decoded)) return succeed(std::move(*value), false);
            description = std::get<std::string>(decoded);
        }
    } catch (const std::exception& e) {
        description = utf8::for_log(e.what());
    }
    if (reply.reason.empty()) reply.reason = description;
    if (logging) log::error("{}: {}", rules.failure, description);
    if (description_out) *description_out = std::move(description);
    return reply;
}

}  // namespace

bool start_accepted(const Reply& reply) {
    return reply.failure == Failure::none &&
           (reply.empty_body || (reply.answer && present_and_not_empty(*reply.answer)));
}

bool sendable_api_key(std::string_view api_key) {
    return std::none_of(api_key.begin(), api_key.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

std::string message_id_of(std::string_view answer) {
    const auto decoded = decode_json(answer);
    const Json* json = std::get_if<Json>(&decoded);
    if (!json || !json->is_object()) return {};
    auto text_at = [](const Json& object, const char* name) -> std::string {
        const auto field = object.find(name);
        return field != object.end() && field->is_string() ? field->get<std::string>() : std::string();
    };
    if (const auto id = json->find("id"); id != json->end()) {
        if (id->is_string()) return id->get<std::string>();  // WEBJS, GOWS
        if (id->is_object()) {
            for (const char* name : {"_serialized", "id"})  // WEBJS's serialized form
                if (std::string text = text_at(*id, name); !text.empty()) return text;
        }
    }
    if (const auto key = json->find("key"); key != json->end() && key->is_object())  // NOWEB
        return text_at(*key, "id");
    return {};
}

namespace {

// The sendFile body's members, with an empty "url" for the document.
Json send_file_body(const std::string& number, std::string_view text, std::string_view filename,
                    std::string_view session) {
    Json body = Json::object();
    body["chatId"] = number + "@c.us";
    body["file"] = Json::object();
    body["file"]["mimetype"] = "application/pdf";
    body["file"]["filename"] = filename.empty() ? std::string("document.pdf") : std::string(filename);
    body["file"]["url"] = "";
    body["caption"] = std::string(text);
    body["session"] = std::string(session);
    return body;
}

// The JSON text before and after the document's data URL. Inside JSON
// strings every quote is escaped, so the empty "url" member is found exactly
// once.
std::pair<std::string, std::string> around_url(const Json& body) {
    std::string around = to_body(body);
    static constexpr std::string_view kMarker = R"("url":"")";
    const auto cut = around.find(kMarker) + kMarker.size() - 1;
    std::string tail = around.substr(cut);
    around.resize(cut);
    return {std::move(around), std::move(tail)};
}

HttpRequest send_file_request(std::string_view api_key, std::string_view base_url, const Timeouts& timeouts) {
    return make_request(
        "POST", join(base_url, "sendFile"),
        {{"accept", "application/json"}, {"X-Api-Key", std::string(api_key)}, {"Content-Type", "application/json"}},
        timeouts.send);
}

// WAHA's answer for a session that is not working when the send comes:
// {"error": ..., "session": ..., "status": ..., "expected": [...]}, an object
// without "statusCode" (its refusals of the message itself carry one), with a
// state other than WORKING.
bool says_session_not_working(const HttpResponse& response) {
    if (response.status != 422) return false;
    const auto decoded = decode_json(response.body);
    const Json* answer = std::get_if<Json>(&decoded);
    if (!answer || !answer->is_object() || answer->contains("statusCode")) return false;
    const auto text = [&](const char* name) {
        const auto field = answer->find(name);
        return field != answer->end() && field->is_string();
    };
    const auto expected = answer->find("expected");
    if (!text("error") || !text("session") || !text("status") || expected == answer->end() || !expected->is_array())
        return false;
    return (*answer)["status"].get<std::string>() != "WORKING";
}

SendOutcome answered(SendOutcome::Kind kind, const HttpResponse& response, std::string fallback) {
    SendOutcome o;
    o.kind = kind;
    o.status = static_cast<int>(response.status);
    if (auto reason = reason_of(response.body))
        o.reason = std::move(*reason);
    else if (!response.reason.empty())
        o.reason = response.reason;
    else
        o.reason = std::move(fallback);
    return o;
}

// The outcome of a sendFile exchange. Only a 2xx answer is a send.
SendOutcome send_outcome(const net::HttpResult<HttpResponse>& result) {
    using Kind = SendOutcome::Kind;
    if (auto* error = std::get_if<HttpError>(&result)) {
        if (error->response) {
            const HttpResponse& response = *error->response;
            const long status = response.status;
            Kind kind = Kind::refused;
            if (status == 401 || status == 404 || says_session_not_working(response))
                kind = Kind::not_taken;
            else if (status >= 500 && error->request_sent)
                kind = Kind::may_have_reached;
            return answered(kind, response, error->description);
        }
        SendOutcome o;
        o.reason = error->description;
        switch (error->kind) {
            case HttpError::Kind::no_connection:
            case HttpError::Kind::not_sent:
                o.kind = Kind::not_taken;
                break;
            case HttpError::Kind::redirect_refused:
                // The gateway answered, by sending the request elsewhere.
                o.kind = Kind::refused;
                break;
            case HttpError::Kind::timed_out:
                o.kind = error->request_sent ? Kind::may_have_reached : Kind::not_taken;
                if (error->request_sent) o.no_answer_within = error->waited;
                break;
            case HttpError::Kind::status:
            case HttpError::Kind::too_large:
            case HttpError::Kind::other:
                o.kind = error->request_sent ? Kind::may_have_reached : Kind::not_taken;
                break;
        }
        return o;
    }
    const auto& response = std::get<HttpResponse>(result);
    if (response.status < 200 || response.status >= 300)
        return answered(Kind::refused, response, fmt::format("unexpected answer {}", response.status));
    SendOutcome o;
    o.kind = Kind::sent;
    o.status = static_cast<int>(response.status);
    o.answer = text_start(response.body, kSendTextChars);
    o.message_id = utf8::for_log(utf8::prefix_chars(utf8::sanitize(message_id_of(response.body)), 200));
    log::info("Media send response: {} - {}", response.status, o.answer);
    return o;
}

// The document's size behind a data URL of size characters (base64: three
// bytes in four characters).
std::uint64_t document_bytes(std::uint64_t data_url_size) { return data_url_size / 4 * 3; }

// A body over the gateway's limit, refused before any request.
std::optional<SendOutcome> too_large(std::uint64_t body_size, std::uint64_t data_url_size) {
    if (body_size <= MAX_GATEWAY_BODY_BYTES) return std::nullopt;
    constexpr double kMiB = 1024.0 * 1024.0;
    return SendOutcome::local(fmt::format("the document is too large for the gateway ({:.1f} MiB; at most {:.1f} MiB)",
                                          static_cast<double>(document_bytes(data_url_size)) / kMiB,
                                          static_cast<double>(MAX_GATEWAY_BODY_BYTES) * 3 / 4 / kMiB));
}

// How long the answer may take after the body's last byte.
std::chrono::milliseconds answer_wait(const Timeouts& timeouts, std::uint64_t data_url_size) {
    const auto blocks = static_cast<std::int64_t>(document_bytes(data_url_size) / (64 * 1024));
    return timeouts.send + blocks * timeouts.send_per_64k;
}

// The data URL as one body part, remembering whether the file let it down.
class DataUrlPart final : public net::BodySource {
public:
    explicit DataUrlPart(util::FileDataUrl& url) : url_(url) {}
    std::uint64_t size() const override { return url_.size(); }
    std::optional<std::size_t> read(std::uint64_t offset, std::span<char> buffer) override {
        auto n = url_.read(offset, buffer);
        if (!n) changed_ = true;
        return n;
    }
    bool changed() const { return changed_; }

private:
    util::FileDataUrl& url_;
    bool changed_ = false;
};

}  // namespace

SendOutcome send_whatsapp_message(std::optional<std::string_view> phone, std::string_view text,
                                  std::optional<std::string_view> media_path, std::string_view filename,
                                  std::string_view api_key, std::string_view session, std::string_view base_url,
                                  const Timeouts& timeouts) {
    const auto number = util::sanitize_phone_number(phone);
    if (!number) return SendOutcome::local("Invalid phone number format.");
    if (!media_path || media_path->empty()) return SendOutcome::local("Media path is required. Text-only is disabled.");
    // Refused before a request is formed; a key that is put right makes the
    // send possible again, as a gateway that comes back does.
    if (!sendable_api_key(api_key)) {
        SendOutcome o;
        o.kind = SendOutcome::Kind::not_taken;
        o.reason = std::string(UNSENDABLE_KEY);
        return o;
    }
    const std::string_view data_url = *media_path;

    Json body = send_file_body(*number, text, filename, session);
    HttpRequest request = send_file_request(api_key, base_url, timeouts);
    request.answer_timeout = answer_wait(timeouts, data_url.size());
    // A caller's text that needs no escaping goes out from the caller's
    // string between the JSON around it, so the body is never held twice.
    std::pair<std::string, std::string> around;
    if (json_safe(data_url)) {
        around = around_url(body);
        if (auto refused = too_large(around.first.size() + data_url.size() + around.second.size(), data_url.size()))
            return *refused;
        request.body_parts = {around.first, data_url, around.second};
    } else {
        body["file"]["url"] = std::string(data_url);
        request.body = to_body(body);
        if (auto refused = too_large(request.body.size(), data_url.size())) return *refused;
    }
    return send_outcome(perform(request));
}

SendOutcome send_whatsapp_message(std::optional<std::string_view> phone, std::string_view text,
                                  util::FileDataUrl& media, std::string_view filename, std::string_view api_key,
                                  std::string_view session, std::string_view base_url, const Timeouts& timeouts) {
    const auto number = util::sanitize_phone_number(phone);
    if (!number) return SendOutcome::local("Invalid phone number format.");
    if (!sendable_api_key(api_key)) {
        SendOutcome o;
        o.kind = SendOutcome::Kind::not_taken;
        o.reason = std::string(UNSENDABLE_KEY);
        return o;
    }

    // The data URL is "data:", a MIME type from the built-in table and the
    // base64 alphabet: it never needs JSON escaping, so nothing scans it.
    const auto [head, tail] = around_url(send_file_body(*number, text, filename, session));
    if (auto refused = too_large(head.size() + media.size() + tail.size(), media.size())) return *refused;
    HttpRequest request = send_file_request(api_key, base_url, timeouts);
    request.answer_timeout = answer_wait(timeouts, media.size());
    DataUrlPart document(media);
    request.body_parts = {head, document, tail};
    auto result = perform(request);
    if (document.changed())
        return SendOutcome::local("Document changed while sending: " +
                                  utf8::for_log(platform::display_path(media.path())));
    return send_outcome(result);
}

Reply get_status(std::string_view api_key, std::string_view session, std::string_view base_url,
                 const Timeouts& timeouts, Logging logging) {
    return json_call(
        api_key,
        [&] {
            return make_request("GET", join(base_url, join("sessions/", session)),
                                {{"Accept", "application/json"}, {"X-Api-Key", std::string(api_key)}}, timeouts.status);
        },
        {.success = "Session status retrieved successfully!",
         .failure = "Error retrieving session status",
         .not_found_is_quiet = true,
         .logging = logging},
        nullptr);
}

std::optional<std::string> get_qr(std::string_view api_key, std::string_view session, std::string_view base_url,
                                  const Timeouts& timeouts) {
    try {
        if (!sendable_api_key(api_key)) {
            log::error("Error retrieving QR code: {}", UNSENDABLE_KEY);
            return std::nullopt;
        }
        auto result = perform(make_request("GET", join(base_url, join(session, "/auth/qr?format=image")),
                                           {{"Accept", "image/png"}, {"X-Api-Key", std::string(api_key)}}, timeouts.qr,
                                           MAX_QR_ANSWER_BYTES));
        if (auto* error = std::get_if<HttpError>(&result)) {
            log::error("Error retrieving QR code: {}", describe(*error));
            return std::nullopt;
        }
        const auto& response = std::get<HttpResponse>(result);
        std::string type = response.header("Content-Type");
        for (char& c : type) c = text::ascii_lower(c);
        if (type.find("image") == std::string::npos) {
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
        log::error("Error retrieving QR code: {}", utf8::for_log(e.what()));
        return std::nullopt;
    }
}

Json logout(std::string_view api_key, std::string_view session, std::string_view base_url, const Timeouts& timeouts) {
    std::string description;
    Reply reply = json_call(
        api_key,
        [&] {
            HttpRequest request = make_request(
                "POST", join(base_url, "sessions/logout"),
                {{"Content-Type", "application/json"}, {"X-Api-Key", std::string(api_key)}}, timeouts.logout);
            request.body = to_body(Json{{"name", std::string(session)}});
            return request;
        },
        {.failure = "Error during logout", .empty_is_success = true}, &description);
    if (reply.answer) return std::move(*reply.answer);
    Json record = Json::object();
    record["error"] = description;
    return record;
}

Reply start_session(std::string_view api_key, std::string_view session, std::string_view base_url,
                    const Timeouts& timeouts, Logging logging) {
    return json_call(
        api_key,
        [&] {
            return make_request("POST", join(base_url, join(join("sessions/", session), "/start")),
                                {{"Accept", "application/json"}, {"X-Api-Key", std::string(api_key)}}, timeouts.start);
        },
        {.success = "Session started successfully!",
         .failure = "Error starting session",
         .empty_is_success = true,
         .already_started_is_success = true,
         .success_needs_content = true,
         .logging = logging},
        nullptr);
}

Reply create_session(std::string_view api_key, std::string_view session, std::string_view base_url,
                     const Timeouts& timeouts, Logging logging) {
    return json_call(
        api_key,
        [&] {
            HttpRequest request = make_request(
                "POST", join(base_url, "sessions"),
                {{"Content-Type", "application/json"}, {"X-Api-Key", std::string(api_key)}}, timeouts.start);
            Json body = Json::object();
            body["name"] = std::string(session);
            body["start"] = true;
            request.body = to_body(body);
            return request;
        },
        {.success = "Session started successfully!",
         .failure = "Error starting session",
         .empty_is_success = true,
         .already_started_is_success = true,
         .success_needs_content = true,
         .logging = logging},
        nullptr);
}

std::optional<Json> restart_session(std::string_view api_key, std::string_view session, std::string_view base_url,
                                    const Timeouts& timeouts, std::string* error) {
    return json_call(
               api_key,
               [&] {
                   return make_request("POST", join(base_url, join(join("sessions/", session), "/restart")),
                                       {{"Accept", "application/json"}, {"X-Api-Key", std::string(api_key)}},
                                       timeouts.restart);
               },
               {.success = "Session restarted successfully!",
                .failure = "Error restarting session",
                .empty_is_success = true},
               error)
        .answer;
}

}  // namespace dorvane::gateway
