#include "status/status_worker.h"

#include <QString>
#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/event.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/worker.h"
#include "configuration/settings_store.h"
#include "dispatch/folder_watcher.h"
#include "dispatch/resend.h"
#include "gateway/whatsapp_api.h"

namespace dorvane::status {
namespace {

using configuration::Json;

constexpr std::string_view kPlaceholderApiKey = "YOUR_API_KEY";

// A check that cannot go on: the gateway's answer has a shape the check
// cannot act on.
class CheckError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The gateway sends any Unicode; lower-case it as text, not byte by byte.
std::string lower_text(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

// The most characters of an answer written into one log line.
constexpr std::size_t kLoggedAnswerChars = 500;
constexpr std::size_t kLoggedStatusChars = 100;

// Compact JSON text, at most kLoggedAnswerChars characters of it; bytes that
// are not UTF-8 become U+FFFD rather than failing the log line. The gateway
// bounds the nesting of what it decodes, so writing it out is safe.
std::string json_text(const Json& value) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return utf8::for_log(utf8::prefix_chars(text, kLoggedAnswerChars));
}

// The session's state as it may stand in a log line: the gateway's text, cut
// and with its control characters escaped.
std::string status_for_log(const std::string& status) {
    return utf8::for_log(utf8::prefix_chars(utf8::sanitize(status), kLoggedStatusChars));
}

}  // namespace

SessionState SessionState::of_text(std::string status_text) {
    SessionState state;
    state.text = lower_text(status_text);
    if (state.text == "working")
        state.kind = Kind::working;
    else if (state.text == "scanqr" || state.text == "scan_qr_code")
        state.kind = Kind::scan_qr;
    else if (state.text == "starting")
        state.kind = Kind::starting;
    else if (state.text == "failed")
        state.kind = Kind::failed;
    else
        state.kind = Kind::other;
    return state;
}

Result<SessionState> session_state(const std::optional<Json>& answer) {
    if (!answer) return SessionState{};
    if (!answer->is_object()) return make_error("the session status answer is not a JSON object");
    const auto field = answer->find("status");
    if (field == answer->end()) return SessionState{};
    if (!field->is_string()) return make_error("the session status field is not text");
    return SessionState::of_text(field->get<std::string>());
}

// Everything the worker's thread touches. The thread holds its own reference,
// so the state outlives the StatusWorker object when a check is still running.
struct StatusWorker::State {
    State(std::shared_ptr<StatusQueue> q, WorkerPauses p, WorkerLimits l, std::filesystem::path h)
        : status_q(std::move(q)),
          pauses(p),
          limits(std::move(l)),
          history_file(std::move(h)),
          watcher(dispatch::FolderWatcher::Options{limits.gateway, observer(), [weak = weak_wake()] {
                                                       if (const auto event = weak.lock()) event->set();
                                                   }}) {}

    // Which pause follows the check.
    enum class Next { normal, working, transition, refused };

    // The settings of the last check that made a request.
    using Gateway = configuration::GatewaySettings;
    // A start the gateway refused, with the settings it was made with.
    struct Refusal {
        Gateway gateway;
        std::string reason;
    };

    std::shared_ptr<StatusQueue> status_q;
    // Held apart, so that what the watcher and the sends are given can ask
    // for a check without keeping the state alive.
    const std::shared_ptr<Event> wake = std::make_shared<Event>();
    Event& run_once_event = *wake;
    std::atomic<bool> is_running{true};
    std::atomic<bool> settings_changed{false};
    std::atomic<int> checks_done{0};
    Next next = Next::normal;
    const WorkerPauses pauses;
    const WorkerLimits limits;
    // Whether the check in progress has posted its message yet; a check posts
    // exactly one, also when it fails half-way.
    bool posted = false;
    // Worker thread only.
    std::optional<Gateway> gateway;
    std::optional<Refusal> refusal;
    // The sent history, opened (checked and pruned) by the first check, on
    // this thread rather than before the window's first paint.
    const std::filesystem::path history_file;
    std::shared_ptr<history::History> history;
    bool history_opened = false;
    // Follows the delivery of what was sent, while the session works (told
    // by post).
    std::unique_ptr<dispatch::AckPoller> acks;
    // The folders of the last check that read the settings.
    std::vector<std::string> watch_folders;
    // Started, restarted and stopped on this thread only.
    dispatch::FolderWatcher watcher;

