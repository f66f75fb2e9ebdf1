#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/worker.h"
#include "configuration/settings.h"
#include "gateway/whatsapp_api.h"
#include "history/history.h"

namespace dorvane::dispatch {

// The waits of the ack poller. Defaults are the product's; tests shorten them.
struct AckPollerOptions {
    // Follow the delivery of sent vouchers at all.
    bool enabled = true;
    // At most one request to the gateway this often, in all.
    std::chrono::milliseconds rate{1000};
    // A sent message is asked about this long after its send, then after
    // each of the next two waits, then every `later`.
    std::chrono::milliseconds first{10000};
    std::chrono::milliseconds second{60000};
    std::chrono::milliseconds third{300000};
    std::chrono::milliseconds later{1800000};
    // Sends this recent are followed; older ones are left as they are.
    std::chrono::milliseconds window{std::chrono::hours(24)};
    // The gateway's time-outs (ack: each request).
    gateway::Timeouts timeouts{};
    // For the worker's stop.
    std::chrono::milliseconds stop_wait{5000};
};

// The gateway a working session is reached at.
using AckGateway = configuration::GatewaySettings;

// Learns, for each voucher sent in the last day, whether WhatsApp delivered
// it and whether it was read: asks the gateway for the message's ack, the
// newest sends first, each at growing intervals, at most one request per
// `rate` in all, and only while the session works (the status worker tells
// it). What it learns goes into the sent history; the log gets INFO
// "✓✓ Delivered to {mobile} ({TRN_NO})" or "Read by {mobile} ({TRN_NO})" when
// a voucher becomes delivered or read, and nothing else for a poll.
//
// A gateway that cannot report acks (an engine without a message store, a
// gateway without the chat-messages routes) is found once per gateway and
// session: one WARNING line with its answer, the rows of the last day marked
// "delivery not reported by this gateway", and no request to it until the
// session or the gateway changes.
//
// Runs on a thread of its own (a Worker), which owns what it touches; every
// method may be called from any thread.
class AckPoller final {
public:
    AckPoller(std::shared_ptr<history::History> history, AckPollerOptions options = {});
    // stop(), then waits for the thread (at most options.stop_wait).
    ~AckPoller();
    AckPoller(const AckPoller&) = delete;
    AckPoller& operator=(const AckPoller&) = delete;

    // Starts the thread (nothing when turned off or without a history).
    Status start();
    // The session works at this gateway: polling goes on (or begins).
    void session_works(const AckGateway& gateway);
    // The session does not work (or its state is not known): no request
    // until it works again.
    void session_stopped();
    // Asks the thread to stop; returns at once.
    void stop();
    // stop(), then waits at most timeout; true when the thread has ended.
    bool join(std::chrono::milliseconds timeout);

    struct State;

private:
    std::shared_ptr<State> state_;
    Worker worker_;
};

// The wait before the next ask about a message that has been asked about
// `checks` times (one or more).
std::chrono::milliseconds next_ack_wait(const AckPollerOptions& options, int checks);

}  // namespace dorvane::dispatch
