/*
 * Exercises detached signatures, the wording of their refusals, and the SHA-256 helpers. The
 * signature tests generate fresh keys: a secret key signs, its Base64 public half verifies, and
 * the returned Status carries the reason for a refusal. The digest tests compare against fixed
 * answers instead. No state is shared between tests, so they can run in any order.
 */
#include "update/signature.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

    // The added newline stands for a key read from a text file, where the line ending must not
    // spoil it.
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

// Each row departs from a working message, signature and key in one respect, so the expected error
// text can only come from that change.
TEST(SignatureTest, EveryFaultIsNamed) {
    const SecretKey key = generate_secret_key();
    const SecretKey other = generate_secret_key();
    const std::string good = *sign_detached("installer", key);
    const std::string pk = key.public_key_base64();
    // Cutting the raw bytes and encoding them again keeps the Base64 well formed, so the truncated
    // row fails on length (63 bytes instead of 64) and not on decoding.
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

TEST(SignatureTest, TheSubjectNamesWhatWasSigned) {
    const SecretKey key = generate_secret_key();
    // The two texts are equal as JSON but differ by one space, which is enough to fail because the
    // signature covers bytes. The last argument opens the error message.
    const Status s =
        verify_detached("{}", *sign_detached("{ }", key), key.public_key_base64(), "the update information");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error_message(), "the update information's signature does not match the update signing key");
}

// FIPS 180-2's examples, fed whole and in pieces of every size.
TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [text, hex] : vectors) {
        // The lower limit of 1 gives the empty text one pass, in which update is never called and
        // finish must still yield the right digest.
        for (std::size_t piece = 1; piece <= std::max<std::size_t>(text.size(), 1); ++piece) {
            Sha256 h;
            // The last piece may be short, as substr stops at the end: "abc" in pieces of 2 is fed
            // as "ab" and "c".
            for (std::size_t at = 0; at < text.size(); at += piece) h.update(std::string_view(text).substr(at, piece));
            EXPECT_EQ(to_hex(h.finish()), hex) << text << " in pieces of " << piece;
        }
    }
}

TEST(Sha256Test, HexDigestsAreReadExactly) {
    // Upper case is accepted on input, while to_hex writes lower case.
    const std::string hex = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    const auto digest = sha256_from_hex(hex);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(to_hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string spaced = hex;
    spaced[0] = ' ';
    std::string colon = hex;
    colon[32] = ':';
    std::string not_hex = hex;
    not_hex[63] = 'g';
    // The lengths tried are 0, 63 and 65. The other three keep 64 characters with one bad: a
    // leading space, which lenient number parsers skip, a colon, which directly follows '9' in
    // ASCII, and a 'g' in the final place.
    const std::vector<std::string> bad_ones = {"", hex.substr(1), hex + "0", not_hex, spaced, colon};
    for (const auto& bad : bad_ones) EXPECT_FALSE(sha256_from_hex(bad).has_value()) << bad;
}

}  // namespace
}  // namespace dorvane::update
