#pragma once

// Serving a cpp-httplib server on 127.0.0.1 for a test: an ephemeral port
// (other test suites run on this machine at the same time), a thread of its
// own, and a stop that waits for that thread.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "test_support.h"

namespace dorvane::testing {

class LoopbackServer {
public:
    // Starts serving; returns once the server accepts connections. The
    // server's routes are set beforehand; the server outlives this object.
    explicit LoopbackServer(httplib::Server& server) : server_(server) {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        wait_until([this] { return server_.is_running(); }, std::chrono::seconds(20));
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Stops serving and waits for the thread; once is enough.
    void stop() {
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    httplib::Server& server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace dorvane::testing
