#include "util/data_url.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "test_support.h"

namespace dorvane::util {
namespace {

using dorvane::testing::TempDir;
using dorvane::testing::write_file;

TEST(GuessMimeType, ByExtensionWithoutRegardToCase) {
    EXPECT_EQ(guess_mime_type("REPORT.PDF"), "application/pdf");
    EXPECT_EQ(guess_mime_type("/a.b/scan.JpEg"), "image/jpeg");
    EXPECT_EQ(guess_mime_type("sheet.xlsx"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(guess_mime_type("clip.3gp"), "video/3gpp");
    EXPECT_EQ(guess_mime_type("voucher"), "application/octet-stream");
    EXPECT_EQ(guess_mime_type("voucher.pdf.bak"), "application/octet-stream");
    EXPECT_EQ(guess_mime_type(".pdf"), "application/octet-stream");  // a hidden file without extension
}

TEST(FileToBase64Url, EncodesTheWholeFile) {
    TempDir dir;
    // Larger than one read piece, and not a multiple of three bytes.
    std::string bytes(7 * 1024 * 1024 + 1, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    write_file(dir / "REPORT.PDF", bytes);
    write_file(dir / "empty.bin", "");
    write_file(dir / "small", "Man");

    EXPECT_EQ(*file_to_base64_url(dir / "REPORT.PDF"), "data:application/pdf;base64," + base64::encode(bytes));
    EXPECT_EQ(*file_to_base64_url(dir / "empty.bin"), "data:application/octet-stream;base64,");
    EXPECT_EQ(*file_to_base64_url(dir / "small"), "data:application/octet-stream;base64,TWFu");
}

TEST(FileToBase64Url, MissingOrUnreadableFilesFail) {
    TempDir dir;
    const auto missing = dir / "gone.pdf";
    const auto result = file_to_base64_url(missing);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_message(), "File not found: " + missing.string());

    const auto folder = file_to_base64_url(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error_message().find("Is a directory"), std::string::npos);

    const auto locked = dir / "locked.pdf";
    write_file(locked, "x");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    if (std::ifstream(locked).good()) GTEST_SKIP() << "running with rights that ignore permissions";
    const auto denied = file_to_base64_url(locked);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error_message(), "Cannot read " + locked.string() + ": Permission denied");
}

}  // namespace
}  // namespace dorvane::util
