#pragma once

// A loopback HTTP server that takes its time over a request body: it reads
// the request head and the first bytes of the body, reports that the upload
// has begun, and reads on only when the test lets it. A test can thereby
// change a file while the client is in the middle of sending it. One request;
// answers 201 when the whole announced body arrived.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "test_socket.h"

namespace dorvane::testing {

class SlowReceiver {
public:
    SlowReceiver() {
        const LoopbackListener listener = listen_on_loopback(4);
        listen_fd_ = listener.socket;
        port_ = listener.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowReceiver() {
        go();
        stop_ = true;
        thread_.join();
        close_socket(listen_fd_);
    }
    SlowReceiver(const SlowReceiver&) = delete;
    SlowReceiver& operator=(const SlowReceiver&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Waits until the upload has begun (head and first body bytes read).
    bool wait_started(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return started_; });
    }
    // Lets the server read the rest.
    void go() {
        {
            std::lock_guard lock(mutex_);
            go_ = true;
        }
        changed_.notify_all();
    }
    // The body bytes that arrived and the announced length.
    std::size_t received() const { return received_; }
    std::size_t announced() const { return announced_; }

private:
    bool readable(socket_t fd) const {
        while (!stop_) {
            if (poll_socket(fd, POLLIN, 20) > 0) return true;
        }
        return false;
    }

    void serve() {
        if (!readable(listen_fd_)) return;
        const socket_t fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd == invalid_socket) return;
        // A small receive buffer keeps most of the body on the client's side.
        int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
        std::string data;
        char buf[16384];
        std::size_t head_end = std::string::npos;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const auto n = readable(fd) ? ::recv(fd, buf, sizeof buf, 0) : 0;
            if (n <= 0) {
                close_socket(fd);
                return;
            }
            data.append(buf, static_cast<std::size_t>(n));
        }
        const auto at = data.find("Content-Length: ");
        announced_ = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
        received_ = data.size() - head_end - 4;
        {
            std::unique_lock lock(mutex_);
            started_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return go_; });
        }
        while (received_ < announced_ && readable(fd)) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            received_ += static_cast<std::size_t>(n);
        }
        if (received_ == announced_) {
            static constexpr std::string_view kAnswer =
                "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                "Connection: close\r\n\r\n{}";
            (void)::send(fd, kAnswer.data(), static_cast<int>(kAnswer.size()), send_no_signal);
        }
        close_socket(fd);
    }

    socket_t listen_fd_ = invalid_socket;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool go_ = false;
    std::atomic<std::size_t> received_{0};
    std::atomic<std::size_t> announced_{0};
    std::thread thread_;
};

}  // namespace dorvane::testing
