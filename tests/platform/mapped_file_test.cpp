// Mapping a file's bytes: the same bytes as reading it, empty files, and
// files that are not there. Runs on both backends (under Wine for Windows).
#include "platform/mapped_file.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

using dorvane::testing::TempDir;
using dorvane::testing::write_file;

TEST(MappedFileTest, ShowsTheFilesBytes) {
    TempDir dir;
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 31 % 256);
    const auto file = dir.path() / from_utf8("Setup ✓.exe");
    write_file(file, content);

    auto mapped = MappedFile::open(file);
    ASSERT_TRUE(mapped.ok()) << mapped.error_message();
    EXPECT_TRUE(mapped->bytes() == content);

    // Moved, the mapping stays valid; the moved-from object shows nothing.
    MappedFile moved = std::move(*mapped);
    EXPECT_TRUE(moved.bytes() == content);
    EXPECT_TRUE(mapped->bytes().empty());
}

TEST(MappedFileTest, AnEmptyFileHasNoBytes) {
    TempDir dir;
    write_file(dir / "empty", "");
    auto mapped = MappedFile::open(dir / "empty");
    ASSERT_TRUE(mapped.ok()) << mapped.error_message();
    EXPECT_TRUE(mapped->bytes().empty());
}

TEST(MappedFileTest, AMissingFileIsAnErrorThatNamesIt) {
    TempDir dir;
    const auto mapped = MappedFile::open(dir / "absent.exe");
    ASSERT_FALSE(mapped.ok());
    EXPECT_NE(mapped.error_message().find("absent.exe"), std::string::npos) << mapped.error_message();
}

}  // namespace
}  // namespace dorvane::platform
