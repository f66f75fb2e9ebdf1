/*
 * Serves the simulated gateway over HTTP: routes() ties paths to handlers, which ask the session
 * table, the outbox and the message list and write the JSON answers. A request passes the
 * pre-routing handler (delay, key check, stall) before its route, and the answer passes the
 * post-routing handler, which can cut it short, before it is logged. mutex_ guards the session
 * table and is let go before any wait; stop_mutex_ with stop_cv_ guards the stop flag and the
 * outage time, and the waits sleep on it so that stop() ends them early. bind() has to succeed
 * before serve(), which blocks and reopens the port after an outage.
 */
#include "server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <string_view>
#include <thread>
#include <variant>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "qr_png.h"
#include "send_file_body.h"

namespace dorvane::gateway_sim {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = Sessions::Clock;

// The pause between two looks at a session's status and between two attempts to bind the port
// again.
constexpr Millis kPoll{100};

// Set while a request's answer is cut short on purpose, so the request line
// says so; one request runs on one thread from routing to logging.
thread_local const char* t_injected = nullptr;
// Faults are injected into the answers of authorized requests only.
thread_local bool t_authorized = false;
// What the request line adds about the answer: the number of the QR code
// that went out, -1 for none. A plain value, so nothing is destroyed with
// the thread.
thread_local long long t_qr_code = -1;

// The replace handler matters: dump() throws on invalid UTF-8 by default, and names or captions
// from a request can hold such bytes. They go out as U+FFFD instead.
void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

// Error bodies keep WAHA's member order.
void error_reply(httplib::Response& res, int status, const ordered_json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

// An HttpException as NestJS writes it, e.g. NotFoundException("...").
ordered_json nest_error(int status, const std::string& message, const char* error) {
    // The members go out in the order written here, since ordered_json keeps insertion order.
    return {{"message", message}, {"error", error}, {"statusCode", status}};
}

// Puts statusCode first, unlike nest_error, so it builds its body itself.
void unprocessable(httplib::Response& res, const std::string& message) {
    error_reply(res, 422, {{"statusCode", 422}, {"message", message}, {"error", "Unprocessable Entity"}});
}

void bad_request(httplib::Response& res, const std::string& message) {
    error_reply(res, 400, nest_error(400, message, "Bad Request"));
}

// Shared by the error handler and post_send_file, so the answer is the same whether the HTTP
// library or the count of received bytes found the body too large.
void payload_too_large(httplib::Response& res) {
    error_reply(res, 413, nest_error(413, "request entity too large", "Payload Too Large"));
}

void core_only(httplib::Response& res, const std::string& name) {
    error_reply(res, 422,
                {{"statusCode", 422},
                 {"message", "WAHA Core support only 'default' session. You tried to access '" + name + "' session."},
                 {"error", "Unprocessable Entity"}});
}

void session_not_found(httplib::Response& res) {
    error_reply(res, 404, nest_error(404, "Session not found", "Not Found"));
}

// Also a 404, like session_not_found, but with the text for a session that is not started; a
// client can tell the two apart by the message alone.
void session_not_running(httplib::Response& res, const std::string& name) {
    error_reply(res, 404,
                nest_error(404,
                           "We didn't find a session with name '" + name +
                               "'. Please start it first by using POST /api/sessions/" + name + "/start request",
                           "Not Found"));
}

// Reports the status found next to the one needed; `expected` is a list even though it holds one
// entry here.
void unexpected_status(httplib::Response& res, const std::string& name, SessionStatus status, SessionStatus wanted) {
    error_reply(res, 422,
                {{"error", "Session status is not as expected. Try again later or restart the session"},
                 {"session", name},
                 {"status", status_name(status)},
                 {"expected", ordered_json::array({status_name(wanted)})}});
}

// Anything that is not an HttpException, as WAHA's exception filter answers
// it; `echo` stands for the request body it repeats (never a document here).
void internal_error(httplib::Response& res, const httplib::Request& req, const std::string& message,
                    ordered_json echo = ordered_json::object()) {
    const auto now = std::chrono::system_clock::now();
    error_reply(
        res, 500,
        {{"statusCode", 500},
         {"timestamp", fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)))},
         {"exception", {{"message", message}, {"name", "Error"}}},
         {"request",
          {{"path", req.path}, {"method", req.method}, {"body", std::move(echo)}, {"query", ordered_json::object()}}},
         {"version", {{"version", "gateway-sim"}, {"engine", "WEBJS"}, {"tier", "CORE"}}}});
}

