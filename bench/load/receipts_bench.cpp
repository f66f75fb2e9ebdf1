// Measures what following delivery costs a burst: N drop files (default
// 300, three recipients each, every number a new one) written at once into
// the watched folder, sent to the gateway simulator with a sent history,
// once with receipts off (no number check, no ack poller: sending as it was)
// and once with them on (each number checked before its first send, the ack
// poller running beside the sends), alternating, in one run. Prints each
// round, the medians and their ratio (the aim: at most 1.1).
//
//   load_receipts_bench [files] [rounds]
// Exits 1 when a send is missing or out of order.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "dispatch/ack_poller.h"
#include "voucher_load.h"

int main(int argc, char** argv) {
    using namespace dorvane;
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    std::random_device rd;
    auto burst = [&](bool receipts) {
        const load::fs::path root = load::fs::temp_directory_path() / ("dorvane-receipts-" + std::to_string(rd()));
        load::fs::create_directories(root / "Dorvane");
        setenv("ALLUSERSPROFILE", root.c_str(), 1);
        dispatch::WatcherTimings timings;
        timings.settle_wait = std::chrono::milliseconds(100);
        timings.number_check.enabled = receipts;
        load::Figures f;
        {
            auto history = std::make_shared<history::History>(history::History::file_in(root / "Dorvane"));
            load::VoucherLoad run(root, timings, history);
            if (const std::string failure = run.start(); !failure.empty()) {
                std::fprintf(stderr, "%s\n", failure.c_str());
                std::exit(1);
            }
            std::optional<dispatch::AckPoller> acks;
            if (receipts) {
                // The product's waits, except the first ask: at once, so
                // that the poller asks while the burst is sent.
                dispatch::AckPollerOptions options;
                options.first = std::chrono::milliseconds(0);
                acks.emplace(history, options);
                (void)acks->start();
                acks->session_works({load::VoucherLoad::api_key(), "default", run.base_url()});
            }
            f = run.run(files, std::chrono::microseconds(0), std::chrono::seconds(3600));
            if (acks) acks->join(std::chrono::seconds(5));
        }
        std::error_code ec;
        load::fs::remove_all(root, ec);
        if (!f.finished || f.received != f.expected_sends || f.out_of_order != 0) {
            std::fprintf(stderr, "receipts %s: sends expected %zu, arrived %zu, out of order %zu\n",
                         receipts ? "on" : "off", f.expected_sends, f.received, f.out_of_order);
            std::exit(1);
        }
        std::printf("receipts %-3s: %zu files, %zu sends in %.3f s\n", receipts ? "on" : "off", files, f.received,
                    f.seconds);
        std::fflush(stdout);
        return f.seconds;
    };

    std::vector<double> off, on;
    for (int r = 0; r < rounds; ++r) {
        off.push_back(burst(false));
        on.push_back(burst(true));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double m_off = median(off), m_on = median(on);
    std::printf("median of %d: off %.3f s, on %.3f s; ratio %.3f\n", rounds, m_off, m_on, m_on / m_off);
    return 0;
}
