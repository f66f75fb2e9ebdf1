// Reading manifests that may be anything: nesting is bounded, descriptions
// are short.
#include "update/manifest.h"

#include <string>

#include <gtest/gtest.h>

namespace dorvane::update {
namespace {

using Json = nlohmann::json;

std::string nested(int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

TEST(ManifestTest, NestingUpToTheBoundIsRead) {
    const Json v = parse_manifest(nested(kMaxManifestDepth, '[', ']'));
    EXPECT_TRUE(v.is_array());
    const Json o = parse_manifest(R"({"a": {"b": [1, {"c": null}]}, "latest_version": "1.2.0"})");
    EXPECT_EQ(o["latest_version"], "1.2.0");
}

TEST(ManifestTest, DeeperNestingIsRefused) {
    EXPECT_THROW(parse_manifest(nested(kMaxManifestDepth + 1, '[', ']')), ManifestTooDeep);
    EXPECT_THROW(parse_manifest(nested(100000, '[', ']')), ManifestTooDeep);
    // Deep inside an object that is otherwise fine.
    EXPECT_THROW(parse_manifest(R"({"latest_version": "1.2.0", "x": )" + nested(1000, '[', ']') + "}"),
                 ManifestTooDeep);
}

TEST(ManifestTest, MalformedJsonIsAParseError) {
    EXPECT_THROW(parse_manifest("<html>"), Json::parse_error);
    // Unclosed nesting far beyond the bound: still just malformed or too deep,
    // never a crash.
    EXPECT_ANY_THROW(parse_manifest(std::string(100000, '[')));
}

TEST(ManifestTest, DescriptionsAreShort) {
    EXPECT_EQ(describe_json(Json(2)), "2");
    EXPECT_EQ(describe_json(Json("1.2.0")), "\"1.2.0\"");
    EXPECT_EQ(describe_json(parse_manifest(R"(["1.2.0", {"a": true}])")), R"(["1.2.0", {"a": true}])");
    const std::string long_text(1 << 20, 'x');
    const std::string d = describe_json(Json(long_text), 50);
    EXPECT_EQ(d, "\"" + std::string(49, 'x') + "...");
    Json many = Json::array();
    for (int i = 0; i < 100000; ++i) many.push_back(i);
    EXPECT_LE(describe_json(many).size(), 203u);
    EXPECT_EQ(describe_json(parse_manifest(nested(kMaxManifestDepth, '[', ']')), 10), "[[[[[[[[[[...");
}

}  // namespace
}  // namespace dorvane::update
