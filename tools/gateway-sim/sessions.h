#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"

namespace dorvane::gateway_sim {

enum class SessionStatus { Stopped, Starting, ScanQrCode, Working, Failed };

const char* status_name(SessionStatus status);

// How long the simulated sessions take for each step.
struct SessionTiming {
    Millis start_delay{1000};
    Millis stop_delay{3000};  // restart and logout of a running session
    Millis link_after{5000};
    Millis qr_expire{160000};  // 0: never
    std::optional<Millis> fail_after;
};

// The gateway's sessions and their life: a started session is STARTING, asks
// for a QR code after start_delay, and "links" (WORKING) link_after after the
// first QR code was handed out; an unscanned QR state runs out after
// qr_expire (FAILED), and fail_after fails every started session. A restart
// or logout of a running session first stops it, which takes stop_delay: the
// session reads STOPPED meanwhile but is still there, so a start is refused
// as "already started"; then the restart starts it and the (deprecated)
// logout deletes it. States are worked out from the clock on every read, so
// no timer thread exists.
//
// Not thread-safe: the server keeps it under its own mutex.
class Sessions final {
public:
    using Clock = std::chrono::steady_clock;

    // initial sessions exist STOPPED; started ones are started now.
    Sessions(SessionTiming timing, const std::vector<std::string>& initial,
             const std::vector<std::string>& started = {});

    bool exists(const std::string& name, Clock::time_point now);
    // The status now; nullopt when there is no such session.
    std::optional<SessionStatus> status(const std::string& name, Clock::time_point now);
    // A session is running unless it is STOPPED or absent.
    bool running(const std::string& name, Clock::time_point now);

    // WAHA's SessionInfo and SessionDTO objects.
    nlohmann::json info(const std::string& name, Clock::time_point now);
    nlohmann::json dto(const std::string& name, Clock::time_point now);
    nlohmann::json list(Clock::time_point now);

    // Creates or updates the session with config, then starts it. False,
    // with the config replaced all the same, when it was already running or
    // is still stopping.
    bool upsert_and_start(const std::string& name, nlohmann::json config, Clock::time_point now);
    // Stops and starts; when the restart is done (its answer is due then),
    // nullopt when there is no such session.
    std::optional<Clock::time_point> restart(const std::string& name, Clock::time_point now);
    // Stops and deletes; when that is done. No session: done now.
    Clock::time_point logout(const std::string& name, Clock::time_point now);

    // The text of the current QR code while the session is in SCAN_QR_CODE
    // (counts as "shown": the phone links link_after later); nullopt otherwise.
    std::optional<std::string> take_qr(const std::string& name, Clock::time_point now);

    static constexpr const char* kOwnId = "910000000000@c.us";

private:
    struct Session {
        std::string name;
        nlohmann::json config;
        SessionStatus status = SessionStatus::Stopped;
        Clock::time_point started{};
        Clock::time_point since{};  // when the current status began
        std::optional<Clock::time_point> first_qr;
        std::string qr_seed;
        // Set while a restart or logout stops the session.
        std::optional<Clock::time_point> stopping_until;
        bool remove_when_stopped = false;
    };

    // The session brought up to now; nullptr when there is none (any more).
    Session* find(const std::string& name, Clock::time_point now);
    void advance(Session& s, Clock::time_point now) const;
    static void start(Session& s, Clock::time_point now);
    // Starts the stop that a restart or logout begins with.
    Clock::time_point stop(Session& s, Clock::time_point now, bool remove) const;

    SessionTiming timing_;
    std::map<std::string, Session> sessions_;
};

}  // namespace dorvane::gateway_sim
