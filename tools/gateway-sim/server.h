#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "messages.h"
#include "options.h"
#include "outbox.h"
#include "sessions.h"

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace dorvane::gateway_sim {

// The HTTP side: WAHA's answers to the requests Dorvane makes (session
// status, QR code, the session's start, the session's creation, the
// deprecated start and logout, restart, sendFile, check-exists, a chat's
// messages and one message of it) and a session list, all under /api/, and
// the control requests under /sim/, all behind X-Api-Key. Requests run on
// cpp-httplib's worker threads; the sessions sit behind one mutex. Prints one
// line per answered request; never the key, never a document.
class Simulator final {
public:
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds; returns the port (the chosen one when options.port is 0).
    Result<int> bind();
    // Serves until stop; on the calling thread. An outage closes the port
    // for its time and then serves on it again.
    bool serve();
    // Ends serve and releases stalled answers. Any thread.
    void stop();

private:
    void routes();
    bool authorized(const httplib::Request& req) const;
    // Waits (up to status_wait, or until stop) until the session has the
    // status wanted or is no longer running; returns the status then.
    std::optional<SessionStatus> wait_for(const std::string& name, SessionStatus wanted);
    void wait_for_stop();
    // Sleeps until then, or until stop.
    void pause_until(Sessions::Clock::time_point when);
    void print(const std::string& line);

    void get_session(const httplib::Request& req, httplib::Response& res);
    void get_qr(const httplib::Request& req, httplib::Response& res);
    void post_logout(const httplib::Request& req, httplib::Response& res);
    void post_start(const httplib::Request& req, httplib::Response& res);
    void post_restart(const httplib::Request& req, httplib::Response& res);
    void post_session_start(const httplib::Request& req, httplib::Response& res);
    void post_create(const httplib::Request& req, httplib::Response& res);
    void post_control(const httplib::Request& req, httplib::Response& res, const std::string& what);
    void post_send_file(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content);
    void get_check_exists(const httplib::Request& req, httplib::Response& res);
    void get_chat_messages(const httplib::Request& req, httplib::Response& res, bool single);
    // WAHA's answer when the session is not WORKING (after the status wait);
    // false when it is and the request may go on.
    bool refused_unless_working(const std::string& session, httplib::Response& res);

    Options options_;
    Outbox outbox_;
    std::unique_ptr<httplib::Server> server_;
    std::mutex mutex_;  // sessions_
    Sessions sessions_;
    SentMessages messages_;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    std::atomic<bool> stopping_{false};
    int port_ = 0;
    // When an outage that has closed the port ends; under stop_mutex_.
    std::optional<Sessions::Clock::time_point> outage_until_;
    std::mutex print_mutex_;
};

}  // namespace dorvane::gateway_sim
