// Costs of the update's local work: reading and ordering versions (the check
// does this twice per run), verifying a signature (the manifest's, and an
// installer's over its mapped bytes), hashing an installer piece by piece as
// it arrives (a signed manifest's digest), and reading a hostile manifest.
// update_install_bench measures the whole download and its memory.
#include <string>

#include <benchmark/benchmark.h>

#include "update/manifest.h"
#include "update/pep440.h"
#include "update/signature.h"

namespace {

using dorvane::update::Version;

void BM_ParseAndCompare(benchmark::State& state) {
    for (auto _ : state) {
        auto latest = Version::parse(" v1!1.2.0rc1.post3.dev4+ubuntu-1 ");
        auto current = Version::parse("1.1.7");
        benchmark::DoNotOptimize(*latest > *current);
        benchmark::DoNotOptimize(latest->str());
    }
}
BENCHMARK(BM_ParseAndCompare);

// An installer of the given size in MiB.
void BM_VerifyInstaller(benchmark::State& state) {
    const std::string installer(static_cast<std::size_t>(state.range(0)) << 20, 'i');
    const auto key = dorvane::update::generate_secret_key();
    const std::string signature = *dorvane::update::sign_detached(installer, key);
    const std::string public_key = key.public_key_base64();
    for (auto _ : state) benchmark::DoNotOptimize(dorvane::update::verify_detached(installer, signature, public_key));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(installer.size()));
}
BENCHMARK(BM_VerifyInstaller)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

// The same sizes hashed in the download's 8 KiB pieces.
void BM_HashInstaller(benchmark::State& state) {
    const std::string installer(static_cast<std::size_t>(state.range(0)) << 20, 'i');
    for (auto _ : state) {
        dorvane::update::Sha256 h;
        for (std::size_t at = 0; at < installer.size(); at += 8192)
            h.update(std::string_view(installer).substr(at, 8192));
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(installer.size()));
}
BENCHMARK(BM_HashInstaller)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

// A manifest of the largest size read, nested as deep as it goes: refused
// after one pass.
void BM_RefuseDeepManifest(benchmark::State& state) {
    const std::string body = std::string(512 * 1024, '[') + std::string(512 * 1024, ']');
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(dorvane::update::parse_manifest(body));
        } catch (const dorvane::update::ManifestTooDeep&) {
        }
    }
}
BENCHMARK(BM_RefuseDeepManifest)->Unit(benchmark::kMillisecond);

}  // namespace
