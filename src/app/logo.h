#pragma once

#include <QImage>
#include <string>
#include <string_view>

#include "common/result.h"

// Decoding the logo that the configuration keeps as a data URL. Pure
// functions; any thread.
namespace dorvane::app {

// The base64 part of a logo data URL: after the first comma up to the next
// comma or the end; the whole text without a comma.
std::string logo_base64_part(const std::string& text);

// Base64 text decoded as an image and resized with Lanczos to width x height.
Result<QImage> decode_base64_image(std::string_view base64_text, int width, int height);

}  // namespace dorvane::app
