#pragma once

#include <QImage>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

// Image codec on QImage (Qt Gui, no widgets).
namespace dorvane::util {

// Decodes PNG, JPEG, GIF or BMP bytes (the format is taken from the content).
// Refuses images whose decoded size would exceed max_bytes (a gateway or a
// config file can send anything), judged from the declared size before any
// pixel is allocated. Needs no QGuiApplication; safe on any thread.
Result<QImage> decode_image(std::string_view bytes, std::size_t max_bytes = 64u << 20);

// PNG bytes of an image.
Result<std::string> encode_png(const QImage& image);

// Resizes to exactly width x height with a Lanczos (a = 3) filter, whatever
// the proportions. Filters in premultiplied alpha, so transparent pixels lend
// no colour to their neighbours; edges repeat. The result is ARGB32 when the
// image has an alpha channel, RGB32 otherwise; a null image or a size below
// 1x1 gives a null image.
QImage resize_lanczos(const QImage& image, int width, int height);

}  // namespace dorvane::util
