// Measures Dorvane's base64 encoder against coreutils' `base64 -w0` on the
// same 50 MiB input in the same run; prints the medians of several runs.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/base64.h"
#include "measure.h"

using dorvane::bench::median;
using dorvane::bench::time_ms;

int main() {
    constexpr std::size_t kSize = 50u << 20;
    constexpr int kRuns = 7;

    std::string input(kSize, '\0');
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
        const auto v = gen();
        std::memcpy(input.data() + i, &v, 8);
    }
    const auto dir = std::filesystem::temp_directory_path() / ("dorvane-bench-b64-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "input.bin";
    std::ofstream(file, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));

    // Both sides produce the same text: check once.
    const auto out_file = dir / "coreutils.txt";
    if (dorvane::bench::run_program({"base64", "-w0", file.string()}, out_file.string()) != 0) {
        std::fprintf(stderr, "base64 of coreutils did not run\n");
        return 1;
    }
    std::stringstream theirs;
    theirs << std::ifstream(out_file, std::ios::binary).rdbuf();
    if (theirs.str() != dorvane::base64::encode(input)) {
        std::fprintf(stderr, "the encodings differ\n");
        return 1;
    }

    // Three figures for Dorvane: the encoder alone (output buffer reused, as
    // coreutils reuses its own), the same job as coreutils (file to encoded
    // text on /dev/null, in pieces), and one call into a fresh string, which
    // adds the cost of touching 67 MiB of new memory.
    std::vector<double> ours_mem, ours_file, ours_fresh, coreutils;
    std::string reused;
    reused.reserve(dorvane::base64::encoded_size(kSize));
    for (int i = 0; i < kRuns; ++i) {
        ours_mem.push_back(time_ms([&] {
            reused.clear();
            dorvane::base64::encode_append(input, reused);
        }));
        ours_file.push_back(time_ms([&] {
            constexpr std::size_t kPiece = 3u << 16;  // a multiple of 3: no padding between pieces
            std::FILE* in = std::fopen(file.c_str(), "rb");
            std::FILE* null = std::fopen("/dev/null", "wb");
            std::string bytes(kPiece, '\0');
            std::string text;
            text.reserve(dorvane::base64::encoded_size(kPiece));
            std::size_t n = 0;
            while ((n = std::fread(bytes.data(), 1, kPiece, in)) > 0) {
                text.clear();
                dorvane::base64::encode_append(std::string_view(bytes.data(), n), text);
                std::fwrite(text.data(), 1, text.size(), null);
            }
            std::fclose(null);
            std::fclose(in);
        }));
        ours_fresh.push_back(time_ms([&] {
            const std::string text = dorvane::base64::encode(input);
            if (text.size() != reused.size()) std::abort();
        }));
        coreutils.push_back(time_ms([&] { dorvane::bench::run_program({"base64", "-w0", file.string()}); }));
    }
    std::filesystem::remove_all(dir);

    const double mib = static_cast<double>(kSize) / (1 << 20);
    const auto report = [&](const char* what, double ms) {
        std::printf("%-40s %8.1f ms  %8.0f MiB/s\n", what, ms, mib / (ms / 1000.0));
    };
    std::printf("base64 encoding of %.0f MiB, median of %d runs\n", mib, kRuns);
    report("dorvane encoder (memory to memory)", median(ours_mem));
    report("dorvane file -> /dev/null in pieces", median(ours_file));
    report("dorvane encode() into a fresh string", median(ours_fresh));
    report("coreutils base64 -w0 file > /dev/null", median(coreutils));
    std::printf("coreutils time / dorvane time, file -> /dev/null: %.2f (above 1: dorvane faster)\n",
                median(coreutils) / median(ours_file));
    return 0;
}
