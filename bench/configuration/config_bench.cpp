// One construction of a configuration store over the default file (load,
// merge, unseal, migrations, the final save flushed to disk), the same with a
// sealed API key, and the floor they are measured against: reading and
// atomically replacing a file of the same size with plain system calls.
// Beside them, what a reader of the settings pays instead: a snapshot of the
// settings in force when the file has not changed.
//
// Run: build/config_bench --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
// The store's lines go to /dev/null while a benchmark runs.

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "configuration/config.h"
#include "configuration/installation.h"
#include "configuration/json_format.h"
#include "configuration/settings_store.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using dorvane::configuration::Config;

// A fresh shared-data folder and machine id for one benchmark, removed after.
class Scratch {
public:
    Scratch() {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("dorvane-bench-" + std::to_string(rd()));
        fs::create_directories(dir_);
        const fs::path id = dir_ / "machine-id";
        write_all(id, "5f0c3e2a9b7d4c1e8a6f2b3c4d5e6f70\n");
        setenv("ALLUSERSPROFILE", dir_.c_str(), 1);
        setenv("DORVANE_MACHINE_ID_FILE", id.c_str(), 1);
        // Keep the store's lines off the report.
        saved_stdout_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~Scratch() {
        fflush(stdout);
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

    static void write_all(const fs::path& file, const std::string& text) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
        close(fd);
    }

private:
    fs::path dir_;
    int saved_stdout_ = -1;
};

void BM_ConstructDefaultStore(benchmark::State& state) {
    Scratch scratch;
    { Config first; }
    for (auto _ : state) {
        Config store;
        benchmark::DoNotOptimize(store.config());
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(scratch.dir() / "Dorvane" / "config.json"));
}
BENCHMARK(BM_ConstructDefaultStore)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ConstructStoreWithSealedKey(benchmark::State& state) {
    Scratch scratch;
    {
        Config first;
        first.set({"whatsapp", "api_key"}, "dvk_0123456789abcdefghijABCDEFGHIJ01");
        first.set({"whatsapp", "session"}, "shop01");
    }
    for (auto _ : state) {
        Config store;
        benchmark::DoNotOptimize(store.config());
    }
}
BENCHMARK(BM_ConstructStoreWithSealedKey)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What every reader pays now: the settings in force when config.json has
// not changed since the last load (the folder from the environment, two
// looks at the file, a shared pointer handed out).
void BM_SnapshotOfUnchangedFile(benchmark::State& state) {
    Scratch scratch;
    dorvane::configuration::SettingsStore store;
    {
        Config first;
        first.set({"whatsapp", "api_key"}, "dvk_0123456789abcdefghijABCDEFGHIJ01");
        first.set({"whatsapp", "session"}, "shop01");
    }
    (void)store.current();
    for (auto _ : state) benchmark::DoNotOptimize(store.current());
    if (store.loads() != 1) state.SkipWithError("the store loaded the file again");
}
BENCHMARK(BM_SnapshotOfUnchangedFile)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same from eight threads at once.
void BM_SnapshotOfUnchangedFileThreads(benchmark::State& state) {
    static dorvane::configuration::SettingsStore* store = nullptr;
    static Scratch* scratch = nullptr;
    if (state.thread_index() == 0) {
        scratch = new Scratch;
        store = new dorvane::configuration::SettingsStore;
        (void)store->current();
    }
    for (auto _ : state) benchmark::DoNotOptimize(store->current());
    if (state.thread_index() == 0) {
        delete store;
        delete scratch;
    }
}
BENCHMARK(BM_SnapshotOfUnchangedFileThreads)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// read, then write a temporary file, fsync, rename over the target, fsync
// the folder: the least a whole-file replace can cost.
void BM_FloorReadAndReplace(benchmark::State& state) {
    Scratch scratch;
    { Config first; }
    const fs::path target = scratch.dir() / "Dorvane" / "config.json";
    const fs::path temp = scratch.dir() / "Dorvane" / ".config.json.tmp";
    const fs::path folder = target.parent_path();
    std::string buffer(fs::file_size(target), '\0');
    for (auto _ : state) {
        int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = read(fd, buffer.data(), buffer.size());
        close(fd);
        if (got != static_cast<ssize_t>(buffer.size())) abort();

        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (write(fd, buffer.data(), buffer.size()) != got) abort();
        fsync(fd);
        close(fd);
        rename(temp.c_str(), target.c_str());
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fsync(dir);
        close(dir);
    }
    state.counters["file_bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_FloorReadAndReplace)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The in-memory share of a construction: parsing the default file's text and
// writing it back.
void BM_ParseAndWriteDefaultText(benchmark::State& state) {
    Scratch scratch;
    { Config first; }
    const fs::path target = scratch.dir() / "Dorvane" / "config.json";
    std::string text(fs::file_size(target), '\0');
    const int fd = open(target.c_str(), O_RDONLY);
    if (read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
    for (auto _ : state) {
        auto parsed = dorvane::configuration::parse_config_text(text);
        benchmark::DoNotOptimize(
            dorvane::configuration::dump_config_text(std::get<dorvane::configuration::Json>(parsed)));
    }
}
BENCHMARK(BM_ParseAndWriteDefaultText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
