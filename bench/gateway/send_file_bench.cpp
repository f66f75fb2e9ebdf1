// What a user waits for when a voucher goes out: the real build/dorvane
// (offscreen, its settings and logs in a temporary folder) watches a folder;
// the bench writes a drop file naming a large PDF and times from the drop
// file's creation to the last byte of the sendFile request at a minimal
// loopback sink that answers 201, with the one-second settle wait taken off.
// Beside it, in interleaved pairs, `curl --data-binary @body.json` posts the
// byte-identical body (captured from Dorvane's own first request) to the same
// sink, timed from curl's start to the same last byte.
//
// Also measured: Dorvane's peak resident memory over its idle level during
// each send (VmHWM after the send, reset before it), and, for a drop file
// with three numbers, what each further recipient adds (last byte of one
// request to the last byte of the next) against the first.
//
//   bench_send_file [pairs]   (default 9; 30 MiB and 150 MiB documents)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "configuration/config.h"
#include "program.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using Clock = steady_clock;
namespace testing = dorvane::testing;

namespace {

// Stored in Dorvane's settings and sent by curl as well, so both clients carry the same header
// value. The sink does not check it.
constexpr const char* kKey = "bench-key-5f0e";
// Subtracted from the drop timings. It has to equal the wait Dorvane really makes, or wait_ms and
// connect_ms shift by the difference.
constexpr auto kSettle = 1000ms;

double ms(Clock::duration d) { return duration<double, std::milli>(d).count(); }

// The figures are 0 when nothing was added, so a size whose pairs all failed still prints a row,
// with n=0.
struct Figures {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    // Sorts a copy, so v keeps the order of the runs. An even count takes the mean of the middle
    // two: 4, 1, 3, 2 gives 2.5.
    double median() const {
        auto s = v;
        std::sort(s.begin(), s.end());
        const auto n = s.size();
        if (n == 0) return 0;
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

// One POST as the sink saw it.
struct Post {
    // Bytes that really arrived, which is less than the announced length if the connection broke
    // off.
    std::size_t body_size = 0;
    // accepted is taken right after accept and before any header is read; last_byte is taken
    // before the answer is sent.
    Clock::time_point accepted, last_byte;
};

// A minimal HTTP/1.1 sink on 127.0.0.1: one connection at a time, bodies
// counted and thrown away (or, when asked, written to a file once). The
// session check answers WORKING, sendFile answers 201, anything else 404.
class Sink {
public:
    // Port zero lets the kernel choose, and getsockname reads the choice back. The buffer is sized
    // before the thread starts, because serve uses it without a lock.
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        buffer_.resize(1 << 20);
        thread_ = std::thread([this] { loop(); });
    }
    // The loop sees stop_ at its next poll timeout, within about 50 ms when idle. Joining before
    // the close keeps the descriptor valid for as long as the thread may use it.
    ~Sink() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }
    // Arms the capture for one sendFile only: serve takes the path and leaves capture_ empty. It
    // must be set before that request arrives.
    void capture_next(const fs::path& file) {
        std::lock_guard lock(mutex_);
        capture_ = file;
    }
    // Callers read this before they send; the value is then the index of their own first entry in
    // posts().
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return posts_.size();
    }
    std::vector<Post> posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    // n is the total since the sink was created, not the number of new posts, so callers pass
    // their earlier count plus what they expect. Returns at once if they are already there, and
    // false on timeout.
    bool wait_for(std::size_t n, milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return posts_.size() >= n; });
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout is what lets the loop look at stop_ while no one connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const auto accepted = Clock::now();
            // Served on this same thread, so a further connection waits in the listen queue and
            // its accepted time is when the loop gets round to it.
            serve(c, accepted);
            ::close(c);
        }
    }

    // send may take only part of the data, so the rest is offered again until nothing is left.
    // MSG_NOSIGNAL makes a closed peer a return value instead of a signal.
    static bool send_all(int c, std::string_view s) {
        while (!s.empty()) {
            const auto n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    static std::string answer(int status, std::string_view reason, std::string_view body) {
        return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + std::string(body);
    }

    // Handles one request per connection. Only a sendFile post reaches the end and is recorded;
    // session checks and 404 answers return earlier, so they never disturb the counts that callers
    // wait on.
    void serve(int c, Clock::time_point accepted) {
        std::string head;
        std::size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const auto n = ::recv(c, buffer_.data(), buffer_.size(), 0);
            // A peer that leaves before its headers are complete gets no answer and no entry.
            if (n <= 0) return;
            head.append(buffer_.data(), static_cast<std::size_t>(n));
        }
        // Header names are case-insensitive, so the search runs on a lowercase copy. The request
        // line is lowered too, which is why the paths below are written in lowercase.
        std::string lower = head.substr(0, end);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        std::size_t length = 0;
        // The leading line break ties the match to the start of a header line. The searched text
        // is 17 characters long, so the number begins after at + 17, and stoul skips the blank
        // before it.
        if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 17));
        // A client that sent this header holds its body back until it is told to go on, and that
        // pause would count in its time.
        if (lower.find("\r\nexpect: 100-continue") != std::string::npos) send_all(c, "HTTP/1.1 100 Continue\r\n\r\n");

        if (lower.starts_with("get ") && lower.find(" /api/sessions/") != std::string::npos) {
            send_all(c, answer(200, "OK", R"({"name":"default","status":"WORKING"})"));
            return;
        }
        if (!lower.starts_with("post ") || lower.find("/api/sendfile ") == std::string::npos) {
            send_all(c, answer(404, "Not Found", "{}"));
            return;
        }

        fs::path capture;
        {
            // The lock is held only for the swap, so receiving the body does not block callers
            // that ask for counts.
            std::lock_guard lock(mutex_);
            capture.swap(capture_);
        }
        std::ofstream out;
        // Without a capture the stream stays closed; its first write of any bytes fails, and the
        // checks on out skip the later ones.
        if (!capture.empty()) out.open(capture, std::ios::binary | std::ios::trunc);
        // The header reads may have taken in the start of the body. With 1000 bytes in head and
        // the blank line at 300, 1000 - 300 - 4 = 696 are body.
        std::size_t got = head.size() - end - 4;
        if (out) out.write(head.data() + end + 4, static_cast<std::streamsize>(got));
        while (got < length) {
            const auto n = ::recv(c, buffer_.data(), std::min(buffer_.size(), length - got), 0);
            if (n <= 0) break;
            if (out) out.write(buffer_.data(), n);
            got += static_cast<std::size_t>(n);
        }
        // Taken before the file is closed and the answer sent, so neither is part of the measured
        // time.
        const auto last = Clock::now();
        // Closed before the post is recorded, so once wait_for returns the captured file has been
        // flushed and curl can read it.
        out.close();
        send_all(c, answer(201, "Created", R"({"id":"true_919876543210@c.us_BENCH"})"));
        {
            std::lock_guard lock(mutex_);
            posts_.push_back({got, accepted, last});
        }
        changed_.notify_all();
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<char> buffer_;
    // Guards posts_ and capture_, which the server thread shares with the callers. buffer_ needs
    // no lock, as only the server thread touches it after construction.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Post> posts_;
    fs::path capture_;
    std::thread thread_;
};

