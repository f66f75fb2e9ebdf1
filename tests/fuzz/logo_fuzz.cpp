// The logo as the window reads it from the configuration: a data URL's base64
// part taken out, decoded and the image resized. Any text ends in an image of
// the asked size or an error.

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <cstdlib>
#include <string>

#include "app/logo.h"
#include "common/base64.h"
#include "fuzz_support.h"

namespace {

// Pixels the image's header declares, without decoding it.
long long declared_pixels(const std::string& bytes) {
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    const QSize size = QImageReader(&buffer).size();
    return size.isValid() ? static_cast<long long>(size.width()) * size.height() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(dorvane::fuzz::as_text(data, size));
    const std::string part = dorvane::app::logo_base64_part(text);
    if (part.size() > text.size() || text.find(part) == std::string::npos) std::abort();
    // A few hundred header bytes can declare an image of millions of pixels
    // (within the decoder's memory bound); resizing that is slow but linear,
    // and under the fuzzer's instrumentation such inputs only eat its time.
    // The image harness covers decoding them.
    if (const auto bytes = dorvane::base64::decode(part); bytes && declared_pixels(*bytes) > (1 << 20)) return 0;
    const auto image = dorvane::app::decode_base64_image(part, 40, 30);
    if (image && (image->width() != 40 || image->height() != 30)) std::abort();
    if (!image && image.error_message().empty()) std::abort();
    return 0;
}
