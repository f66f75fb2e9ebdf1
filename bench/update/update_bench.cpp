// Costs of the update's local work: reading and ordering versions (the check
// does this twice per run) and verifying an installer's signature (once per
// download, over the whole file in memory).
#include <string>

#include <benchmark/benchmark.h>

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

}  // namespace
