// Measures the gateway simulator on large documents: a sendFile body as
// Dorvane writes it (the document as a data URL in file.url), posted over
// loopback with libcurl, N times (default 32), each post interleaved with the
// same body posted to a minimal sink that only reads and discards it. Prints
// the wall time per post (median, min, max) for both, and the simulator's
// resident memory before the first post, after the first and after the last,
// with its peak. The first document that lands in the outbox is compared
// byte for byte with the one sent; every landed document is removed after
// its post, outside the timing.
//
//   bench_gateway_sim [simulator] [document-MiB (30)] [posts (32)]
// Exits 1 when a post fails or the document arrives altered.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base64.h"
#include "gateway_sim.h"
#include "measure.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "bench-gateway-sim-key-5c21";

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// VmRSS or VmHWM of a process, in KiB; -1 when unknown.
long proc_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon is part of the match, so a field whose name merely starts the same way is not
    // taken. The number conversion skips the padding before the value and stops at the unit after
    // it.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

// The status stays 0 when the transfer itself fails, so one comparison with 201 catches both a
// broken connection and a refusal.
struct Answer {
    long status = 0;
    std::string body;
};

// libcurl may call this many times for one answer, so each piece is appended. Returning a count
// other than the bytes offered would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// One request on a fresh connection, as Dorvane makes them.
Answer request(const std::string& url, const char* method, const std::string* body) {
    Answer a;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, (std::string("X-Api-Key: ") + kKey).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // An empty value removes the header. Otherwise libcurl may announce a large body with Expect:
    // 100-continue and wait for a go-ahead, which the sink doesn't send, and that wait would end
    // up in the timings.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    if (body) {
        // libcurl keeps the pointer and doesn't copy the body, so the string must stay unchanged
        // until the transfer ends. The size is passed separately, so no terminator is searched
        // for.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    // The handle refers to this list during the transfer, so it is freed after the request has
    // run.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return a;
}

