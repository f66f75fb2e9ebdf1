#include "app/logo.h"

#include <optional>

#include "common/base64.h"
#include "util/image.h"

namespace dorvane::app {

std::string logo_base64_part(const std::string& text) {
    const std::size_t first = text.find(',');
    if (first == std::string::npos) return text;
    const std::size_t next = text.find(',', first + 1);
    return text.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
}

// The logo is a small picture; a file that declares a huge one is refused
// rather than resized for seconds on the UI thread.
constexpr std::size_t kShownImageMaxBytes = 16u << 20;  // 4 Mpixel at 32 bits

Result<QImage> decode_base64_image(std::string_view base64_text, int width, int height) {
    const std::optional<std::string> bytes = base64::decode(base64_text);
    if (!bytes) return make_error("Incorrect padding: the text is not valid base64");
    Result<QImage> image = util::decode_image(*bytes, kShownImageMaxBytes);
    if (!image) return image.error();
    QImage resized = util::resize_lanczos(*image, width, height);
    if (resized.isNull()) return make_error("the image could not be resized");
    return resized;
}

}  // namespace dorvane::app
