// The mutex answers that refuse a start. The process-wide handle allows one
// successful acquisition per process, so the whole story is one test.
#include <windows.h>
// windows.h first: sddl.h builds on it.
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sddl.h>

#include "platform/single_instance.h"

namespace dorvane::platform {
namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string unique_name(const char* stem) {
    std::random_device rd;
    return std::string(stem) + std::to_string(rd()) + std::to_string(rd());
}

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

TEST(SingleInstanceWin, ExistingOrDeniedNameRefusesAndTheWinnerHoldsTheName) {
    const std::string denied = unique_name("DorvaneDenied");
    HANDLE other_user = make_mutex(denied, true);
    ASSERT_NE(other_user, nullptr);
    EXPECT_FALSE(acquire_single_instance(denied));

    const std::string name = unique_name("DorvaneExists");
    HANDLE other = make_mutex(name, false);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(acquire_single_instance(name));

    // Refusals kept no handle: once the other instance is gone the name is free.
    CloseHandle(other);
    EXPECT_TRUE(acquire_single_instance(name));

    HANDLE probe = CreateMutexW(nullptr, FALSE, wide(name).c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(probe);
    CloseHandle(other_user);
}

}  // namespace
}  // namespace dorvane::platform