    void run();
    void pause();
    // During the working pause: whether the gateway still says the session
    // works, asked without a log line.
    bool still_working();
    // One check; nothing that goes wrong in it leaves it.
    void check_once();
    void check_session();
    // The check of a session the gateway refused to start with the same
    // settings: the request again, one line, no other.
    void check_refused_session(const Gateway& g);
    // Starts the watcher on the folders read last, and says what came of it.
    void start_watcher();
    // Starts the session (create: the gateway has none of that name) and
    // posts what came of it.
    void start(const Gateway& g, bool create);
    void post(StatusMessage message, Next after = Next::normal);
    std::weak_ptr<Event> weak_wake() const { return wake; }
    dispatch::SendObserver observer() const;
};

namespace {

// Whether a failed start is the gateway refusing the session itself (WAHA
// Core's "only 'default' session", a name it does not accept): a 4xx other
// than the key's 401 and the session's 404, and not the answer of a session
// that some other client has just created.
bool refuses_session(const gateway::Reply& reply) {
    if (!reply.http_status || *reply.http_status < 400 || *reply.http_status >= 500) return false;
    if (reply.failure != gateway::Failure::other) return false;
    return lower_text(reply.reason).find("already exists") == std::string::npos;
}

}  // namespace

void StatusWorker::State::run() {
    while (is_running.load()) {
        if (run_once_event.is_set()) run_once_event.clear();
        // Saved folders are watched from the next start on; a send in
        // progress may finish first.
        if (settings_changed.exchange(false)) watcher.stop(dispatch::StopMode::finish_sends);
        check_once();
        checks_done.fetch_add(1);
        // Not cleared here: a check_now that came during the check ends this
        // pause at once and the next pass clears it.
        pause();
    }
    // The end of the run: a send in progress ends.
    watcher.stop(dispatch::StopMode::end_sends);
}

void StatusWorker::State::pause() {
    switch (next) {
        case Next::normal:
            run_once_event.wait_for(pauses.normal);
            return;
        case Next::transition:
            run_once_event.wait_for(pauses.transition);
            return;
        case Next::refused:
            run_once_event.wait_for(pauses.refused);
            return;
        case Next::working:
            break;
    }
    // While the session works the pause is long, but the gateway is asked
    // now and then whether the session still works. A change in what the
    // watcher watches sets the event.
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + pauses.working;
    auto next_look = start + pauses.gateway_look;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(end, next_look) - now);
        if (run_once_event.wait_for(std::max(wait, std::chrono::milliseconds(1)))) return;
        if (std::chrono::steady_clock::now() >= next_look) {
            if (!is_running.load() || !still_working()) return;
            next_look = std::chrono::steady_clock::now() + pauses.gateway_look;
        }
    }
}

bool StatusWorker::State::still_working() {
    if (!gateway) return false;
    try {
        const gateway::Reply reply = gateway::get_status(gateway->api_key, gateway->session, gateway->base_url,
                                                         limits.gateway, gateway::Logging::off);
        const Result<SessionState> state = session_state(reply.answer);
        return reply.failure == gateway::Failure::none && state && state->kind == SessionState::Kind::working;
    } catch (...) {
        return false;
    }
}

void StatusWorker::State::post(StatusMessage message, Next after) {
    if (acks) {
        const bool works =
            message.kind == StatusMessage::Kind::working || message.kind == StatusMessage::Kind::working_unwatched;
        if (works && gateway)
            acks->session_works(*gateway);
        else
            acks->session_stopped();
    }
    status_q->push(std::move(message));
    posted = true;
    next = after;
}

dispatch::SendObserver StatusWorker::State::observer() const {
    // A weak reference: a watcher that outlives the worker asks nothing.
    return [weak = weak_wake()](const SendOutcome& outcome) {
        if (!dispatch::asks_for_session_check(outcome)) return;
        if (const auto event = weak.lock()) event->set();
    };
}

void StatusWorker::State::check_once() {
    posted = false;
    try {
        check_session();
        return;
    } catch (const std::exception& e) {
        log::error_trace("Status check failed: {}", e.what());
    } catch (...) {
        log::error_trace("Status check failed: unknown error");
    }
    // The window still hears from this check; the state is unknown, so the
    // next check comes after the normal pause.
    if (!posted) post(StatusMessage::of(StatusMessage::Kind::connecting));
}

