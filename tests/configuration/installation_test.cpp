/*
 * Checks how load_installation_settings treats a missing, a complete and a malformed
 * installation.json, and that a store takes its default base URL from the settings it is
 * constructed with. Where output matters, the load runs under printed_by, which hands back the
 * lines written to standard output, so one load yields both the messages and the settings to
 * compare. The malformed texts share one parameterised test. The store test goes through
 * StoreTest, whose construct() passes on installation_ as it stands at that moment, so the member
 * has to be set before the call.
 */
#include "configuration/installation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "store_fixture.h"

namespace dorvane::configuration::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

TEST(InstallationSettings, MissingFileGivesTheBuiltInDefaultsQuietly) {
    TempDir dir;
    InstallationSettings settings;
    auto lines = printed_by([&] { settings = load_installation_settings(dir / "installation.json"); });
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_EQ(settings.default_base_url, "http://localhost:3000/api/");
    EXPECT_THAT(settings.retired_hosts, IsEmpty());
    EXPECT_THAT(settings.provisioning, IsEmpty());
    EXPECT_EQ(settings.update_check_url, "");
    EXPECT_EQ(settings.update_public_key, "");
}

TEST(InstallationSettings, ReadsEveryFieldAndKeepsTheMapOrder) {
    TempDir dir;
    write_file(dir / "installation.json", R"({
        "default_base_url": "https://gw.dorvane.example/api/",
        "retired_hosts": ["old-gw.dorvane.example"],
        "provisioning": {"zshop": "dvk_z", "ashop": "dvk_a"},
        "update_check_url": "https://updates.dorvane.example/version.json",
        "update_public_key": "MCowBQYDK2VwAyEA",
        "comment": "fields this build does not know are ignored"
    })");
    const auto settings = load_installation_settings(dir / "installation.json");
    EXPECT_EQ(settings.default_base_url, "https://gw.dorvane.example/api/");
    EXPECT_THAT(settings.retired_hosts, ElementsAre("old-gw.dorvane.example"));
    // ElementsAre compares in order, and zshop precedes ashop in the file, so a container that
    // sorted its keys would fail here.
    EXPECT_THAT(settings.provisioning, ElementsAre(Pair("zshop", "dvk_z"), Pair("ashop", "dvk_a")));
    EXPECT_EQ(settings.update_check_url, "https://updates.dorvane.example/version.json");
    EXPECT_EQ(settings.update_public_key, "MCowBQYDK2VwAyEA");
}

struct BadInstallation {
    const char* name;
    std::string text;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of its raw contents.
void PrintTo(const BadInstallation& row, std::ostream* os) { *os << row.name; }

class BadInstallationTest : public ::testing::TestWithParam<BadInstallation> {};

TEST_P(BadInstallationTest, WarnsOnceAndGivesTheDefaults) {
    TempDir dir;
    const auto file = dir / "installation.json";
    write_file(file, GetParam().text);
    InstallationSettings settings;
    // Differs from the expected default, so the check below passes only if the load's result
    // replaced it.
    settings.default_base_url = "unset";
    auto lines = printed_by([&] { settings = load_installation_settings(file); });
    // Has to be an ASSERT, since with nothing printed lines[0] would index an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Warning: installation.json at " + platform::to_utf8(file) + " is malformed ("));
    EXPECT_EQ(settings.default_base_url, "http://localhost:3000/api/");
    EXPECT_THAT(settings.retired_hosts, IsEmpty());
    EXPECT_THAT(settings.provisioning, IsEmpty());
}

// Each row expects the whole file to be dropped, not just the bad field: in EmptyRetiredHost the
// valid old.example goes too, because retired_hosts must end up empty.
INSTANTIATE_TEST_SUITE_P(Installation, BadInstallationTest,
                         ::testing::Values(BadInstallation{"NotJson", "{\"default_base_url\": "},
                                           BadInstallation{"NotAnObject", "[\"https://gw.example/api/\"]"},
                                           BadInstallation{"UrlNotText", R"({"default_base_url": 3000})"},
                                           // An empty host would be found in every base URL.
                                           BadInstallation{"EmptyRetiredHost",
                                                           R"({"retired_hosts": ["old.example", ""]})"},
                                           BadInstallation{"HostsNotAList", R"({"retired_hosts": "old.example"})"},
                                           BadInstallation{"MapKeyNotText", R"({"provisioning": {"shop01": 5}})"}),
                         [](const auto& row) { return std::string(row.param.name); });

// Settings are passed to the store, never set for the process.
TEST_F(StoreTest, ANewStoreTakesTheDefaultBaseUrlOfTheInstallationItIsGiven) {
    installation_.default_base_url = "https://gw.dorvane.example/api/";
    EXPECT_EQ(construct()->get({"whatsapp", "base_url"}), "https://gw.dorvane.example/api/");
    // Removed so that a base URL saved by the first store cannot reach the second, which has to
    // fall back on its own settings.
    std::filesystem::remove(config_path());
    installation_ = {};
    EXPECT_EQ(construct()->get({"whatsapp", "base_url"}), "http://localhost:3000/api/");
}

}  // namespace
}  // namespace dorvane::configuration::testing