// key includes the colon, as in "VmHWM:", and the number starts right after it. Gives -1 when the
// process is gone or the line is absent.
long proc_status_kib(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
    return -1;
}

// Sets the process's peak resident size back to its present size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The size is the seed, so a given size yields the same bytes on each run. A tail shorter than 8
// bytes would stay zero.
void write_document(const fs::path& file, std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 gen(size);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto v = gen();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    // Overwrites the first 9 bytes with a PDF header, so size must be at least 9.
    std::memcpy(bytes.data(), "%PDF-1.4\n", 9);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Steps on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The order of the members matters: the paths and the sink are built before the program that needs
// them. Destruction runs the other way, app first, then sink, and dir last.
struct Road {
    testing::TempDir dir;
    fs::path watched = dir / "watched";
    fs::path logs = dir / "Dorvane" / "logs";
    Sink sink;
    std::optional<testing::Program> app;
    int drops = 0;

    // Joins all the log files, in no fixed order, so it serves for searching and counting but not
    // for reading a sequence. A folder that does not exist yet gives an empty string.
    std::string log_text() const {
        std::error_code ec;
        std::string all;
        for (const auto& e : fs::directory_iterator(logs, ec)) all += testing::read_file(e.path());
        return all;
    }

    bool start() {
        fs::create_directories(watched);
        fs::create_directories(dir / "home");
        {
            // The settings are written with ALLUSERSPROFILE set to the same folder that the
            // program is given below. This must happen before the program starts.
            testing::EnvGuard all_users("ALLUSERSPROFILE", dir.path().string());
            dorvane::configuration::Config c;
            c.set({"whatsapp", "api_key"}, kKey);
            c.set({"whatsapp", "session"}, "default");
            c.set({"whatsapp", "base_url"}, sink.base());
            c.set({"directory", "watch_directories"}, watched.string());
        }
        const std::map<std::string, std::string> env{{"ALLUSERSPROFILE", dir.path().string()},
                                                     {"HOME", (dir / "home").string()},
                                                     {"QT_QPA_PLATFORM", "offscreen"},
                                                     {"DORVANE_LOCK_DIR", dir.path().string()}};
        app.emplace(DORVANE_EXE, std::vector<std::string>{}, env, dir / "dorvane.out");
        if (!app->started()) return false;
        // Waits until the log says the watcher runs; otherwise the first drop would also be timing
        // Dorvane's start-up.
        if (!testing::wait_until([&] { return log_text().find("File watcher started") != std::string::npos; }, 60s)) {
            std::fprintf(stderr, "the watcher did not start:\n%s\n", log_text().c_str());
            return false;
        }
        return true;
    }

    // A run that failed leaves ok false and its figures are not to be used, so callers check ok
    // first.
    struct Run {
        bool ok = false;
        double wait_ms = 0;                // creation to the last byte, settle wait taken off
        double connect_ms = 0;             // creation to the connection, settle wait taken off
        std::vector<double> recipient_ms;  // per request: see main
        double rise_mib = 0;
        std::size_t body_size = 0;
    };

    // One drop file naming pdf for the given numbers.
    Run drop(const fs::path& pdf, const std::string& mobile) {
        // One more than the commas: "a,b,c" is 3 recipients, and so 3 expected posts.
        const std::size_t recipients = static_cast<std::size_t>(std::count(mobile.begin(), mobile.end(), ',')) + 1;
        const pid_t pid = app->pid();
        // Both counts are taken before the drop file exists, so that earlier sends are not
        // mistaken for this one.
        const std::size_t before = sink.count();
        const std::size_t sent_lines = count_of(log_text(), "Sent to ");
        reset_peak(pid);
        const long idle = proc_status_kib(pid, "VmHWM:");  // the present size, just set

        const std::string xml = "<?xml version=\"1.0\"?><ENVELOPE><MOBILE>" + mobile +
                                "</MOBILE><VOUCHER>invoice</VOUCHER><PARTY>Acme Traders</PARTY><TRN_NO>INV-" +
                                std::to_string(drops) + "</TRN_NO><AMOUNT>1180.00</AMOUNT><PATH>" + pdf.string() +
                                "</PATH></ENVELOPE>";
        // The number goes up only here, after the XML has used it, so file name and TRN_NO agree
        // and no two drops share a name.
        const fs::path file = watched / ("INV-" + std::to_string(drops++) + ".xml");
        // Taken before the open, so writing the small file is part of the measured time.
        const auto created = Clock::now();
        {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, xml.data(), xml.size()) != static_cast<ssize_t>(xml.size())) return {};
            ::close(fd);
        }
        Run run;
        if (!sink.wait_for(before + recipients, 300s)) return run;
        // The peak is read once Dorvane has logged every result.
        testing::wait_until([&] { return count_of(log_text(), "Sent to ") >= sent_lines + recipients; }, 30s);
        // The sink appends posts in the order it serves them, so this drop's entries start at
        // index before.
        const auto posts = sink.posts();
        // A last byte that arrives 1240 ms after creation counts as 240 ms.
        run.wait_ms = ms(posts[before].last_byte - created - kSettle);
        run.connect_ms = ms(posts[before].accepted - created - kSettle);
        run.recipient_ms.push_back(run.wait_ms);
        // Each further entry is the gap to the request before it. Last bytes at 1240, 1300 and
        // 1355 ms give 240, 60 and 55.
        for (std::size_t i = 1; i < recipients; ++i)
            run.recipient_ms.push_back(ms(posts[before + i].last_byte - posts[before + i - 1].last_byte));
        run.rise_mib = static_cast<double>(proc_status_kib(pid, "VmHWM:") - idle) / 1024.0;
        run.body_size = posts[before].body_size;
        run.ok = true;
        return run;
    }

    struct CurlRun {
        bool ok = false;
        double wait_ms = 0;
        double peak_mib = 0;
        std::size_t body_size = 0;
    };

    // Posts the captured body with the curl program, to the same sink and path that Dorvane uses.
    CurlRun curl(const fs::path& body) {
        const std::size_t before = sink.count();
        const std::string key = std::string("X-Api-Key: ") + kKey;
        // The @ makes curl read the body from the file, and --data-binary sends it without
        // touching line breaks.
        const std::string data = "@" + body.string();
        const std::string url = sink.base() + "sendFile";
        std::vector<std::string> args = {"curl",
                                         "-s",
                                         "-o",
                                         "/dev/null",
                                         "-H",
                                         "accept: application/json",
                                         "-H",
                                         key,
                                         "-H",
                                         "Content-Type: application/json",
                                         "-H",
                                         "Expect:",
                                         "--data-binary",
                                         data,
                                         url};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Taken before the spawn, so curl's process start is part of its time.
        const auto started = Clock::now();
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return {};
        int status = 0;
        // wait4 fills this in for this one child, so ru_maxrss is the peak of this curl run alone,
        // in KiB on Linux.
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        CurlRun run;
        // curl has already exited here; the wait only gives the sink time to record the post.
        if (!sink.wait_for(before + 1, 10s) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
        const auto posts = sink.posts();
        run.wait_ms = ms(posts[before].last_byte - started);
        run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
        run.body_size = posts[before].body_size;
        run.ok = true;
        return run;
    }
};

