/*
 * Checks that a file on disk becomes the right base64 data URL, both in one call and in pieces
 * through FileDataUrl, against text built from the same bytes with base64::encode. Each test that
 * needs files writes them into its own TempDir, then opens and reads them. Piecewise tests pass
 * the position reached so far back to read, so control stays with the caller and a refused read
 * ends the loop. Several tests change, remove or rename the file after opening it and expect the
 * text to be refused. The last part covers which paths open_document accepts, and the SHA-256
 * digest that a full reading leaves behind.
 */
#include "util/data_url.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <span>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "common/base64.h"
#include "platform/sha256.h"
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
    // Only the last extension counts: the type comes from "bak", which is unknown, and not from
    // the "pdf" before it.
    EXPECT_EQ(guess_mime_type("voucher.pdf.bak"), "application/octet-stream");
    EXPECT_EQ(guess_mime_type(".pdf"), "application/octet-stream");  // a hidden file without extension
}

TEST(FileToBase64Url, EncodesTheWholeFile) {
    TempDir dir;
    // Larger than one read piece, and not a multiple of three bytes.
    std::string bytes(7 * 1024 * 1024 + 1, '\0');
    // The i >> 9 term changes every 512 bytes, so neighbouring blocks differ and a block skipped
    // or read twice shows up in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    write_file(dir / "REPORT.PDF", bytes);
    write_file(dir / "empty.bin", "");
    write_file(dir / "small", "Man");

    EXPECT_EQ(*file_to_base64_url(dir / "REPORT.PDF"), "data:application/pdf;base64," + base64::encode(bytes));
    // An empty file is no error: the result is the prefix with nothing after the comma.
    EXPECT_EQ(*file_to_base64_url(dir / "empty.bin"), "data:application/octet-stream;base64,");
    // Three bytes fill exactly one base64 group, so "Man" gives "TWFu" without padding.
    EXPECT_EQ(*file_to_base64_url(dir / "small"), "data:application/octet-stream;base64,TWFu");
}

TEST(FileToBase64Url, MissingOrUnreadableFilesFail) {
    TempDir dir;
    const auto missing = dir / "gone.pdf";
    const auto result = file_to_base64_url(missing);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_message(), "File not found: " + missing.string());

    // A folder exists but has no bytes to read, so it must fail with its own reason and not as a
    // missing file.
    const auto folder = file_to_base64_url(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error_message().find("Is a directory"), std::string::npos);

    const auto locked = dir / "locked.pdf";
    write_file(locked, "x");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    // An account such as root can open the file despite its permissions, and the denial below
    // could then never occur. The skip leaves the test here, after the checks above have already
    // run.
    if (std::ifstream(locked).good()) GTEST_SKIP() << "running with rights that ignore permissions";
    const auto denied = file_to_base64_url(locked);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error_message(), "Cannot read " + locked.string() + ": Permission denied");
}

