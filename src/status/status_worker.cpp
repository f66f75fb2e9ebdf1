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
#include "common/worker.h"
#include "common/utf8.h"
#include "configuration/config.h"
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

// An answer counts when it came and is not null, false, zero or an empty
// object, list or text.
bool present_and_not_empty(const std::optional<Json>& answer) {
    if (!answer) return false;
    const Json& v = *answer;
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_object() || v.is_array()) return !v.empty();
    return true;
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
        : status_q(std::move(q)), pauses(p), limits(std::move(l)), history_file(std::move(h)) {}

    std::shared_ptr<StatusQueue> status_q;
    Event run_once_event;
    std::atomic<bool> is_running{true};
    // Whether the last check found the session working: the next pause is
    // then the long one.
    bool last_working = false;
    const WorkerPauses pauses;
    const WorkerLimits limits;
    // Whether the check in progress has posted its message yet; a check posts
    // exactly one, also when it fails half-way.
    bool posted = false;
    // The sent history, opened (checked and pruned) by the first check, on
    // this thread rather than before the window's first paint.
    const std::filesystem::path history_file;
    std::shared_ptr<history::History> history;
    bool history_opened = false;

    void run();
    void pause();
    void _perform_status_check();
    void _check();
    void post(StatusMessage message, bool working = false);
};

void StatusWorker::State::run() {
    while (is_running.load()) {
        if (run_once_event.is_set()) run_once_event.clear();
        _perform_status_check();
        // Not cleared here: a check_now that came during the check ends this
        // pause at once and the next pass clears it.
        pause();
    }
}

void StatusWorker::State::pause() {
    if (!last_working) {
        run_once_event.wait_for(pauses.normal);
        return;
    }
    // While the session works the pause is long, but the watcher is looked
    // at: what it was at the end of the check, it must still be.
    const bool active = dispatch::watcher_active.load();
    const bool running = dispatch::watcher_running();
    const auto end = std::chrono::steady_clock::now() + pauses.working;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        if (run_once_event.wait_for(std::min(left, pauses.watcher_look))) return;
        if (dispatch::watcher_active.load() != active || dispatch::watcher_running() != running) return;
    }
}

void StatusWorker::State::post(StatusMessage message, bool working) {
    status_q->push(std::move(message));
    posted = true;
    last_working = working;
}

void StatusWorker::State::_perform_status_check() {
    posted = false;
    try {
        _check();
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

void StatusWorker::State::_check() {
    if (!history_opened && !history_file.empty()) {
        history_opened = true;
        history::Options options;
        options.rights_from = history_file.parent_path() / "config.json";
        history = std::make_shared<history::History>(history_file, options);
    }
    std::string api_key;
    std::string session;
    std::string base_url;
    bool key_unreadable = false;
    {
        const configuration::Config config;
        api_key = configuration::text_or(config.get({"whatsapp", "api_key"}, ""));
        session = configuration::text_or(config.get({"whatsapp", "session"}, ""));
        base_url = configuration::text_or(config.get({"whatsapp", "base_url"}, ""));
        // A sealed key that does not unseal here is a key the user has to
        // enter again, whatever the store hands out for it.
        key_unreadable = config.api_key_unreadable();
    }

    using Kind = StatusMessage::Kind;
    if (key_unreadable || api_key.empty() || session.empty() || base_url.empty() || api_key == kPlaceholderApiKey) {
        log::warning("API Key, Session, or Base URL is not configured. Please set them in settings.");
        post(StatusMessage::of(Kind::not_configured));
        return;
    }
    // A key that cannot be sent is as good as none: the user has to enter it
    // again.
    if (!gateway::sendable_api_key(api_key)) {
        log::warning("{}", gateway::UNSENDABLE_KEY);
        post(StatusMessage::of(Kind::not_configured));
        return;
    }

    const gateway::Timeouts& timeouts = limits.gateway;
    gateway::Reply reply = gateway::get_status(api_key, session, base_url, timeouts);
    // Neither a refused key nor a gateway out of reach is mended by starting
    // the session: the window says which, and the next check tries again.
    if (reply.failure == gateway::Failure::key_refused) {
        post(StatusMessage::of(Kind::key_refused));
        return;
    }
    if (reply.failure == gateway::Failure::unreachable) {
        post(StatusMessage::gateway_unreachable(base_url));
        return;
    }
    Result<SessionState> state = session_state(reply.answer);
    if (!state) throw CheckError(state.error_message());

    const std::string status_text = status_for_log(state->text);
    log::info("WhatsApp Session Status: {}", status_text);

    switch (state->kind) {
        case SessionState::Kind::working:
            // A watcher whose thread still runs (a stop that did not wait for
            // a send to end, or folders that are all gone for now) is left to
            // it: the pause sees it end, or its folders come back.
            if (!dispatch::watcher_active.load() && !dispatch::watcher_running()) {
                try {
                    dispatch::start_watch_directory(limits.watcher, history);
                } catch (...) {
                    post(StatusMessage::of(Kind::working_unwatched), true);
                    log::info("File watcher started in background thread.");
                    throw;
                }
                log::info("File watcher started in background thread.");
            }
            // The window says "watching" only while something is watched.
            post(StatusMessage::of(dispatch::watcher_active.load() ? Kind::working : Kind::working_unwatched), true);
            // What failed while the gateway was not taking anything goes out
            // now.
            if (history) dispatch::resend_due(*history, history::Clock::now(), timeouts);
            break;
        case SessionState::Kind::scan_qr: {
            std::optional<std::string> image = gateway::get_qr(api_key, session, base_url, timeouts);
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
            post(StatusMessage::of(Kind::connecting));
            log::info("WhatsApp session is in 'starting' state.");
            break;
        case SessionState::Kind::failed: {
            post(StatusMessage::of(Kind::failed));
            log::warning("WhatsApp session reported 'failed'. Attempting to log out and restart...");
            const Json result = gateway::logout(api_key, session, base_url, timeouts);
            log::info("Logout attempt response: {}", json_text(result));
            break;
        }
        case SessionState::Kind::unknown:
        case SessionState::Kind::other:
            post(StatusMessage::of(Kind::connecting));
            log::warning("Unexpected WhatsApp status: '{}'. Attempting to start session...", status_text);
            // An empty answer to the start is the gateway's plain yes.
            const gateway::Reply started = gateway::start_session(api_key, session, base_url, timeouts);
            if (started.empty_body || present_and_not_empty(started.answer))
                log::info("Attempted to start new session.");
            else
                log::error("Failed to initiate new session.");
            break;
    }
}

StatusWorker::StatusWorker(std::shared_ptr<StatusQueue> status_q, WorkerPauses pauses, WorkerLimits limits,
                           std::filesystem::path history_file)
    : state_(std::make_shared<State>(status_q ? std::move(status_q) : std::make_shared<StatusQueue>(), pauses,
                                     limits, std::move(history_file))),
      stop_wait_(limits.watcher.stop_wait) {}

// A gateway request in progress ends on the stop request; the thread owns
// its state, so one that still does not end in time leaves nothing dangling.
StatusWorker::~StatusWorker() {
    stop();
    (void)thread_.wait(stop_wait_);
}

void StatusWorker::start() {
    if (!state_->is_running.load() || started_.exchange(true)) return;
    const Status started = thread_.start("dorvane-status", [state = state_](std::stop_token) { state->run(); },
                                         stop_wait_);
    if (!started) log::error("Status check failed: cannot start the status thread: {}", started.error_message());
}

void StatusWorker::check_now() { state_->run_once_event.set(); }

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

}  // namespace dorvane::status
