#include <windows.h>
// windows.h first: the shell headers build on it.
#include <cstdint>
#include <vector>

#include <objbase.h>
#include <shellapi.h>

#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {
namespace {

// COM for the calling thread while the shell runs a verb; the shell needs it
// for folder handlers. A thread that already runs COM in another model is
// used as it is.
class ComScope final {
public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT hr_;
};

}  // namespace

Status open_folder(const std::filesystem::path& folder) {
    // Checked here so that the shell never shows an error box of its own.
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return make_error(win::system_message(GetLastError()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return make_error(win::system_message(ERROR_DIRECTORY));

    const ComScope com;
    const auto result = reinterpret_cast<std::intptr_t>(
        ShellExecuteW(nullptr, L"explore", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are errors; most of them are Windows error codes.
    if (result > 32) return {};
    return make_error(win::system_message(static_cast<DWORD>(result)));
}

Status start_detached(const std::filesystem::path& program) {
    // The program name is given twice: as the module to run, so that no
    // search path and no blank in the path can pick another program, and
    // quoted as the whole command line, which by custom begins with it.
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    std::vector<wchar_t> writable(command_line.begin(), command_line.end());
    writable.push_back(L'\0');

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process))
        return make_error(win::system_message(GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

}  // namespace dorvane::platform