// The whole text read through buffers of a given size.
std::optional<std::string> read_all(FileDataUrl& url, std::size_t buffer) {
    std::string text;
    std::string piece(buffer, '\0');
    // Each read starts where the collected text ends, so a read may return less than the buffer
    // holds without leaving a gap. The first refused read discards what was gathered, and callers
    // see either the whole text or nothing.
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
    // Both sizes leave an incomplete last group: 10001 bytes are 3333 groups plus two bytes,
    // giving one '=', and 2097154 bytes leave one byte over, giving two. The 4 MiB buffer is
    // larger than the whole text of 2796236 characters.
    for (const auto& [size, buffers] : files) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
        write_file(dir / "doc.pdf", bytes);
        const std::string whole = "data:application/pdf;base64," + base64::encode(bytes);

        auto url = FileDataUrl::open(dir / "doc.pdf");
        ASSERT_TRUE(url.ok());
        EXPECT_EQ(url->size(), whole.size());
        for (std::size_t buffer : buffers) {
            const auto text = read_all(*url, buffer);
            ASSERT_TRUE(text.has_value()) << buffer;
            EXPECT_TRUE(*text == whole) << buffer;
        }
        // Rewinds to odd positions inside the prefix and inside groups.
        for (std::uint64_t at : {0ull, 7ull, 29ull, 30ull, 1001ull, whole.size() - 3ull}) {
            char out[9];
            // The prefix for a PDF is 28 characters, so 0 and 7 fall inside it, while 29 and 30
            // are the second and third characters of the first group. Position 1001 is 973
            // characters into the base64 part, again the second of a group. At size - 3 only three
            // characters remain for a buffer of nine.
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
             // Size and content stay the same here; only the write time tells.
             std::filesystem::last_write_time(doc, std::filesystem::last_write_time(doc) + std::chrono::seconds(2));
         }},
        // The same size, and the write time put back as the path showed it
        // (what a write within the same second looks like through a path on
        // Windows): only the open file's own change time tells.
        {"rewritten_in_place_time_put_back",
         [&] {
             // Must be taken before the write below, which moves the time.
             const auto before = std::filesystem::last_write_time(doc);
             {
                 // Opening for both in and out keeps the content, so the size stays 3000. The
                 // inner block closes the stream, and thereby flushes it, before the time is put
                 // back; a later flush would move the write time again.
                 std::fstream f(doc, std::ios::binary | std::ios::in | std::ios::out);
                 f.seekp(1500);
                 f << 'b';
             }
             std::filesystem::last_write_time(doc, before);
         }},
    };
    for (const auto& [name, change] : changes) {
        // Every case starts from a fresh file and a fresh FileDataUrl, so one change cannot affect
        // the next.
        write_file(doc, std::string(3000, 'a'));
        auto url = FileDataUrl::open(doc);
        ASSERT_TRUE(url.ok());
        char out[100];
        // One piece is read first, so the change happens in the middle of a reading and not before
        // it.
        ASSERT_TRUE(url->read(0, std::span<char>(out, sizeof out)).has_value());
        change();
        // The reading restarts at 0 and may get some pieces. What counts is that it cannot reach
        // the end of the 4028 characters: 28 of prefix and 4000 for 3000 bytes.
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
    // On POSIX, removing the name leaves an open file readable, so a plain read would still
    // succeed there; the refusal has to come from noticing the removal.
    std::filesystem::remove(doc);
    EXPECT_FALSE(read_all(*url, 1000).has_value());
}

}  // namespace
}  // namespace dorvane::util

