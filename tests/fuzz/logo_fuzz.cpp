// The logo as the window reads it from the configuration: a data URL's base64
// part taken out, decoded and the image resized. Any text ends in an image of
// the asked size or an error.

#include <cstdlib>
#include <string>

#include "app/main_window.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(dorvane::fuzz::as_text(data, size));
    const std::string part = dorvane::app::logo_base64_part(text);
    if (part.size() > text.size() || text.find(part) == std::string::npos) std::abort();
    const auto image = dorvane::app::decode_base64_image(part, 40, 30);
    if (image && (image->width() != 40 || image->height() != 30)) std::abort();
    if (!image && image.error_message().empty()) std::abort();
    return 0;
}
