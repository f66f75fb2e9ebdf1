#include <windows.h>
// windows.h first: the shell headers build on it.
#include <string>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/paths.h"
#include "platform/paths_internal.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {

std::optional<std::string> env(const char* name) {
    const std::wstring wide_name = win::widen(name);
    std::wstring value(128, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            // 0 is also the length of a variable set to the empty text.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return win::narrow(value);
        }
        // Too small: n is the size needed, terminator included.
        value.assign(n, L'\0');
    }
}

std::filesystem::path home_dir() {
    if (const auto profile = env("USERPROFILE"); profile && !profile->empty()) return from_utf8(*profile);
    PWSTR known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &known)) && known) {
        std::filesystem::path home(known);
        CoTaskMemFree(known);
        return home;
    }
    if (known) CoTaskMemFree(known);
    return std::filesystem::current_path();
}

std::string user_name() {
    if (const auto name = env("USERNAME"); name && !name->empty()) return file_name_safe(*name);
    wchar_t buffer[257] = {};
    DWORD size = sizeof buffer / sizeof buffer[0];
    if (GetUserNameW(buffer, &size) && size > 1)
        return file_name_safe(win::narrow(std::wstring_view(buffer, size - 1)));
    return "user";
}

std::filesystem::path executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::filesystem::current_path();
        // A full buffer means the name was cut short (long path names).
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace dorvane::platform
