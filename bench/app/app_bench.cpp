// Measures the window: time from the start of the process to the first
// painted window, resident memory after start, and a burst of 20 000 log
// lines reaching the Live Log (how long it takes and the longest time the
// UI thread was blocked meanwhile). Runs itself five times in fresh
// processes and prints the medians.
//
//   bench_app            the five runs and the medians
//   bench_app --once     one run, one line of figures
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/startup.h"
#include "common/log.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point process_start = Clock::now();

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

class PaintWatch final : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) painted = true;
        return false;
    }
};

void process_for(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

int once(int argc, char** argv) {
    dorvane::testing::TempDir dir;
    setenv("ALLUSERSPROFILE", dir.path().c_str(), 1);
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    auto log_q = dorvane::app::setup_logging(dir / "logs");
    if (!log_q) return 1;
    dorvane::app::MainWindowOptions options;
    options.log_q = *log_q;
    auto* window = new dorvane::app::MainWindow(options);
    PaintWatch watch;
    window->installEventFilter(&watch);
    window->show();
    while (!watch.painted) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const double first_paint_ms = ms_since(process_start);

    process_for(1000);
    const long rss = rss_kib();

    auto* text = window->findChild<QPlainTextEdit*>("log_text");
    const int blocks_before = text->blockCount();
    double longest_gap = 0;
    Clock::time_point last_tick = Clock::now();
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest_gap = std::max(longest_gap, ms_since(last_tick));
        last_tick = Clock::now();
    });
    ticker.start(5);
    const auto burst_start = Clock::now();
    for (int i = 0; i < 20000; ++i)
        dorvane::log::info("Burst line {} of the benchmark, long enough to wrap a little on a narrow window", i);
    // The lines were logged with the UI thread busy logging them; what is
    // measured is the UI thread taking them in.
    last_tick = Clock::now();
    while (text->blockCount() < blocks_before + 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double burst_ms = ms_since(burst_start);
    process_for(300);
    const long rss_after = rss_kib();

    std::printf("FIGURES %.1f %ld %.1f %.1f %ld\n", first_paint_ms, rss, burst_ms, longest_gap, rss_after);
    std::fflush(stdout);
    std::_Exit(0);
}

double median(std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--once") return once(argc, argv);

    std::vector<double> paint, rss, burst, gap, rss_after;
    for (int run = 0; run < 5; ++run) {
        std::string cmd = "\"";
        cmd += argv[0];
        cmd += "\" --once";
        FILE* p = popen(cmd.c_str(), "r");
        double a = 0, c = 0, d = 0;
        long b = 0, e = 0;
        // The configuration store writes its own lines to standard output.
        char line[512];
        while (p && std::fgets(line, sizeof line, p)) {
            if (std::sscanf(line, "FIGURES %lf %ld %lf %lf %ld", &a, &b, &c, &d, &e) != 5) continue;
            paint.push_back(a);
            rss.push_back(static_cast<double>(b));
            burst.push_back(c);
            gap.push_back(d);
            rss_after.push_back(static_cast<double>(e));
        }
        if (p) pclose(p);
    }
    std::printf("runs: %zu\n", paint.size());
    std::printf("start to first painted window: %.1f ms (median)\n", median(paint));
    std::printf("resident memory 1 s after start: %.1f MiB (median)\n", median(rss) / 1024.0);
    std::printf("20 000 log lines into the Live Log: %.1f ms (median)\n", median(burst));
    std::printf("longest UI-thread block during the burst: %.1f ms (median; target <= 100 ms)\n", median(gap));
    std::printf("resident memory after the burst: %.1f MiB (median)\n", median(rss_after) / 1024.0);
    return paint.empty() ? 1 : 0;
}
