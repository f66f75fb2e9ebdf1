// DPAPI specifics of the sealed form: machine scope, the purpose as entropy,
// and damaged blobs.
#include <windows.h>
// windows.h first: wincrypt.h builds on it.
#include <optional>
#include <string>

#include <dpapi.h>
#include <gtest/gtest.h>
#include <wincrypt.h>

#include "platform/secret_seal.h"

namespace dorvane::platform {
namespace {

constexpr std::string_view kPurpose = "whatsapp.api_key";
constexpr std::string_view kSecret = "k3y-\xE2\x9C\x93-secret";

// Borrows the bytes without copying, so the viewed text must outlive the blob. The const_cast is
// there because pbData is not const; DPAPI only reads its input and entropy.
DATA_BLOB blob(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// The plain text of a blob as DPAPI itself reads it, with the given flags.
std::optional<std::string> dpapi_unprotect(std::string_view sealed, std::string_view entropy, DWORD flags) {
    DATA_BLOB in = blob(sealed);
    DATA_BLOB ent = blob(entropy);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, flags, &out)) return std::nullopt;
    // The output buffer is allocated by DPAPI and belongs to the caller, so it is copied by
    // length, as it has no terminator, and then released with LocalFree.
    std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return plain;
}

TEST(SecretSealWin, SealsInMachineScopeWithThePurposeAsEntropy) {
    const auto sealed = seal_secret(kSecret, kPurpose);
    ASSERT_TRUE(sealed.ok()) << sealed.error_message();
    EXPECT_EQ(sealed->find(kSecret), std::string::npos);
    // The whole sealed string goes straight to DPAPI, which ties seal_secret to writing a bare
    // DPAPI blob; a header of its own in front would fail here.
    EXPECT_EQ(dpapi_unprotect(*sealed, kPurpose, CRYPTPROTECT_UI_FORBIDDEN), std::string(kSecret));
    EXPECT_EQ(unseal_secret(*sealed, kPurpose), std::string(kSecret));
    EXPECT_EQ(unseal_secret(*sealed, "another.field"), std::nullopt);
}

TEST(SecretSealWin, UnsealsABlobThatDpapiSealedForThisMachine) {
    // What an earlier install, or another user of the machine, wrote.
    DATA_BLOB in = blob(kSecret);
    DATA_BLOB ent = blob(kPurpose);
    DATA_BLOB out{};
    // The local-machine flag lets any user on this computer decrypt the blob, and the entropy must
    // match the purpose byte for byte.
    ASSERT_TRUE(CryptProtectData(&in, nullptr, &ent, nullptr, nullptr,
                                 CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out));
    const std::string sealed(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    EXPECT_EQ(unseal_secret(sealed, kPurpose), std::string(kSecret));
}

// One way to spoil a sealed string. It takes its argument by value, so the original stays as it
// was; a plain function pointer suffices because the lambdas below capture nothing.
struct Damage {
    const char* name;
    std::string (*apply)(std::string sealed);
};

class SecretSealWinDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(SecretSealWinDamage, UnsealsToNothing) {
    const auto sealed = seal_secret(kSecret, kPurpose);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(unseal_secret(GetParam().apply(*sealed), kPurpose), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Blobs, SecretSealWinDamage,
                         ::testing::Values(Damage{"LastByteFlipped",
                                                  [](std::string s) {
                                                      // XOR with a nonzero value is certain to change the
                                                      // byte, for example 0x00 to 0x5A.
                                                      s.back() = static_cast<char>(s.back() ^ 0x5A);
                                                      return s;
                                                  }},
                                           Damage{"CutShort", [](std::string s) { return s.substr(0, s.size() / 2); }},
                                           Damage{"Empty", [](std::string) { return std::string(); }},
                                           Damage{"PlainText", [](std::string) { return std::string(kSecret); }}),
                         [](const ::testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorvane::platform
