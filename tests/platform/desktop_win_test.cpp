// Starting a detached program and opening a folder with the real shell.
#include <filesystem>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/desktop.h"
#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

namespace fs = std::filesystem;
using dorvane::testing::EnvGuard;
using dorvane::testing::TempDir;
using dorvane::testing::wait_until;
using namespace std::chrono_literals;

const fs::path kProbe = executable_dir() / "platform_detached_probe.exe";

// The probe's command line as the shell gave it: the quoted path, perhaps
// followed by blanks, and nothing else.
std::string without_trailing_blanks(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

TEST(DesktopWin, StartsAProgramThroughTheShellWithoutArguments) {
    TempDir dir;
    // A blank in the folder: the path must stay whole.
    const fs::path folder = dir.path() / from_utf8("Program Files ✓");
    fs::create_directories(folder);
    const fs::path program = folder / "installer.exe";
    fs::copy_file(kProbe, program);
    const fs::path output = dir / "probe.txt";
    EnvGuard env("DORVANE_PROBE_OUTPUT", to_utf8(output));

    const auto started = start_detached(program);
    ASSERT_TRUE(started.ok()) << started.error_message();
    EXPECT_EQ(*started, StartOutcome::started);
    ASSERT_TRUE(wait_until([&] { return fs::exists(output); }, 30s));
    EXPECT_EQ(without_trailing_blanks(dorvane::testing::read_file(output)), "\"" + to_utf8(program) + "\"");
}

// Runs msiexec with the given arguments and waits for it.
DWORD run_msiexec(const std::wstring& arguments) {
    std::wstring line = L"msiexec.exe " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return GetLastError();
    WaitForSingleObject(process.hProcess, 120000);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// An .msi is no program: the shell hands it to the Windows Installer, which
// installs it (the package puts one file into the temporary folder).
TEST(DesktopWin, OpensAnMsiPackageWithTheWindowsInstaller) {
    TempDir dir;
    const fs::path folder = dir.path() / "Dorvane Updates";
    fs::create_directories(folder);
    const fs::path package = folder / "DorvaneSetup-1.2.0.msi";
    fs::copy_file(executable_dir() / "platform_msi_probe.msi", package);

    wchar_t temp[MAX_PATH + 1];
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
    const fs::path installed = fs::path(temp) / "DorvaneMsiProbe" / "installed.txt";
    const std::wstring quoted = L"\"" + package.wstring() + L"\"";
    run_msiexec(L"/x " + quoted + L" /qn");  // what an earlier run may have left
    ASSERT_FALSE(fs::exists(installed));

    const auto started = start_detached(package);
    ASSERT_TRUE(started.ok()) << started.error_message();
    EXPECT_EQ(*started, StartOutcome::started);
    EXPECT_TRUE(wait_until([&] { return fs::exists(installed); }, 60s));

    // The installer still holds the package while it finishes; removing the
    // product waits for it.
    EXPECT_EQ(run_msiexec(L"/x " + quoted + L" /qn"), 0u);
    EXPECT_FALSE(fs::exists(installed));
}

TEST(DesktopWin, AProgramThatIsNotThereIsAnError) {
    TempDir dir;
    const auto started = start_detached(dir / "missing.exe");
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error_message().find("missing.exe"), std::string::npos) << started.error_message();
}

// Opening a folder that exists starts the desktop's file browser, which
// outlives the test and, under Wine, holds on to the test's output; only the
// refusals are tested here.
TEST(DesktopWin, RefusesWhatIsNoFolder) {
    TempDir dir;
    EXPECT_FALSE(open_folder(dir / "missing").ok());
    dorvane::testing::write_file(dir / "file.txt", "x");
    EXPECT_FALSE(open_folder(dir / "file.txt").ok());
}

}  // namespace
}  // namespace dorvane::platform
