// Measures the drop-file path end to end and prints the figures:
//  1. latency from the creation of a drop file to the arrival of its sendFile
//     request at a loopback gateway, minus the settle wait (median, p90);
//  2. a burst of 300 drop files within one second across two folders, with a
//     shortened settle wait: all processed, in creation order;
//  3. resident memory before and after 1 000 files.
// Run: build/dispatch_bench

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "dispatch/folder_watcher.h"
#include "loopback_gateway.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using namespace dorvane;

namespace {

// Reads the file word by word: the first word of each line is its key, and the rest of a line that
// isn't wanted is skipped up to its newline. The figure is in KiB; -1 means the file could not be
// read or held no such key.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long v = 0;
            in >> v;
            return v;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

double ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. The index is rounded down: with
// 200 samples and p 0.9, 0.9 x 199 = 179.1 picks index 179, the 180th smallest. The vector must
// not be empty, since size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The order of the members matters: the folder comes first because the environment variable and
// the paths are built from it. The watcher is declared last, so it is destroyed first, while the
// gateway and the folders still exist. The constructor body, which writes the configuration, runs
// before start() can be called.
struct Bench {
    testing::TempDir root;
    testing::EnvGuard env{"ALLUSERSPROFILE", root.path().string()};
    testing::LoopbackGateway gateway;
    fs::path a = root / "a";
    fs::path b = root / "b";
    fs::path pdf = root / "doc.pdf";

    Bench() {
        fs::create_directories(a);
        fs::create_directories(b);
        testing::write_file(pdf, "%PDF-1.4\n" + std::string(20000, 'x') + "\n%%EOF\n");
        testing::write_test_config(root.path(), gateway.base_url(), a.string() + ";" + b.string());
    }
    dispatch::FolderWatcher watcher;
    void start(milliseconds settle) { (void)watcher.start({{a.string(), b.string()}, {settle, 5000ms}}); }
    void stop() { watcher.stop(); }
    // The number travels as the message text, so a file made with drop(7) should reach the gateway
    // with the caption "7"; burst() relies on this to check the order.
    std::string drop(int n) const { return testing::drop_file("9876543210", pdf, fmt::format("<TEXT>{}</TEXT>", n)); }
};

void latency(milliseconds settle, int rounds) {
    Bench bench;
    bench.start(settle);
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        // Taken before the write, so the time to create the file is part of the sample.
        const auto t0 = steady_clock::now();
        testing::write_file(bench.a / fmt::format("l{}.xml", i), bench.drop(i));
        // The gateway counts from its start, so round i waits for i + 1 requests in total. Waiting
        // here also keeps one file in flight at a time.
        if (!bench.gateway.wait_received(static_cast<std::size_t>(i + 1), 30s)) {
            std::printf("latency: file %d not sent\n", i);
            return;
        }
        samples.push_back(ms(bench.gateway.last_arrival() - t0) - static_cast<double>(settle.count()));
    }
    bench.stop();
    std::printf("latency (settle %lld ms, %d files): median %.2f ms, p90 %.2f ms, max %.2f ms after the wait\n",
                static_cast<long long>(settle.count()), rounds, percentile(samples, 0.5), percentile(samples, 0.9),
                *std::max_element(samples.begin(), samples.end()));
}

void burst() {
    Bench bench;
    bench.start(1ms);
    constexpr int kFiles = 300;
    const auto begin = steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
        testing::write_file((i % 2 ? bench.b : bench.a) / fmt::format("burst{}.xml", i), bench.drop(i));
        // Deadlines are counted from the start, not from the last write, so a slow write doesn't
        // delay those after it. The step is 1000000 / 300 = 3333 microseconds, which puts the last
        // deadline at 999.9 ms.
        std::this_thread::sleep_until(begin + microseconds(1000000 / kFiles) * (i + 1));
    }
    const double created_ms = ms(steady_clock::now() - begin);
    const bool all = bench.gateway.wait_received(kFiles, 120s);
    const double done_ms = ms(steady_clock::now() - begin);
    const auto sends = bench.gateway.sends();
    // A missing or extra request already fails the check; otherwise the loop stops at the first
    // caption that differs from its position.
    bool in_order = sends.size() == kFiles;
    for (std::size_t i = 0; in_order && i < sends.size(); ++i) in_order = sends[i].caption == std::to_string(i);
    bench.stop();
    std::printf(
        "burst: %d files created in %.0f ms across two folders; %zu sent (%s), %s; last sent %.0f ms after "
        "the first creation\n",
        kFiles, created_ms, sends.size(), all ? "none lost" : "SOME LOST",
        in_order ? "in creation order" : "OUT OF ORDER", done_ms);
}

void memory() {
    Bench bench;
    // The gateway lives in this process, so requests it kept would be counted in the memory
    // measured here.
    bench.gateway.keep_records(false);
    bench.start(0ms);
    // Numbering carries on between calls, because the wait compares with the gateway's running
    // total: the second call starts at file 100 and first waits for 101 requests.
    auto run = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            testing::write_file(bench.a / fmt::format("m{}.xml", i), bench.drop(i));
            if (!bench.gateway.wait_received(static_cast<std::size_t>(i + 1), 30s)) return false;
        }
        return true;
    };
    run(0, 100);  // warm-up: allocator pools, connections, the template store
    const long before = rss_kib();
    const bool ok = run(100, 1100);
    const long after = rss_kib();
    bench.stop();
    std::printf("memory: RSS %ld KiB after 100 files, %ld KiB after 1 000 more (%+ld KiB)%s\n", before, after,
                after - before, ok ? "" : " (NOT ALL SENT)");
}

}  // namespace

int main() {
    // No log destination: the figures are about the path, not the log file.
    log::remove_all_handlers();
    latency(0ms, 200);
    latency(1000ms, 5);
    burst();
    memory();
    return 0;
}
