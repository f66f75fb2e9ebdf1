// Measures the road of many vouchers: N drop files (default 1000) with three
// recipients each, exported back to back into a watched folder, through the
// real folder watcher and drop-file processing to the gateway simulator.
// Prints the time, the sends per second, whether every send arrived in order,
// and the resident memory after the first tenth and at the end (flat memory
// shows as a small difference). The log goes to a daily file as in the
// application.
//
//   load_voucher_bench [files] [settle-ms]
// Exits 1 when a send is missing or out of order.

#include <cstdio>
#include <cstdlib>
#include <random>

#include "common/log.h"
#include "common/log_handlers.h"
#include "voucher_load.h"

int main(int argc, char** argv) {
    using namespace dorvane;
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const long settle_ms = argc > 2 ? std::atol(argv[2]) : 1;

    std::random_device rd;
    const load::fs::path root = load::fs::temp_directory_path() / ("dorvane-load-" + std::to_string(rd()));
    load::fs::create_directories(root);
    setenv("ALLUSERSPROFILE", root.c_str(), 1);
    auto file = log::FileHandler::open(root / "bench.log");
    if (file) log::add_handler(*file);

    const long rss_start = load::rss_kib();
    load::Figures f;
    {
        load::VoucherLoad run(root, {std::chrono::milliseconds(settle_ms), std::chrono::milliseconds(5000)});
        if (const std::string failure = run.start(); !failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        f = run.run(files, std::chrono::microseconds(0), std::chrono::seconds(1800));
    }
    log::remove_all_handlers();
    std::error_code ec;
    load::fs::remove_all(root, ec);

    std::printf("files %zu, sends expected %zu, arrived %zu, out of order %zu\n", f.files, f.expected_sends, f.received,
                f.out_of_order);
    std::printf("time %.2f s, %.1f sends/s, %.2f ms per file (settle wait %ld ms)\n", f.seconds,
                static_cast<double>(f.received) / f.seconds, 1000.0 * f.seconds / static_cast<double>(f.files),
                settle_ms);
    std::printf(
        "RSS at start %ld KiB, after the first tenth %ld KiB, at the end %ld KiB (growth %ld KiB); "
        "simulator %ld KiB\n",
        rss_start, f.rss_after_warmup_kib, f.rss_after_kib, f.rss_after_kib - f.rss_after_warmup_kib, f.sim_rss_kib);
    return f.finished && f.received == f.expected_sends && f.out_of_order == 0 ? 0 : 1;
}
