// The gateway's answers as the status worker reads them: a gateway on
// 127.0.0.1 in this process answers with the fuzzed status code, content type
// and body; the session-state request, the state the worker takes from it,
// the QR request and the session start must each end in a value; so must
// the number check and the ack fetch on either chat-messages route.
//
// Input layout: byte 0 picks the status code, byte 1 the content type, the
// rest is the body.

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "fuzz_support.h"
#include "gateway/whatsapp_api.h"
#include "status/status_worker.h"

namespace {

struct Answer {
    int status = 200;
    std::string type;
    std::string body;
};

std::mutex g_lock;
Answer g_answer;
std::string g_base_url;
dorvane::gateway::Timeouts g_limits;

Answer current() {
    std::lock_guard lock(g_lock);
    return g_answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static httplib::Server server;
    auto reply = [](const httplib::Request&, httplib::Response& res) {
        const Answer a = current();
        res.status = a.status;
        res.set_content(a.body, a.type);
    };
    server.Get(".*", reply);
    server.Post(".*", reply);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    static std::thread thread([] { server.listen_after_bind(); });
    thread.detach();
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_base_url = "http://127.0.0.1:" + std::to_string(port) + "/api/";

    g_limits.status = g_limits.qr = g_limits.start = g_limits.logout = g_limits.restart = g_limits.send =
        std::chrono::milliseconds(5000);
    g_limits.check_exists = g_limits.ack = std::chrono::milliseconds(5000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace gw = dorvane::gateway;
    static constexpr std::array<int, 8> kStatus{200, 201, 204, 301, 400, 404, 500, 503};
    static constexpr std::array<const char*, 4> kType{"application/json", "image/png", "text/plain",
                                                      "application/octet-stream"};
    Answer a;
    a.status = size > 0 ? kStatus[data[0] % kStatus.size()] : 200;
    a.type = size > 1 ? kType[data[1] % kType.size()] : kType[0];
    if (size > 2) a.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    {
        std::lock_guard lock(g_lock);
        g_answer = a;
    }

    const auto answer = gw::get_status("fuzz-key", "default", g_base_url, g_limits).answer;
    if (answer && a.status >= 400) std::abort();
    const auto state = dorvane::status::session_state(answer);
    if (!answer && (!state || state->kind != dorvane::status::SessionState::Kind::unknown || state->text != "unknown"))
        std::abort();

    const auto qr = gw::get_qr("fuzz-key", "default", g_base_url, g_limits);
    if (qr && (qr->empty() || a.status >= 400)) std::abort();

    const auto started = gw::start_session("fuzz-key", "default", g_base_url, g_limits).answer;
    if (started && a.status >= 400) std::abort();

    const auto check = gw::check_number_exists("919876543210", "fuzz-key", "default", g_base_url, g_limits);
    if (check.check && a.status >= 400) std::abort();
    for (auto route : {gw::AckRoute::unknown, gw::AckRoute::list}) {
        const auto ack = gw::get_message_ack("919876543210@c.us", "true_919876543210@c.us_3EB0AB", route, "fuzz-key",
                                             "default", g_base_url, g_limits);
        if (ack.state == gw::AckReply::State::found) {
            if (a.status >= 400 || !ack.ack || ack.ack->ack < -1 || ack.ack->ack > 4) std::abort();
        } else if (ack.ack) {
            std::abort();
        }
    }
    return 0;
}
