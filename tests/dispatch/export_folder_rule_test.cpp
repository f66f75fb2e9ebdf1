/*
 * Checks the rule that moves a document path from somewhere below a folder named export to
 * directly inside that folder, keeping the file name. Each table feeds its rows to a single test
 * body. The Windows form takes and gives backslash paths on every platform, so it is compared as
 * text everywhere. The native form is compiled only outside Windows and compared as filesystem
 * paths.
 */
#include <ostream>

#include <gtest/gtest.h>

#include "dispatch/xml_file_handler.h"

namespace dorvane::dispatch {
namespace {

struct RuleRow {
    const char* name;
    const char* path;
    const char* expected;
};

// GoogleTest calls this to print a row; without it a failure would show the struct as raw bytes.
void PrintTo(const RuleRow& row, std::ostream* os) { *os << row.path; }

class WindowsRuleTest : public ::testing::TestWithParam<RuleRow> {};

TEST_P(WindowsRuleTest, GivesTheDocumentPath) {
    EXPECT_EQ(export_folder_rule_windows(GetParam().path), GetParam().expected);
}

// The first folder whose whole name is export, in any letter case, decides, so Exports and
// export_pdf do not count. In C:\docs\export the last component is both the match and the file
// name, which gives C:\docs\export\export. A UNC server and share belong to the root, so a share
// named export is passed over.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsRuleTest,
    ::testing::Values(
        RuleRow{"FoldersAfterExportDropped", R"(C:\Tally\Export\Sales\April\INV-17.pdf)",
                R"(C:\Tally\Export\INV-17.pdf)"},
        RuleRow{"DirectlyInExportUnchanged", R"(C:\Tally\EXPORT\INV-17.pdf)", R"(C:\Tally\EXPORT\INV-17.pdf)"},
        RuleRow{"ForwardSlashes", "D:/Data/export/sub/Q-7.pdf", R"(D:\Data\export\Q-7.pdf)"},
        RuleRow{"FirstMatchCounts", R"(C:\export\a\export\b\x.pdf)", R"(C:\export\x.pdf)"},
        RuleRow{"ExportsIsNotExport", R"(C:\Tally\Exports\INV-17.pdf)", R"(C:\Tally\Exports\INV-17.pdf)"},
        RuleRow{"NoExportUnchanged", R"(C:\Tally\Documents\INV-17.pdf)", R"(C:\Tally\Documents\INV-17.pdf)"},
        RuleRow{"RelativeStaysRelative", R"(Export\x\y.pdf)", R"(Export\y.pdf)"},
        RuleRow{"LastComponentIsMatchAndName", R"(C:\docs\export)", R"(C:\docs\export\export)"},
        RuleRow{"ExportPdfIsNotExport", R"(C:\export_pdf\a\x.pdf)", R"(C:\export_pdf\a\x.pdf)"},
        RuleRow{"RepeatedSeparatorsCollapse", R"(C:\\Tally//export\\\a\x.pdf)", R"(C:\Tally\export\x.pdf)"},
        RuleRow{"UncShareIsTheAnchor", R"(\\server\export\Tally\Export\a\x.pdf)",
                R"(\\server\export\Tally\Export\x.pdf)"},
        RuleRow{"RootedWithoutDrive", R"(\Tally\export\a\x.pdf)", R"(\Tally\export\x.pdf)"}),
    [](const auto& row) { return std::string(row.param.name); });

#if !defined(_WIN32)
// Here a backslash is an ordinary character, so export\a is one folder name and no match.
class NativeRuleTest : public ::testing::TestWithParam<RuleRow> {};

TEST_P(NativeRuleTest, GivesTheDocumentPath) {
    EXPECT_EQ(export_folder_rule(GetParam().path), std::filesystem::path(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Linux, NativeRuleTest,
    ::testing::Values(RuleRow{"FoldersAfterExportDropped", "/srv/tally/Export/Sales/INV-17.pdf",
                              "/srv/tally/Export/INV-17.pdf"},
                      RuleRow{"NoExportUnchanged", "/srv/tally/Exports/INV-17.pdf", "/srv/tally/Exports/INV-17.pdf"},
                      RuleRow{"RepeatedSeparatorsCollapse", "//srv//export///a/x.pdf", "/srv/export/x.pdf"},
                      RuleRow{"RelativeStaysRelative", "export/a/b/x.pdf", "export/x.pdf"},
                      RuleRow{"BackslashIsPartOfAName", R"(/srv/export\a/x.pdf)", R"(/srv/export\a/x.pdf)"}),
    [](const auto& row) { return std::string(row.param.name); });
#endif

}  // namespace
}  // namespace dorvane::dispatch
