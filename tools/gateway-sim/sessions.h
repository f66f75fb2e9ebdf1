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
    Millis stop_delay{3000};                 // restart and logout of a running session
    std::optional<Millis> link_after{5000};  // nullopt: only link() links
    Millis qr_rotate{20000};
    Millis qr_expire{160000};  // 0: never
    std::optional<Millis> fail_after;
};

// The gateway's sessions and their life: a started session is STARTING, asks
// for a QR code after start_delay (a new one every qr_rotate), and "links"
// (WORKING) link_after after the first QR code was handed out, or when
// link() says the phone scanned it; a linked session keeps its link when it
// is stopped and started again (STARTING, then WORKING after start_delay)
// until it is logged out or unlinked; an unscanned QR state runs out after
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

    enum class Start { started, not_found, already_started };
    // Starts a session that exists, with the config it keeps.
    Start start_existing(const std::string& name, Clock::time_point now);
    // Creates a session that does not exist yet (and starts it when start);
    // false, changing nothing, when one of that name exists.
    bool create(const std::string& name, nlohmann::json config, bool start, Clock::time_point now);

    // The phone scans the QR code on show: false unless in SCAN_QR_CODE.
    bool link(const std::string& name, Clock::time_point now);
    // The phone drops the linked device: a running session goes FAILED and
    // forgets its link. False when it is not running.
    bool unlink(const std::string& name, Clock::time_point now);
    // The gateway restarts: every session is STOPPED, keeping config and link.
    void lose_all(Clock::time_point now);
    // Stops and starts; when the restart is done (its answer is due then),
    // nullopt when there is no such session.
    std::optional<Clock::time_point> restart(const std::string& name, Clock::time_point now);
    // Stops and deletes; when that is done. No session: done now.
    Clock::time_point logout(const std::string& name, Clock::time_point now);

    // The text of the current QR code while the session is in SCAN_QR_CODE
    // (counts as "shown": the phone links link_after later), and its number
    // (0 for the first, one more at each rotation); nullopt otherwise.
    struct Qr {
        std::string text;
        long long number = 0;
    };
    std::optional<Qr> take_qr(const std::string& name, Clock::time_point now);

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
        // The phone is linked: a start goes to WORKING without a QR code.
        bool linked = false;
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
