/*
 * Checks base64 encoding and decoding with known pairs, random bytes of each length from 0 to 299,
 * and texts with stray characters or wrong padding.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace dorvane {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64::encode(plain), encoded) << plain;
        EXPECT_EQ(base64::decode(encoded), std::string(plain)) << encoded;
    }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
    std::mt19937 gen(42);
    // Covers all remainders modulo 3, where the padding differs: 1, 2 and 3 bytes take 4
    // characters, 4 bytes take 8.
    for (std::size_t n = 0; n < 300; ++n) {
        std::string bytes(n, '\0');
        for (auto& c : bytes) c = static_cast<char>(gen() & 0xFF);
        const auto text = base64::encode(bytes);
        EXPECT_EQ(text.size(), base64::encoded_size(n));
        EXPECT_EQ(base64::decode(text), bytes) << n;
    }
}

TEST(Base64, DecodeSkipsCharactersOutsideTheAlphabet) {
    EXPECT_EQ(base64::decode("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(base64::decode(" Zm 9v\tYg==\n"), "foob");
    EXPECT_EQ(base64::decode("Zm9v!YmFy"), "foobar");
}

TEST(Base64, DecodeRefusesWrongPadding) {
    // "Zg==Zg==" is refused because data follows the padding.
    for (const char* bad : {"Zg", "Zm9", "Z===", "Zg=", "Zg==Zg==", "Z", "=Zm9", "Zm=v"}) {
        EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
    }
    EXPECT_EQ(base64::decode("Zg==="), "f");  // surplus padding after a full group
}

}  // namespace
}  // namespace dorvane
