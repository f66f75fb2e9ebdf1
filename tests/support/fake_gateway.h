#pragma once

// A WAHA-like gateway on 127.0.0.1 for the tests and benchmarks, scripted by
// the test: named routes with their answers, the session status it reports,
// answers held until released or given late, and every request it saw with
// its headers and body.
//
// The routes it starts with (a test may add or replace any):
//   "status"           GET  /api/sessions/{name}          {"name":"{name}","status":"<session status>"}
//   "qr"               GET  /api/{name}/auth/qr           404 until scripted
//   "create"           POST /api/sessions                 201 {"name":"default","status":"STARTING","config":{}}
//   "start"            POST /api/sessions/{name}/start    201 {"name":"default","status":"STARTING"}
//   "deprecated-start" POST /api/sessions/start           201 (the upsert nobody should use)
//   "restart"          POST /api/sessions/{name}/restart  201 {"ok":true}
//   "logout"           POST /api/sessions/logout          201 {"ok":true}
//   "send"             POST /api/sendFile                 201 {"id":"true_919876543210@c.us_ABC"}
// Any other path is answered 404 and recorded under the route "".

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "loopback_server.h"

namespace dorvane::testing {

struct GatewayAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

struct SeenRequest {
    std::string route;  // the name of the route that took it
    std::string method;
    std::string path;
    std::vector<std::string> captures;  // the route pattern's groups ({name})
    httplib::Headers headers;
    httplib::Params params;
    std::string body;
    std::string note;  // what the test's on_arrival hook said when it came
    bool answered = false;

    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    std::string param(const std::string& name) const {
        const auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    }
    // The body as JSON; discarded (is_discarded()) when it is none.
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// What a sendFile request carried.
struct SentFile {
    std::string api_key;
    std::string chat_id;
    std::string caption;
    std::string filename;
    std::string session;
    std::size_t url_size = 0;
    std::string url_prefix;  // "data:application/pdf;base64,"
};

inline SentFile sent_file(const SeenRequest& request) {
    SentFile send;
    send.api_key = request.header("X-Api-Key");
    const auto body = request.json();
    if (!body.is_object()) return send;
    send.chat_id = body.value("chatId", "");
    send.caption = body.value("caption", "");
    send.session = body.value("session", "");
    if (const auto file = body.find("file"); file != body.end() && file->is_object()) {
        send.filename = file->value("filename", "");
        const std::string url = file->value("url", "");
        send.url_size = url.size();
        send.url_prefix = url.substr(0, url.find(',') + 1);
    }
    return send;
}

class FakeGateway {
public:
    using Reply = std::function<GatewayAnswer(const SeenRequest&)>;

    FakeGateway() {
        route("status", "GET", R"(/api/sessions/([^/]+))", [this](const SeenRequest& r) {
            std::lock_guard lock(mutex_);
            return GatewayAnswer{200, nlohmann::json{{"name", r.captures.at(0)}, {"status", session_status_}}.dump()};
        });
        route("qr", "GET", R"(/api/([^/]+)/auth/qr)", GatewayAnswer{404, R"({"statusCode":404})"});
        route("create", "POST", R"(/api/sessions/?)",
              GatewayAnswer{201, R"({"name":"default","status":"STARTING","config":{}})"});
        route("start", "POST", R"(/api/sessions/([^/]+)/start)",
              GatewayAnswer{201, R"({"name":"default","status":"STARTING"})"});
        route("deprecated-start", "POST", "/api/sessions/start",
              GatewayAnswer{201, R"({"name":"default","status":"STARTING"})"});
        route("restart", "POST", R"(/api/sessions/([^/]+)/restart)", GatewayAnswer{201, R"({"ok":true})"});
        route("logout", "POST", "/api/sessions/logout", GatewayAnswer{201, R"({"ok":true})"});
        route("send", "POST", "/api/sendFile", GatewayAnswer{201, R"({"id":"true_919876543210@c.us_ABC"})"});

        // Headers have arrived: the body follows on the same connection.
        server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            std::lock_guard lock(mutex_);
            last_arrival_ = std::chrono::steady_clock::now();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        const auto serve = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_.Get(".*", serve);
        server_.Post(".*", serve);
        server_.Put(".*", serve);
        server_.Delete(".*", serve);
        serving_.emplace(server_);
    }
    ~FakeGateway() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        serving_.reset();
    }
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    int port() const { return serving_->port(); }
    // "http://127.0.0.1:<port>/api/", as the settings name a gateway.
    std::string base_url() const { return serving_->url("/api/"); }

    // Adds a route, or gives an existing one (by name) a new method, pattern
    // and answer. pattern is matched against the whole path; routes are
    // tried in the order they were first added.
    void route(const std::string& name, const std::string& method, const std::string& pattern, Reply reply) {
        std::lock_guard lock(mutex_);
        Route& r = route_named(name);
        r.method = method;
        r.pattern = std::regex(pattern);
        r.reply = std::move(reply);
    }
    void route(const std::string& name, const std::string& method, const std::string& pattern, GatewayAnswer answer) {
        route(name, method, pattern, [answer = std::move(answer)](const SeenRequest&) { return answer; });
    }
    // A route's answer from now on.
    void answer(const std::string& name, GatewayAnswer answer) {
        answer_with(name, [answer = std::move(answer)](const SeenRequest&) { return answer; });
    }
    void answer_with(const std::string& name, Reply reply) {
        std::lock_guard lock(mutex_);
        route_named(name).reply = std::move(reply);
    }
    // What the "status" route reports (the session's status; STARTING at first).
    void set_session_status(std::string status) {
        std::lock_guard lock(mutex_);
        session_status_ = std::move(status);
    }

