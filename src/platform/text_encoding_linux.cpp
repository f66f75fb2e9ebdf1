#include "platform/text_encoding.h"

namespace dorvane::platform {

std::optional<std::string> system_codepage_to_utf8(std::string_view) { return std::nullopt; }

}  // namespace dorvane::platform