namespace dorvane::util {
namespace {

// What open_document makes of what a path may name.
struct DocumentCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // Creates what the path names inside the running test's folder and returns that path. It may
    // ignore the folder, as the device case does.
    std::function<std::filesystem::path(const std::filesystem::path& dir)> make;
    DocumentOpen::Outcome outcome;
};

std::vector<DocumentCase> document_cases() {
    using O = DocumentOpen::Outcome;
    auto file = [](const char* name, std::string bytes) {
        // The bytes are captured by value because the returned function runs long after this call
        // has ended.
        return [name, bytes](const std::filesystem::path& dir) {
            dorvane::testing::write_file(dir / name, bytes);
            return dir / name;
        };
    };
    // The outcomes assume the limit of 1000 bytes that the test passes: "d.pdf" has 2005. "b.pdf"
    // and "c.pdf" carry the right extension but lack the full "%PDF-" mark, so the name alone is
    // not enough.
    std::vector<DocumentCase> cases = {
        {"Pdf", file("a.pdf", "%PDF-1.7\nbody\n%%EOF\n"), O::opened},
        {"NotAPdf", file("a.bat", "@echo off\n"), O::not_pdf},
        {"ShorterThanTheMark", file("b.pdf", "%PD"), O::not_pdf},
        {"Empty", file("c.pdf", ""), O::not_pdf},
        {"TooLarge", file("d.pdf", "%PDF-" + std::string(2000, 'x')), O::too_large},
        {"Missing", [](const std::filesystem::path& dir) { return dir / "none.pdf"; }, O::missing},
        {"Folder",
         [](const std::filesystem::path& dir) {
             std::filesystem::create_directory(dir / "f.pdf");
             return dir / "f.pdf";
         },
         O::not_regular},
    };
#if !defined(_WIN32)
    cases.push_back({"SymbolicLink",
                     [](const std::filesystem::path& dir) {
                         // The target is a valid PDF, so the refusal can only be due to the link
                         // itself.
                         dorvane::testing::write_file(dir / "real.pdf", "%PDF-1.4\n");
                         std::filesystem::create_symlink(dir / "real.pdf", dir / "link.pdf");
                         return dir / "link.pdf";
                     },
                     O::not_regular});
    // An ordinary open for reading blocks on a FIFO until a writer appears. With none here,
    // open_document has to return by itself or the test would hang.
    cases.push_back({"FifoWithoutWriter",
                     [](const std::filesystem::path& dir) {
                         ::mkfifo((dir / "p.pdf").c_str(), 0600);
                         return dir / "p.pdf";
                     },
                     O::not_regular});
    // Reading /dev/zero never reaches an end, so it has to be refused by its kind and not by
    // counting bytes.
    cases.push_back(
        {"Device", [](const std::filesystem::path&) { return std::filesystem::path("/dev/zero"); }, O::not_regular});
#endif
    return cases;
}

class OpenDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(OpenDocument, OpensOnlyARegularPdfWithinTheLimit) {
    dorvane::testing::TempDir dir;
    const auto path = GetParam().make(dir.path());
    const DocumentOpen opened = open_document(path, 1000);
    EXPECT_EQ(opened.outcome, GetParam().outcome) << opened.what;
    // A url is present exactly when the outcome is opened; every refusal leaves it empty.
    EXPECT_EQ(opened.url.has_value(), GetParam().outcome == DocumentOpen::Outcome::opened);
}

// The list is built before any test runs, but it holds only functions; files are made later,
// inside each test.
INSTANTIATE_TEST_SUITE_P(Paths, OpenDocument, ::testing::ValuesIn(document_cases()),
                         [](const ::testing::TestParamInfo<DocumentCase>& p) { return std::string(p.param.name); });

#if !defined(_WIN32)
TEST(OpenDocumentOnce, WhatIsSentIsWhatWasCheckedEvenWhenTheNameIsSwappedAfterwards) {
    dorvane::testing::TempDir dir;
    const std::string pdf = "%PDF-1.4\n" + std::string(300000, 'p') + "\n%%EOF\n";
    dorvane::testing::write_file(dir / "doc.pdf", pdf);
    dorvane::testing::write_file(dir / "secret.txt", "secret");
    DocumentOpen opened = open_document(dir / "doc.pdf");
    ASSERT_TRUE(opened.url);
    // The name now leads to a secret; the open file is still the document.
    std::filesystem::rename(dir / "doc.pdf", dir / "kept.pdf");
    std::filesystem::create_symlink(dir / "secret.txt", dir / "doc.pdf");
    std::string text(opened.url->size(), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        // Asks for all that is left, so the number of rounds depends on how much each read gives.
        // Refused reads leave the rest of the text as zero bytes.
        const auto n = opened.url->read(done, std::span<char>(text.data() + done, text.size() - done));
        if (!n) break;
        done += *n;
    }
    // The path no longer names the opened file: the text is refused at its
    // end rather than completed, and never carries the secret.
    EXPECT_LT(done, text.size());
    // "secret" is six bytes, two full groups, so its encoding has no padding and would appear
    // unchanged if the file were encoded from its start.
    EXPECT_EQ(text.find(base64::encode("secret")), std::string::npos);
}
#endif

TEST(OpenDocumentOnce, TheDigestComesWithTheFirstFullReadingAndMatchesTheBytes) {
    dorvane::testing::TempDir dir;
    std::string pdf = "%PDF-1.4\n";
    for (long long i = 0; pdf.size() < 3'000'000; ++i) pdf += std::to_string(i * 7919) + ' ';
    dorvane::testing::write_file(dir / "doc.pdf", pdf);
    DocumentOpen opened = open_document(dir / "doc.pdf");
    ASSERT_TRUE(opened.url);
    FileDataUrl& url = *opened.url;
    // Opening alone gives no digest; it stays empty until the text has been read through.
    EXPECT_EQ(url.sha256(), "");
    std::string text(url.size(), '\0');
    // Odd piece sizes: reads that end inside a base64 group.
    for (std::size_t done = 0, piece = 1; done < text.size(); piece = piece * 3 + 1) {
        // Pieces grow as 1, 4, 13, 40 and so on. If each is filled, the fourth ends at 58, which
        // is 30 characters past the prefix and halfway through a group. The digest must still
        // count each file byte once.
        const auto n = url.read(done, std::span<char>(text.data() + done, std::min(piece, text.size() - done)));
        ASSERT_TRUE(n);
        done += *n;
    }
    // The digest is over the file's raw bytes, not over the base64 text that was read.
    platform::Sha256 sha;
    sha.update(pdf);
    const std::string expected = sha.finish();
    EXPECT_EQ(expected.size(), 64u);
    EXPECT_EQ(url.sha256(), expected);
    EXPECT_EQ(url.sha256_now(), expected);
    EXPECT_EQ(text, "data:application/pdf;base64," + base64::encode(pdf));
}

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        // A new object for each case keeps one input's state out of the next digest.
        platform::Sha256 sha;
        sha.update(c.input);
        EXPECT_EQ(sha.finish(), c.digest) << c.input;
    }
}

}  // namespace
}  // namespace dorvane::util
