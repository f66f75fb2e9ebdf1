#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// Ed25519 signatures of update manifests and installers, and SHA-256
// digests of installers (the one wrapper over libsodium in update/). A
// release is signed with the secret key kept by whoever publishes it; the
// installation carries only the public key. Texts travel as standard base64:
// the public key (32 bytes), the signature (64 bytes) and, in the
// publisher's key file, the secret key (64 bytes). Digests travel as 64
// lower-case hex digits.
//
// Stateless and callable from any thread.
namespace dorvane::update {

// A secret signing key in memory; wiped when destroyed. Never logged.
class SecretKey final {
public:
    SecretKey() = default;
    ~SecretKey();
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    // The key read from its base64 text (a key file's content).
    static Result<SecretKey> from_base64(std::string_view text);
    std::string to_base64() const;
    // Base64 of the matching public key, as installation.json takes it.
    std::string public_key_base64() const;

private:
    friend struct KeyPairMaker;
    friend Result<std::string> sign_detached(std::string_view message, const SecretKey& key);
    std::string bytes_;
};

// A new random key pair (throws std::runtime_error when libsodium cannot start).
SecretKey generate_secret_key();

// Base64 of the detached signature of message.
Result<std::string> sign_detached(std::string_view message, const SecretKey& key);

// Whether public_key_base64 is a usable public key: an Error when it is
// blank (none configured) or not base64 of 32 bytes.
Status check_public_key(std::string_view public_key_base64);

// Whether signature_base64 is public_key_base64's signature of message. The
// Error says which of the three is at fault: no or a malformed key, a
// malformed signature, or a signature that does not match (another key's,
// or an altered message); subject names what was signed ("the installer",
// "the update information") at the start of the last two.
Status verify_detached(std::string_view message, std::string_view signature_base64, std::string_view public_key_base64,
                       std::string_view subject = "the installer");

// A SHA-256 digest.
using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 over data fed in pieces, so that a large file is hashed as it
// passes without being held. Throws std::runtime_error when libsodium
// cannot start.
class Sha256 final {
public:
    Sha256();
    void update(std::string_view data);
    // The digest of everything fed; the object is spent afterwards.
    Sha256Digest finish();

private:
    alignas(16) unsigned char state_[128];
};

// The digest as 64 lower-case hex digits, and back (upper case accepted;
// nullopt for anything else).
std::string to_hex(const Sha256Digest& digest);
std::optional<Sha256Digest> sha256_from_hex(std::string_view hex);

}  // namespace dorvane::update