    // The route's requests wait inside the server, after they are seen,
    // until released (or the gateway goes).
    void hold(const std::string& name) {
        std::lock_guard lock(mutex_);
        route_named(name).held = true;
    }
    void release(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            route_named(name).held = false;
        }
        changed_.notify_all();
    }
    // The route answers this long after a request is seen (and released).
    void delay(const std::string& name, std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        route_named(name).delay = delay;
    }
    // Called as each request arrives, under the gateway's lock; what it
    // returns is kept as the request's note.
    void on_arrival(std::function<std::string(const SeenRequest&)> note) {
        std::lock_guard lock(mutex_);
        note_ = std::move(note);
    }
    // false: count requests, keep none (long runs that measure memory).
    void keep_requests(bool keep) {
        std::lock_guard lock(mutex_);
        keep_ = keep;
    }

    // The requests seen, in the order they came; of one route when named.
    std::vector<SeenRequest> requests(const std::optional<std::string>& name = std::nullopt) const {
        std::lock_guard lock(mutex_);
        std::vector<SeenRequest> out;
        for (const auto& r : seen_)
            if (!name || r.route == *name) out.push_back(r);
        return out;
    }
    // How many requests of a route came; answered: how many were answered.
    std::size_t count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return counter(arrived_, name);
    }
    std::size_t answered(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return counter(answered_, name);
    }
    // How many of a route's requests wait on hold now.
    std::size_t waiting(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return counter(waiting_, name);
    }
    bool wait_count(const std::string& name, std::size_t n,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return counter(arrived_, name) >= n; });
    }
    bool wait_answered(const std::string& name, std::size_t n,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return counter(answered_, name) >= n; });
    }
    // When the headers of the latest request arrived.
    std::chrono::steady_clock::time_point last_arrival() const {
        std::lock_guard lock(mutex_);
        return last_arrival_;
    }

    // The sendFile requests that were answered, in the order they came.
    std::vector<SentFile> sent_files() const {
        std::vector<SentFile> out;
        for (const auto& r : requests("send"))
            if (r.answered) out.push_back(sent_file(r));
        return out;
    }

private:
    struct Route {
        std::string name;
        std::string method;
        std::regex pattern;
        Reply reply;
        bool held = false;
        std::chrono::milliseconds delay{0};
    };

    Route& route_named(const std::string& name) {
        for (auto& r : routes_)
            if (r.name == name) return r;
        routes_.push_back(Route{name, "", std::regex(), nullptr});
        return routes_.back();
    }
    static std::size_t counter(const std::map<std::string, std::size_t>& counts, const std::string& name) {
        const auto it = counts.find(name);
        return it == counts.end() ? 0 : it->second;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        SeenRequest seen;
        seen.method = req.method;
        seen.path = req.path;
        seen.headers = req.headers;
        seen.params = req.params;
        seen.body = req.body;
        Reply reply;
        std::chrono::milliseconds delay{0};
        std::optional<std::size_t> kept;  // where it is in seen_
        {
            std::unique_lock lock(mutex_);
            const Route* match = nullptr;
            for (const auto& r : routes_) {
                std::smatch m;
                if (r.reply && r.method == req.method && std::regex_match(req.path, m, r.pattern)) {
                    match = &r;
                    for (std::size_t i = 1; i < m.size(); ++i) seen.captures.push_back(m[i]);
                    break;
                }
            }
            const std::string name = match ? match->name : std::string();
            seen.route = name;
            if (note_) seen.note = note_(seen);
            ++arrived_[name];
            if (keep_) {
                kept = seen_.size();
                seen_.push_back(seen);
            }
            changed_.notify_all();
            if (!match) {
                mark_answered(name, kept);
                res.status = 404;
                res.set_content(R"({"statusCode":404,"message":"Not Found"})", "application/json");
                return;
            }
            ++waiting_[name];
            changed_.wait(lock, [&] { return closing_ || !route_named(name).held; });
            --waiting_[name];
            reply = route_named(name).reply;
            delay = route_named(name).delay;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        const GatewayAnswer answer = reply(seen);
        {
            std::lock_guard lock(mutex_);
            mark_answered(seen.route, kept);
        }
        changed_.notify_all();
        res.status = answer.status;
        res.set_content(answer.body, answer.content_type);
    }
    // Under the lock.
    void mark_answered(const std::string& name, std::optional<std::size_t> kept) {
        ++answered_[name];
        if (kept && *kept < seen_.size()) seen_[*kept].answered = true;
    }

    httplib::Server server_;
    std::optional<LoopbackServer> serving_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Route> routes_;
    std::string session_status_ = "STARTING";
    std::function<std::string(const SeenRequest&)> note_;
    bool keep_ = true;
    bool closing_ = false;
    std::vector<SeenRequest> seen_;
    std::map<std::string, std::size_t> arrived_;
    std::map<std::string, std::size_t> answered_;
    std::map<std::string, std::size_t> waiting_;
    std::chrono::steady_clock::time_point last_arrival_;
};

}  // namespace dorvane::testing
