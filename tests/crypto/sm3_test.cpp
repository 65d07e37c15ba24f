/*
 * Checks the SM3 digests against OpenSSL's over the same bytes, compared as hex text. The first
 * tests go through the public calls, either Init, Update and Final or the one-shot digest. The
 * Sm3Compress tests go below them: one runs compressions by index, the others check that the
 * automatic choice is valid, stays the same and holds up under threads.
 */
#include "sm3.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ossl.h"

namespace {

using namespace zdtest;

Bytes OpenSslSm3(const Bytes& m) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &len, EVP_sm3(), nullptr);
  return out;
}

// Every length around the padding boundaries, fed in uneven pieces.
TEST(Sm3, MatchesOpenSslForAnyLengthAndSplit) {
  Rng rng(3);
  // Padding adds one byte and an 8-byte length, so 55 bytes still fit one 64-byte block (55 + 1 +
  // 8) while 56 need a second. Length 0 skips the loop below and goes straight from Init to Final.
  for (std::uint32_t len = 0; len < 300; ++len) {
    const Bytes m = rng.RandomBytes(len);
    SM3_CTX ctx;
    SM3_Init(&ctx);
    std::uint32_t off = 0;
    while (off < len) {
      // The 1 + rules out an empty piece, so the loop advances; the minimum keeps the last piece
      // inside the message.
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

// Each compression the CPU runs, reached directly: the first use picks
// only one of them, so the others would go untested on this machine.
TEST(Sm3Compress, EveryCandidateMatchesOpenSsl) {
  using namespace zd::crypto::sm3;
  ASSERT_GE(CompressCount(), 1u);
  EXPECT_TRUE(CompressRuns(0));
  EXPECT_STREQ(CompressName(0), "portable");
  Rng rng(5);
  // 1024 whole blocks and 13 bytes, so the full-length run also ends in a partial block.
  const Bytes big = rng.RandomBytes(64 * 1024 + 13);
  for (std::size_t i = 0; i < CompressCount(); ++i) {
    if (!CompressRuns(i)) continue;
    std::uint8_t out[32];
    const std::string abc = "abc";
    DigestWith(i, reinterpret_cast<const std::uint8_t*>(abc.data()), 3, out);
    EXPECT_EQ(ToHex(out, 32), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0")
        << CompressName(i);
    for (std::uint32_t len = 0; len < 200; ++len) {
      DigestWith(i, big.data(), len, out);
      EXPECT_EQ(ToHex(out, 32), ToHex(OpenSslSm3(Bytes(big.begin(), big.begin() + len))))
          << CompressName(i) << " length " << len;
    }
    // Long messages, also from odd addresses (the words are loaded
    // unaligned): {offset, length}.
    const std::pair<std::size_t, std::size_t> pieces[] = {
        {0, big.size()}, {1, 8192}, {3, 4095}, {7, 1000}};
    for (const auto& [off, len] : pieces) {
      // The reference hashes a copy, while DigestWith reads in place and so keeps the odd address.
      // {3, 4095} is 63 blocks and 63 bytes over.
      const Bytes m(big.begin() + off, big.begin() + off + len);
      DigestWith(i, big.data() + off, static_cast<std::uint32_t>(len), out);
      EXPECT_EQ(ToHex(out, 32), ToHex(OpenSslSm3(m)))
          << CompressName(i) << " offset " << off << " length " << len;
    }
  }
}

TEST(Sm3Compress, ChoiceIsOneTheCpuRuns) {
  using namespace zd::crypto::sm3;
  const std::size_t chosen = ChosenCompress();
  ASSERT_LT(chosen, CompressCount());
  EXPECT_TRUE(CompressRuns(chosen)) << CompressName(chosen);
  EXPECT_EQ(ChosenCompress(), chosen) << "the choice is made once";
#if defined(ZD_CRYPTO_PORTABLE)
  EXPECT_EQ(chosen, 0u) << "forced to the portable code, got " << CompressName(chosen);
#endif
}

// Threads hashing at first use all get the one choice and right digests.
TEST(Sm3Compress, ConcurrentFirstUseAgrees) {
  const Bytes m = Rng(6).RandomBytes(1000);
  const std::string want = ToHex(OpenSslSm3(m));
  // Sized before any thread starts: each thread writes just its own element, so no lock is needed,
  // and the results are read after the joins.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      std::uint8_t out[32];
      SM3_Digest(m.data(), static_cast<std::uint32_t>(m.size()), out);
      got[t] = ToHex(out, 32);
    });
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
