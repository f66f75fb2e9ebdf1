// A file read at any position while its writer goes on: reads at, across
// and past the end, and a writer that removes or renames the file
// while it is open (Windows refuses that to a file opened without sharing
// deletion). Runs on both backends (under Wine for Windows).
#include "platform/shared_read_file.h"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

using dorvane::testing::TempDir;
using dorvane::testing::write_file;

TEST(SharedReadFileTest, ReadsAtAnyPositionUpToTheEnd) {
    TempDir dir;
    const auto file = dir.path() / from_utf8("बिल ✓.pdf");
    write_file(file, "0123456789");
    auto opened = SharedReadFile::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error_message();
    SharedReadFile in = std::move(*opened);

    char buf[4];
    EXPECT_EQ(in.read_at(3, buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(in.read_at(8, buf), 2u);  // across the end
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(in.read_at(10, buf), 0u);  // past it
    EXPECT_EQ(in.read_at(0, buf), 4u);   // and back
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_FALSE(in.removed());

    EXPECT_FALSE(SharedReadFile::open(dir.path() / "none.pdf").ok());
}

// (Renaming another file over it still fails on Windows while it is open,
// as over any open file, unless the system uses POSIX rename semantics.)
TEST(SharedReadFileTest, TheWriterMayRemoveOrRenameTheOpenFile) {
    TempDir dir;
    const auto file = dir.path() / "INV-1.pdf";
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"removed", [&] { std::filesystem::remove(file); }},
        {"renamed", [&] { std::filesystem::rename(file, dir.path() / "moved.pdf"); }},
    };
    for (const auto& [name, change] : changes) {
        write_file(file, "old bytes");
        auto in = SharedReadFile::open(file);
        ASSERT_TRUE(in.ok()) << in.error_message();
        EXPECT_NO_THROW(change()) << name;
        char buf[3];
        // What was opened stays readable, whatever became of its name.
        EXPECT_EQ(in->read_at(0, buf), 3u) << name;
        EXPECT_EQ(std::string(buf, 3), "old") << name;
        std::error_code ec;
        std::filesystem::remove(dir.path() / "moved.pdf", ec);
    }
}

}  // namespace
}  // namespace dorvane::platform

#if !defined(_WIN32)
#include "platform/desktop.h"

namespace dorvane::platform {
namespace {

TEST(OpenPdf, WithoutAViewerSaysSo) {
    dorvane::testing::TempDir dir;
    dorvane::testing::write_file(dir / "a.pdf", "%PDF-1.4\n");
    // No desktop tools on the search path: no viewer can be found.
    dorvane::testing::EnvGuard path("PATH", dir.path().string());
    const Status opened = open_pdf(dir / "a.pdf");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error_message(), "No program is set to open PDF documents.");
}

}  // namespace
}  // namespace dorvane::platform
#endif
