#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace dorvane::configuration::testing {
namespace {

using ::testing::StartsWith;

// Runs the helper in its own process; the exit status of the command.
int run_hammer(const std::filesystem::path& output, const std::string& session, int rounds) {
    const std::string command = std::string("\"") + STORE_HAMMER + "\" " + std::to_string(rounds) + " " + session +
                                " > \"" + platform::to_utf8(output) + "\" 2>&1";
#ifdef _WIN32
    // cmd /c drops the outermost quotes of a line that holds several.
    return std::system(("\"" + command + "\"").c_str());
#else
    return std::system(command.c_str());
#endif
}

using ConfigProcessesTest = StoreTest;

TEST_F(ConfigProcessesTest, TwoProcessesConstructingStoresNeverSeeATornFile) {
    construct();
    constexpr int ROUNDS = 150;
    int status_a = -1;
    int status_b = -1;
    std::thread a([&] { status_a = run_hammer(dir_ / "a.txt", "shopaa", ROUNDS); });
    std::thread b([&] { status_b = run_hammer(dir_ / "b.txt", "shopbb", ROUNDS); });
    a.join();
    b.join();

    for (const char* name : {"a.txt", "b.txt"}) {
        const auto lines = split_lines(read_file(dir_ / name));
        // Every load found a whole file: only load lines (of a file the
        // other process had changed) and save lines (of a write).
        EXPECT_FALSE(lines.empty()) << name;
        for (const std::string& line : lines) ASSERT_THAT(line, StartsWith("Info: ")) << name;
    }
    EXPECT_EQ(status_a, 0);
    EXPECT_EQ(status_b, 0);

    std::vector<std::string> lines;
    construct(&lines);
    // Changed by the other processes since this one's store: loaded anew,
    // and nothing left to write.
    EXPECT_EQ(lines, (std::vector<std::string>{loaded_line()}));
    for (const auto& entry : std::filesystem::directory_iterator(config_path().parent_path()))
        EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
}

}  // namespace
}  // namespace dorvane::configuration::testing
