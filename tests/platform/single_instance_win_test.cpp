// The mutex answers that refuse a start, and the lock files used when no
// mutex can be made. The process-wide handle allows one successful
// acquisition per process, so each story runs in a process of its own: the
// mutex story in this one, the lock-file story in a child (this executable
// started again with DORVANE_SI_WIN_ROLE set).
#include <windows.h>
// windows.h first: sddl.h builds on it.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sddl.h>

#include "platform/single_instance.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

using dorvane::testing::EnvGuard;
using dorvane::testing::TempDir;

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string unique_name(const char* stem) {
    std::random_device rd;
    return std::string(stem) + std::to_string(rd()) + std::to_string(rd());
}

bool is(const Result<InstanceCheck>& answer, InstanceCheck expected) { return answer && *answer == expected; }

// A mutex of that name made by "another instance": with the default security,
// or with a DACL that lets nobody open it, as another user's would be.
HANDLE make_mutex(const std::string& name, bool deny_everyone) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (deny_everyone) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr))
            return nullptr;
        sa.lpSecurityDescriptor = sd;
    }
    HANDLE h = CreateMutexW(deny_everyone ? &sa : nullptr, FALSE, wide(name).c_str());
    if (sd) LocalFree(sd);
    return h;
}

std::filesystem::path temp_folder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    return std::filesystem::path(std::wstring(buffer, n));
}

HANDLE open_exclusive(const std::filesystem::path& file) {
    return CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

TEST(SingleInstanceWin, ExistingOrDeniedNameRefusesAndTheWinnerHoldsTheName) {
    TempDir settings;
    const std::string denied = unique_name("DorvaneDenied");
    HANDLE other_user = make_mutex(denied, true);
    ASSERT_NE(other_user, nullptr);
    EXPECT_TRUE(is(acquire_single_instance(settings.path(), denied), InstanceCheck::another_runs));

    const std::string name = unique_name("DorvaneExists");
    HANDLE other = make_mutex(name, false);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(is(acquire_single_instance(settings.path(), name), InstanceCheck::another_runs));

    // Refusals kept no handle: once the other instance is gone the name is free.
    CloseHandle(other);
    EXPECT_TRUE(is(acquire_single_instance(settings.path(), name), InstanceCheck::first));

    HANDLE probe = CreateMutexW(nullptr, FALSE, wide(name).c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(probe);
    CloseHandle(other_user);
}

TEST(SingleInstanceWin, WithoutAMutexALockFileInTheTempThenTheSettingsFolderDecides) {
    TempDir settings;
    EnvGuard role("DORVANE_SI_WIN_ROLE", "files");
    EnvGuard where("DORVANE_SI_WIN_SETTINGS", settings.path().string());
    const std::string cmd = "\"" + ::testing::internal::GetArgvs().front() + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// The child's story. Another kind of object holding the name makes
// CreateMutexW fail with "invalid handle": no mutex, and nothing about
// another instance. Returns 0 when every step went as it should.
int lock_file_story(const std::filesystem::path& settings) {
    const std::string name = unique_name("DorvaneNoMutex");
    HANDLE squatter = CreateEventW(nullptr, FALSE, FALSE, wide(name).c_str());
    if (!squatter) return 10;
    const std::filesystem::path temp_lock = temp_folder() / lock_file_name(name);

    // Another instance holds the lock file in the temporary folder.
    HANDLE other = open_exclusive(temp_lock);
    if (other == INVALID_HANDLE_VALUE) return 11;
    if (!is(acquire_single_instance(settings, name), InstanceCheck::another_runs)) return 12;
    CloseHandle(other);

    // Something of the lock file's name exists there but cannot be opened
    // (a folder): it may be another instance's, so the start is refused and
    // no other place is tried.
    DeleteFileW(temp_lock.c_str());
    if (!CreateDirectoryW(temp_lock.c_str(), nullptr)) return 13;
    const auto blocked = acquire_single_instance(settings, name);
    RemoveDirectoryW(temp_lock.c_str());
    if (blocked || blocked.error_message().find(" exists but cannot be opened: ") == std::string::npos) return 17;

    // The temporary folder is missing: the settings folder holds the lock,
    // and keeps it from anybody else.
    const std::wstring missing = (settings / "missing-temp").wstring() + L"\\";
    SetEnvironmentVariableW(L"TMP", missing.c_str());
    SetEnvironmentVariableW(L"TEMP", missing.c_str());
    const auto answer = acquire_single_instance(settings, name);
    if (!is(answer, InstanceCheck::first)) return 14;
    const std::filesystem::path settings_lock = settings / lock_file_name(name);
    HANDLE probe = open_exclusive(settings_lock);
    if (probe != INVALID_HANDLE_VALUE) return 15;
    if (GetLastError() != ERROR_SHARING_VIOLATION) return 16;
    CloseHandle(squatter);
    return 0;
}

int run_child_role() {
    const char* role = std::getenv("DORVANE_SI_WIN_ROLE");
    if (!role) return 0;
    std::exit(lock_file_story(std::getenv("DORVANE_SI_WIN_SETTINGS")));
}

[[maybe_unused]] const int child_role = run_child_role();

}  // namespace
}  // namespace dorvane::platform
