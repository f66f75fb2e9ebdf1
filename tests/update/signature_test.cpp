#include "update/signature.h"

#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"

namespace dorvane::update {
namespace {

TEST(SignatureTest, SignedMessageVerifiesAndKeyFileRoundTrips) {
    const SecretKey key = generate_secret_key();
    auto sig = sign_detached("installer bytes", key);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(base64::decode(*sig)->size(), 64u);
    EXPECT_TRUE(verify_detached("installer bytes", *sig, key.public_key_base64()).ok());

    auto reread = SecretKey::from_base64(key.to_base64() + "\n");
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(reread->public_key_base64(), key.public_key_base64());
    EXPECT_FALSE(SecretKey::from_base64("c2hvcnQ=").ok());
}

struct Failure {
    const char* what;
    std::string message, signature, public_key;
    const char* error_part;
};

TEST(SignatureTest, EveryFaultIsNamed) {
    const SecretKey key = generate_secret_key();
    const SecretKey other = generate_secret_key();
    const std::string good = *sign_detached("installer", key);
    const std::string pk = key.public_key_base64();
    const std::string raw = *base64::decode(good);
    const Failure rows[] = {
        {"no_key", "installer", good, "", "no update signing key"},
        {"short_key", "installer", good, base64::encode("0123456789"), "signing key is not valid"},
        {"key_not_base64", "installer", good, "=", "signing key is not valid"},
        {"no_signature", "installer", "", pk, "malformed"},
        {"truncated_signature", "installer", base64::encode(raw.substr(0, 63)), pk, "malformed"},
        {"signature_not_base64", "installer", "%%%", pk, "malformed"},
        {"another_keys_signature", "installer", *sign_detached("installer", other), pk, "does not match"},
        {"altered_installer", "installer!", good, pk, "does not match"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Status s = verify_detached(row.message, row.signature, row.public_key);
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error_message().find(row.error_part), std::string::npos) << s.error_message();
    }
}

}  // namespace
}  // namespace dorvane::update