// A JSON request body; answers 400 as the body parser in front of WAHA does.
std::optional<json> body_json(const httplib::Request& req, httplib::Response& res) {
    // The false turns exceptions off, so bad input, an empty body included, comes back as a
    // discarded value. Any JSON value passes, an array or a number too; what shape it must have is
    // up to the caller. On nullopt the answer is already written and the caller just returns.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        bad_request(res, "Unexpected token in JSON");
        return std::nullopt;
    }
    return body;
}

// Missing, not a string and not in an object all give the empty string, so callers need one test
// for "no usable value".
std::string string_member(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes as long whatever the given key looks like (for a given stored key).
bool keys_match(const std::string& given, const std::string& key) {
    // Without this an empty stored key would match a request that carries no key.
    if (key.empty()) return false;
    // Differences are gathered with OR and the loop has no early exit; it runs over the stored
    // key's length. The size test starts diff at 1, because the loop would find nothing wrong with
    // "abcd" given for the key "abc".
    unsigned diff = given.size() == key.size() ? 0u : 1u;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(key[i]);
    }
    return diff == 0;
}

// 20 characters: the fixed prefix and 16 random upper-case hex digits.
std::string message_id() {
    std::random_device rd;
    std::string id = "3EB0";
    for (int i = 0; i < 16; ++i) id += "0123456789ABCDEF"[rd() % 16];
    return id;
}

// A message to a number that is not on WhatsApp reaches nobody: it stays at
// SERVER, as one to a phone that is off.
std::set<std::string> stays_sent(const Options& options) {
    // Works on a copy, so options_.stays_sent itself keeps just the numbers the command line
    // named.
    std::set<std::string> out = options.stays_sent;
    out.insert(options.not_on_whatsapp.begin(), options.not_on_whatsapp.end());
    return out;
}

}  // namespace

// The parameter is moved into options_ first and the other initializers read options_, so the
// class has to declare options_ ahead of those members. Nothing is opened here; the folder and the
// port wait for bind(), which can report a failure.
Simulator::Simulator(Options options)
    : options_(std::move(options)),
      outbox_(options_.outbox),
      server_(std::make_unique<httplib::Server>()),
      sessions_(SessionTiming{options_.start_delay, options_.stop_delay, options_.link_after, options_.qr_rotate,
                              options_.qr_expire, options_.fail_after},
                options_.sessions, options_.started_sessions),
      messages_(AckSchedule{options_.delivered_after, options_.read_after, options_.error_ack, stays_sent(options_)}) {
    // Stalled answers each hold a worker, so keep plenty.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // The HTTP library applies this limit; post_send_file counts bytes as well, for bodies that do
    // not declare their length.
    server_->set_payload_max_length(options_.max_body);
    routes();
}

// Defined here, where httplib::Server is a complete type, as the unique_ptr needs to delete it.
Simulator::~Simulator() = default;

