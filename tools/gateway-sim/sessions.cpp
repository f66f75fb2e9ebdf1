/*
 * Keeps the simulated sessions by name and moves each one through its statuses without timers or
 * threads. Calls pass in the current time, and find applies whatever has fallen due since the last
 * look before handing the session out, so a status is worked out when it is asked for. Starts,
 * stops and the taking of a QR code record time points, and advance derives the later steps from
 * these and the configured timing. There is no locking here; the server's mutex has to be held
 * around the calls.
 */
#include "sessions.h"

#include <algorithm>
#include <random>
#include <vector>

namespace dorvane::gateway_sim {
namespace {

using nlohmann::json;
using Clock = Sessions::Clock;

// The modulus matches the 64 characters of the alphabet, so the string's terminating zero is not
// picked.
std::string random_token(std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device rd;
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out += kAlphabet[rd() % 64];
    return out;
}

// Wall-clock milliseconds for the answers, independent of the time point the callers pass as now.
long long epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The switch has no default, so a compiler can warn about a status added without a name; the last
// return covers values outside the enumeration.
const char* status_name(SessionStatus status) {
    switch (status) {
        case SessionStatus::Stopped:
            return "STOPPED";
        case SessionStatus::Starting:
            return "STARTING";
        case SessionStatus::ScanQrCode:
            return "SCAN_QR_CODE";
        case SessionStatus::Working:
            return "WORKING";
        case SessionStatus::Failed:
            return "FAILED";
    }
    return "STOPPED";
}

// A name given in both lists is one entry, and it ends up started.
Sessions::Sessions(SessionTiming timing, const std::vector<std::string>& initial,
                   const std::vector<std::string>& started)
    : timing_(timing) {
    for (const auto& name : initial) {
        Session& s = sessions_[name];
        s.name = name;
        s.config = json::object();
    }
    const auto now = Clock::now();
    for (const auto& name : started) {
        Session& s = sessions_[name];
        s.name = name;
        s.config = json::object();
        start(s, now);
    }
}

// Brings the session up to now, and deletes it here once the stop begun by a logout has run out.
// The pointer is therefore good only until the session is erased, which a later find for the same
// name can do.
Sessions::Session* Sessions::find(const std::string& name, Clock::time_point now) {
    auto it = sessions_.find(name);
    if (it == sessions_.end()) return nullptr;
    advance(it->second, now);
    if (it->second.remove_when_stopped && !it->second.stopping_until) {
        sessions_.erase(it);
        return nullptr;
    }
    return &it->second;
}

bool Sessions::exists(const std::string& name, Clock::time_point now) { return find(name, now) != nullptr; }

// Applies, in the order they fall due, the steps whose time has come.
void Sessions::advance(Session& s, Clock::time_point now) const {
    if (s.stopping_until) {
        if (now < *s.stopping_until) return;
        // A restarted session starts at the moment its stop ended, not when somebody asks: with a
        // stop due at 13 s and the next look at 20 s, it counts as started at 13 s.
        const auto stopped = *s.stopping_until;
        s.stopping_until.reset();
        if (s.remove_when_stopped) return;  // find deletes it
        start(s, stopped);
    }
    // Loops because several steps may be due at once. With a start delay of 2 s, codes expiring
    // after 60 s and nothing else configured, an unlinked session started at 0 s and next looked
    // at after 100 s goes to ScanQrCode at 2 s and to Failed at 62 s.
    for (;;) {
        if (s.status == SessionStatus::Stopped || s.status == SessionStatus::Failed) return;
        std::optional<Clock::time_point> due;
        SessionStatus next = s.status;
        auto consider = [&](Clock::time_point t, SessionStatus to) {
            // The earliest step wins; on a tie the one considered first stays, so the configured
            // failure comes before the others.
            if (!due || t < *due) {
                due = t;
                next = to;
            }
        };
        // Counts from the start, not from the last status change, and applies to a working session
        // too.
        if (timing_.fail_after) consider(s.started + *timing_.fail_after, SessionStatus::Failed);
        if (s.status == SessionStatus::Starting)
            consider(s.since + timing_.start_delay, s.linked ? SessionStatus::Working : SessionStatus::ScanQrCode);
        if (s.status == SessionStatus::ScanQrCode) {
            // Linking by itself counts from the first time the code was fetched, so a session
            // whose code nobody takes stays unlinked.
            if (s.first_qr && timing_.link_after) consider(*s.first_qr + *timing_.link_after, SessionStatus::Working);
            // Counts from when the status was entered; a zero time turns expiry off.
            if (timing_.qr_expire.count() > 0) consider(s.since + timing_.qr_expire, SessionStatus::Failed);
        }
        if (!due || *due > now) return;
        s.status = next;
        // Taking the due time rather than now keeps the following step exact, however late the
        // look is.
        s.since = *due;
        if (next == SessionStatus::Working) s.linked = true;
        // Unscanned codes that run out, or a failure, end the link.
        if (next == SessionStatus::Failed) s.linked = false;
    }
}

// Leaves linked as it is: a session linked before goes from Starting straight to Working, while
// others have to show a code again. The new seed makes codes differ from those of the previous
// start.
void Sessions::start(Session& s, Clock::time_point now) {
    s.status = SessionStatus::Starting;
    s.started = now;
    s.since = now;
    s.first_qr.reset();
    s.qr_seed = random_token(24);
}

// Reports Stopped at once, but stopping_until marks the stop as still under way. When it runs out,
// advance starts the session again, or find deletes it if remove is set. Returns that moment.
Clock::time_point Sessions::stop(Session& s, Clock::time_point now, bool remove) const {
    s.status = SessionStatus::Stopped;
    s.since = now;
    s.first_qr.reset();
    s.stopping_until = now + timing_.stop_delay;
    s.remove_when_stopped = remove;
    return *s.stopping_until;
}

std::optional<SessionStatus> Sessions::status(const std::string& name, Clock::time_point now) {
    Session* s = find(name, now);
    if (!s) return std::nullopt;
    return s->status;
}

// A failed session counts as running; one in the middle of a restart does not, as its status is
// already Stopped.
bool Sessions::running(const std::string& name, Clock::time_point now) {
    const auto st = status(name, now);
    return st && *st != SessionStatus::Stopped;
}

json Sessions::dto(const std::string& name, Clock::time_point now) {
    Session* s = find(name, now);
    if (!s) return nullptr;
    return json{{"name", s->name}, {"status", status_name(s->status)}, {"config", s->config}};
}

json Sessions::info(const std::string& name, Clock::time_point now) {
    json out = dto(name, now);
    if (out.is_null()) return out;
    // The second find cannot return null: dto has just found the session at the same now, so
    // nothing more falls due.
    const bool working = find(name, now)->status == SessionStatus::Working;
    out["me"] = working ? json{{"id", kOwnId}, {"pushName", "Dorvane Simulator"}} : json(nullptr);
    out["engine"] = json{{"engine", "WEBJS"}};
    out["presence"] = nullptr;
    out["timestamps"] = json{{"activity", epoch_ms()}};
    return out;
}

json Sessions::list(Clock::time_point now) {
    // The names are copied first because info may erase a session, which would break a loop over
    // the map itself.
    std::vector<std::string> names;
    for (const auto& [name, _] : sessions_) names.push_back(name);
    json out = json::array();
    for (const auto& name : names) {
        json one = info(name, now);
        if (!one.is_null()) out.push_back(std::move(one));
    }
    return out;
}

// The config is replaced even when the session is running or stopping; false then says only that
// no start was made.
bool Sessions::upsert_and_start(const std::string& name, json config, Clock::time_point now) {
    Session* existing = find(name, now);
    Session& s = existing ? *existing : sessions_[name];
    s.name = name;
    s.config = std::move(config);
    if (s.stopping_until || s.status != SessionStatus::Stopped) return false;
    start(s, now);
    return true;
}

// Returns when the new start begins: now for a stopped session, the end of the stop delay
// otherwise. Nothing is returned for an unknown name. Called during a pending logout, it clears
// the removal, so the session starts again instead of disappearing.
std::optional<Sessions::Clock::time_point> Sessions::restart(const std::string& name, Clock::time_point now) {
    Session* s = find(name, now);
    if (!s) return std::nullopt;
    if (s->stopping_until || s->status != SessionStatus::Stopped) return stop(*s, now, false);
    start(*s, now);
    return now;
}

// Returns when the session is gone. One that is running or stopping stays listed until its stop
// ends; a stopped or unknown one needs no wait.
Sessions::Clock::time_point Sessions::logout(const std::string& name, Clock::time_point now) {
    Session* s = find(name, now);
    if (!s) return now;
    if (s->stopping_until || s->status != SessionStatus::Stopped) return stop(*s, now, true);
    sessions_.erase(name);
    return now;
}

// Gives a code only in ScanQrCode. The first call starts the clock for linking by itself, and
// later calls leave that time alone. The rotation number counts whole periods since the status was
// entered: with a period of 20 s, 43 s gives 2.
std::optional<Sessions::Qr> Sessions::take_qr(const std::string& name, Clock::time_point now) {
    Session* s = find(name, now);
    if (!s) return std::nullopt;
    if (s->status != SessionStatus::ScanQrCode) return std::nullopt;
    if (!s->first_qr) s->first_qr = now;
    // The code changes now and then, as a real one does while nobody scans it.
    const long long rotation = static_cast<long long>((now - s->since) / timing_.qr_rotate);
    return Qr{"2@" + s->qr_seed + "," + std::to_string(rotation) + ",Dorvane-Gateway-Simulator", rotation};
}

Sessions::Start Sessions::start_existing(const std::string& name, Clock::time_point now) {
    Session* s = find(name, now);
    if (!s) return Start::not_found;
    // During a restart the status is already Stopped, so the pending stop has to be checked as
    // well.
    if (s->stopping_until || s->status != SessionStatus::Stopped) return Start::already_started;
    start(*s, now);
    return Start::started;
}

// Unlike upsert_and_start, this leaves an existing session and its config untouched and returns
// false.
bool Sessions::create(const std::string& name, json config, bool start_it, Clock::time_point now) {
    if (find(name, now)) return false;
    Session& s = sessions_[name];
    s = Session{};
    s.name = name;
    s.config = std::move(config);
    if (start_it) start(s, now);
    return true;
}

// Links at once, without waiting for the configured time; refused while no code is being shown, as
// in Starting.
bool Sessions::link(const std::string& name, Clock::time_point now) {
    Session* s = find(name, now);
    if (!s || s->status != SessionStatus::ScanQrCode) return false;
    s->status = SessionStatus::Working;
    s->since = now;
    s->linked = true;
    return true;
}

// Ends in Failed, which advance does not leave by itself; a restart then leads to a new code
// because linked is cleared.
bool Sessions::unlink(const std::string& name, Clock::time_point now) {
    Session* s = find(name, now);
    if (!s || s->stopping_until || s->status == SessionStatus::Stopped) return false;
    s->status = SessionStatus::Failed;
    s->since = now;
    s->linked = false;
    return true;
}

void Sessions::lose_all(Clock::time_point now) {
    std::vector<std::string> names;
    for (const auto& [name, _] : sessions_) names.push_back(name);
    for (const auto& name : names) {
        Session* s = find(name, now);
        if (!s) continue;
        // Without this, a restart under way would start the session again by itself. The link and
        // the config stay, so a later start of a linked session needs no new code.
        s->stopping_until.reset();
        s->status = SessionStatus::Stopped;
        s->since = now;
        s->first_qr.reset();
    }
}

}  // namespace dorvane::gateway_sim
