// What the process knows about itself: the user's name for file names, and
// the protection of its memory from core files and other users' debuggers.
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/process_memory.h"

namespace dorvane::platform {
namespace {

TEST(UserName, IsANonEmptyFileNamePart) {
    const std::string name = user_name();
    ASSERT_FALSE(name.empty());
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        EXPECT_TRUE(plain) << name;
    }
    EXPECT_NE(name.find_first_not_of('.'), std::string::npos) << name;
}

TEST(ProcessMemory, IsProtectedOnceAsked) {
#if !defined(_WIN32)
    // A process starts dumpable.
    EXPECT_FALSE(process_memory_protected());
#endif
    const Status protect = protect_process_memory();
    ASSERT_TRUE(protect) << protect.error_message();
    EXPECT_TRUE(process_memory_protected());
}

}  // namespace
}  // namespace dorvane::platform
