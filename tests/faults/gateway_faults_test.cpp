// The gateway client against a gateway that misbehaves at the socket level:
// it resets the connection, answers bytes that are not HTTP, sends a 100 MB
// body, or stops in the middle of its answer. Every call must come back with
// its failure value (for the huge body: answer too large, read no further
// than the bound), within the time-outs.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "gateway/whatsapp_api.h"

namespace dorvane::faults {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// The test passes one of these to a FaultyGateway, whose thread acts it out in misbehave() on each
// connection once the request has been read in full.
enum class Fault { Reset, Garbage, HugeBody, StallMidway };

// One connection at a time on 127.0.0.1; reads the request, then misbehaves.
class FaultyGateway {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname() reads back for
    // base_url(). The thread starts last, when the socket is already listening and port_ is set,
    // so a client may connect as soon as the constructor returns.
    explicit FaultyGateway(Fault fault) : fault_(fault) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listen_fd_, 8);
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    // The order matters: stop_ ends the waits in readable(), join() lets the thread finish, and
    // only then is the descriptor it polls closed.
    ~FaultyGateway() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }

private:
    // Waits in slices of 20 ms so that a change of stop_ is noticed soon. False means only that
    // the gateway is stopping; a hang-up or socket error also counts as readable, and the recv()
    // that follows reports it.
    bool readable(int fd) const {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error return; without it SIGPIPE would end the whole test
            // process.
            const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads the head and as much body as it announces.
    bool read_request(int fd) const {
        std::string data;
        char buf[65536];
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!readable(fd)) return false;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t length = 0;
        // Only a match before the end of the head counts, so the same words in a body are ignored.
        // 16 is the length of "Content-Length: "; without that header the length stays 0 and no
        // body is awaited.
        if (const auto at = data.find("Content-Length: "); at != std::string::npos && at < head_end)
            length = std::stoul(data.substr(at + 16));
        // The last recv() of the head may already have brought some body. With 300 bytes read and
        // head_end at 196, 100 body bytes are in; a length of 250 leaves 150 to wait for. These
        // are counted, not kept.
        std::size_t have = data.size() - head_end - 4;
        while (have < length) {
            if (!readable(fd)) return false;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
        }
        return true;
    }
    void loop() {
        while (readable(listen_fd_)) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (read_request(fd)) misbehave(fd);
            close(fd);
        }
    }
    void misbehave(int fd) {
        switch (fault_) {
            case Fault::Reset: {
                // Lingering on with a time of zero makes the close() in loop() drop the connection
                // with a reset instead of an orderly end.
                const linger hard{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                break;
            }
            case Fault::Garbage: {
                static constexpr char kNotHttp[] = "\x16\x03\x01\x02\x00\x01\x00\xff not http\r\n\r\n";
                // The length is given because the text holds zero bytes: taken as a C string it
                // would end after four bytes. The -1 leaves out the closing zero.
                send_all(fd, std::string_view(kNotHttp, sizeof kNotHttp - 1));
                break;
            }
            case Fault::HugeBody: {
                constexpr std::size_t kSize = 100u << 20;
                send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(kSize) +
                                 "\r\nConnection: close\r\n\r\n");
                const std::string chunk(1 << 20, 'x');
                // Up to 100 chunks of 1 MiB. A client that stops reading and closes makes
                // send_all() fail, which ends the loop early.
                for (std::size_t sent = 0; sent < kSize && !stop_; sent += chunk.size())
                    if (!send_all(fd, chunk)) break;
                break;
            }
            case Fault::StallMidway:
                // Announces 1000 body bytes but sends 10, so the client is left waiting for the
                // other 990.
                send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1000\r\n\r\n{\"status\":");
                // Nothing more until the client gives up.
                while (readable(fd)) {
                    char c;
                    if (recv(fd, &c, 1, 0) <= 0) break;
                }
                break;
        }
    }

    Fault fault_;
    int listen_fd_ = -1;
    int port_ = 0;
    // Set by the test's thread and read by the gateway's, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Row {
    const char* name;
    Fault fault;
    SendOutcome::Kind send_kind;  // what the send comes to
};
// GoogleTest finds this by argument lookup and shows the row's name in failure messages instead of
// its raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class GatewayFaultTest : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        log::remove_all_handlers();
        // Short limits keep the stalled case quick: five calls at 1.5 s add up to 7.5 s, well
        // under the 60 s checked at the end.
        limits_.send = limits_.status = limits_.qr = limits_.logout = limits_.start = limits_.restart = 1500ms;
    }
    void TearDown() override { log::remove_all_handlers(); }
    gateway::Timeouts limits_;
};

TEST_P(GatewayFaultTest, EveryCallEndsInItsFailureValue) {
    const Row& row = GetParam();
    FaultyGateway gw(row.fault);
    const std::string url = gw.base_url();
    const std::string data_url = "data:application/pdf;base64,JVBERi0xLjQK";
    const auto started = std::chrono::steady_clock::now();

    const SendOutcome sent =
        gateway::send_whatsapp_message("9876543210", "caption", data_url, "a.pdf", "key", "default", url, limits_);
    // The whole body went out before each fault: the customer may have it.
    EXPECT_EQ(kind_name(sent.kind), kind_name(row.send_kind)) << sent.reason;
    // No status is reported even where the gateway did write a 200 line, as in the huge and
    // stalled answers.
    EXPECT_EQ(sent.status, std::nullopt);
    EXPECT_FALSE(sent.reason.empty());
    if (row.fault == Fault::HugeBody) {
        EXPECT_EQ(sent.reason, "Answer too large (more than 1048576 bytes)");
    }
    EXPECT_EQ(gateway::get_status("key", "default", url, limits_).answer, std::nullopt);
    EXPECT_EQ(gateway::get_qr("key", "default", url, limits_), std::nullopt);
    EXPECT_EQ(gateway::start_session("key", "default", url, limits_).answer, std::nullopt);
    // Unlike the calls above, logout reports failure as an "error" entry in its result, not as an
    // empty optional.
    EXPECT_TRUE(gateway::logout("key", "default", url, limits_).contains("error"));

    // Five calls, each bounded by its time-out, whatever the gateway does.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// The last argument names each case after its row, as in
// EveryCallEndsInItsFailureValue/stall_midway. GoogleTest accepts only letters, digits and
// underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Faults, GatewayFaultTest,
                         ::testing::Values(Row{"connection_reset", Fault::Reset, SendOutcome::Kind::may_have_reached},
                                           Row{"garbage_answer", Fault::Garbage, SendOutcome::Kind::may_have_reached},
                                           Row{"body_of_100_mb", Fault::HugeBody, SendOutcome::Kind::may_have_reached},
                                           Row{"stall_midway", Fault::StallMidway,
                                               SendOutcome::Kind::may_have_reached}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorvane::faults