void print_row(const char* what, const Figures& f, const char* unit = "ms") {
    std::printf("  %-46s median %8.1f %s   min %8.1f   max %8.1f   (n=%zu)\n", what, f.median(), unit, f.min(), f.max(),
                f.v.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1, so there is at least one pair.
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    Road road;
    if (!road.start()) return 1;
    std::printf("Dorvane (real binary, offscreen) vs curl --data-binary @body.json, same loopback sink, %d pairs\n",
                pairs);

    int failures = 0;
    for (const std::size_t mib : {30u, 150u}) {
        const fs::path pdf = road.dir / ("invoice-" + std::to_string(mib) + ".pdf");
        const fs::path body = road.dir / ("body-" + std::to_string(mib) + ".json");
        write_document(pdf, mib << 20);
        // Must come before the warm-up drop, whose request is the one written to body for curl to
        // replay.
        road.sink.capture_next(body);
        // Kept out of the figures. It supplies the body file and the size that each later request
        // is checked against.
        const auto warm = road.drop(pdf, "9876543210");
        if (!warm.ok) {
            std::fprintf(stderr, "the warm-up send of %zu MiB did not arrive\n", mib);
            return 1;
        }
        road.curl(body);  // warms curl's own files

        Figures ours, theirs, ratio, rise, curl_peak, connect;
        for (int i = 0; i < pairs; ++i) {
            const auto a = road.drop(pdf, "9876543210");
            const auto b = road.curl(body);
            // Another body size means the two did not send the same thing. The pair is then left
            // out of all six figures, so they stay matched run for run.
            if (!a.ok || !b.ok || a.body_size != warm.body_size || b.body_size != warm.body_size) {
                ++failures;
                continue;
            }
            ours.add(a.wait_ms);
            theirs.add(b.wait_ms);
            // Divided pair by pair, so the printed median is that of the ratios and not the ratio
            // of the two medians.
            ratio.add(a.wait_ms / b.wait_ms);
            rise.add(a.rise_mib);
            connect.add(a.connect_ms);
            curl_peak.add(b.peak_mib);
        }
        std::printf("\n%zu MiB document, body %.1f MiB\n", mib, static_cast<double>(warm.body_size) / (1 << 20));
        print_row("dorvane: creation -> last byte, minus 1 s", ours);
        print_row("curl: start -> last byte", theirs);
        print_row("ratio dorvane / curl (pair by pair)", ratio, "x ");
        print_row("dorvane: creation -> connection, minus 1 s", connect);
        print_row("dorvane peak RSS rise during the send", rise, "MiB");
        print_row("curl peak RSS (whole process)", curl_peak, "MiB");
    }

    // Three numbers on one drop file: the first request (as above) and what
    // each further one adds.
    {
        // Written by the 30 MiB round of the loop above, so that size has to stay in its list.
        const fs::path pdf = road.dir / "invoice-30.pdf";
        std::vector<Figures> each(3);
        for (int i = 0; i < pairs; ++i) {
            const auto a = road.drop(pdf, "9876543210,9876543211,9876543212");
            if (!a.ok) {
                ++failures;
                continue;
            }
            // each[0] holds the time from creation to the first request's last byte, each[1] and
            // each[2] the gaps that follow.
            for (std::size_t k = 0; k < 3; ++k) each[k].add(a.recipient_ms[k]);
        }
        std::printf("\n30 MiB document to three numbers\n");
        print_row("1st: creation -> its last byte, minus 1 s", each[0]);
        print_row("2nd: 1st last byte -> 2nd last byte", each[1]);
        print_row("3rd: 2nd last byte -> 3rd last byte", each[2]);
    }

    road.app->terminate();
    if (failures) std::fprintf(stderr, "%d runs failed or sent a body of another size\n", failures);
    // A single failed run is enough for exit code 1, even though the figures of the good runs have
    // been printed.
    return failures ? 1 : 0;
}
