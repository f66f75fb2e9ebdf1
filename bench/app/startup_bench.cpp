// Start-up against a yardstick: runs the application (DORVANE_STARTUP_PROBE)
// and two bare Qt 6 Widgets windows of the same size, one empty and one that
// shows a line of text, in turns, in fresh processes, and measures for each
// the time from exec to its first painted frame and its resident memory one
// second after exec. Prints the medians and the ratios against both (the
// targets, at most 1.5 x, are held against the window with text: a window
// that draws no text never loads a font, and every real window does).
//
//   bench_app_startup <dorvane> <bare_window> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    while (in && std::fgets(line, sizeof line, in)) {
        long long ns = 0;
        if (std::sscanf(line, "FIRST_PAINT %lld", &ns) == 1 && run.first_paint_ms < 0)
            run.first_paint_ms =
                static_cast<double>(
                    ns - std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) /
                1e6;
    }
    if (in) fclose(in);
    memory.join();
    int status = 0;
    waitpid(pid, &status, 0);
    return run;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <dorvane> <bare_window> [rounds]\n", argv[0]);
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
    // A first run of each makes the configuration and warms the file cache.
    (void)run_once(argv[1], app_env);
    (void)run_once(argv[2], {});
    (void)run_once(argv[2], {}, "text");

    struct Series {
        std::vector<double> paint, rss, paint_ratio, rss_ratio;
    };
    Series app, blank, text;
    for (int i = 0; i < rounds; ++i) {
        const Run a = run_once(argv[1], app_env);
        const Run b = run_once(argv[2], {});
        const Run t = run_once(argv[2], {}, "text");
        if (a.first_paint_ms < 0 || b.first_paint_ms < 0 || t.first_paint_ms < 0) continue;
        app.paint.push_back(a.first_paint_ms);
        app.rss.push_back(static_cast<double>(a.rss_kib));
        for (auto [series, run] : {std::pair{&blank, b}, std::pair{&text, t}}) {
            series->paint.push_back(run.first_paint_ms);
            series->rss.push_back(static_cast<double>(run.rss_kib));
            series->paint_ratio.push_back(a.first_paint_ms / run.first_paint_ms);
            series->rss_ratio.push_back(static_cast<double>(a.rss_kib) / static_cast<double>(run.rss_kib));
        }
    }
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
    return app.paint.empty() ? 1 : 0;
}
