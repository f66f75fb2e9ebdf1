/*
 * Checks that seal_secret and unseal_secret give back the original bytes only for the same
 * purpose, the same machine id and an undamaged sealed string. Sealing problems come back as an
 * error result, unsealing problems as nullopt. The fixture points DORVANE_MACHINE_ID_FILE at a
 * file in a temporary folder, which the tests built outside Windows rewrite or remove between
 * sealing and unsealing.
 */
#include "platform/secret_seal.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::platform {
namespace {

using dorvane::testing::EnvGuard;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

constexpr std::string_view PURPOSE = "whatsapp.api_key";

// Seals against a stand-in machine id on Linux; Windows ignores the variable.
class SecretSealTest : public ::testing::Test {
protected:
    void SetUp() override { write_file(machine_id_file_, "5f0c3e2a9b7d4c1e8a6f2b3c4d5e6f70\n"); }

    // Declaration order matters: the path is built from dir_, and the guard's value from the path.
    TempDir dir_;
    std::filesystem::path machine_id_file_ = dir_ / "machine-id";
    EnvGuard machine_id_{"DORVANE_MACHINE_ID_FILE", to_utf8(machine_id_file_)};
};

TEST_F(SecretSealTest, RoundTripsAndNeverShowsThePlainText) {
    // The third text begins with a NUL, so its length of 10 is given explicitly; without it the
    // string would be empty.
    for (const std::string& plain : {std::string("dvk_0123456789abcdefghijABCDEFGHIJ01"), std::string(1, 'k'),
                                     std::string("\0\xff\x80 binary", 10), std::string(4096, 'z')}) {
        auto sealed = seal_secret(plain, PURPOSE);
        ASSERT_TRUE(sealed) << sealed.error_message();
        // Too short a text could turn up in random bytes by chance.
        if (plain.size() >= 8) {
            EXPECT_EQ(sealed->find(plain), std::string::npos);
        }
        EXPECT_EQ(unseal_secret(*sealed, PURPOSE), plain);
    }
    // A fresh random nonce each time.
    EXPECT_NE(*seal_secret("same", PURPOSE), *seal_secret("same", PURPOSE));
}

TEST_F(SecretSealTest, DoesNotUnsealForAnotherPurposeOrWhenDamaged) {
    auto sealed = seal_secret("dvk_secret", PURPOSE);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(unseal_secret(*sealed, "whatsapp.session"), std::nullopt);

    std::string flipped = *sealed;
    // Near the end: inside the authenticated ciphertext on every backend.
    flipped[flipped.size() - 2] ^= 0x01;
    EXPECT_EQ(unseal_secret(flipped, PURPOSE), std::nullopt);
    EXPECT_EQ(unseal_secret(sealed->substr(0, sealed->size() - 1), PURPOSE), std::nullopt);
    EXPECT_EQ(unseal_secret("", PURPOSE), std::nullopt);
    EXPECT_EQ(unseal_secret("short", PURPOSE), std::nullopt);
}

#ifndef _WIN32
TEST_F(SecretSealTest, SealedOnOneMachineDoesNotUnsealOnAnother) {
    auto sealed = seal_secret("dvk_secret", PURPOSE);
    ASSERT_TRUE(sealed);
    // Same path, new content: the id has to be read again on each call, since one remembered from
    // sealing would still unseal this.
    write_file(machine_id_file_, "0000000000000000000000000000beef\n");
    EXPECT_EQ(unseal_secret(*sealed, PURPOSE), std::nullopt);
}

TEST_F(SecretSealTest, WithoutAMachineIdNothingSeals) {
    // Sealed while the id still exists, so the failure to unseal below comes from the missing id
    // and not from a bad sealed string.
    auto sealed = seal_secret("dvk_secret", PURPOSE);
    ASSERT_TRUE(sealed);
    std::filesystem::remove(machine_id_file_);
    auto refused = seal_secret("dvk_secret", PURPOSE);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_message().find("dvk_secret"), std::string::npos);
    EXPECT_EQ(unseal_secret(*sealed, PURPOSE), std::nullopt);
    // A file holding nothing but a line break counts as having no id.
    write_file(machine_id_file_, "\n");
    EXPECT_FALSE(seal_secret("dvk_secret", PURPOSE));
}
#endif

}  // namespace
}  // namespace dorvane::platform