void StatusWorker::State::check_session() {
    if (!history_opened && !history_file.empty()) {
        history_opened = true;
        history::Options options;
        options.rights_from = history_file.parent_path() / "config.json";
        history = std::make_shared<history::History>(history_file, options);
        acks = std::make_unique<dispatch::AckPoller>(history, limits.acks);
        if (const Status started = acks->start(); !started)
            log::error("Cannot follow the delivery of sent vouchers: {}", started.error_message());
    }
    const std::shared_ptr<const configuration::Settings> settings = configuration::settings();
    const Gateway g = settings->gateway;
    // A sealed key that does not unseal here is a key the user has to enter
    // again, whatever the store hands out for it.
    const bool key_unreadable = settings->api_key_unreadable;
    watch_folders = settings->watch_folders();

    using Kind = StatusMessage::Kind;
    gateway.reset();
    if (key_unreadable || g.api_key.empty() || g.session.empty() || g.base_url.empty() ||
        g.api_key == kPlaceholderApiKey) {
        refusal.reset();
        log::warning("API Key, Session, or Base URL is not configured. Please set them in settings.");
        post(StatusMessage::of(Kind::not_configured));
        return;
    }
    // A key that cannot be sent is as good as none: the user has to enter it
    // again.
    if (!gateway::sendable_api_key(g.api_key)) {
        refusal.reset();
        log::warning("{}", gateway::UNSENDABLE_KEY);
        post(StatusMessage::of(Kind::not_configured));
        return;
    }
    gateway = g;
    if (refusal && refusal->gateway == g) {
        check_refused_session(g);
        return;
    }
    refusal.reset();

    const gateway::Timeouts& timeouts = limits.gateway;
    gateway::Reply reply = gateway::get_status(g.api_key, g.session, g.base_url, timeouts);
    // Neither a refused key nor a gateway out of reach is mended by starting
    // the session: the window says which, and the next check tries again.
    if (reply.failure == gateway::Failure::key_refused) {
        post(StatusMessage::of(Kind::key_refused));
        return;
    }
    if (reply.failure == gateway::Failure::unreachable) {
        post(StatusMessage::gateway_unreachable(g.base_url));
        return;
    }
    const std::string shown_session = status_for_log(g.session);
    // A gateway without the session (a new one, or after the deprecated
    // logout deleted it): create it, which overwrites nothing.
    if (reply.failure == gateway::Failure::not_found) {
        log::info("The gateway has no session '{}'; starting it.", shown_session);
        start(g, true);
        return;
    }
    Result<SessionState> state = session_state(reply.answer);
    if (!state) throw CheckError(state.error_message());

    const std::string status_text = status_for_log(state->text);
    log::info("WhatsApp Session Status: {}", status_text);

    switch (state->kind) {
        case SessionState::Kind::working: {
            // A watcher whose thread still runs (a stop that did not wait for
            // a send to end, or folders that are all gone for now) is left to
            // it: it tells when it ends, or when its folders come back.
            if (!watcher.running()) {
                try {
                    start_watcher();
                } catch (...) {
                    post(StatusMessage::of(Kind::working_unwatched), Next::working);
                    throw;
                }
            }
            // The window says "watching" only while something is watched.
            post(StatusMessage::of(watcher.watched().empty() ? Kind::working_unwatched : Kind::working), Next::working);
            // What failed while the gateway was not taking anything goes out
            // now. Not told to the observer: this check is the look it would
            // ask for, and a gateway that says "working" but takes nothing
            // would otherwise be asked again and again without a pause.
            if (history) dispatch::resend_due(*history, history::Clock::now(), timeouts);
            break;
        }
        case SessionState::Kind::scan_qr: {
            std::optional<std::string> image = gateway::get_qr(g.api_key, g.session, g.base_url, timeouts);
            if (!image) {
                post(StatusMessage::of(Kind::scan));
                log::warning("Failed to retrieve QR code from API.");
                return;
            }
            post(StatusMessage::qr_code(std::move(*image)));
            log::info("QR code retrieved and sent for display.");
            break;
        }
        case SessionState::Kind::starting:
            post(StatusMessage::of(Kind::connecting), Next::transition);
            log::info("WhatsApp session is in 'starting' state.");
            break;
        case SessionState::Kind::failed: {
            post(StatusMessage::of(Kind::failed), Next::transition);
            log::warning("WhatsApp session reported 'failed'. Attempting to log out and restart...");
            const Json result = gateway::logout(g.api_key, g.session, g.base_url, timeouts);
            log::info("Logout attempt response: {}", json_text(result));
            break;
        }
        case SessionState::Kind::unknown:
        case SessionState::Kind::other:
            log::warning("Unexpected WhatsApp status: '{}'. Attempting to start session...", status_text);
            // A session the gateway has is started as it keeps it.
            start(g, false);
            break;
    }
}

void StatusWorker::State::start_watcher() {
    const dispatch::WatchOutcome outcome = watcher.start({watch_folders, limits.watcher}, history);
    using Kind = dispatch::WatchOutcome::Kind;
    switch (outcome.kind) {
        case Kind::watching:
            log::info("File watcher started in background thread.");
            break;
        case Kind::none_configured:
            log::error("No watch directory configured.");
            break;
        case Kind::failed:
            // The folders' own lines say why; the watcher takes them up as
            // they appear.
            if (outcome.reason.empty())
                log::error("No valid watch directories found.");
            else
                log::error("File watcher could not start: {}", outcome.reason);
            break;
        case Kind::already_running:
            break;
    }
}

