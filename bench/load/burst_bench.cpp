// Measures a burst side by side with single files, in one run, at the
// product's 1 s settle wait: first one drop file at a time (five rounds; the
// median less the wait is the time of one file's sends), then N drop files
// (default 1000) written at once. Each file has three recipients. A burst
// whose waits overlap takes about 1 s + N x one file's sends; the program
// prints both and their ratio.
//
//   load_burst_bench [files]
// Exits 1 when a send is missing or out of order.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/log.h"
#include "common/log_handlers.h"
#include "voucher_load.h"

int main(int argc, char** argv) {
    using namespace dorvane;
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const dispatch::WatcherTimings product{};  // settle 1 s

    std::random_device rd;
    auto run_in_fresh_root = [&](std::size_t n) {
        const load::fs::path root = load::fs::temp_directory_path() / ("dorvane-burst-" + std::to_string(rd()));
        load::fs::create_directories(root);
        setenv("ALLUSERSPROFILE", root.c_str(), 1);
        load::Figures f;
        {
            load::VoucherLoad run(root, product);
            if (const std::string failure = run.start(); !failure.empty()) {
                std::fprintf(stderr, "%s\n", failure.c_str());
                std::exit(1);
            }
            f = run.run(n, std::chrono::microseconds(0), std::chrono::seconds(3600));
        }
        std::error_code ec;
        load::fs::remove_all(root, ec);
        return f;
    };

    std::vector<double> singles;
    for (int i = 0; i < 5; ++i) {
        const load::Figures f = run_in_fresh_root(1);
        if (!f.finished || f.received != f.expected_sends) return 1;
        singles.push_back(f.seconds);
    }
    std::sort(singles.begin(), singles.end());
    const double settle = std::chrono::duration<double>(product.settle_wait).count();
    const double one_file = singles[singles.size() / 2] - settle;

    const load::Figures burst = run_in_fresh_root(files);
    const double expected = settle + static_cast<double>(files) * one_file;
    std::printf("one file (3 sends): %.2f ms after the %.0f ms wait (median of 5)\n", 1000.0 * one_file,
                1000.0 * settle);
    std::printf("burst of %zu files: %.2f s wall; 1 s + %zu x one file = %.2f s; ratio %.2f\n", files, burst.seconds,
                files, expected, burst.seconds / expected);
    std::printf("sends expected %zu, arrived %zu, out of order %zu\n", burst.expected_sends, burst.received,
                burst.out_of_order);
    return burst.finished && burst.received == burst.expected_sends && burst.out_of_order == 0 ? 0 : 1;
}
