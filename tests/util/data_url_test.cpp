/*
 * Checks that a file becomes a base64 data URL, both as one string and piece by piece through
 * FileDataUrl. The expected text is built in memory from the same bytes with base64::encode,
 * behind a prefix that names the MIME type guessed from the extension. The piecewise tests open a
 * file and read from chosen positions; some then alter or remove the file and require further
 * reading to fail. Each test that touches the disk works in its own TempDir.
 */
#include "util/data_url.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <span>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "test_support.h"

namespace dorvane::util {
namespace {

using dorvane::testing::TempDir;
using dorvane::testing::write_file;

TEST(GuessMimeType, ByExtensionWithoutRegardToCase) {
    EXPECT_EQ(guess_mime_type("REPORT.PDF"), "application/pdf");
    // The dot in the folder name plays no part: the extension is what follows the last dot of the
    // file name.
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
    // The shifted term changes every 512 bytes, so neighbouring 512-byte blocks differ and text
    // shifted by a block fails the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    write_file(dir / "REPORT.PDF", bytes);
    write_file(dir / "empty.bin", "");
    write_file(dir / "small", "Man");

    // The size leaves two bytes after the last full group of three, so the expected text ends in
    // one '='.
    EXPECT_EQ(*file_to_base64_url(dir / "REPORT.PDF"), "data:application/pdf;base64," + base64::encode(bytes));
    // An empty file is no error; it gives the prefix alone.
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
    // Where permissions are ignored the file opens anyway and the denial below cannot happen, so
    // the test skips instead of failing.
    if (std::ifstream(locked).good()) GTEST_SKIP() << "running with rights that ignore permissions";
    const auto denied = file_to_base64_url(locked);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error_message(), "Cannot read " + locked.string() + ": Permission denied");
}

// The whole text read through buffers of a given size.
std::optional<std::string> read_all(FileDataUrl& url, std::size_t buffer) {
    std::string text;
    std::string piece(buffer, '\0');
    // The text gathered so far is also the next position to read, so short reads leave no gap or
    // overlap. The loop ends only at url.size(), hence each read must give at least one character.
    while (text.size() < url.size()) {
        const auto n = url.read(text.size(), std::span<char>(piece.data(), piece.size()));
        if (!n) return std::nullopt;
        EXPECT_GE(*n, 1u);
        EXPECT_LE(*n, buffer);
        text.append(piece, 0, *n);
    }
    return text;
}

TEST(FileDataUrl, GivesTheDataUrlInPiecesOfAnySizeAndFromAnyPosition) {
    TempDir dir;
    // Tiny buffers on a small file; large ones on a file of many reads.
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> files = {
        {10001, {1, 2, 3, 5, 30, 4096}}, {2 * 1024 * 1024 + 2, {65537, 4u << 20}}};
    // 10001 bytes leave two over after the groups of three and end in one '='; 2097154 bytes leave
    // one over and end in two.
    for (const auto& [size, buffers] : files) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
        write_file(dir / "doc.pdf", bytes);
        const std::string whole = "data:application/pdf;base64," + base64::encode(bytes);

        auto url = FileDataUrl::open(dir / "doc.pdf");
        ASSERT_TRUE(url.ok());
        // For 10001 bytes this is 28 characters of prefix plus 3334 groups of four, 13364 in all.
        EXPECT_EQ(url->size(), whole.size());
        // The same object serves every buffer size, so each pass starts again at 0 after the one
        // before reached the end.
        for (std::size_t buffer : buffers) {
            const auto text = read_all(*url, buffer);
            ASSERT_TRUE(text.has_value()) << buffer;
            EXPECT_TRUE(*text == whole) << buffer;
        }
        // Rewinds to odd positions inside the prefix and inside groups.
        for (std::uint64_t at : {0ull, 7ull, 29ull, 30ull, 1001ull, whole.size() - 3ull}) {
            // The prefix is 28 characters, so 29, 30 and 1001 fall on the second, third and second
            // character of a group. The last position leaves three characters, fewer than the
            // buffer holds.
            char out[9];
            const auto n = url->read(at, std::span<char>(out, sizeof out));
            ASSERT_TRUE(n.has_value());
            EXPECT_EQ(std::string(out, *n), whole.substr(at, *n)) << at;
        }
    }

    write_file(dir / "empty.bin", "");
    auto empty = FileDataUrl::open(dir / "empty.bin");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(read_all(*empty, 64), "data:application/octet-stream;base64,");
}

TEST(FileDataUrl, AFileThatChangedNoLongerGivesItsText) {
    TempDir dir;
    const auto doc = dir / "doc.pdf";
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"shorter", [&] { std::filesystem::resize_file(doc, 10); }},
        {"longer", [&] { std::ofstream(doc, std::ios::binary | std::ios::app) << "x"; }},
        {"rewritten",
         [&] {
             // The content stays the same here; a moved write time alone must be enough to stop
             // the reading.
             std::filesystem::last_write_time(doc, std::filesystem::last_write_time(doc) + std::chrono::seconds(2));
         }},
        // The same size, and the write time put back as the path showed it
        // (what a write within the same second looks like through a path on
        // Windows): only the open file's own change time tells.
        {"rewritten_in_place_time_put_back",
         [&] {
             const auto before = std::filesystem::last_write_time(doc);
             {
                 // Opening for both input and output keeps the existing content; output alone
                 // would truncate the file and change its size.
                 std::fstream f(doc, std::ios::binary | std::ios::in | std::ios::out);
                 f.seekp(1500);
                 f << 'b';
             }
             // The inner block has closed the stream by now. A flush after this line would set a
             // new write time and undo the restoring.
             std::filesystem::last_write_time(doc, before);
         }},
    };
    for (const auto& [name, change] : changes) {
        // Each round starts from a fresh file, so one change does not carry over into the next.
        write_file(doc, std::string(3000, 'a'));
        auto url = FileDataUrl::open(doc);
        ASSERT_TRUE(url.ok());
        char out[100];
        // A successful read first shows that the later failure comes from the change.
        ASSERT_TRUE(url->read(0, std::span<char>(out, sizeof out)).has_value());
        change();
        EXPECT_FALSE(read_all(*url, 1000).has_value()) << name;
    }

    const auto missing = FileDataUrl::open(dir / "none.pdf");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_message(), "File not found: " + (dir / "none.pdf").string());
}

TEST(FileDataUrl, AFileRemovedWhileReadNoLongerGivesItsText) {
    TempDir dir;
    const auto doc = dir / "doc.pdf";
    write_file(doc, std::string(3000, 'a'));
    auto url = FileDataUrl::open(doc);
    ASSERT_TRUE(url.ok());
    char out[100];
    ASSERT_TRUE(url->read(0, std::span<char>(out, sizeof out)).has_value());
    // POSIX systems keep the bytes of an open file readable after its name is removed, so a read
    // that merely succeeds there does not prove the file still exists.
    std::filesystem::remove(doc);
    EXPECT_FALSE(read_all(*url, 1000).has_value());
}

}  // namespace
}  // namespace dorvane::util
