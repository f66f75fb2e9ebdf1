/*
 * Turns text into a QR code with libqrencode, paints its modules into an 8-bit grey image in
 * memory and has Qt encode that as PNG, returning an error if either library fails.
 */
#include "qr_png.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <memory>

#include <qrencode.h>

namespace dorvane::gateway_sim {

Result<std::string> qr_png(const std::string& text) {
    constexpr int kScale = 8;
    constexpr int kQuiet = 4;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) return make_error("cannot make a QR code");
    const int modules = code->width;
    // The quiet zone counts on both sides: a code of 21 modules gives (21 + 8) * 8 = 232 pixels a
    // side.
    const int side = (modules + 2 * kQuiet) * kScale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // libqrencode keeps a module's colour in the lowest bit; the other bits carry
            // unrelated flags and must be masked off.
            if ((code->data[y * modules + x] & 1) == 0) continue;
            for (int dy = 0; dy < kScale; ++dy) {
                uchar* row = image.scanLine((y + kQuiet) * kScale + dy);
                std::fill_n(row + (x + kQuiet) * kScale, kScale, uchar{0});
            }
        }
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) return make_error("cannot encode the QR code as PNG");
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

}  // namespace dorvane::gateway_sim
