#pragma once

// A gateway on 127.0.0.1 for the dispatch tests and benchmarks: answers
// POST /api/sendFile, records what it received, and can hold a request until
// released. Also writes the configuration folder and drop files the way the
// accounting add-on does.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "configuration/config.h"
#include "loopback_server.h"

namespace dorvane::testing {

// What one request carried. The file's url is not kept, only its length and its prefix; fields
// that could not be read stay empty.
struct ReceivedSend {
    std::string api_key;
    std::string chat_id;
    std::string caption;
    std::string filename;
    std::string session;
    std::size_t url_size = 0;
    std::string url_prefix;
};

class LoopbackGateway {
public:
    LoopbackGateway() {
        // Headers have arrived: the body follows on the same connection.
        server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            std::lock_guard lock(mutex_);
            last_arrival_ = std::chrono::steady_clock::now();
            // Unhandled lets the server go on to the route below.
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.Post("/api/sendFile", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            ++started_;
            cv_.notify_all();
            // Waiting gives up the mutex, so the test can still call release() and further
            // requests can be counted as started.
            cv_.wait(lock, [this] { return !hold_; });
            ReceivedSend send;
            send.api_key = req.get_header_value("X-Api-Key");
            // A malformed body or a field of the wrong type ends the reading here; the request is
            // still counted and answered.
            try {
                const auto body = nlohmann::json::parse(req.body);
                send.chat_id = body.value("chatId", "");
                send.caption = body.value("caption", "");
                send.session = body.value("session", "");
                send.filename = body["file"].value("filename", "");
                const std::string url = body["file"].value("url", "");
                send.url_size = url.size();
                // Keeps the text up to and including the comma: "data:text/plain;base64,QUJD"
                // gives "data:text/plain;base64,". Without a comma, npos + 1 wraps to 0 and the
                // prefix is empty.
                send.url_prefix = url.substr(0, url.find(',') + 1);
            } catch (...) {
            }
            ++received_;
            if (keep_records_) sends_.push_back(send);
            cv_.notify_all();
            // Read after the hold, so answer() also changes the reply of requests already waiting.
            res.status = status_;
            res.set_content(answer_, "application/json");
        });
        // Comes last because the routes must be set before serving starts.
        serving_.emplace(server_);
    }
    ~LoopbackGateway() {
        // A held handler would keep the server's thread from ending, and the reset below joins it.
        // Resetting here also ends the handlers while the mutex and condition variable still
        // exist.
        release();
        serving_.reset();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(serving_->port()) + "/api/"; }

    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        answer_ = std::move(body);
    }
    // Requests wait inside the server until release().
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        cv_.notify_all();
    }
    // n is the total since construction, held requests included; false means the timeout passed
    // first.
    bool wait_started(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return started_ >= n; });
    }
    // Keep only counts (for long runs that measure memory).
    void keep_records(bool keep) {
        std::lock_guard lock(mutex_);
        keep_records_ = keep;
    }
    std::size_t received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::chrono::steady_clock::time_point last_arrival() const {
        std::lock_guard lock(mutex_);
        return last_arrival_;
    }
    // Counts requests whose handling is done, though the client may not have its answer yet.
    bool wait_received(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return received_ >= n; });
    }
    std::vector<ReceivedSend> sends() const {
        std::lock_guard lock(mutex_);
        return sends_;
    }

private:
    httplib::Server server_;
    std::optional<testing::LoopbackServer> serving_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool hold_ = false;
    std::size_t started_ = 0;
    std::size_t received_ = 0;
    bool keep_records_ = true;
    std::chrono::steady_clock::time_point last_arrival_;
    int status_ = 201;
    std::string answer_ = R"({"id":"true_919876543210@c.us_ABC"})";
    std::vector<ReceivedSend> sends_;
};

// config.json for a gateway at base_url, in <root>/Dorvane (the folder that
// ALLUSERSPROFILE=<root> selects).
inline void write_test_config(const std::filesystem::path& root, const std::string& base_url,
                              const std::string& watch_directories = "", const std::string& api_key = "k-123") {
    nlohmann::ordered_json config = {
        {"whatsapp", {{"base_url", base_url}, {"api_key", api_key}, {"session", "default"}}},
        {"directory", {{"watch_directories", watch_directories}}},
        {"company_details", {{"name", "Acme Traders"}}},
    };
    std::filesystem::create_directories(root / "Dorvane");
    std::ofstream(root / "Dorvane" / "config.json", std::ios::binary) << config.dump(4);
}

// The same, then loaded once by a store (ALLUSERSPROFILE naming root), as
// the program's first store would: later stores have nothing to report
// ("Loaded ...", "Configuration saved ...") until the file changes.
inline void write_settled_test_config(const std::filesystem::path& root, const std::string& base_url,
                                      const std::string& watch_directories = "", const std::string& api_key = "k-123") {
    write_test_config(root, base_url, watch_directories, api_key);
    const configuration::Config settled;
}

// Writes a file the way the add-on does: created first, then filled in
// pieces with a short pause between them.
inline void write_in_pieces(const std::filesystem::path& file, const std::string& contents, std::size_t pieces = 3) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The + 1 keeps the step above zero for short contents: 100 bytes in 3 pieces go out as 34, 34
    // and 32. pieces must be at least 1.
    const std::size_t step = contents.size() / pieces + 1;
    for (std::size_t at = 0; at < contents.size(); at += step) {
        out << contents.substr(at, step);
        // Without the flush, small pieces could sit in the stream's buffer and reach the file
        // together.
        out.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Only builds the text; the values go in unescaped, so they must already be valid XML.
inline std::string drop_file(const std::string& mobile, const std::filesystem::path& pdf,
                             const std::string& extra = "<VOUCHER>invoice</VOUCHER><PARTY>Ravi</PARTY>") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ENVELOPE><VOUCHERDATA><MOBILE>" + mobile + "</MOBILE>" +
           extra + "<PATH>" + pdf.string() + "</PATH></VOUCHERDATA></ENVELOPE>\n";
}

}  // namespace dorvane::testing
