// Environment and folders through the wide-character API.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

using dorvane::testing::EnvGuard;

TEST(PathsWin, EnvironmentValuesArriveAsUtf8AndUnsetIsNothing) {
    // Set through the wide API, the check mark and the ö must come back from env() as UTF-8:
    // U+2713 as E2 9C 93, U+00F6 as C3 B6.
    ASSERT_TRUE(SetEnvironmentVariableW(L"DORVANE_TEST_VALUE", L"C:\\ProgramData\\D\u00f6rvane \u2713"));
    EXPECT_EQ(env("DORVANE_TEST_VALUE"), std::string("C:\\ProgramData\\D\xC3\xB6rvane \xE2\x9C\x93"));
    // An empty value still counts as set, so env() gives an empty string; passing nullptr below
    // deletes the variable, and only then is the answer nullopt.
    ASSERT_TRUE(SetEnvironmentVariableW(L"DORVANE_TEST_VALUE", L""));
    EXPECT_EQ(env("DORVANE_TEST_VALUE"), std::string());
    ASSERT_TRUE(SetEnvironmentVariableW(L"DORVANE_TEST_VALUE", nullptr));
    EXPECT_EQ(env("DORVANE_TEST_VALUE"), std::nullopt);
}

TEST(PathsWin, HomeIsUserProfileElseTheProfileKnownFolder) {
    {
        EnvGuard profile("USERPROFILE", "C:\\Users\\someone");
        EXPECT_EQ(home_dir(), std::filesystem::path(L"C:\\Users\\someone"));
        EXPECT_EQ(local_app_data_dir(), std::filesystem::path(L"C:\\Users\\someone\\AppData\\Local"));
    }
    // The first guard's scope has closed before this one takes the variable away. The fallback
    // folder depends on the account, so only its form and existence are checked.
    EnvGuard unset("USERPROFILE", std::nullopt);
    const auto home = home_dir();
    EXPECT_TRUE(home.is_absolute());
    EXPECT_TRUE(std::filesystem::is_directory(home));
}

TEST(PathsWin, ExecutableDirHoldsThisTest) {
    EXPECT_TRUE(std::filesystem::exists(executable_dir() / "platform_paths_win_test.exe"));
}

}  // namespace
}  // namespace dorvane::platform
