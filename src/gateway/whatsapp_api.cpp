#include "gateway/whatsapp_api.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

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
Json send_file_body(const std::string& chat_id, std::string_view text, std::string_view filename,
                    std::string_view session) {
    Json body = Json::object();
    body["chatId"] = chat_id;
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

    Json body = send_file_body(*number + "@c.us", text, filename, session);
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
    return send_whatsapp_message_to_chat(*number + "@c.us", text, media, filename, api_key, session, base_url,
                                         timeouts);
}

SendOutcome send_whatsapp_message_to_chat(std::string_view chat_id, std::string_view text, util::FileDataUrl& media,
                                          std::string_view filename, std::string_view api_key, std::string_view session,
                                          std::string_view base_url, const Timeouts& timeouts) {
    if (!sendable_api_key(api_key)) {
        SendOutcome o;
        o.kind = SendOutcome::Kind::not_taken;
        o.reason = std::string(UNSENDABLE_KEY);
        return o;
    }

    // The data URL is "data:", a MIME type from the built-in table and the
    // base64 alphabet: it never needs JSON escaping, so nothing scans it.
    const auto [head, tail] = around_url(send_file_body(std::string(chat_id), text, filename, session));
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

// ---- delivery -------------------------------------------------------------

namespace {

// The most characters kept of a chat id or an ack's name from an answer.
constexpr std::size_t kChatIdChars = 200;
constexpr std::size_t kAckNameChars = 32;

// A path segment or query value: unreserved characters as they are, every
// other byte as %XX.
std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Text from an answer, ready for a log line or a result.
std::string answer_text(std::string_view text, std::size_t max_chars) {
    return utf8::for_log(utf8::prefix_chars(utf8::sanitize(text), max_chars));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = text::ascii_lower(c);
    return out;
}

// What one message in an answer says about itself.
struct MessageFields {
    std::vector<std::string> ids;  // "id" as text, "id"."_serialized", "id"."id", "key"."id"
    std::optional<long long> ack;
    bool ack_null = false;
    bool ack_other = false;  // an "ack" that is neither a whole number nor null
    std::string ack_name;
};

// Picks the messages out of a chat-messages answer as it is read (a list of
// messages, or one message), keeping only their ids and acks: the media
// thumbnails and raw engine data around them are never built into a tree.
class MessagesReader final : public Json::json_sax_t {
public:
    std::vector<MessageFields> messages;
    bool top_array = false;
    bool top_object = false;
    std::string error;

    bool null() override {
        if (at_message() && key_ == "ack") current_.ack_null = true;
        return value();
    }
    bool boolean(bool) override { return other_ack(); }
    bool number_integer(Json::number_integer_t n) override { return ack_number(n); }
    bool number_unsigned(Json::number_unsigned_t n) override {
        return n <= 1000 ? ack_number(static_cast<long long>(n)) : other_ack();
    }
    bool number_float(Json::number_float_t, const Json::string_t&) override { return other_ack(); }
    bool binary(Json::binary_t&) override { return other_ack(); }
    bool string(Json::string_t& text) override {
        if (at_message()) {
            if (key_ == "id") current_.ids.push_back(text);
            if (key_ == "ackName") current_.ack_name = text;
            if (key_ == "ack") current_.ack_other = true;
        } else if (in_message() && levels_.size() == message_level() + 1 && !levels_.back().array) {
            const std::string& under = levels_.back().under;
            if ((under == "id" && (key_ == "_serialized" || key_ == "id")) || (under == "key" && key_ == "id"))
                current_.ids.push_back(text);
        }
        return value();
    }
    bool start_object(std::size_t) override {
        if (levels_.empty()) top_object = true;
        if (static_cast<int>(levels_.size()) >= MAX_ANSWER_DEPTH) return too_deep();
        const bool opens_message = levels_.size() + 1 == message_level() && (levels_.empty() || levels_[0].array);
        levels_.push_back({false, std::exchange(key_, {})});
        if (opens_message) {
            current_ = {};
            open_ = true;
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (levels_.empty()) top_array = true;
        if (static_cast<int>(levels_.size()) >= MAX_ANSWER_DEPTH) return too_deep();
        if (at_message() && key_ == "ack") current_.ack_other = true;
        levels_.push_back({true, std::exchange(key_, {})});
        return true;
    }
    bool end_object() override {
        if (open_ && levels_.size() == message_level()) {
            messages.push_back(std::move(current_));
            open_ = false;
        }
        return close();
    }
    bool end_array() override { return close(); }
    bool key(Json::string_t& name) override {
        key_ = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = utf8::for_log(e.what());
        return false;
    }

private:
    struct Level {
        bool array;
        std::string under;
    };
    // A list holds its messages one level down; a lone message is the top.
    std::size_t message_level() const { return top_array ? 2 : 1; }
    bool in_message() const { return open_ && levels_.size() >= message_level(); }
    bool at_message() const { return open_ && levels_.size() == message_level() && !levels_.back().array; }
    bool ack_number(long long n) {
        if (at_message() && key_ == "ack") current_.ack = n;
        return value();
    }
    bool other_ack() {
        if (at_message() && key_ == "ack") current_.ack_other = true;
        return value();
    }
    bool value() {
        key_.clear();
        return true;
    }
    bool close() {
        if (!levels_.empty()) levels_.pop_back();
        key_.clear();
        return true;
    }
    bool too_deep() {
        error = fmt::format("the answer is nested deeper than {} levels", MAX_ANSWER_DEPTH);
        return false;
    }
    std::vector<Level> levels_;
    std::string key_;
    MessageFields current_;
    bool open_ = false;
};

std::string_view ack_name_of(int ack) {
    switch (ack) {
        case -1:
            return "ERROR";
        case 0:
            return "PENDING";
        case 1:
            return "SERVER";
        case 2:
            return "DEVICE";
        case 3:
            return "READ";
        case 4:
            return "PLAYED";
        default:
            return "UNKNOWN";
    }
}

bool names(const MessageFields& message, std::string_view wanted) {
    return std::any_of(message.ids.begin(), message.ids.end(),
                       [&](const std::string& id) { return !id.empty() && bare_message_id(id) == wanted; });
}

AckReply ack_failed(std::string reason, std::optional<int> status = std::nullopt) {
    AckReply r;
    r.state = AckReply::State::failed;
    r.reason = std::move(reason);
    r.http_status = status;
    return r;
}

// The ack of the message an answer names.
AckReply ack_of(const MessageFields& message) {
    if (message.ack_other) return ack_failed("the message's ack is not a number");
    AckReply r;
    MessageAck ack;
    if (message.ack) {
        if (*message.ack < -1 || *message.ack > 4)
            return ack_failed(fmt::format("the message's ack {} is none of -1 to 4", *message.ack));
        ack.ack = static_cast<int>(*message.ack);
    } else if (!message.ack_null) {
        return ack_failed("the message carries no ack");
    }
    // WAHA gives a null ack as UNKNOWN: the message is known, its ack not yet.
    ack.ack_name = message.ack_name.empty() ? std::string(message.ack_null ? "UNKNOWN" : ack_name_of(ack.ack))
                                            : answer_text(message.ack_name, kAckNameChars);
    r.state = AckReply::State::found;
    r.ack = std::move(ack);
    return r;
}

// How one chat-messages route answered.
enum class RouteAnswer {
    answered,  // a 2xx answer, in `response`
    failed,    // try again later
    missing,   // the route is not there, or cannot tell acks
    not_here,  // the route is there; the message is not (single route only)
};

struct RouteResult {
    RouteAnswer kind = RouteAnswer::failed;
    std::optional<HttpResponse> response;
    std::optional<int> http_status;
    std::string reason;
};

// A failed exchange on a chat-messages route: what it says about the route.
RouteResult classify(const HttpError& error, bool single) {
    RouteResult r;
    r.kind = RouteAnswer::failed;
    if (error.status) r.http_status = static_cast<int>(*error.status);
    const auto reason = error.response ? reason_of(error.response->body) : std::nullopt;
    r.reason = reason ? *reason : error.description;
    if (!error.response || !error.status) return r;
    const long status = *error.status;
    if (status == 401 || status == 403 || status == 408 || status == 429 || (status >= 500 && status != 501) ||
        says_session_not_working(*error.response))
        return r;
    if (status == 404 && reason && !reason->starts_with("Cannot ")) {
        // A gateway's word about the session (not running, unknown) is no
        // word about the route; on the single route, one about the message
        // ("Message not found") says the route is there.
        const std::string said = lower(*reason);
        if (said.find("session") != std::string::npos) return r;
        if (single && said.find("message") != std::string::npos) {
            r.kind = RouteAnswer::not_here;
            return r;
        }
    }
    r.kind = RouteAnswer::missing;
    return r;
}

RouteResult ask_route(const std::string& url, std::string_view api_key, const Timeouts& timeouts, bool single) {
    auto result =
        perform(make_request("GET", url, {{"Accept", "application/json"}, {"X-Api-Key", std::string(api_key)}},
                             timeouts.ack, MAX_MESSAGES_ANSWER_BYTES));
    if (auto* error = std::get_if<HttpError>(&result)) return classify(*error, single);
    RouteResult r;
    r.kind = RouteAnswer::answered;
    r.response = std::move(std::get<HttpResponse>(result));
    return r;
}

AckReply from_route(const RouteResult& r, AckReply::State missing_state) {
    AckReply reply;
    reply.state = r.kind == RouteAnswer::missing ? missing_state : AckReply::State::failed;
    if (r.kind == RouteAnswer::not_here) reply.state = AckReply::State::not_found;
    reply.http_status = r.http_status;
    reply.reason = r.reason;
    return reply;
}

// Reads a 2xx chat-messages answer; nullopt with the reason when it is not
// what the route gives.
std::optional<MessagesReader> read_messages(std::string_view body, std::string& reason) {
    MessagesReader reader;
    const bool whole = Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json, true);
    if (!whole) {
        reason = reader.error.empty() ? std::string("the answer is not JSON") : reader.error;
        return std::nullopt;
    }
    return reader;
}

}  // namespace

std::string_view bare_message_id(std::string_view message_id) {
    for (std::string_view side : {std::string_view("true_"), std::string_view("false_")}) {
        if (!message_id.starts_with(side)) continue;
        const std::string_view rest = message_id.substr(side.size());
        const auto after_chat = rest.find('_');
        if (after_chat == std::string_view::npos) return message_id;
        const std::string_view id = rest.substr(after_chat + 1);
        // A group message names its sender after the id.
        return id.substr(0, id.find('_'));
    }
    return message_id;
}

NumberCheckReply check_number_exists(std::string_view digits, std::string_view api_key, std::string_view session,
                                     std::string_view base_url, const Timeouts& timeouts) {
    NumberCheckReply out;
    const Reply reply = json_call(
        api_key,
        [&] {
            return make_request("GET",
                                join(base_url, "contacts/check-exists?phone=" + percent_encoded(digits) +
                                                   "&session=" + percent_encoded(session)),
                                {{"Accept", "application/json"}, {"X-Api-Key", std::string(api_key)}},
                                timeouts.check_exists);
        },
        {.logging = Logging::off}, nullptr);
    out.failure = reply.failure;
    out.http_status = reply.http_status;
    out.reason = reply.reason;
    if (!reply.answer) return out;
    const Json& answer = *reply.answer;
    const auto exists = answer.is_object() ? answer.find("numberExists") : answer.end();
    if (!answer.is_object() || exists == answer.end() || !exists->is_boolean()) {
        out.failure = Failure::other;
        out.reason = "the answer does not say whether the number exists";
        return out;
    }
    NumberCheck check;
    check.exists = exists->get<bool>();
    if (const auto chat = answer.find("chatId"); chat != answer.end() && chat->is_string())
        check.chat_id = answer_text(chat->get_ref<const std::string&>(), kChatIdChars);
    out.check = std::move(check);
    out.failure = Failure::none;
    out.reason.clear();
    return out;
}

AckReply get_message_ack(std::string_view chat_id, std::string_view message_id, AckRoute& route,
                         std::string_view api_key, std::string_view session, std::string_view base_url,
                         const Timeouts& timeouts) {
    try {
        if (!sendable_api_key(api_key)) return ack_failed(std::string(UNSENDABLE_KEY));
        const std::string wanted(bare_message_id(message_id));
        if (wanted.empty()) return ack_failed("no message id");
        const std::string chat_path = join(base_url, join(session, "/chats/" + percent_encoded(chat_id) + "/messages"));

        if (route != AckRoute::list) {
            const std::string serialized = message_id.starts_with("true_") || message_id.starts_with("false_")
                                               ? std::string(message_id)
                                               : "true_" + std::string(chat_id) + "_" + std::string(message_id);
            const RouteResult single = ask_route(chat_path + "/" + percent_encoded(serialized) + "?downloadMedia=false",
                                                 api_key, timeouts, true);
            if (single.kind == RouteAnswer::not_here) route = AckRoute::single;
            if (single.kind != RouteAnswer::answered && single.kind != RouteAnswer::missing)
                return from_route(single, AckReply::State::failed);
            if (single.kind == RouteAnswer::answered) {
                std::string reason;
                const auto read = read_messages(single.response->body, reason);
                if (read && read->top_object && read->messages.size() == 1 && names(read->messages[0], wanted)) {
                    route = AckRoute::single;
                    return ack_of(read->messages[0]);
                }
                // A route that has answered with the message before and now
                // answers something else is trusted to be there still; one
                // not known yet that answers with anything but the message
                // (a page, a list, another message) is not that route.
                if (route == AckRoute::single)
                    return ack_failed(read ? std::string("the answer is not the message") : std::move(reason));
            }
            route = AckRoute::list;
        }

        const RouteResult list = ask_route(chat_path + "?limit=20&downloadMedia=false", api_key, timeouts, false);
        if (list.kind != RouteAnswer::answered) return from_route(list, AckReply::State::unsupported);
        std::string reason;
        const auto read = read_messages(list.response->body, reason);
        if (!read) return ack_failed(std::move(reason));
        if (!read->top_array) return ack_failed("the answer is not a list of messages");
        for (const auto& message : read->messages)
            if (names(message, wanted)) return ack_of(message);
        AckReply r;
        r.state = AckReply::State::not_found;
        r.reason = "the message is not among the chat's last 20";
        return r;
    } catch (const std::exception& e) {
        return ack_failed(utf8::for_log(e.what()));
    }
}

}  // namespace dorvane::gateway
