#include "platform/paths.h"

#include "platform/paths_internal.h"

namespace dorvane::platform {

std::filesystem::path from_utf8(std::string_view text) {
    // char8_t keeps the conversion UTF-8 on every platform (on Windows a
    // plain char string would be read in the ANSI code page).
    std::u8string u8(text.begin(), text.end());
    return std::filesystem::path(u8);
}

std::string to_utf8(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

SharedDataDir shared_data_dir(std::string_view app_name) {
    if (auto base = env("ALLUSERSPROFILE"); base && !base->empty())
        return {from_utf8(*base) / from_utf8(app_name), false};
    return {home_dir() / ".config" / from_utf8(app_name), true};
}

std::string file_name_safe(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        out += plain ? c : '_';
    }
    // "." and ".." are no file name parts of their own.
    if (out.find_first_not_of('.') == std::string::npos) out.append(1, '_');
    return out;
}

std::string display_path(const std::filesystem::path& path) {
    return to_utf8(path.lexically_normal().make_preferred());
}

}  // namespace dorvane::platform