void StatusWorker::State::start(const Gateway& g, bool create) {
    using Kind = StatusMessage::Kind;
    const gateway::Reply started = create ? gateway::create_session(g.api_key, g.session, g.base_url, limits.gateway)
                                          : gateway::start_session(g.api_key, g.session, g.base_url, limits.gateway);
    if (gateway::start_accepted(started)) {
        post(StatusMessage::of(Kind::connecting), Next::transition);
        log::info("Attempted to start new session.");
        return;
    }
    if (refuses_session(started)) {
        refusal = Refusal{g, started.reason};
        post(StatusMessage::refused_session(status_for_log(g.session), started.reason), Next::refused);
        log::error("The gateway refused the session '{}': {}", status_for_log(g.session), started.reason);
        return;
    }
    // Soon again rather than at once: a start that keeps failing does not
    // make the worker spin.
    post(StatusMessage::of(started.failure == gateway::Failure::key_refused ? Kind::key_refused : Kind::connecting),
         Next::transition);
    log::error("Failed to initiate new session.");
}

void StatusWorker::State::check_refused_session(const Gateway& g) {
    const gateway::Timeouts& timeouts = limits.gateway;
    const gateway::Reply reply = gateway::get_status(g.api_key, g.session, g.base_url, timeouts, gateway::Logging::off);
    bool create = reply.failure == gateway::Failure::not_found;
    bool start_it = false;
    if (reply.failure == gateway::Failure::none) {
        const Result<SessionState> state = session_state(reply.answer);
        start_it = state && (state->kind == SessionState::Kind::other || state->kind == SessionState::Kind::unknown);
    }
    if (!create && !start_it) {
        // The gateway answers otherwise now: an ordinary check tells what.
        refusal.reset();
        check_session();
        return;
    }
    const gateway::Reply started =
        create ? gateway::create_session(g.api_key, g.session, g.base_url, timeouts, gateway::Logging::off)
               : gateway::start_session(g.api_key, g.session, g.base_url, timeouts, gateway::Logging::off);
    const std::string shown = status_for_log(g.session);
    if (refuses_session(started) && started.reason == refusal->reason) {
        post(StatusMessage::refused_session(shown, started.reason), Next::refused);
        log::warning("The gateway still refuses the session '{}'; trying again in {} s.", shown,
                     std::chrono::duration_cast<std::chrono::seconds>(pauses.refused).count());
        return;
    }
    refusal.reset();
    if (gateway::start_accepted(started)) {
        post(StatusMessage::of(StatusMessage::Kind::connecting), Next::transition);
        log::info("Attempted to start new session.");
        return;
    }
    if (refuses_session(started)) {
        refusal = Refusal{g, started.reason};
        post(StatusMessage::refused_session(shown, started.reason), Next::refused);
        log::error("The gateway refused the session '{}': {}", shown, started.reason);
        return;
    }
    post(StatusMessage::of(StatusMessage::Kind::connecting), Next::transition);
    log::error("Error starting session: {}", started.reason);
    log::error("Failed to initiate new session.");
}

StatusWorker::StatusWorker(std::shared_ptr<StatusQueue> status_q, WorkerPauses pauses, WorkerLimits limits,
                           std::filesystem::path history_file)
    : state_(std::make_shared<State>(status_q ? std::move(status_q) : std::make_shared<StatusQueue>(), pauses, limits,
                                     std::move(history_file))),
      stop_wait_(limits.watcher.stop_wait) {}

// A gateway request in progress ends on the stop request; the thread owns
// its state, so one that still does not end in time leaves nothing dangling.
StatusWorker::~StatusWorker() {
    stop();
    (void)thread_.wait(stop_wait_);
}

void StatusWorker::start() {
    if (!state_->is_running.load() || started_.exchange(true)) return;
    const Status started = thread_.start(
        "dorvane-status", [state = state_](std::stop_token) { state->run(); }, stop_wait_);
    if (!started) log::error("Status check failed: cannot start the status thread: {}", started.error_message());
}

void StatusWorker::check_now() { state_->run_once_event.set(); }

void StatusWorker::settings_changed() {
    state_->settings_changed.store(true);
    state_->run_once_event.set();
}

std::vector<std::string> StatusWorker::watched_folders() const { return state_->watcher.watched(); }

void StatusWorker::stop() {
    state_->is_running.store(false);
    thread_.request_stop();
    state_->run_once_event.set();
}

bool StatusWorker::join(std::chrono::milliseconds timeout) {
    stop();
    return thread_.wait(timeout);
}

bool StatusWorker::is_running() const { return state_->is_running.load(); }

int StatusWorker::checks_done() const { return state_->checks_done.load(); }

dispatch::SendObserver StatusWorker::send_observer() const { return state_->observer(); }

}  // namespace dorvane::status
