#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for the gateway tests: it records every
// request exactly as it arrived (header lines in their order, body bytes) and
// answers through a handler that writes raw bytes, so a test can also stall,
// drip or cut an answer short. One connection at a time, on its own thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_socket.h"

namespace dorvane::testing {

struct RecordedRequest {
    std::string request_line;                                  // "GET /x HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;

    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return {};
    }
};

// A whole answer as raw bytes.
inline std::string http_answer(int status, std::string_view reason, std::string_view body,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

class RawServer {
public:
    using Write = std::function<bool(std::string_view bytes)>;
    // Answers one request; returns when the answer is complete. stopping()
    // turns true when the server shuts down (a stalling handler waits on it).
    using Handler = std::function<void(const RecordedRequest&, const Write&, const std::function<bool()>& stopping)>;

    explicit RawServer(Handler handler) : handler_(std::move(handler)) {
        const LoopbackListener listener = listen_on_loopback(16, true);
        listen_fd_ = listener.socket;
        port_ = listener.port;
        thread_ = std::thread([this] { loop(); });
    }

    // Answers every request with the same bytes.
    explicit RawServer(std::string answer)
        : RawServer([answer = std::move(answer)](const RecordedRequest&, const Write& write,
                                                 const std::function<bool()>&) { write(answer); }) {}

    ~RawServer() {
        stop_ = true;
        thread_.join();
        close_socket(listen_fd_);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    bool readable(socket_t fd) const {
        while (!stop_) {
            if (poll_socket(fd, POLLIN, 20) > 0) return true;
        }
        return false;
    }

    void loop() {
        while (readable(listen_fd_)) {
            const socket_t fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd == invalid_socket) continue;
            serve(fd);
            close_socket(fd);
        }
    }

    void serve(socket_t fd) {
        std::string data;
        char buf[65536];
        std::size_t head_end = std::string::npos;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!readable(fd)) return;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        RecordedRequest req;
        std::string_view head(data.data(), head_end);
        std::size_t pos = head.find("\r\n");
        req.request_line = std::string(head.substr(0, pos));
        std::size_t content_length = 0;
        while (pos != std::string_view::npos && pos < head.size()) {
            const std::size_t start = pos + 2;
            const std::size_t next = head.find("\r\n", start);
            const std::string_view line = head.substr(start, next == std::string_view::npos ? head.npos : next - start);
            const auto colon = line.find(':');
            std::string name(line.substr(0, colon));
            std::string value(colon == line.npos ? "" : line.substr(colon + 1));
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "Content-Length") content_length = std::stoul(value);
            req.headers.emplace_back(std::move(name), std::move(value));
            pos = next;
        }
        req.body = data.substr(head_end + 4);
        while (req.body.size() < content_length) {
            if (!readable(fd)) return;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        const Write write = [fd](std::string_view bytes) {
            while (!bytes.empty()) {
                const auto n = ::send(fd, bytes.data(), static_cast<int>(bytes.size()), send_no_signal);
                if (n <= 0) return false;
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        };
        handler_(req, write, [this] { return stop_.load(); });
    }

    Handler handler_;
    socket_t listen_fd_ = invalid_socket;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

// Headers of a recorded request without the ones libcurl adds by itself.
inline std::vector<std::pair<std::string, std::string>> own_headers(const RecordedRequest& req) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : req.headers)
        if (h.first != "Host" && h.first != "User-Agent" && h.first != "Content-Length") out.push_back(h);
    return out;
}

}  // namespace dorvane::testing
