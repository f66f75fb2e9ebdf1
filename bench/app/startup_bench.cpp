// Start-up against a yardstick: runs the application (DORVANE_STARTUP_PROBE)
// and two bare Qt 6 Widgets windows of the same size, one empty and one that
// shows a line of text, in turns, in fresh processes, and measures for each
// the time from exec to its first painted frame and its resident memory one
// second after exec. Prints the medians and the ratios against both (the
// targets, at most 1.5 x, are held against the window with text: a window
// that draws no text never loads a font, and every real window does).
//
// Given the gateway simulator, each round also runs the application against
// it, with a session waiting for its QR code to be scanned, and measures exec
// to the QR code painted in the window (target: at most 2 x the bare
// window's first paint + 100 ms, both bare windows printed).
//
//   bench_app_startup <dorvane> <bare_window> [rounds] [gateway_sim]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gateway_sim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Run {
    double first_paint_ms = -1;
    double qr_painted_ms = -1;
    long rss_kib = -1;
};

// One fresh process: exec -> first paint (its own stamp on the shared steady
// clock), and its memory at exec + 1 s.
Run run_once(const std::string& program, const std::vector<std::string>& env_extra, const char* arg = nullptr) {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 0, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const auto& e : env_extra) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program;
    std::string argument = arg ? arg : "";
    char* argv[] = {prog.data(), arg ? argument.data() : nullptr, nullptr};

    Run run;
    pid_t pid = 0;
    const auto start = Clock::now();
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return run;
    }
    std::thread memory([&] {
        std::this_thread::sleep_until(start + std::chrono::seconds(1));
        run.rss_kib = rss_kib(pid);
    });
    FILE* in = fdopen(out[0], "r");
    char line[1024];
    const auto since_start = [&](long long ns) {
        return static_cast<double>(
                   ns - std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) /
               1e6;
    };
    while (in && std::fgets(line, sizeof line, in)) {
        long long ns = 0;
        if (std::sscanf(line, "FIRST_PAINT %lld", &ns) == 1 && run.first_paint_ms < 0)
            run.first_paint_ms = since_start(ns);
        if (std::sscanf(line, "QR_PAINTED %lld", &ns) == 1 && run.qr_painted_ms < 0)
            run.qr_painted_ms = since_start(ns);
    }
    if (in) fclose(in);
    memory.join();
    int status = 0;
    waitpid(pid, &status, 0);
    return run;
}

