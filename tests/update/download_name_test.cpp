/*
 * Checks how a local file name is derived from a download URL and how the signature's address is
 * built from one. A single table drives the derivation: each row holds either the expected name or
 * a null for a refusal, and one parameterised body handles both outcomes. The signature address is
 * tested separately, on literal URLs.
 */
#include "update/download_name.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace dorvane::update {
namespace {

struct NameRow {
    const char* what;
    const char* url;
    const char* name;  // nullptr: no usable name
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// NameRow.
void PrintTo(const NameRow& row, std::ostream* os) { *os << row.what; }

class InstallerFileNameTest : public ::testing::TestWithParam<NameRow> {};

TEST_P(InstallerFileNameTest, Derives) {
    const auto& row = GetParam();
    auto name = installer_file_name(row.url);
    if (row.name) {
        ASSERT_TRUE(name.ok()) << name.error_message();
        EXPECT_EQ(*name, row.name);
    } else {
        // The name is dereferenced only when the assertion fails, which is exactly when there is
        // one to print.
        ASSERT_FALSE(name.ok()) << *name;
        EXPECT_NE(name.error_message().find("no file name"), std::string::npos);
    }
}

// The query goes before the last slash is sought, so "Setup.exe?next=/etc/passwd" gives
// "Setup.exe", not "passwd". Separators count after percent-decoding too: "..%2F..%2Fevil.exe"
// reads as "../../evil.exe" and leaves "evil.exe". The labels become test name suffixes and must
// be unique.
INSTANTIATE_TEST_SUITE_P(
    Rows, InstallerFileNameTest,
    ::testing::Values(NameRow{"plain", "https://up.example/releases/DorvaneSetup-1.2.0.exe", "DorvaneSetup-1.2.0.exe"},
                      NameRow{"query_dropped", "https://up.example/d/Setup.exe?token=abc&x=1", "Setup.exe"},
                      NameRow{"fragment_dropped", "https://up.example/d/Setup.exe#part", "Setup.exe"},
                      NameRow{"slash_in_query_ignored", "https://up.example/d/Setup.exe?next=/etc/passwd", "Setup.exe"},
                      NameRow{"percent_decoded", "https://up.example/d/Dorvane%20Setup.exe", "Dorvane Setup.exe"},
                      NameRow{"encoded_slash_cut", "https://up.example/d/..%2F..%2Fevil.exe", "evil.exe"},
                      NameRow{"encoded_backslash_cut", "https://up.example/d/..%5C..%5Cevil.exe", "evil.exe"},
                      NameRow{"drive_cut", "https://up.example/d/C:%5CWindows%5Cevil.exe", "evil.exe"},
                      NameRow{"lone_percent_kept", "https://up.example/d/100%.exe", "100%.exe"},
                      NameRow{"trailing_slash", "https://up.example/releases/", nullptr},
                      NameRow{"no_path", "https://up.example", nullptr},
                      NameRow{"only_query", "https://up.example/?file=Setup.exe", nullptr},
                      NameRow{"dot_dot", "https://up.example/d/..", nullptr},
                      NameRow{"encoded_dot_dot", "https://up.example/d/%2E%2E", nullptr},
                      NameRow{"encoded_trailing_slash", "https://up.example/d/evil%2F", nullptr},
                      NameRow{"control_character", "https://up.example/d/a%0Ab.exe", nullptr},
                      NameRow{"not_utf8", "https://up.example/d/%FF.exe", nullptr}, NameRow{"empty", "", nullptr}),
    [](const auto& row_info) { return std::string(row_info.param.what); });

TEST(SignatureUrlTest, AppendsToThePathBeforeTheQuery) {
    EXPECT_EQ(signature_url("https://up.example/d/Setup.exe"), "https://up.example/d/Setup.exe.sig");
    // The query stays behind the new suffix, while the fragment is dropped.
    EXPECT_EQ(signature_url("https://up.example/d/Setup.exe?t=1#f"), "https://up.example/d/Setup.exe.sig?t=1");
}

}  // namespace
}  // namespace dorvane::update
