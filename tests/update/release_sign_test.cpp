// The publisher's tool end to end: a key made by keygen signs an installer
// and writes a signed manifest, and the update's verification accepts both
// with the printed public key.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"
#include "update/signature.h"

namespace dorvane::update {
namespace {

namespace fs = std::filesystem;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

// Runs the tool and returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& args) {
    const std::string command = std::string("'") + DORVANE_RELEASE_SIGN + "' " + args + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    return {::pclose(pipe), out};
}

TEST(ReleaseSignTest, KeygenThenSignVerifies) {
    TempDir dir;
    const fs::path key = dir / "release.key";
    const fs::path installer = dir / "DorvaneSetup-1.2.0.exe";
    write_file(installer, std::string(100000, 'i') + "end");

    auto [keygen_status, public_key] = run("keygen '" + key.string() + "'");
    ASSERT_EQ(keygen_status, 0);
    public_key.erase(public_key.find_last_not_of('\n') + 1);
    EXPECT_EQ((fs::status(key).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(public_key.find(read_file(key).substr(0, 20)), std::string::npos);  // the secret is not printed
    // An existing key is never overwritten.
    EXPECT_NE(run("keygen '" + key.string() + "'").first, 0);

    ASSERT_EQ(run("sign '" + key.string() + "' '" + installer.string() + "'").first, 0);
    const std::string signature = read_file(installer.string() + ".sig");
    EXPECT_TRUE(verify_detached(read_file(installer), signature, public_key).ok());
    EXPECT_FALSE(verify_detached(read_file(installer) + "x", signature, public_key).ok());
}

// The manifest names the version, the URL and the installer's digest and
// size, and its signature covers the file's exact bytes.
TEST(ReleaseSignTest, ManifestIsWrittenAndSigned) {
    TempDir dir;
    const fs::path key = dir / "release.key";
    const fs::path installer = dir / "DorvaneSetup-1.2.0.exe";
    const std::string bytes = std::string(200000, 'i') + "end";
    write_file(installer, bytes);
    auto [keygen_status, public_key] = run("keygen '" + key.string() + "'");
    ASSERT_EQ(keygen_status, 0);
    public_key.erase(public_key.find_last_not_of('\n') + 1);

    const fs::path manifest = dir / "version.json";
    const std::string url = "https://updates.example.com/dorvane/DorvaneSetup-1.2.0.exe";
    ASSERT_EQ(run("manifest '" + key.string() + "' 1.2.0 '" + url + "' '" + installer.string() + "' '" +
                  manifest.string() + "'")
                  .first,
              0);
    const std::string text = read_file(manifest);
    EXPECT_TRUE(verify_detached(text, read_file(manifest.string() + ".sig"), public_key, "the manifest").ok());

    const auto m = nlohmann::json::parse(text);
    EXPECT_EQ(m["latest_version"], "1.2.0");
    EXPECT_EQ(m["download_url"], url);
    Sha256 digest;
    digest.update(bytes);
    EXPECT_EQ(m["sha256"], to_hex(digest.finish()));
    EXPECT_EQ(m["size"], bytes.size());
    // The serial is the signing time, the expiry 90 days on.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::uint64_t serial = m["serial"].get<std::uint64_t>();
    EXPECT_LE(serial, static_cast<std::uint64_t>(now));
    EXPECT_GT(serial + 600, static_cast<std::uint64_t>(now));
    EXPECT_EQ(m["expires"].get<std::uint64_t>(), serial + 90 * 86400);

    // Signed again at once (the same second), with a validity of its own:
    // the serial still grows.
    ASSERT_EQ(run("manifest '" + key.string() + "' 1.2.1 '" + url + "' '" + installer.string() + "' '" +
                  manifest.string() + "' 7")
                  .first,
              0);
    const auto again = nlohmann::json::parse(read_file(manifest));
    EXPECT_GT(again["serial"].get<std::uint64_t>(), serial);
    EXPECT_EQ(again["expires"].get<std::uint64_t>(), again["serial"].get<std::uint64_t>() + 7 * 86400);

    // Nothing is written for a version or an address the updater would refuse.
    const fs::path other = dir / "other.json";
    EXPECT_NE(run("manifest '" + key.string() + "' latest '" + url + "' '" + installer.string() + "' '" +
                  other.string() + "'")
                  .first,
              0);
    EXPECT_NE(run("manifest '" + key.string() + "' 1.2.0 'https://example.com/dir/' '" + installer.string() + "' '" +
                  other.string() + "'")
                  .first,
              0);
    EXPECT_FALSE(fs::exists(other));
}

}  // namespace
}  // namespace dorvane::update
