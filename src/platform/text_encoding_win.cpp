#include <climits>

#include "platform/system_text_win.h"
#include "platform/text_encoding.h"

namespace dorvane::platform {

std::optional<std::string> system_codepage_to_utf8(std::string_view bytes) {
    if (bytes.empty()) return std::string();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int in = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), in, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), in, wide.data(), n) != n) return std::nullopt;
    return win::narrow(wide);
}

}  // namespace dorvane::platform
