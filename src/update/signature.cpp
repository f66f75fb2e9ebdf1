/*
 * Turns base64 text into raw bytes for libsodium and its results back into text. Keys and
 * signatures are measured after decoding, because libsodium takes bare pointers to them and reads
 * a fixed number of bytes. Secret bytes enter a SecretKey through KeyPairMaker and are zeroed when
 * the key is destroyed or overwritten. Generating, signing, verifying and hashing each start
 * libsodium first; signing and verifying return an Error if that fails, while key generation and
 * the Sha256 constructor throw.
 */
#include "update/signature.h"

#include <stdexcept>
#include <tuple>

#include <sodium.h>

#include "common/base64.h"

namespace dorvane::update {
namespace {

// Safe to call from several threads and more than once.
bool sodium_ready() { return sodium_init() >= 0; }

// Zeroes before clearing, since clear() alone leaves the characters in the buffer. sodium_memzero
// is used because a compiler may drop a plain memset on memory about to be freed.
void wipe(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
    s.clear();
}

}  // namespace

// The friend through which this file fills bytes_. It stays outside the unnamed namespace, where
// it would be a different type from the one the header befriends. It checks no length: callers
// pass exactly crypto_sign_SECRETKEYBYTES bytes.
struct KeyPairMaker {
    static SecretKey make(std::string bytes) {
        SecretKey k;
        k.bytes_ = std::move(bytes);
        return k;
    }
};

SecretKey::~SecretKey() { wipe(bytes_); }

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(std::move(other.bytes_)) { wipe(other.bytes_); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    // Without this test, moving a key onto itself would wipe it.
    if (this != &other) {
        wipe(bytes_);
        bytes_ = std::move(other.bytes_);
        wipe(other.bytes_);
    }
    return *this;
}

Result<SecretKey> SecretKey::from_base64(std::string_view text) {
    auto bytes = base64::decode(text);
    if (!bytes || bytes->size() != crypto_sign_SECRETKEYBYTES) {
        // Bytes of the wrong length may still be part of a secret, so they are wiped too.
        if (bytes) wipe(*bytes);
        return make_error("not a signing key (expected base64 of " + std::to_string(crypto_sign_SECRETKEYBYTES) +
                          " bytes)");
    }
    return KeyPairMaker::make(std::move(*bytes));
}

std::string SecretKey::to_base64() const { return base64::encode(bytes_); }

std::string SecretKey::public_key_base64() const {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    // libsodium's secret key is the 32-byte seed followed by the public key, so this copies out
    // the second half.
    crypto_sign_ed25519_sk_to_pk(pk, reinterpret_cast<const unsigned char*>(bytes_.data()));
    return base64::encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
}

SecretKey generate_secret_key() {
    if (!sodium_ready()) throw std::runtime_error("libsodium could not be initialised");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    std::string sk(crypto_sign_SECRETKEYBYTES, '\0');
    // Writes straight into sk, which therefore has its full length beforehand. pk is dropped
    // because it can be had again from the secret key.
    crypto_sign_keypair(pk, reinterpret_cast<unsigned char*>(sk.data()));
    return KeyPairMaker::make(std::move(sk));
}

Result<std::string> sign_detached(std::string_view message, const SecretKey& key) {
    // A default-constructed or moved-from key is empty and stops here.
    if (key.bytes_.size() != crypto_sign_SECRETKEYBYTES) return make_error("no signing key");
    if (!sodium_ready()) return make_error("libsodium could not be initialised");
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(key.bytes_.data()));
    return base64::encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

Status check_public_key(std::string_view public_key_base64) {
    // Tested before decoding, so that a blank setting such as " \n" is reported as unconfigured
    // rather than malformed.
    if (public_key_base64.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return make_error("no update signing key is configured, so the installer cannot be verified");
    const auto key = base64::decode(public_key_base64);
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES)
        return make_error("the configured update signing key is not valid (expected base64 of " +
                          std::to_string(crypto_sign_PUBLICKEYBYTES) + " bytes)");
    return {};
}

Status verify_detached(std::string_view message, std::string_view signature_base64, std::string_view public_key_base64,
                       std::string_view subject) {
    // Must come first: it proves that the key decodes to the right length, which is why key is
    // dereferenced below without a test.
    if (Status s = check_public_key(public_key_base64); !s) return s;
    const auto key = base64::decode(public_key_base64);
    const auto sig = base64::decode(signature_base64);
    if (!sig || sig->size() != crypto_sign_BYTES)
        return make_error(std::string(subject) + "'s signature is malformed (expected base64 of " +
                          std::to_string(crypto_sign_BYTES) + " bytes)");
    if (!sodium_ready()) return make_error("libsodium could not be initialised");
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0)
        return make_error(std::string(subject) + "'s signature does not match the update signing key");
    return {};
}

// The header reserves 128 raw bytes so that it needn't include sodium.h; a larger libsodium state
// fails the build here instead of overrunning them.
static_assert(sizeof(crypto_hash_sha256_state) <= 128, "Sha256 keeps libsodium's state in place");
static_assert(crypto_hash_sha256_BYTES == std::tuple_size_v<Sha256Digest>);

Sha256::Sha256() {
    if (!sodium_ready()) throw std::runtime_error("libsodium could not be initialised");
    crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

// How the data is split doesn't matter: "ab" then "c" gives the digest of "abc".
void Sha256::update(std::string_view data) {
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), digest.data());
    return digest;
}

std::string to_hex(const Sha256Digest& digest) {
    // Two digits a byte and the terminating NUL: 2 * 32 + 1 = 65.
    char hex[2 * std::tuple_size_v<Sha256Digest> + 1];
    sodium_bin2hex(hex, sizeof hex, digest.data(), digest.size());
    return hex;
}

std::optional<Sha256Digest> sha256_from_hex(std::string_view hex) {
    Sha256Digest digest{};
    if (hex.size() != 2 * digest.size()) return std::nullopt;
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium_hex2bin stops at the first non-hex character without failing.
    // With 'g' at index 10 of 64 characters it returns 0 with length 5, so length and end must be
    // checked as well.
    if (sodium_hex2bin(digest.data(), digest.size(), hex.data(), hex.size(), nullptr, &length, &end) != 0 ||
        length != digest.size() || end != hex.data() + hex.size())
        return std::nullopt;
    return digest;
}

}  // namespace dorvane::update
