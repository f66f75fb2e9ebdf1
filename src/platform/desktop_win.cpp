#include <windows.h>
// windows.h first: the shell headers build on it.
#include <cstdint>
#include <string>

#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>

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

Status open_pdf(const std::filesystem::path& document) {
    wchar_t handler[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (FAILED(AssocQueryStringW(ASSOCF_NOTRUNCATE, ASSOCSTR_EXECUTABLE, L".pdf", L"open", handler, &size)) ||
        handler[0] == L'\0')
        return make_error("No program is set to open PDF documents.");
    const ComScope com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The ".pdf" class decides the program, not the file's own name.
    info.fMask = SEE_MASK_CLASSNAME | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpClass = L".pdf";
    info.lpVerb = L"open";
    info.lpFile = document.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) return {};
    return make_error(win::system_message(GetLastError()));
}

Result<StartOutcome> start_detached(const std::filesystem::path& program) {
    const auto cannot_start = [&](DWORD code) {
        return make_error("Cannot start " + to_utf8(program) + ": " + win::system_message(code));
    };
    // Checked here so that the shell never shows an error box of its own.
    const DWORD attributes = GetFileAttributesW(program.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return cannot_start(GetLastError());
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return cannot_start(ERROR_ACCESS_DENIED);

    // The shell, not CreateProcessW: CreateProcessW refuses a program whose
    // manifest asks for administrator rights (ERROR_ELEVATION_REQUIRED), as
    // every per-machine installer does, and cannot run an .msi package at
    // all. The default verb gives the elevation prompt and hands an .msi to
    // its installer. The full path names the file, so no search path can
    // pick another one; the program's folder is its working folder.
    const ComScope com;
    const std::wstring folder = program.parent_path().wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC: the start is complete when this returns, since the caller
    // may end the process right after. FLAG_NO_UI: failures come back as
    // error codes instead of the shell's own message boxes.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = nullptr;
    info.lpFile = program.c_str();
    info.lpParameters = nullptr;
    info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) return StartOutcome::started;
    const DWORD error = GetLastError();
    if (error == ERROR_CANCELLED) return StartOutcome::declined;
    return cannot_start(error);
}

}  // namespace dorvane::platform
