// Image decoding (QR answers, logos): any bytes decode to an image within the
// size bound or to an error; a decoded image encodes as PNG and resizes.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "util/image.h"

namespace {

std::uint32_t crc32(const unsigned char* p, std::size_t n) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Mutations almost always break a PNG chunk's checksum, and libpng stops at
// the first bad one: with the checksums made right again the fuzzer reaches
// the chunk parsers and the inflater.
void fix_png_checksums(std::string& png) {
    static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (png.compare(0, 8, kSignature, 8) != 0) return;
    auto* bytes = reinterpret_cast<unsigned char*>(png.data());
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                                   (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
        if (length > png.size() - at - 12) return;
        const std::uint32_t crc = crc32(bytes + at + 4, length + 4);
        unsigned char* out = bytes + at + 8 + length;
        out[0] = static_cast<unsigned char>(crc >> 24);
        out[1] = static_cast<unsigned char>(crc >> 16);
        out[2] = static_cast<unsigned char>(crc >> 8);
        out[3] = static_cast<unsigned char>(crc);
        at += length + 12;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace util = dorvane::util;
    constexpr std::size_t kMaxBytes = 16u << 20;
    std::string bytes(dorvane::fuzz::as_text(data, size));
    fix_png_checksums(bytes);
    const auto image = util::decode_image(bytes, kMaxBytes);
    if (!image) return 0;
    if (image->isNull() || static_cast<std::size_t>(image->sizeInBytes()) > kMaxBytes) std::abort();
    // Small images only: the resize cost grows with the source, and the
    // fuzzer's time is better spent on the decoders.
    if (image->width() * static_cast<long long>(image->height()) <= 256 * 256) {
        if (!util::encode_png(*image)) std::abort();
        const QImage small = util::resize_lanczos(*image, 7, 5);
        if (small.width() != 7 || small.height() != 5) std::abort();
    }
    return 0;
}
