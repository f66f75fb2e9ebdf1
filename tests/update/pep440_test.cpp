#include "update/pep440.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dorvane::update {
namespace {

// One row of the conformance table: what kind of check, and its strings.
struct VectorRow {
    std::string kind;  // "normalize", "invalid", "equal", "sorted"
    std::string a;
    std::string b;
};

std::vector<VectorRow> load_rows() {
    std::ifstream in(DORVANE_PEP440_VECTORS);
    const auto doc = nlohmann::json::parse(in);
    std::vector<VectorRow> rows;
    const auto add = [&](const nlohmann::json& group) {
        for (const auto& p : group.value("normalize", nlohmann::json::array()))
            rows.push_back({"normalize", p[0], p[1]});
        for (const auto& s : group.value("invalid", nlohmann::json::array())) rows.push_back({"invalid", s, ""});
        for (const auto& p : group.value("equal", nlohmann::json::array())) rows.push_back({"equal", p[0], p[1]});
    };
    add(doc);
    add(doc["extra"]);
    // The main list is in ascending order: every pair of neighbours, and the
    // first against the last, shows the ordering.
    const auto& sorted = doc["sorted"];
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) rows.push_back({"sorted", sorted[i], sorted[i + 1]});
    rows.push_back({"sorted", sorted.front(), sorted.back()});
    for (const auto& p : doc["extra"]["sorted"]) rows.push_back({"sorted", p[0], p[1]});
    return rows;
}

// Every vector in one table: each row names the failing vector.
TEST(Pep440Test, ConformanceVectors) {
    const auto rows = load_rows();
    ASSERT_GT(rows.size(), 200u);  // the whole file was read
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind + " '" + row.a + "' '" + row.b + "'");
        auto a = Version::parse(row.a);
        if (row.kind == "invalid") {
            ASSERT_FALSE(a.ok());
            EXPECT_EQ(a.error_message(), "Invalid version: '" + row.a + "'");
            continue;
        }
        ASSERT_TRUE(a.ok()) << a.error_message();
        if (row.kind == "normalize") {
            EXPECT_EQ(a->str(), row.b);
            // The normalised text reads back as the same version.
            auto again = Version::parse(a->str());
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(again->str(), row.b);
            EXPECT_EQ(*again, *a);
            continue;
        }
        auto b = Version::parse(row.b);
        ASSERT_TRUE(b.ok()) << b.error_message();
        if (row.kind == "equal") {
            EXPECT_EQ(*a, *b);
            EXPECT_EQ(*b, *a);
        } else {
            EXPECT_LT(*a, *b);
            EXPECT_GT(*b, *a);
            EXPECT_NE(*a, *b);
        }
    }
}

// Numbers have no size limit: they neither overflow nor wrap.
TEST(Pep440Test, NumbersBeyondSixtyFourBits) {
    auto big = Version::parse("1.99999999999999999999999999");
    auto small = Version::parse("1.18446744073709551616");
    ASSERT_TRUE(big.ok() && small.ok());
    EXPECT_LT(*small, *big);
    EXPECT_EQ(big->str(), "1.99999999999999999999999999");
}

}  // namespace
}  // namespace dorvane::update
