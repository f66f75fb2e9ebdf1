// Measures the window: time from the start of the process to the first
// painted window, resident memory after start, and a burst of 20 000 log
// lines reaching the Live Log (how long it takes and the longest time the
// UI thread was blocked meanwhile). Runs itself five times in fresh
// processes and prints the medians.
//
// With --click: a click-to-repaint probe while Restart waits 8 s for a
// gateway on 127.0.0.1: a click on the theme button every 250 ms, and the
// time from the click to the next painted frame (target <= 100 ms).
//
//   bench_app            the five runs and the medians
//   bench_app --once     one run, one line of figures
//   bench_app --click    the click-to-repaint probe
#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/main_window.h"
#include "app/startup.h"
#include "common/log.h"
#include "configuration/config.h"
#include "loopback_server.h"
#include "scripted_dialogs.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point process_start = Clock::now();

// A day and more of a dead gateway's lines (about 52 000 a day).
constexpr int kBurst = 220000;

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
    auto log_queue = dorvane::app::setup_logging(dir / "logs");
    if (!log_queue) return 1;
    dorvane::app::MainWindowOptions options;
    options.log_queue = *log_queue;
    auto* window = new dorvane::app::MainWindow(options);
    PaintWatch watch;
    window->installEventFilter(&watch);
    window->show();
    while (!watch.painted) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const double first_paint_ms = ms_since(process_start);

    process_for(1000);
    const long rss = rss_kib();

    auto* text = window->findChild<QPlainTextEdit*>("log_text");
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
    for (int i = 0; i < kBurst; ++i)
        dorvane::log::info("Burst line {} of the benchmark, long enough to wrap a little on a narrow window", i);
    // The lines were logged with the UI thread busy logging them; what is
    // measured is the UI thread taking them in.
    last_tick = Clock::now();
    // The Live Log keeps the newest lines only: the burst is in when its last
    // line is.
    const QString last_line = QStringLiteral("Burst line %1 of the benchmark").arg(kBurst - 1);
    while (!text->document()->lastBlock().text().startsWith(last_line))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double burst_ms = ms_since(burst_start);
    process_for(300);
    const long rss_after = rss_kib();

    std::printf("FIGURES %.1f %ld %.1f %.1f %ld %d\n", first_paint_ms, rss, burst_ms, longest_gap, rss_after,
                text->blockCount());
    std::fflush(stdout);
    std::_Exit(0);
}

// Paint events anywhere in the application, counted.
class AnyPaint final : public QObject {
public:
    Clock::time_point last{};
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) last = Clock::now();
        return false;
    }
};

int click_probe(int argc, char** argv) {
    dorvane::testing::TempDir dir;
    setenv("ALLUSERSPROFILE", dir.path().c_str(), 1);
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    dorvane::log::remove_all_handlers();

    httplib::Server gateway;
    gateway.Get(R"(/api/sessions/([^/]+))", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"name":"default","status":"STARTING"})", "application/json");
    });
    gateway.Post(R"(/api/sessions/([^/]+)/restart)", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::seconds(8));
        res.set_content(R"({"ok":true})", "application/json");
    });
    dorvane::testing::LoopbackServer serving(gateway);
    {
        dorvane::configuration::Config cfg;
        cfg.set({"whatsapp", "api_key"}, "bench-key");
        cfg.set({"whatsapp", "session"}, "default");
        cfg.set({"whatsapp", "base_url"}, "http://127.0.0.1:" + std::to_string(serving.port()) + "/api/");
    }
    auto dialogs = std::make_shared<dorvane::ScriptedDialogs>();
    dialogs->queue_answer(dorvane::Dialogs::Answer::Yes);
    dorvane::app::MainWindowOptions options;
    options.dialogs = dialogs;
    options.worker_pauses = {std::chrono::minutes(10), std::chrono::minutes(10)};
    auto* window = new dorvane::app::MainWindow(options);
    window->show();
    process_for(500);

    AnyPaint paints;
    app.installEventFilter(&paints);
    auto* theme = window->findChild<QPushButton*>("theme_button");
    window->findChild<QPushButton*>("restart_button")->click();
    std::vector<double> latencies;
    const auto end = Clock::now() + std::chrono::milliseconds(7500);
    while (Clock::now() < end && window->busy()) {
        const QPointF at(theme->width() / 2.0, theme->height() / 2.0);
        const QPointF global = theme->mapToGlobal(at);
        const auto clicked = Clock::now();
        QCoreApplication::postEvent(theme, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                                           Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(theme, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                                           Qt::NoButton, Qt::NoModifier));
        while (paints.last < clicked && Clock::now() < clicked + std::chrono::seconds(10))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        latencies.push_back(std::chrono::duration<double, std::milli>(paints.last - clicked).count());
        process_for(250);
    }
    const bool was_busy = !latencies.empty();
    while (window->busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::sort(latencies.begin(), latencies.end());
    std::printf("clicks during the 8 s Restart: %zu (window busy throughout: %s)\n", latencies.size(),
                was_busy ? "yes" : "no");
    if (!latencies.empty())
        std::printf("click to repaint: median %.1f ms, worst %.1f ms (target <= 100 ms)\n",
                    latencies[latencies.size() / 2], latencies.back());
    std::printf("dialogs shown after it: %zu\n", dialogs->shown().size());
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
    if (argc > 1 && std::string(argv[1]) == "--click") return click_probe(argc, argv);

    std::vector<double> paint, rss, burst, gap, rss_after, kept;
    for (int run = 0; run < 5; ++run) {
        std::string cmd = "\"";
        cmd += argv[0];
        cmd += "\" --once";
        FILE* p = popen(cmd.c_str(), "r");
        double a = 0, c = 0, d = 0;
        long b = 0, e = 0;
        int f = 0;
        // The configuration store writes its own lines to standard output.
        char line[512];
        while (p && std::fgets(line, sizeof line, p)) {
            if (std::sscanf(line, "FIGURES %lf %ld %lf %lf %ld %d", &a, &b, &c, &d, &e, &f) != 6) continue;
            kept.push_back(f);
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
    std::printf("220 000 log lines into the Live Log: %.1f ms (median); lines kept %.0f\n", median(burst),
                median(kept));
    std::printf("longest UI-thread block during the burst: %.1f ms (median; target <= 100 ms)\n", median(gap));
    std::printf("resident memory after the burst: %.1f MiB (median)\n", median(rss_after) / 1024.0);
    return paint.empty() ? 1 : 0;
}
