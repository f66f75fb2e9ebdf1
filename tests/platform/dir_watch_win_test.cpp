// What the ReadDirectoryChangesW backend has to find out for itself: a read
// buffer that overflows.
#include <string>

#include <gtest/gtest.h>

#include "dir_watch_fixture.h"
#include "platform/dir_watch.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

// The fixture's helpers (fs, TempDir, write_file, time literals).
using namespace dorvane::platform::testing;

using DirWatchWin = DirWatchFixture;

TEST_F(DirWatchWin, MoreChangesThanTheBufferHoldsAreToldAsLostAndReadingGoesOn) {
    add(a_, "a");
    write_file(a_ / "first.xml", "x");
    ASSERT_TRUE(read_until_seen("a:first.xml"));
    // While nothing is read, well over 64 KB of names pile up.
    const std::string stem(100, 'n');
    for (int i = 0; i < 400; ++i) write_file(a_ / (stem + std::to_string(i) + ".xml"), "");
    EXPECT_TRUE(read_until_seen("lost"));
    write_file(a_ / "after.xml", "x");
    EXPECT_TRUE(read_until_seen("a:after.xml"));
}

}  // namespace
}  // namespace dorvane::platform
