// Image decoding (QR answers, logos): any bytes decode to an image within the
// size bound or to an error; a decoded image encodes as PNG and resizes.

#include <cstdlib>

#include "fuzz_support.h"
#include "util/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace util = dorvane::util;
    constexpr std::size_t kMaxBytes = 16u << 20;
    const auto image = util::decode_image(dorvane::fuzz::as_text(data, size), kMaxBytes);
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
