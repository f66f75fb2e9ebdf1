// The publisher's tool end to end: a key made by keygen signs an installer,
// and the update's verification accepts that signature with the printed
// public key.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dorvane::update
