// libcrypto through dlopen: the program links no OpenSSL of its own, and the
// library is usually in the process already (libcurl's TLS).
#include <array>

#include <sodium.h>

#include "common/text.h"
#include "platform/sha256.h"
#include "platform/shared_library.h"

namespace dorvane::platform {

namespace {

// The libcrypto functions as plain pointers, with void* standing in for OpenSSL's own types since
// none of its headers is included. They may be called only while ready is true.
struct Crypto {
    void* (*md_ctx_new)() = nullptr;
    void (*md_ctx_free)(void*) = nullptr;
    const void* (*sha256)() = nullptr;
    int (*digest_init_ex)(void*, const void*, void*) = nullptr;
    int (*digest_update)(void*, const void*, std::size_t) = nullptr;
    int (*digest_final_ex)(void*, unsigned char*, unsigned int*) = nullptr;
    bool ready = false;
};

// Loaded on the first call and kept for the life of the process; a failed load is kept as well, so
// every later hash goes straight to libsodium.
const Crypto& crypto() {
    static const Crypto c = [] {
        Crypto out;
        auto lib = SharedLibrary::open("libcrypto.so.3");
        if (!lib) return out;
        auto bind = [&](auto& fn, const char* name) {
            // The cast takes its type from the field, so each field's signature must match the
            // library's function; nothing checks this.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib->symbol(name));
            return fn != nullptr;
        };
        // One missing symbol leaves ready false, so a half-bound table is never used.
        out.ready = bind(out.md_ctx_new, "EVP_MD_CTX_new") && bind(out.md_ctx_free, "EVP_MD_CTX_free") &&
                    bind(out.sha256, "EVP_sha256") && bind(out.digest_init_ex, "EVP_DigestInit_ex") &&
                    bind(out.digest_update, "EVP_DigestUpdate") && bind(out.digest_final_ex, "EVP_DigestFinal_ex");
        return out;
    }();
    return c;
}

}  // namespace

// A non-null ctx selects libcrypto in every method; null selects the sodium state.
struct Sha256::State {
    void* ctx = nullptr;  // libcrypto's, when it is there
    crypto_hash_sha256_state sodium{};
    bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    const Crypto& c = crypto();
    if (c.ready) {
        state_->ctx = c.md_ctx_new();
        // Returning here leaves failed false. Otherwise the context is freed and set to null,
        // which sends later calls to libsodium.
        if (state_->ctx && c.digest_init_ex(state_->ctx, c.sha256(), nullptr) == 1) return;
        if (state_->ctx) c.md_ctx_free(state_->ctx);
        state_->ctx = nullptr;
    }
    // sodium_init gives 1 when it has already run, so only a negative result is a failure.
    state_->failed = sodium_init() < 0 || crypto_hash_sha256_init(&state_->sodium) != 0;
}

Sha256::~Sha256() {
    if (state_->ctx) crypto().md_ctx_free(state_->ctx);
}

void Sha256::update(std::string_view bytes) {
    if (state_->failed) return;
    if (state_->ctx) {
        state_->failed = crypto().digest_update(state_->ctx, bytes.data(), bytes.size()) != 1;
        return;
    }
    crypto_hash_sha256_update(&state_->sodium, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Sha256::finish() {
    std::array<unsigned char, 32> out{};
    if (state_->failed) return {};
    if (state_->ctx) {
        unsigned int n = 0;
        if (crypto().digest_final_ex(state_->ctx, out.data(), &n) != 1 || n != out.size()) return {};
    } else if (crypto_hash_sha256_final(&state_->sodium, out.data()) != 0) {
        return {};
    }
    // From here update does nothing and another finish returns empty text, since both look at
    // failed first.
    state_->failed = true;  // once only
    return text::lower_hex(out.data(), out.size());
}

}  // namespace dorvane::platform
