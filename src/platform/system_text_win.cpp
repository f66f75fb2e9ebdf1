/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into sentence fragments.
 * Both conversions call the system twice, first to measure and then to fill a string of that size.
 * Empty input, input longer than `INT_MAX` units and a failed measurement all give an empty
 * string.
 */
#include "platform/system_text_win.h"

#include <climits>

namespace dorvane::platform::win {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > INT_MAX) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > INT_MAX) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    // The system allocates the buffer and stores its address in `text`, hence the cast;
    // `LocalFree` below must release it. Inserts are ignored because no arguments are passed for
    // placeholders such as %1.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message;
    if (n > 0 && text) message.assign(text, n);
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    // The texts end with a full stop; they are placed inside sentences
    // ("Error saving ...: Access is denied"), where it would be doubled.
    if (!message.empty() && message.back() == L'.') message.pop_back();
    // Reached when the system has no text, or when trimming left nothing.
    if (message.empty()) return "Windows error " + std::to_string(code);
    return narrow(message);
}

}  // namespace dorvane::platform::win
