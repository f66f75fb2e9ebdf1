/*
 * Seals with an authenticated cipher under a key derived afresh in each call. Both functions first
 * make sure the library is initialised, then build a MachineKey and check ok() before they use
 * data(). The sealed string is self-contained: nonce, then ciphertext, then tag, so unsealing
 * needs just that string, the same purpose and the same machine id.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sodium.h>

#include "platform/secret_seal.h"

namespace dorvane::platform {
namespace {

// The BLAKE2b key of the derivation. It is no secret: it only keeps the
// sealing key apart from any other hash of the machine id.
constexpr std::string_view DERIVATION_KEY = "dorvane.secret-seal.machine-key.v1";
// libsodium rejects a key outside these bounds, so a changed text of the wrong length stops the
// build, not the sealing.
static_assert(DERIVATION_KEY.size() >= crypto_generichash_KEYBYTES_MIN &&
              DERIVATION_KEY.size() <= crypto_generichash_KEYBYTES_MAX);

constexpr std::size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t KEY_BYTES = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

// sodium_init gives 0 on the first success, 1 when already done and -1 on failure; the static
// keeps the outcome for the whole process.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The machine id, from /etc/machine-id, or from the file named by
// DORVANE_MACHINE_ID_FILE when that is set (tests stand in another machine
// that way). Empty when there is none.
std::string machine_id() {
    const char* override_file = std::getenv("DORVANE_MACHINE_ID_FILE");
    std::ifstream in(override_file && *override_file ? override_file : "/etc/machine-id", std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    std::string id = text.str();
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
    return id;
}

// The sealing key; wiped when it goes out of scope.
class MachineKey final {
public:
    MachineKey() {
        std::string id = machine_id();
        // An empty id leaves ok_ false, so a missing file cannot yield one key common to all such
        // machines.
        ok_ =
            !id.empty() && crypto_generichash(key_, sizeof key_, reinterpret_cast<const unsigned char*>(id.data()),
                                              id.size(), reinterpret_cast<const unsigned char*>(DERIVATION_KEY.data()),
                                              DERIVATION_KEY.size()) == 0;
        sodium_memzero(id.data(), id.size());
    }
    ~MachineKey() { sodium_memzero(key_, sizeof key_); }
    MachineKey(const MachineKey&) = delete;
    MachineKey& operator=(const MachineKey&) = delete;
    bool ok() const { return ok_; }
    const unsigned char* data() const { return key_; }

private:
    unsigned char key_[KEY_BYTES] = {};
    bool ok_ = false;
};

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

Result<std::string> seal_secret(std::string_view plain, std::string_view purpose) {
    if (!sodium_ready()) return make_error("the cryptography library could not be initialised");
    const MachineKey key;
    if (!key.ok())
        return make_error("no machine id to seal the secret with (/etc/machine-id is missing or unreadable)");

    // A 10-byte secret takes 24 + 10 + 16 = 50 bytes.
    std::string sealed(NONCE_BYTES + plain.size() + TAG_BYTES, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // The key is the same in every call on a machine, so each sealing needs its own nonce; it goes
    // in front, where unseal_secret reads it.
    randombytes_buf(out, NONCE_BYTES);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + NONCE_BYTES, &written, bytes_of(plain), plain.size(),
                                               bytes_of(purpose), purpose.size(), nullptr, out, key.data());
    sealed.resize(NONCE_BYTES + written);
    return sealed;
}

std::optional<std::string> unseal_secret(std::string_view sealed, std::string_view purpose) {
    // Anything under 40 bytes cannot hold nonce and tag; the check also keeps cipher.size() -
    // TAG_BYTES from wrapping below zero.
    if (!sodium_ready() || sealed.size() < NONCE_BYTES + TAG_BYTES) return std::nullopt;
    const MachineKey key;
    if (!key.ok()) return std::nullopt;

    const std::string_view cipher = sealed.substr(NONCE_BYTES);
    std::string plain(cipher.size() - TAG_BYTES, '\0');
    unsigned long long length = 0;
    // The tag covers ciphertext and purpose, so a change in either, or another key, fails here and
    // no plain text is returned.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
                                                   bytes_of(cipher), cipher.size(), bytes_of(purpose), purpose.size(),
                                                   bytes_of(sealed), key.data()) != 0)
        return std::nullopt;
    plain.resize(length);
    return plain;
}

}  // namespace dorvane::platform
