// SHA-256 from OpenSSL's libcrypto, reached only here. libcrypto is in the
// process already (libcurl's TLS) and uses the processor's SHA instructions:
// a 100 KB document costs about 0.07 ms here against 0.6 ms with libsodium's
// portable code, which would be most of what the record may add to a send.
#include <array>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

#include "common/text.h"
#include "history/document_digest.h"

namespace dorvane::history {

Digest digest_of(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
    return Digest{static_cast<std::int64_t>(bytes.size()), text::lower_hex(out.data(), n)};
}

Result<Digest> digest_of_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return make_error("cannot open " + file.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return make_error("SHA-256 unavailable");
    std::array<char, 64 * 1024> buffer{};
    std::int64_t size = 0;
    while (in) {
        in.read(buffer.data(), buffer.size());
        const std::streamsize n = in.gcount();
        if (n <= 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        size += n;
    }
    if (in.bad()) return make_error("cannot read " + file.string());
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) return make_error("SHA-256 failed");
    return Digest{size, text::lower_hex(out.data(), n)};
}

}  // namespace dorvane::history
