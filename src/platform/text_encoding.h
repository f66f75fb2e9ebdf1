#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorvane::platform {

// Text in the system's default code page, converted to UTF-8. On Windows
// that is the ANSI code page (files edited by hand with Notepad's "ANSI"
// encoding); nullopt when the bytes are not valid in it. Linux systems use
// UTF-8 throughout, so there is nothing to convert from: nullopt.
std::optional<std::string> system_codepage_to_utf8(std::string_view bytes);

}  // namespace dorvane::platform
