#pragma once

// Text at the Win32 boundary: the API speaks UTF-16, Dorvane UTF-8.

#include <string>
#include <string_view>

#include <windows.h>

namespace dorvane::platform::win {

// UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's description of an error code (FormatMessageW), in UTF-8 and
// without the trailing line break and full stop, ready to be placed inside a
// sentence; "Windows error {code}" when the system has none.
std::string system_message(DWORD code);

}  // namespace dorvane::platform::win
