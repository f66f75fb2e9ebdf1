// The system's CNG provider (bcrypt.dll), which uses the processor's SHA
// instructions where there are any.
#include <windows.h>
// windows.h first: bcrypt.h builds on it.
#include <algorithm>
#include <array>

#include <bcrypt.h>

#include "common/text.h"
#include "platform/sha256.h"

namespace dorvane::platform {

// The hash is made from the algorithm provider, so the destructor destroys the hash before it
// closes the provider.
struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // The || stops at the first failure, so no hash is asked for without a provider. Handles that
    // were not made stay null, and the destructor skips them.
    state_->failed =
        !BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
    if (state_->hash) BCryptDestroyHash(state_->hash);
    if (state_->algorithm) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256::update(std::string_view bytes) {
    while (!state_->failed && !bytes.empty()) {
        // CNG takes a 32-bit length, so long input goes in pieces of at most 1 GiB: 2.5 GiB takes
        // three calls.
        const auto n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        state_->failed = !BCRYPT_SUCCESS(
            BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0));
        bytes.remove_prefix(n);
    }
}

std::string Sha256::finish() {
    std::array<unsigned char, 32> out{};
    if (state_->failed || !BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out.data(), out.size(), 0))) return {};
    state_->failed = true;  // once only
    return text::lower_hex(out.data(), out.size());
}

}  // namespace dorvane::platform
