#include "status/status_worker.h"

#include <QString>
#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/base64.h"
#include "common/event.h"
#include "common/log.h"
#include "configuration/config.h"
#include "dispatch/folder_watcher.h"
#include "gateway/whatsapp_api.h"
#include "util/image.h"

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

// Compact JSON text; bytes that are not UTF-8 become U+FFFD rather than
// failing the log line.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Result<std::string> session_state(const std::optional<Json>& answer) {
    if (!answer) return std::string("unknown");
    if (!answer->is_object()) return make_error("the session status answer is not a JSON object");
    const auto field = answer->find("status");
    if (field == answer->end()) return std::string("unknown");
    if (!field->is_string()) return make_error("the session status field is not text");
    return lower_text(field->get_ref<const std::string&>());
}

// Everything the worker's thread touches. The thread holds its own reference,
// so the state outlives the StatusWorker object when a check is still running.
struct StatusWorker::State {
    State(std::shared_ptr<StatusQueue> q, WorkerPauses p) : status_q(std::move(q)), pauses(p) {}

    std::shared_ptr<StatusQueue> status_q;
    Event run_once_event;
    std::atomic<bool> is_running{true};
    std::string _last_status = "connecting";
    const WorkerPauses pauses;
    // Whether the check in progress has posted its message yet; a check posts
    // exactly one, also when it fails half-way.
    bool posted = false;

    void run();
    void _perform_status_check();
    void _check();
    void post(std::string message, std::string last_status);
};

void StatusWorker::State::run() {
    while (is_running.load()) {
        if (run_once_event.is_set()) run_once_event.clear();
        _perform_status_check();
        // Not cleared here: a check_now that came during the check ends this
        // pause at once and the next pass clears it.
        run_once_event.wait_for(_last_status == "working" ? pauses.working : pauses.normal);
    }
}

void StatusWorker::State::post(std::string message, std::string last_status) {
    status_q->push(std::move(message));
    posted = true;
    _last_status = std::move(last_status);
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
    if (!posted) post("connecting", "unknown");
}

void StatusWorker::State::_check() {
    std::string api_key;
    std::string session;
    std::string base_url;
    {
        const configuration::Config config;
        api_key = configuration::text_or(config.get({"whatsapp", "api_key"}, ""));
        session = configuration::text_or(config.get({"whatsapp", "session"}, ""));
        base_url = configuration::text_or(config.get({"whatsapp", "base_url"}, ""));
    }

    if (api_key.empty() || session.empty() || base_url.empty() || api_key == kPlaceholderApiKey) {
        log::warning("API Key, Session, or Base URL is not configured. Please set them in settings.");
        post("connecting", "connecting");
        return;
    }

    Result<std::string> state = session_state(gateway::get_status(api_key, session, base_url));
    if (!state) throw CheckError(state.error_message());
    const std::string status = std::move(*state);

    log::info("WhatsApp Session Status: {}", status);

    if (status == "working") {
        post("working", "working");
        if (!dispatch::watcher_active.load()) {
            dispatch::start_watch_directory();
            log::info("File watcher started in background thread.");
        }
    } else if (status == "scanqr" || status == "scan_qr_code") {
        const std::optional<QImage> image = gateway::get_qr(api_key, session, base_url);
        if (!image) {
            post("scan", "scan");
            log::warning("Failed to retrieve QR code from API.");
            return;
        }
        const Result<std::string> png = util::encode_png(*image);
        if (!png) {
            // A phone still has to be linked; the window shows that without
            // the picture.
            post("scan", "scan");
            log::error("Status check failed: the QR code could not be encoded as PNG: {}", png.error_message());
            return;
        }
        std::string message = "qr:";
        base64::encode_append(*png, message);
        post(std::move(message), "scanqr");
        log::info("QR code retrieved and sent for display.");
    } else if (status == "starting") {
        post("connecting", "starting");
        log::info("WhatsApp session is in 'starting' state.");
    } else if (status == "failed") {
        post("failed", "failed");
        log::warning("WhatsApp session reported 'failed'. Attempting to log out and restart...");
        const Json result = gateway::logout(api_key, session, base_url);
        log::info("Logout attempt response: {}", json_text(result));
    } else {
        post("connecting", "unknown");
        log::warning("Unexpected WhatsApp status: '{}'. Attempting to start session...", status);
        if (present_and_not_empty(gateway::start_session(api_key, session, base_url)))
            log::info("Attempted to start new session.");
        else
            log::error("Failed to initiate new session.");
    }
}

StatusWorker::StatusWorker(std::shared_ptr<StatusQueue> status_q, WorkerPauses pauses)
    : state_(std::make_shared<State>(status_q ? std::move(status_q) : std::make_shared<StatusQueue>(), pauses)) {}

StatusWorker::~StatusWorker() {
    stop();
    // The thread may sit in a gateway request for its whole time-out; it owns
    // its state, so it can finish on its own.
    if (thread_.joinable()) thread_.detach();
}

void StatusWorker::start() {
    if (thread_.joinable() || !state_->is_running.load()) return;
    thread_ = std::thread([state = state_] {
        try {
            state->run();
        } catch (...) {
            // Only logging itself failing could get here; the thread just ends.
        }
    });
}

void StatusWorker::check_now() { state_->run_once_event.set(); }

void StatusWorker::stop() {
    state_->is_running.store(false);
    state_->run_once_event.set();
}

bool StatusWorker::is_running() const { return state_->is_running.load(); }

}  // namespace dorvane::status