// The gateway simulator on a free port, with the session "default" started
// and waiting for a scan for the whole run; its base URL is empty when it
// did not start.
dorvane::testing::GatewaySim start_simulator(const std::string& program, const std::string& dir) {
    return dorvane::testing::start_gateway_sim(
        {"--api-key", "bench-startup-key-0123456789", "--start-session", "default", "--start-delay", "0",
         "--link-after", "3600", "--qr-expire", "0", "--outbox", dir + "/outbox"},
        std::chrono::seconds(20), program);
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <dorvane> <bare_window> [rounds] [gateway_sim]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char tmpl[] = "/tmp/dorvane-bench-startup-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return 1;
    const std::string d = dir;
    std::filesystem::create_directories(d + "/home");
    const std::vector<std::string> app_env{"ALLUSERSPROFILE=" + d, "HOME=" + d + "/home", "DORVANE_LOCK_DIR=" + d,
                                           "DORVANE_STARTUP_PROBE=1"};
    // The application against the simulator keeps its settings apart.
    std::optional<dorvane::testing::GatewaySim> sim;
    std::vector<std::string> qr_env;
    if (argc > 4) {
        sim.emplace(start_simulator(argv[4], d));
        if (sim->base_url().empty()) {
            std::fprintf(stderr, "the gateway simulator %s did not start\n", argv[4]);
            sim.reset();
            std::filesystem::remove_all(d);
            return 1;
        }
        std::filesystem::create_directories(d + "/qr/Dorvane");
        std::filesystem::create_directories(d + "/qr/home");
        std::ofstream(d + "/qr/Dorvane/config.json")
            << R"({"whatsapp": {"api_key": "bench-startup-key-0123456789", "session": "default", "base_url": ")"
            << sim->base_url() << "\"}}\n";
        qr_env = {"ALLUSERSPROFILE=" + d + "/qr", "HOME=" + d + "/qr/home", "DORVANE_LOCK_DIR=" + d + "/qr",
                  "DORVANE_STARTUP_PROBE=qr"};
    }
    // A first run of each makes the configuration and warms the file cache.
    (void)run_once(argv[1], app_env);
    if (sim) (void)run_once(argv[1], qr_env);
    (void)run_once(argv[2], {});
    (void)run_once(argv[2], {}, "text");

    struct Series {
        std::vector<double> paint, rss, paint_ratio, rss_ratio;
    };
    Series app, blank, text;
    std::vector<double> qr, qr_first_paint, qr_blank_budget, qr_text_budget;
    for (int i = 0; i < rounds; ++i) {
        const Run a = run_once(argv[1], app_env);
        const Run b = run_once(argv[2], {});
        const Run t = run_once(argv[2], {}, "text");
        const Run q = sim ? run_once(argv[1], qr_env) : Run{};
        if (a.first_paint_ms < 0 || b.first_paint_ms < 0 || t.first_paint_ms < 0) continue;
        if (sim) {
            if (q.qr_painted_ms < 0) {
                std::fprintf(stderr, "round %d: no QR code painted\n", i + 1);
                continue;
            }
            qr.push_back(q.qr_painted_ms);
            qr_first_paint.push_back(q.first_paint_ms);
            // The target's room left: 2 x the bare paint + 100 ms, less the QR.
            qr_blank_budget.push_back(2 * b.first_paint_ms + 100 - q.qr_painted_ms);
            qr_text_budget.push_back(2 * t.first_paint_ms + 100 - q.qr_painted_ms);
        }
        app.paint.push_back(a.first_paint_ms);
        app.rss.push_back(static_cast<double>(a.rss_kib));
        for (auto [series, run] : {std::pair{&blank, b}, std::pair{&text, t}}) {
            series->paint.push_back(run.first_paint_ms);
            series->rss.push_back(static_cast<double>(run.rss_kib));
            series->paint_ratio.push_back(a.first_paint_ms / run.first_paint_ms);
            series->rss_ratio.push_back(static_cast<double>(a.rss_kib) / static_cast<double>(run.rss_kib));
        }
    }
    const bool with_sim = sim.has_value();
    sim.reset();
    std::filesystem::remove_all(d);
    std::printf("rounds: %zu (platform %s)\n", app.paint.size(), std::getenv("QT_QPA_PLATFORM"));
    std::printf(
        "exec to first painted frame (medians): Dorvane %.1f ms, bare window with text %.1f ms, empty %.1f ms\n",
        median(app.paint), median(text.paint), median(blank.paint));
    std::printf(
        "resident memory at exec + 1 s (medians): Dorvane %.1f MiB, bare window with text %.1f MiB, empty %.1f MiB\n",
        median(app.rss) / 1024, median(text.rss) / 1024, median(blank.rss) / 1024);
    std::printf("against the bare window with text (targets <= 1.5): first paint %.2f, memory %.2f\n",
                median(text.paint_ratio), median(text.rss_ratio));
    std::printf("against the empty bare window: first paint %.2f, memory %.2f\n", median(blank.paint_ratio),
                median(blank.rss_ratio));
    if (with_sim) {
        std::printf(
            "exec to the gateway's QR code painted (medians): Dorvane %.1f ms (its first paint %.1f ms); "
            "target 2 x bare + 100 ms: %.1f ms (with text), %.1f ms (empty)\n",
            median(qr), median(qr_first_paint), 2 * median(text.paint) + 100, 2 * median(blank.paint) + 100);
        std::printf("room left under the target (medians of each round's): %.1f ms (with text), %.1f ms (empty)\n",
                    median(qr_text_budget), median(qr_blank_budget));
    }
    return app.paint.empty() || (with_sim && qr.empty()) ? 1 : 0;
}
