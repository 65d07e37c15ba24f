// SoftRandom over a getrandom wrapped at link time, so that the failures of
// the operating system's generator can be staged.
#include "random.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "rsa.h"
#include "sm2.h"

namespace {

// What the wrapped call does next: pass through, fail with EIO, fail once with EINTR, or deliver
// at most 3 bytes.
enum class Mode { kPass, kFail, kInterruptOnce, kShortReads };
Mode g_mode = Mode::kPass;
// Counts wrapped calls; kInterruptOnce fails only when this is 1, so it must be reset before each
// use.
int g_calls = 0;

}  // namespace

// These names follow the linker's --wrap option: calls to getrandom arrive at __wrap_, and __real_
// reaches the system's function.
extern "C" ssize_t __real_getrandom(void* buf, size_t len, unsigned flags);
extern "C" ssize_t __wrap_getrandom(void* buf, size_t len, unsigned flags) {
  ++g_calls;
  switch (g_mode) {
    case Mode::kFail:
      errno = EIO;
      return -1;
    case Mode::kInterruptOnce:
      if (g_calls == 1) {
        errno = EINTR;
        return -1;
      }
      break;
    case Mode::kShortReads:
      // A request for 100 bytes then takes at least 34 calls.
      len = len > 3 ? 3 : len;
      break;
    case Mode::kPass:
      break;
  }
  return __real_getrandom(buf, len, flags);
}

namespace {

class SoftRandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mode = Mode::kPass;
    g_calls = 0;
  }
  // Later tests in the same program need the working generator back.
  void TearDown() override { g_mode = Mode::kPass; }
};

TEST_F(SoftRandomTest, ZeroLengthWritesNothing) {
  std::uint8_t b = 0x5A;
  EXPECT_EQ(SoftRandom(&b, 0), 0);
  EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(g_calls, 0);
}

TEST_F(SoftRandomTest, FillsAcrossInterruptsAndShortReads) {
  for (Mode m : {Mode::kPass, Mode::kInterruptOnce, Mode::kShortReads}) {
    g_mode = m;
    // Without this reset the interrupt would not occur, as it depends on the first call.
    g_calls = 0;
    std::vector<std::uint8_t> a(100, 0), b(100, 0);
    ASSERT_EQ(SoftRandom(a.data(), 100), 0);
    ASSERT_EQ(SoftRandom(b.data(), 100), 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<std::uint8_t>(100, 0));
  }
}

TEST_F(SoftRandomTest, FailureReturnsMinusOneAndZeroesOutput) {
  g_mode = Mode::kFail;
  // A non-zero fill tells zeroed output from output left alone.
  std::vector<std::uint8_t> out(40, 0x77);
  EXPECT_EQ(SoftRandom(out.data(), 40), -1);
  EXPECT_EQ(out, std::vector<std::uint8_t>(40, 0));
}

TEST_F(SoftRandomTest, CallersFailInsteadOfUsingUnsetBytes) {
  g_mode = Mode::kFail;
  RsaPublicKeyRecord rsa{};
  rsa.bits = 1024;
  std::memset(rsa.modulus + 128, 0xFF, 128);  // 2^1024 - 1
  // Both fields are big-endian and right-aligned, so this is e = 3.
  rsa.exponent[255] = 3;
  std::uint8_t out[512];
  std::uint32_t outLen = 0;
  const std::uint8_t msg[4] = {1, 2, 3, 4};
  EXPECT_EQ(RSA_PublicEncryptWithPKCS(msg, 4, out, &outLen, &rsa), kCryptoRandomFailed);

  SM2PrivateKeyRecord pri{};
  SM2PublicKeyRecord pub{};
  EXPECT_EQ(VR_SM2_GenKey(&pri, &pub), kCryptoRandomFailed);

  // Encryption needs a real public key, so that only the generator can make it fail.
  g_mode = Mode::kPass;
  ASSERT_EQ(VR_SM2_GenKey(&pri, &pub), 0u);
  g_mode = Mode::kFail;
  outLen = sizeof out;
  EXPECT_EQ(VR_SM2_Encrypt(&pub, msg, 4, out, &outLen), kCryptoRandomFailed);
}

}  // namespace