// Opens the outbox before the port, so nobody can connect to a gateway that has nowhere to put
// documents. Returns the port in use, which differs from the option when that is 0.
Result<int> Simulator::bind() {
    if (Status st = outbox_.open(); !st) return st.error();
    const int port = options_.port == 0 ? server_->bind_to_any_port(options_.host)
                                        : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
    if (port <= 0) return make_error(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
    // serve() needs the real number to come back on the same port after an outage, also when the
    // system picked it.
    port_ = port;
    return port;
}

// One pass of the loop is one period of listening. listen_after_bind() returns when stop() or an
// outage closes the socket, and the state under stop_mutex_ tells which it was.
bool Simulator::serve() {
    for (;;) {
        const bool served = server_->listen_after_bind();
        std::unique_lock lock(stop_mutex_);
        if (stopping_ || !outage_until_) return served;
        // An outage: the port refuses connections until it ends.
        const auto until = *outage_until_;
        // The predicate lets stop() cut the outage short and keeps a spurious wakeup from ending
        // it.
        stop_cv_.wait_until(lock, until, [&] { return stopping_.load(); });
        // Cleared before the next pass; left set, it would make the next return from listening
        // look like another outage.
        outage_until_.reset();
        if (stopping_) return true;
        // Printing and binding can take a while, and stop() and new waits need this mutex.
        lock.unlock();
        print("outage over");
        // The old socket may linger a moment; the port is the same one.
        bool bound = false;
        for (int i = 0; i < 50 && !bound; ++i) {
            // 50 attempts 100 ms apart: about five seconds before serve() gives up and returns
            // false.
            bound = server_->bind_to_port(options_.host, port_);
            if (!bound) std::this_thread::sleep_for(kPoll);
        }
        if (!bound) return false;
    }
}

void Simulator::stop() {
    {
        // The flag is set under the mutex so that a thread that has just tested it and is about to
        // sleep cannot miss the notification.
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    // Makes listen_after_bind() return in serve(). During an outage nothing is listening, and it
    // is the flag that ends the wait there.
    server_->stop();
}

void Simulator::wait_for_stop() {
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait(lock, [&] { return stopping_.load(); });
}

void Simulator::print(const std::string& line) {
    // Workers log at the same time; the lock keeps a line and its newline together. The flush lets
    // a program reading a pipe see the line at once.
    std::lock_guard lock(print_mutex_);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A header that is present decides, even when it is wrong; the query parameter is looked at just
// when there is no header. With neither, the key is empty and keys_match refuses it.
bool Simulator::authorized(const httplib::Request& req) const {
    const std::string key =
        req.has_header("X-Api-Key") ? req.get_header_value("X-Api-Key") : req.get_param_value("x-api-key");
    return keys_match(key, options_.api_key);
}

// Returns the last status seen, which need not be the wanted one: the time may be up, the session
// stopped or gone, or the simulator stopping. Callers have to test the result. Call it without
// holding mutex_, which it takes for each look.
std::optional<SessionStatus> Simulator::wait_for(const std::string& name, SessionStatus wanted) {
    const auto deadline = Clock::now() + options_.status_wait;
    for (;;) {
        const auto now = Clock::now();
        std::optional<SessionStatus> st;
        {
            std::lock_guard lock(mutex_);
            st = sessions_.status(name, now);
        }
        // A stopped session ends the wait at once, since waiting does not start it.
        if (!st || *st == SessionStatus::Stopped || *st == wanted || now >= deadline) return st;
        std::unique_lock lock(stop_mutex_);
        // The last pause is cut to what is left: with 30 ms to the deadline it sleeps 30 ms, not
        // 100.
        const auto pause = std::min<Clock::duration>(kPoll, deadline - now);
        if (stop_cv_.wait_for(lock, pause, [&] { return stopping_.load(); })) return st;
    }
}

void Simulator::routes() {
    using httplib::Request;
    using httplib::Response;
    using HR = httplib::Server::HandlerResponse;

    server_->set_pre_routing_handler([this](const Request& req, Response& res) {
        // A worker thread serves one request after another, so the marks of the previous one are
        // cleared before anything can read them.
        t_injected = nullptr;
        t_authorized = false;
        t_qr_code = -1;
        // Comes before the key check, so refused requests are delayed too.
        if (options_.slow.count() > 0) {
            std::unique_lock lock(stop_mutex_);
            stop_cv_.wait_for(lock, options_.slow, [&] { return stopping_.load(); });
        }
        if (!authorized(req)) {
            error_reply(res, 401, {{"message", "Unauthorized"}, {"statusCode", 401}});
            // Handled ends the routing: no route's handler runs for a request without the right
            // key.
            return HR::Handled;
        }
        t_authorized = true;
        if (options_.stall_path && options_.stall_path->matches(req.path)) {
            // The route does not run, so a stalled sendFile stores no document. The midway and
            // reset faults differ: they act on the finished answer, when the handler has done its
            // work.
            wait_for_stop();
            error_reply(res, 503, nest_error(503, "Stopping", "Service Unavailable"));
            return HR::Handled;
        }
        return HR::Unhandled;
    });

    server_->set_post_routing_handler([this](const Request& req, Response& res) {
        // When both patterns match a path, reset wins, in the log text as well as in the provider
        // below.
        const bool reset = options_.reset_path && options_.reset_path->matches(req.path);
        const bool midway = options_.stall_midway_path && options_.stall_midway_path->matches(req.path);
        if (!t_authorized || (!reset && !midway)) return;
        t_injected = reset ? "cut off" : "stalled midway";
        // The provider runs after this handler has returned, so the body moves into shared storage
        // that the lambda keeps alive.
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        const std::string type = res.get_header_value("Content-Type");
        // The headers are a multimap and set_content_provider adds a Content-Type of its own; the
        // old one would go out beside it.
        res.headers.erase("Content-Type");
        const std::size_t half = body->size() / 2;
        // Announces the full length, so the client can tell that bytes are missing. An empty body
        // is announced as 1 byte, otherwise the answer would be complete without any.
        res.set_content_provider(std::max<std::size_t>(body->size(), 1),
                                 type.empty() ? "application/octet-stream" : type,
                                 [this, body, half, reset](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // For a body of 101 bytes half is 50: the first 50 go out,
                                     // then the provider is called with offset 50 and falls
                                     // through. Returning false makes the library give up the
                                     // connection, at once for a reset and after stop() for a
                                     // stall.
                                     if (offset < half) return sink.write(body->data() + offset, half - offset);
                                     if (!reset) wait_for_stop();
                                     return false;
                                 });
    });

    server_->set_error_handler([](const Request& req, Response& res) {
        // Handlers that failed have written their own body, which stays. What is left are errors
        // the library raised itself, such as a path without a route.
        if (!res.body.empty()) return;
        if (res.status == 404) {
            error_reply(res, 404, nest_error(404, "Cannot " + req.method + " " + req.path, "Not Found"));
        } else if (res.status == 413) {
            payload_too_large(res);
        }
    });

    server_->set_logger([this](const Request& req, const Response& res) {
        // The marks were set on this same thread while the request was handled. A QR answer logs
        // as "GET /api/default/auth/qr 200 (code 0)" if its code has the number 0, which is why -1
        // stands for none.
        std::string line = fmt::format("{} {} {}", req.method, req.path, res.status);
        if (t_injected) line += fmt::format(" ({})", t_injected);
        if (t_qr_code >= 0) line += fmt::format(" (code {})", t_qr_code);
        t_injected = nullptr;
        t_qr_code = -1;
        print(line);
    });

    server_->Get(R"(/api/sessions/?)", [this](const Request&, Response& res) {
        std::lock_guard lock(mutex_);
        reply(res, 200, sessions_.list(Clock::now()));
    });
    server_->Get(R"(/api/sessions/([^/]+))", [this](const Request& q, Response& s) { get_session(q, s); });
    server_->Get(R"(/api/([^/]+)/auth/qr)", [this](const Request& q, Response& s) { get_qr(q, s); });
    server_->Post("/api/sessions/logout", [this](const Request& q, Response& s) { post_logout(q, s); });
    server_->Post("/api/sessions/start", [this](const Request& q, Response& s) { post_start(q, s); });
    server_->Post(R"(/api/sessions/([^/]+)/restart)", [this](const Request& q, Response& s) { post_restart(q, s); });
    server_->Post(R"(/api/sessions/([^/]+)/start)",
                  [this](const Request& q, Response& s) { post_session_start(q, s); });
    server_->Post(R"(/api/sessions/?)", [this](const Request& q, Response& s) { post_create(q, s); });
    server_->Post(R"(/sim/(link|unlink|lose|outage))",
                  [this](const Request& q, Response& s) { post_control(q, s, q.matches[1]); });
    server_->Post("/api/sendFile", [this](const Request& q, Response& s, const httplib::ContentReader& content) {
        post_send_file(q, s, content);
    });
    server_->Get("/api/contacts/check-exists", [this](const Request& q, Response& s) { get_check_exists(q, s); });
    server_->Get(R"(/api/([^/]+)/chats/([^/]+)/messages/?)",
                 [this](const Request& q, Response& s) { get_chat_messages(q, s, false); });
    server_->Get(R"(/api/([^/]+)/chats/([^/]+)/messages/([^/]+))",
                 [this](const Request& q, Response& s) { get_chat_messages(q, s, true); });
}

// True means that the answer is already written and the caller must return. A session that is not
// running is refused at once; one on its way to WORKING gets up to status_wait.
bool Simulator::refused_unless_working(const std::string& session, httplib::Response& res) {
    {
        std::lock_guard lock(mutex_);
        if (!sessions_.running(session, Clock::now())) {
            session_not_running(res, session);
            return true;
        }
    }
    // The lock above has to be gone by now, both because wait_for takes mutex_ itself and so that
    // other requests can go on during the wait.
    const auto st = wait_for(session, SessionStatus::Working);
    if (!st || *st == SessionStatus::Stopped) {
        session_not_running(res, session);
        return true;
    }
    if (*st != SessionStatus::Working) {
        unexpected_status(res, session, *st, SessionStatus::Working);
        return true;
    }
    return false;
}

// GET /api/contacts/check-exists?phone=...&session=...: whether the number
// is on WhatsApp, and its chat.
void Simulator::get_check_exists(const httplib::Request& req, httplib::Response& res) {
    // The phone is checked before the session, so a phone without digits gets 400 whatever state
    // the session is in.
    const std::string session = req.has_param("session") ? req.get_param_value("session") : std::string("default");
    std::string digits;
    for (char c : req.get_param_value("phone"))
        if (c >= '0' && c <= '9') digits += c;
    if (digits.empty()) return bad_request(res, "phone must be a phone number");
    if (refused_unless_working(session, res)) return;
    // Comes first, so a number that is also in chat_ids is still reported as not existing.
    if (options_.not_on_whatsapp.contains(digits)) return reply(res, 200, {{"numberExists", false}});
    const auto named = options_.chat_ids.find(digits);
    reply(res, 200,
          {{"numberExists", true}, {"chatId", named != options_.chat_ids.end() ? named->second : digits + "@c.us"}});
}

// GET /api/{session}/chats/{chatId}/messages[/{messageId}]: the documents
// sent to the chat, newest first, or the one named, with their acks now.
void Simulator::get_chat_messages(const httplib::Request& req, httplib::Response& res, bool single) {
    // Uses the same text as the error handler has for a path without a route, so the client sees a
    // gateway that lacks the route. It is answered before the session is looked at.
    if (single && options_.only_list_route)
        return error_reply(res, 404, nest_error(404, "Cannot GET " + req.path, "Not Found"));
    const std::string session = req.matches[1];
    std::string chat_id = req.matches[2];
    if (chat_id.find('@') == std::string::npos) chat_id += "@c.us";
    if (refused_unless_working(session, res)) return;
    if (options_.no_message_store)
        return bad_request(res,
                           "Enable NOWEB store 'config.noweb.store.enabled=True' and "
                           "'config.noweb.store.full_sync=True' when starting a new session.");
    // One moment for the whole answer, so all acks in a list are worked out for the same time.
    const auto now = Clock::now();
    if (single) {
        const auto message = messages_.find(session, chat_id, req.matches[3]);
        if (!message) return error_reply(res, 404, nest_error(404, "Message not found", "Not Found"));
        return reply(res, 200, messages_.to_json(*message, now));
    }
    std::size_t limit = 10;
    if (req.has_param("limit")) {
        const std::string text = req.get_param_value("limit");
        char* end = nullptr;
        const long n = std::strtol(text.c_str(), &end, 10);
        // strtol clamps a number too large for long, which the upper limit then catches; "10x"
        // fails because end stops at the 'x'.
        if (text.empty() || *end != '\0' || n < 1 || n > 1000)
            return bad_request(res, "limit must be a number from 1 to 1000");
        limit = static_cast<std::size_t>(n);
    }
    json list = json::array();
    for (const auto& message : messages_.last(session, chat_id, limit)) list.push_back(messages_.to_json(message, now));
    reply(res, 200, list);
}

void Simulator::get_session(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    // The name is refused even if such a session was set up on the command line.
    if (options_.only_default && name != "default") return session_not_found(res);
    std::lock_guard lock(mutex_);
    // Existence and details are asked for the same moment under one lock, so the session cannot
    // disappear in between.
    const auto now = Clock::now();
    if (!sessions_.exists(name, now)) return session_not_found(res);
    reply(res, 200, sessions_.info(name, now));
}

// Waits for SCAN_QR_CODE if the session is still starting, then answers in one of three forms: the
// code's text as JSON, the PNG as base64 in JSON, or the PNG itself.
void Simulator::get_qr(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    {
        std::lock_guard lock(mutex_);
        if (!sessions_.running(name, Clock::now())) return session_not_running(res, name);
    }
    const auto st = wait_for(name, SessionStatus::ScanQrCode);
    std::optional<Sessions::Qr> qr;
    {
        std::lock_guard lock(mutex_);
        // The code actually taken decides, not the status from the wait: the session can change
        // between the two locks. st merely picks the error when there is no code.
        qr = sessions_.take_qr(name, Clock::now());
    }
    if (!qr) {
        if (!st || *st == SessionStatus::Stopped) return session_not_running(res, name);
        return unexpected_status(res, name, *st, SessionStatus::ScanQrCode);
    }
    // Leaves the number for the logger, which runs later on this thread. It is set ahead of the
    // branches so that each form of answer is logged with it.
    t_qr_code = qr->number;
    if (req.get_param_value("format") == "raw") return reply(res, 200, {{"value", qr->text}});
    auto png = qr_png(qr->text);
    if (!png) return internal_error(res, req, png.error_message());
    if (req.get_header_value("Accept") == "application/json") {
        return reply(res, 200, {{"mimetype", "image/png"}, {"data", base64::encode(*png)}});
    }
    res.status = 200;
    res.set_content(std::move(*png), "image/png");
}

// Returns at once for a time already past, and early when the simulator stops. Call it without
// mutex_, or every other request on a session would wait too.
void Simulator::pause_until(Clock::time_point when) {
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait_until(lock, when, [&] { return stopping_.load(); });
}

// WAHA's deprecated logout stops the session, logs it out and deletes it, and
// answers when all that is done, with nothing in the body.
void Simulator::post_logout(const httplib::Request& req, httplib::Response& res) {
    const auto body = body_json(req, res);
    if (!body) return;
    const std::string name = string_member(*body, "name");
    if (name.empty()) return unprocessable(res, "Session name is required");
    Clock::time_point done;
    {
        std::lock_guard lock(mutex_);
        // The logout is entered under the lock and gives the time at which it is complete. The
        // waiting happens after the lock is gone, so other requests can watch the session
        // meanwhile.
        done = sessions_.logout(name, Clock::now());
    }
    pause_until(done);
    res.status = 201;
}

void Simulator::post_start(const httplib::Request& req, httplib::Response& res) {
    const auto body = body_json(req, res);
    if (!body) return;
    const std::string name = string_member(*body, "name");
    if (name.empty()) return unprocessable(res, "Session name is required");
    if (options_.only_default && name != "default") return core_only(res, name);
    // A missing config is passed on as null, while post_create passes an empty object.
    json config = body->contains("config") ? (*body)["config"] : json(nullptr);
    // Held until the answer is built, so the session described is the one this request started and
    // no other request gets in between.
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (!sessions_.upsert_and_start(name, std::move(config), now)) {
        return unprocessable(res, "Session '" + name + "' is already started.");
    }
    reply(res, 201, sessions_.dto(name, now));
}

// POST /api/sessions/{name}/start: a session the gateway has, started with
// the configuration it keeps. WAHA's Core answers a running one with 422.
void Simulator::post_session_start(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (options_.only_default && name != "default") return core_only(res, name);
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // not_found and already_started answer and return; started leaves the switch for the common
    // answer below.
    switch (sessions_.start_existing(name, now)) {
        case Sessions::Start::not_found:
            return session_not_found(res);
        case Sessions::Start::already_started:
            return unprocessable(res, "Session '" + name + "' is already started.");
        case Sessions::Start::started:
            break;
    }
    reply(res, 201, sessions_.dto(name, now));
}

// POST /api/sessions {name, config?, start?}: creates a session (and starts
// it unless start is false); an existing one is kept as it is.
void Simulator::post_create(const httplib::Request& req, httplib::Response& res) {
    const auto body = body_json(req, res);
    if (!body) return;
    if (!body->is_object()) return bad_request(res, "the body must be a JSON object");
    // No name means "default". A name of another type gives the empty string, which the pattern
    // below refuses.
    const std::string name = body->contains("name") ? string_member(*body, "name") : std::string("default");
    static const std::regex kName(R"(^[a-zA-Z0-9_-]{1,54}$)");
    if (!std::regex_match(name, kName))
        return error_reply(res, 400, nest_error(400, "name must be letters, digits, '_' or '-'", "Bad Request"));
    if (options_.only_default && name != "default") return core_only(res, name);
    json config = body->contains("config") ? (*body)["config"] : json::object();
    const auto start_member = body->find("start");
    // Just a boolean false keeps the session from starting; a missing member, null or the string
    // "false" starts it.
    const bool start = start_member == body->end() || !start_member->is_boolean() || start_member->get<bool>();
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // False means the name is taken, and the given config is not applied.
    if (!sessions_.create(name, std::move(config), start, now))
        return unprocessable(res, "Session '" + name + "' already exists. Use PUT to update it.");
    reply(res, 201, sessions_.dto(name, now));
}

// The test's hand on the gateway and the phone.
void Simulator::post_control(const httplib::Request& req, httplib::Response& res, const std::string& what) {
    const std::string name = req.has_param("session") ? req.get_param_value("session") : std::string("default");
    if (what == "outage") {
        char* end = nullptr;
        const std::string text = req.get_param_value("seconds");
        const double seconds = std::strtod(text.c_str(), &end);
        // Written as !(seconds > 0) so that nan, which strtod accepts, is refused along with zero
        // and negatives. Infinity fails the upper limit.
        if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > 3600)
            return bad_request(res, "seconds wants a number from 0 to 3600");
        {
            std::lock_guard lock(stop_mutex_);
            // Has to be set before server_->stop() below: serve() looks at it as soon as listening
            // ends, and without it would return for good.
            outage_until_ = Clock::now() + std::chrono::milliseconds(std::llround(seconds * 1000));
        }
        reply(res, 202, {{"outage", seconds}});
        // Closes the listening socket only: this answer still goes out on
        // its connection, and serve() opens the port again.
        server_->stop();
        return;
    }
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Acts on all sessions, so the name is ignored. mutex_ is taken after the outage branch, which
    // does not touch the session table.
    if (what == "lose") {
        sessions_.lose_all(now);
        return reply(res, 200, sessions_.list(now));
    }
    // The route's pattern lets four words through and two are dealt with above, so anything but
    // "link" is "unlink" here.
    const bool done = what == "link" ? sessions_.link(name, now) : sessions_.unlink(name, now);
    if (!done)
        return error_reply(res, 409, nest_error(409, "Session '" + name + "' cannot " + what + " now", "Conflict"));
    reply(res, 200, sessions_.dto(name, now));
}

// Answers when the session is started again, with its SessionDTO then.
void Simulator::post_restart(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    std::optional<Clock::time_point> done;
    {
        std::lock_guard lock(mutex_);
        done = sessions_.restart(name, Clock::now());
    }
    if (!done) return session_not_found(res);
    // The session is left unlocked during the restart, so a logout can remove it; that is why it
    // is looked up again afterwards, with a new time.
    pause_until(*done);
    std::lock_guard lock(mutex_);
    json dto = sessions_.dto(name, Clock::now());
    if (dto.is_null()) return session_not_found(res);  // logged out meanwhile
    reply(res, 201, dto);
}

// The body is read as it arrives: the document goes to a hidden file in the
// outbox in pieces and only the small members are kept, so a request holds a
// few hundred KiB whatever its size. WAHA parses the whole body before it
// looks at the session, and so does this.
void Simulator::post_send_file(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& content) {
    // Taken before the first byte of the body is read. Incoming removes its hidden file when it
    // goes out of scope, so each early return below leaves no document behind.
    auto incoming = outbox_.receive();
    if (!incoming) {
        // The real reason goes to stderr; the client gets a general message.
        std::fprintf(stderr, "dorvane-gateway-sim: %s\n", incoming.error_message().c_str());
        return internal_error(res, req, "Internal server error");
    }
    Outbox::Incoming& document = *incoming;
    // Both lambdas refer to document, which is declared before the reader and so outlives it.
    SendFileReader reader([&](std::string_view bytes) { return document.append(bytes); },
                          [&] { return document.rewind(); });
    std::uint64_t received = 0;
    bool too_large = false;
    const bool whole = content([&](const char* data, std::size_t n) {
        received += n;
        // Checked before the piece is fed, so the piece that crosses the limit is not decoded.
        // Returning false ends the reading and makes `whole` false.
        if (received > options_.max_body) {  // a body without Content-Length
            too_large = true;
            return false;
        }
        reader.feed(std::string_view(data, n));
        return true;
    });
    // Tested before `whole`, which is false in this case too and would give a 400. The status is
    // already 413 when the library refused the declared length.
    if (too_large || res.status == 413) return payload_too_large(res);
    if (!whole) return bad_request(res, "request aborted");
    // The reference points into reader, and the result is complete only after finish(). The checks
    // that follow run from the body's form to the session, the chat and last the document; the
    // first that fails gives the answer.
    const SendFileBody& body = reader.finish();
    if (body.syntax_error) return bad_request(res, *body.syntax_error);
    if (!body.is_object) return unprocessable(res, "the body must be a JSON object");
    if (!body.too_long.empty()) return unprocessable(res, body.too_long + " is too long");

    const std::string session = body.session.empty() ? std::string("default") : body.session;
    {
        std::lock_guard lock(mutex_);
        // The same steps as refused_unless_working: refuse a session that is not running, then
        // wait for WORKING.
        if (!sessions_.running(session, Clock::now())) return session_not_running(res, session);
    }
    const auto st = wait_for(session, SessionStatus::Working);
    if (!st || *st == SessionStatus::Stopped) return session_not_running(res, session);
    if (*st != SessionStatus::Working) return unexpected_status(res, session, *st, SessionStatus::Working);

    std::string chat_id = body.chat_id;
    if (!chat_id.empty() && chat_id.find('@') == std::string::npos) chat_id += "@c.us";
    static const std::regex kChatId(R"(^[0-9]{1,32}@c\.us$)");
    if (!std::regex_match(chat_id, kChatId)) return unprocessable(res, "chatId must be digits followed by @c.us");

    if (!body.file_is_object) return unprocessable(res, "file is required");
    if (body.source == SendFileBody::Source::None) return unprocessable(res, "file.data or file.url is required");
    // A document the client sent wrong is a 422; one this side could not write is a 500, further
    // down.
    if (body.document_error) return unprocessable(res, *body.document_error);

    Delivery d;
    d.session = session;
    d.chat_id = chat_id;
    d.caption = body.caption;
    d.filename = body.filename;
    d.mimetype = body.mimetype;
    if (d.mimetype.empty())
        d.mimetype = body.data_url_mimetype.empty() ? "application/octet-stream" : body.data_url_mimetype;
    // Repeats the members as they were received, so chatId is here without the suffix added above.
    const ordered_json echo = {{"chatId", body.chat_id},
                               {"file", {{"mimetype", body.mimetype}, {"filename", body.filename}}},
                               {"caption", body.caption},
                               {"session", body.session}};
    // Has to come before accept(), which would give a partly written file its final name.
    if (body.write_error) {
        std::fprintf(stderr, "dorvane-gateway-sim: %s\n", body.write_error->c_str());
        return internal_error(res, req, "Internal server error", echo);
    }
    // Read before accept() takes the document over.
    const std::uint64_t size = document.size();
    auto written = outbox_.accept(document, d);
    if (!written) {
        std::fprintf(stderr, "dorvane-gateway-sim: %s\n", written.error_message().c_str());
        return internal_error(res, req, "Internal server error", echo);
    }

    const std::string id = message_id();
    const auto now_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Two clocks: the steady one drives the ack schedule and is not moved by changes to the system
    // time, the wall clock gives the timestamp shown. The message is stored before the reply is
    // written, so a client can ask for the id as soon as it has the answer.
    messages_.add({session, chat_id, id, d.caption, d.filename, Clock::now(), static_cast<long long>(now_s)});
    reply(res, 201,
          {{"id", {{"fromMe", true}, {"remote", chat_id}, {"id", id}, {"_serialized", "true_" + chat_id + "_" + id}}},
           {"ack", 1},
           {"hasMedia", true},
           {"body", ""},
           {"type", "document"},
           {"timestamp", now_s},
           {"from", Sessions::kOwnId},
           {"to", chat_id},
           {"fromMe", true},
           {"_data", {{"filename", d.filename}, {"mimetype", d.mimetype}, {"size", size}}}});
}

}  // namespace dorvane::gateway_sim
