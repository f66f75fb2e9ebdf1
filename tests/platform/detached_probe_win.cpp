// Started by the start_detached tests: writes its command line to the file
// named by DORVANE_PROBE_OUTPUT, then ends.
#include <string>

#include <windows.h>

int main() {
    wchar_t out[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableW(L"DORVANE_PROBE_OUTPUT", out, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4) return 2;

    const std::wstring line = GetCommandLineW();
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), bytes, nullptr, nullptr);

    // Written under a temporary name and renamed, so the test never reads half of it.
    const std::wstring temp = std::wstring(out) + L".part";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExW(temp.c_str(), out, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
