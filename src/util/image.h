#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <QImage>

#include "common/result.h"

// Image codec on QImage (Qt Gui, no widgets).
namespace dorvane::util {

// Decodes PNG, JPEG, GIF or BMP bytes. Refuses images whose decoded size
// would exceed max_bytes (a gateway or a config file can send anything).
Result<QImage> decode_image(std::string_view bytes, std::size_t max_bytes = 64u << 20);

// PNG bytes of an image.
Result<std::string> encode_png(const QImage& image);

// Resizes to exactly width x height with a Lanczos (a = 3) filter, whatever
// the proportions.
QImage resize_lanczos(const QImage& image, int width, int height);

}  // namespace dorvane::util
