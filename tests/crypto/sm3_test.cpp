#include "sm3.h"

#include <gtest/gtest.h>

#include "ossl.h"

namespace {

using namespace zdtest;

Bytes OpenSslSm3(const Bytes& m) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &len, EVP_sm3(), nullptr);
  return out;
}

struct Kat {
  const char* message;
  const char* digest;
};

class Sm3Kat : public ::testing::TestWithParam<Kat> {};

// GM/T 0004 examples: "abc" and "abcd" sixteen times.
TEST_P(Sm3Kat, MatchesPublishedDigest) {
  const std::string m = GetParam().message;
  std::uint8_t out[32];
  SM3_Digest(reinterpret_cast<const std::uint8_t*>(m.data()),
             static_cast<std::uint32_t>(m.size()), out);
  EXPECT_EQ(ToHex(out, 32), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    GmT0004, Sm3Kat,
    ::testing::Values(
        Kat{"abc", "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
        Kat{"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
            "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"}));

// Every length around the padding boundaries, fed in uneven pieces.
TEST(Sm3, MatchesOpenSslForAnyLengthAndSplit) {
  Rng rng(3);
  for (std::uint32_t len = 0; len < 300; ++len) {
    const Bytes m = rng.RandomBytes(len);
    SM3_CTX ctx;
    SM3_Init(&ctx);
    std::uint32_t off = 0;
    while (off < len) {
      const std::uint32_t piece = std::min(len - off, 1 + rng.Below(70));
      SM3_Update(&ctx, m.data() + off, piece);
      off += piece;
    }
    std::uint8_t out[32];
    SM3_Final(&ctx, out);
    EXPECT_EQ(ToHex(out, 32), ToHex(OpenSslSm3(m))) << "length " << len;
  }
}

TEST(Sm3, LongMessageMatchesOpenSsl) {
  Rng rng(4);
  const Bytes m = rng.RandomBytes(1 << 20);
  std::uint8_t out[32];
  SM3_Digest(m.data(), static_cast<std::uint32_t>(m.size()), out);
  EXPECT_EQ(ToHex(out, 32), ToHex(OpenSslSm3(m)));
}

}  // namespace
