// Known answers and the vectors OpenSSL made once (data/, written by
// gen_vectors.cpp and gen_vectors.sh): these run where OpenSSL is not at
// hand, on Windows among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backends.h"
#include "bytes.h"
#include "rsa.h"
#include "sm2.h"
#include "sm2_point.h"
#include "sm3.h"

namespace {

using namespace zdtest;
using namespace zd::crypto::sm2;

// The whitespace-separated fields of each line of a data file but comments;
// "-" stands for an empty field.
std::vector<std::vector<std::string>> ReadVectors(const std::string& name) {
  std::ifstream in(std::string(ZD_CRYPTO_TEST_DATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f == "-" ? "" : f);
    rows.push_back(row);
  }
  EXPECT_FALSE(rows.empty()) << name;
  return rows;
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
            "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"}),
    [](const auto& info) { return "Example" + std::to_string(info.index + 1); });

// OpenSSL's digests of every length around the block boundaries, whole and
// fed in two pieces.
TEST(Sm3Vectors, MatchOpenSslDigests) {
  for (const auto& row : ReadVectors("sm3.txt")) {
    ASSERT_EQ(row.size(), 2u);
    const Bytes m = FromHex(row[0]);
    const auto len = static_cast<std::uint32_t>(m.size());
    std::uint8_t out[32];
    SM3_Digest(m.data(), len, out);
    EXPECT_EQ(ToHex(out, 32), row[1]) << "length " << len;
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, m.data(), len / 3);
    SM3_Update(&ctx, m.data() + len / 3, len - len / 3);
    SM3_Final(&ctx, out);
    EXPECT_EQ(ToHex(out, 32), row[1]) << "length " << len << " in two pieces";
  }
}

// Signatures made once with OpenSSL (and the GM/T 0003 example), kept as
// data: x y e r s per line.
TEST(Sm2Verify, KnownAnswerVectors) {
  for (const auto& row : ReadVectors("sm2_verify.txt")) {
    ASSERT_EQ(row.size(), 5u);
    const std::string line = row[2];
    SM2PublicKeyRecord pub{256, {}, {}};
    const Bytes xb = FromHex(row[0]), yb = FromHex(row[1]), eb = FromHex(row[2]);
    std::copy(xb.begin(), xb.end(), pub.x);
    std::copy(yb.begin(), yb.end(), pub.y);
    Bytes sig = FromHex(row[3] + row[4]);
    EXPECT_EQ(VR_SM2_Verify(&pub, eb.data(), 32, sig.data(), 64), 0u) << line;
    for (const std::size_t b : RunningBackends())
      EXPECT_EQ(VerifyWith(b, pub, eb.data(), sig.data()), 0u) << GetFieldBackend(b).name << " " << line;
    sig[63] ^= 0x01;
    EXPECT_EQ(VR_SM2_Verify(&pub, eb.data(), 32, sig.data(), 64), kSm2SignatureMismatch) << line;
    for (const std::size_t b : RunningBackends())
      EXPECT_EQ(VerifyWith(b, pub, eb.data(), sig.data()), kSm2SignatureMismatch)
          << GetFieldBackend(b).name << " " << line;
  }
}

// OpenSSL's PKCS#1 v1.5 signatures (moduli of 1023 to 2048 bits) open to
// the signed data; a changed signature does not.
TEST(RsaVectors, OpensOpenSslType1Signatures) {
  for (const auto& row : ReadVectors("rsa_pkcs1.txt")) {
    ASSERT_EQ(row.size(), 5u);
    RsaPublicKeyRecord rec{};
    rec.bits = static_cast<std::uint32_t>(std::stoul(row[0]));
    const std::uint32_t k = (rec.bits + 7) / 8;
    const Bytes n = FromHex(row[1]), e = FromHex(std::string(row[2].size() % 2, '0') + row[2]);
    const Bytes data = FromHex(row[3]);
    Bytes sig = FromHex(row[4]);
    ASSERT_EQ(n.size(), k);
    std::copy(n.begin(), n.end(), rec.modulus + sizeof rec.modulus - n.size());
    std::copy(e.begin(), e.end(), rec.exponent + sizeof rec.exponent - e.size());
    Bytes out(512);
    std::uint32_t outLen = 0;
    ASSERT_EQ(RSA_PublicDecryptWithPKCS(sig.data(), k, out.data(), 512, &outLen, &rec), 0u)
        << rec.bits << " bits, " << data.size() << " bytes";
    out.resize(outLen);
    EXPECT_EQ(ToHex(out), ToHex(data));
    sig[k / 2] ^= 0x10;
    outLen = 0;
    EXPECT_NE(RSA_PublicDecryptWithPKCS(sig.data(), k, out.data(), 512, &outLen, &rec), 0u);
  }
}

}  // namespace
