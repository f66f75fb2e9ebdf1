// Start-up against a yardstick: runs the application (DORVANE_STARTUP_PROBE)
// and a bare Qt 6 Widgets window of the same size, alternately, in fresh
// processes, and measures for each the time from exec to its first painted
// frame and its resident memory one second after exec. Prints the medians
// and the ratios (targets: at most 1.5 x the bare window).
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
Run run_once(const std::string& program, const std::vector<std::string>& env_extra) {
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
    char* argv[] = {prog.data(), nullptr};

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

    std::vector<double> app_paint, bare_paint, app_rss, bare_rss, paint_ratio, rss_ratio;
    for (int i = 0; i < rounds; ++i) {
        const Run a = run_once(argv[1], app_env);
        const Run b = run_once(argv[2], {});
        if (a.first_paint_ms < 0 || b.first_paint_ms < 0) continue;
        app_paint.push_back(a.first_paint_ms);
        bare_paint.push_back(b.first_paint_ms);
        app_rss.push_back(static_cast<double>(a.rss_kib));
        bare_rss.push_back(static_cast<double>(b.rss_kib));
        paint_ratio.push_back(a.first_paint_ms / b.first_paint_ms);
        rss_ratio.push_back(static_cast<double>(a.rss_kib) / static_cast<double>(b.rss_kib));
    }
    std::filesystem::remove_all(d);
    std::printf("rounds: %zu (platform %s)\n", app_paint.size(), std::getenv("QT_QPA_PLATFORM"));
    std::printf("exec to first painted frame: Dorvane %.1f ms, bare Qt window %.1f ms (medians)\n", median(app_paint),
                median(bare_paint));
    std::printf("ratio (median of the rounds' ratios): %.2f (target <= 1.5)\n", median(paint_ratio));
    std::printf("resident memory at exec + 1 s: Dorvane %.1f MiB, bare %.1f MiB; ratio %.2f (target <= 1.5)\n",
                median(app_rss) / 1024, median(bare_rss) / 1024, median(rss_ratio));
    return app_paint.empty() ? 1 : 0;
}