// A minimal HTTP sink: reads the request, discards its body, answers 201.
class Sink {
public:
    // Port 0 lets the system pick a free port, which getsockname then reads back. The socket is
    // listening before the constructor returns, so a client can connect even if the thread has not
    // reached accept yet. The thread starts last because it uses the descriptor.
    Sink() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 8);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread blocked in accept, which then fails and ends serve(); closing
    // the descriptor alone would not reliably do so on Linux, and the join could hang.
    ~Sink() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    // Serves one connection at a time, which is enough because the posts are made one after
    // another.
    void serve() {
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            std::size_t body_left = 0;
            bool in_body = false;
            for (;;) {
                const ssize_t n = recv(c, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                std::size_t got = static_cast<std::size_t>(n);
                if (!in_body) {
                    // The header may arrive in several pieces, so it is gathered until its blank
                    // line is found. The last piece can already hold the start of the body.
                    head.append(buf.data(), got);
                    const auto end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    std::smatch m;
                    static const std::regex kLength(R"(Content-Length: *(\d+))", std::regex::icase);
                    // Without a length the body counts as empty, and the answer follows right
                    // after the header.
                    body_left = std::regex_search(head, m, kLength) ? std::stoull(m[1]) : 0;
                    // What lies behind the blank line is body already received: with 65536 bytes
                    // gathered and the blank line at 200, that is 65536 - 200 - 4 = 65332 bytes.
                    got = head.size() - end - 4;
                    in_body = true;
                }
                // The subtraction is capped because the counter is unsigned: bytes beyond the
                // announced length would wrap it to a huge value and keep the loop reading.
                body_left -= std::min(body_left, got);
                if (body_left == 0) break;
            }
            static const char kAnswer[] =
                "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                "Connection: close\r\n\r\n{}";
            // The size leaves out the string's terminating zero. MSG_NOSIGNAL turns a peer that
            // has already closed into an error return instead of a signal that would end the
            // program.
            send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Stats {
    double median, min, max;
};

// Needs at least one time, since the smallest and largest elements are dereferenced.
Stats stats(const std::vector<double>& v) {
    return {dorvane::bench::median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string sim_exe = argc > 1 ? argv[1] : GATEWAY_SIM_EXE;
    const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30;
    const int posts = argc > 3 ? std::atoi(argv[3]) : 32;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("dorvane-bench-sim-" + std::to_string(rd()));
    const fs::path outbox = root / "outbox";
    fs::create_directories(root);

    // A shift by 20 turns MiB into bytes: 30 gives 31,457,280. That is a multiple of 8, so the
    // loop below fills the whole document.
    std::string document(mib << 20, '\0');
    // The fixed seed gives the same document in each run of the same size, which keeps runs
    // comparable.
    std::mt19937_64 gen(7);
    for (std::size_t i = 0; i + 8 <= document.size(); i += 8) {
        const auto v = gen();
        std::memcpy(document.data() + i, &v, 8);
    }
    // Members in the order Dorvane writes them.
    std::string body = R"({"caption":"Invoice 12","chatId":"919876543210@c.us","file":{"filename":"bench.pdf",)"
                       R"("mimetype":"application/pdf","url":"data:application/pdf;base64,)";
    // Encodes straight onto the end of the JSON, without a second large string. Base64 turns 3
    // bytes into 4 characters, so the default document adds 41,943,040.
    dorvane::base64::encode_append(document, body);
    body += R"("},"session":"default"})";

    // The simulator, with sessions that link at once.
    auto sim = dorvane::testing::start_gateway_sim({"--api-key", kKey, "--outbox", outbox.string(), "--start-delay",
                                                    "0", "--link-after", "0", "--status-wait", "5"},
                                                   std::chrono::seconds(20), sim_exe);
    const pid_t pid = sim.program().pid();
    // Starts as failure and is captured by reference, so each early return through finish() exits
    // with 1; the last lines set it to 0.
    int rc = 1;
    // Stops the simulator before deleting the folder it writes to. The error code keeps a failed
    // deletion from throwing.
    auto finish = [&] {
        sim.stop();
        std::error_code ec;
        fs::remove_all(root, ec);
        curl_global_cleanup();
        return rc;
    };
    if (sim.base_url().empty()) {
        std::fprintf(stderr, "the simulator did not start: %s\n", sim_exe.c_str());
        return finish();
    }
    const std::string api = sim.base_url();
    const std::string start = R"({"name":"default","config":{"debug":false}})";
    request(api + "sessions/start", "POST", &start);
    bool working = false;
    // The answer to the start request is not looked at; the session's own state decides. The
    // pauses add up to at most 200 x 25 ms = 5 s, plus the time of the requests.
    for (int i = 0; i < 200 && !working; ++i) {
        request(api + "default/auth/qr?format=raw", "GET", nullptr);
        working = request(api + "sessions/default", "GET", nullptr).body.find(R"("WORKING")") != std::string::npos;
        if (!working) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!working) {
        std::fprintf(stderr, "the session did not reach WORKING\n");
        return finish();
    }

    Sink sink;
    const std::string sink_url = "http://127.0.0.1:" + std::to_string(sink.port()) + "/api/sendFile";
    // Read once the session works, so start-up and linking are not counted as the cost of a post.
    const long rss_before = proc_kib(pid, "VmRSS");
    long rss_first = -1;
    std::vector<double> sim_ms, sink_ms;
    for (int i = 0; i < posts; ++i) {
        Answer a;
        sim_ms.push_back(dorvane::bench::time_ms([&] { a = request(api + "sendFile", "POST", &body); }));
        if (a.status != 201) {
            std::fprintf(stderr, "post %d: status %ld: %.300s\n", i + 1, a.status, a.body.c_str());
            return finish();
        }
        if (i == 0) rss_first = proc_kib(pid, "VmRSS");
        // Emptying the outbox after each post keeps documents from piling up on disk, and means
        // the first pass looks at the first post's files alone. Files with another extension are
        // removed without being compared.
        for (const auto& e : fs::directory_iterator(outbox)) {
            if (i == 0 && e.path().extension() == ".pdf" && read_all(e.path()) != document) {
                std::fprintf(stderr, "the document in the outbox differs from the one sent\n");
                return finish();
            }
            fs::remove(e.path());
        }
        Answer s;
        // Posting the same body right after the simulator's turn exposes both to similar machine
        // load. The sink's time shows what libcurl, the connection and the transfer cost by
        // themselves.
        sink_ms.push_back(dorvane::bench::time_ms([&] { s = request(sink_url, "POST", &body); }));
    }
    const long rss_after = proc_kib(pid, "VmRSS");
    const long rss_peak = proc_kib(pid, "VmHWM");

    const Stats a = stats(sim_ms), b = stats(sink_ms);
    std::printf("sendFile of a %zu MiB document (%zu bytes of body), %d posts, fresh connection each\n", mib,
                body.size(), posts);
    std::printf("simulator: median %.1f ms (min %.1f, max %.1f)\n", a.median, a.min, a.max);
    std::printf("plain sink: median %.1f ms (min %.1f, max %.1f); simulator/sink %.2fx\n", b.median, b.min, b.max,
                a.median / b.median);
    std::printf("simulator RSS: before %ld KiB, after the first post %ld KiB, after %d posts %ld KiB, peak %ld KiB\n",
                rss_before, rss_first, posts, rss_after, rss_peak);
    rc = 0;
    return finish();
}
