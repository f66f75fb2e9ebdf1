#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane::platform {

// Text in the system's default code page, converted to UTF-8. On Windows
// that is the ANSI code page (files edited by hand with Notepad's "ANSI"
// encoding); nullopt when the bytes are not valid in it. Linux systems use
// UTF-8 throughout, so there is nothing to convert from: nullopt.
std::optional<std::string> system_codepage_to_utf8(std::string_view bytes);

// The code point of every byte of a single-byte encoding that the system's
// converter knows, by any of its names or aliases, in any letter case (iconv
// on Linux, the code pages of MultiByteToWideChar on Windows); -1 for a byte
// the encoding leaves unassigned. nullopt when the name is unknown or the
// encoding is not single-byte. Any thread.
std::optional<std::array<int, 256>> single_byte_encoding(std::string_view name);

}  // namespace dorvane::platform
