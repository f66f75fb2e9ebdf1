/*
 * Opens a library that the platform always has and looks up one real and one invented symbol, then
 * checks that a missing library gives an error with a message.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

namespace dorvane::platform {
namespace {

#ifdef _WIN32
constexpr const char* kSystemLibrary = "kernel32.dll";
constexpr const char* kExported = "GetTickCount64";
#else
// The versioned name is needed: a plain libc.so is often a linker script, which the loader cannot
// open.
constexpr const char* kSystemLibrary = "libc.so.6";
constexpr const char* kExported = "getpid";
#endif

TEST(SharedLibrary, OpensASystemLibraryAndFindsWhatItExports) {
    const Result<SharedLibrary> library = SharedLibrary::open(kSystemLibrary);
    ASSERT_TRUE(library) << library.error_message();
    EXPECT_NE(library->symbol(kExported), nullptr);
    EXPECT_EQ(library->symbol("dorvane_no_such_function"), nullptr);
}

TEST(SharedLibrary, ALibraryThatIsNotThereIsAnErrorThatNamesIt) {
    const Result<SharedLibrary> library = SharedLibrary::open("dorvane-no-such-library.so.9");
    ASSERT_FALSE(library);
#ifndef _WIN32
    EXPECT_NE(library.error_message().find("dorvane-no-such-library.so.9"), std::string::npos)
        << library.error_message();
#endif
    // On Windows this is the only demand on the text.
    EXPECT_FALSE(library.error_message().empty());
}

}  // namespace
}  // namespace dorvane::platform
