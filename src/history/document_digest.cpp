// SHA-256 from libsodium, which both builds link already. Its SHA-256 is
// portable code (about 240 MB/s here against OpenSSL's 1.3 GB/s with the
// processor's SHA instructions), a millisecond for a usual voucher; linking
// libcrypto for it cost every start 3 ms and 1.4 MiB, and the Windows build
// has no OpenSSL at all.
#include "history/document_digest.h"

#include <array>
#include <fstream>

#include <sodium.h>

#include "common/text.h"

namespace dorvane::history {

namespace {

// sodium_init is idempotent and thread-safe; it picks the CPU-specific code.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Digest digest_of(std::string_view bytes) {
    sodium_ready();
    std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return Digest{static_cast<std::int64_t>(bytes.size()), text::lower_hex(out.data(), out.size())};
}

Result<Digest> digest_of_file(const std::filesystem::path& file) {
    if (!sodium_ready()) return make_error("SHA-256 unavailable");
    std::ifstream in(file, std::ios::binary);
    if (!in) return make_error("cannot open " + file.string());
    crypto_hash_sha256_state state;
    if (crypto_hash_sha256_init(&state) != 0) return make_error("SHA-256 unavailable");
    std::array<char, 64 * 1024> buffer{};
    std::int64_t size = 0;
    while (in) {
        in.read(buffer.data(), buffer.size());
        const std::streamsize n = in.gcount();
        if (n <= 0) break;
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(n));
        size += n;
    }
    if (in.bad()) return make_error("cannot read " + file.string());
    std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
    if (crypto_hash_sha256_final(&state, out.data()) != 0) return make_error("SHA-256 failed");
    return Digest{size, text::lower_hex(out.data(), out.size())};
}

}  // namespace dorvane::history
