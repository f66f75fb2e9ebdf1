#include "dispatch/ack_poller.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "common/log.h"
#include "common/utf8.h"

namespace dorvane::dispatch {

std::chrono::milliseconds next_ack_wait(const AckPollerOptions& options, int checks) {
    if (checks <= 1) return options.second;
    if (checks == 2) return options.third;
    return options.later;
}

// Everything the thread touches, kept alive by it.
struct AckPoller::State {
    State(std::shared_ptr<history::History> h, AckPollerOptions o) : history(std::move(h)), options(o) {}

    const std::shared_ptr<history::History> history;
    const AckPollerOptions options;

    std::mutex mutex;
    std::condition_variable_any changed;
    // Set while the session works.
    std::optional<AckGateway> working;
    // The gateway found not to report acks; its requests stop until another
    // works.
    std::optional<AckGateway> unsupported;
    // The rows marked as not reported are to be followed again (another
    // gateway or session works now); done on the thread, in order with its
    // own marking.
    bool follow_again = false;
    // Which route tells acks at the gateway last asked. The thread's own.
    std::optional<AckGateway> route_for;
    gateway::AckRoute route = gateway::AckRoute::unknown;

    void run(std::stop_token stop);
    // One ask about the message most due, if any.
    void poll_one(const AckGateway& g, std::stop_token stop);
};

void AckPoller::State::run(std::stop_token stop) {
    using namespace std::chrono;
    for (;;) {
        AckGateway g;
        bool marking = false;
        bool follow = false;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, stop, [&] { return working.has_value(); });
            if (stop.stop_requested()) return;
            g = *working;
            marking = unsupported && *unsupported == g;
            follow = std::exchange(follow_again, false);
        }
        if (follow) history->follow_not_reported(history::Clock::now() - options.window);
        if (marking) {
            // Nothing is asked: what is sent meanwhile is marked as not
            // reported, at the pace of a first ask.
            history->mark_not_reported(history::Clock::now() - options.window);
            std::unique_lock lock(mutex);
            changed.wait_for(lock, stop, options.first, [&] { return !working || *working != g; });
            if (stop.stop_requested()) return;
            continue;
        }
        poll_one(g, stop);
        // The pace holds whatever came of the ask (or whether one was made):
        // at most one request, and one look at the history, per `rate`.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, stop, options.rate, [] { return false; });
        if (stop.stop_requested()) return;
    }
}

void AckPoller::State::poll_one(const AckGateway& g, std::stop_token stop) {
    const history::TimePoint now = history::Clock::now();
    const std::vector<history::AckTarget> due = history->due_for_ack(now, now - options.window, options.first, 1);
    if (due.empty() || stop.stop_requested()) return;
    const history::AckTarget& target = due.front();

    if (route_for != g) {
        route_for = g;
        route = gateway::AckRoute::unknown;
    }
    const gateway::AckReply reply = gateway::get_message_ack(target.chat_id, target.message_id, route, g.api_key,
                                                             g.session, g.base_url, options.timeouts);
    if (stop.stop_requested()) return;

    const history::TimePoint checked = history::Clock::now();
    history::AckCheck check;
    check.checked = checked;
    check.next_check = checked + next_ack_wait(options, target.checks + 1);
    switch (reply.state) {
        case gateway::AckReply::State::found:
            if (reply.ack) {
                check.ack = reply.ack->ack;
                if (reply.ack->ack < 0) check.note = utf8::for_log(reply.ack->ack_name);
            }
            break;
        case gateway::AckReply::State::not_found:
        case gateway::AckReply::State::failed:
            // Asked again at the next step; the failure itself tells nothing
            // of the delivery.
            break;
        case gateway::AckReply::State::unsupported: {
            bool first_time = false;
            {
                std::lock_guard lock(mutex);
                first_time = !unsupported || *unsupported != g;
                unsupported = g;
            }
            if (first_time) {
                const std::string said = reply.http_status
                                             ? fmt::format("{} – {}", *reply.http_status, utf8::for_log(reply.reason))
                                             : utf8::for_log(reply.reason);
                log::warning(
                    "Delivery is not reported by this gateway ({}); sent vouchers are not followed until the "
                    "session or the gateway changes.",
                    said);
            }
            history->mark_not_reported(checked - options.window);
            return;
        }
    }
    const std::optional<history::Delivery> now_is = history->record_ack(target.id, check);
    if (!now_is || *now_is == target.delivery) return;
    const std::string mobile = utf8::for_log(target.number);
    const std::string trn = utf8::for_log(target.trn_no);
    if (*now_is == history::Delivery::delivered)
        log::info("✓✓ Delivered to {} ({})", mobile, trn);
    else if (*now_is == history::Delivery::read)
        log::info("Read by {} ({})", mobile, trn);
}

AckPoller::AckPoller(std::shared_ptr<history::History> history, AckPollerOptions options)
    : state_(std::make_shared<State>(std::move(history), options)) {}

AckPoller::~AckPoller() { (void)join(state_->options.stop_wait); }

Status AckPoller::start() {
    if (!state_->options.enabled || !state_->history) return {};
    return worker_.start(
        "dorvane-acks", [state = state_](std::stop_token stop) { state->run(stop); }, state_->options.stop_wait);
}

void AckPoller::session_works(const AckGateway& gateway) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->working && *state_->working == gateway) return;
        state_->working = gateway;
        // Another gateway or session: whatever the last one could not say,
        // this one is asked.
        if (state_->unsupported && *state_->unsupported != gateway) {
            state_->unsupported.reset();
            state_->follow_again = true;
        }
    }
    state_->changed.notify_all();
}

void AckPoller::session_stopped() {
    {
        std::lock_guard lock(state_->mutex);
        state_->working.reset();
    }
    state_->changed.notify_all();
}

void AckPoller::stop() {
    worker_.request_stop();
    state_->changed.notify_all();
}

bool AckPoller::join(std::chrono::milliseconds timeout) {
    stop();
    return worker_.wait(timeout);
}

}  // namespace dorvane::dispatch
