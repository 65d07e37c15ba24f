#include "rsa.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>

#include "ossl.h"

namespace {

using namespace zdtest;

// One OpenSSL key per size for the whole run, with our record of it.
struct RsaKey {
  Pkey pkey;
  RsaPublicKeyRecord rec{};
  Bytes n;
  std::uint32_t k = 0;
};

const RsaKey& KeyOfBits(int bits) {
  static std::map<int, RsaKey> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) return it->second;
  RsaKey key;
  key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  key.rec.bits = static_cast<std::uint32_t>(bits);
  BN_bn2binpad(n, key.rec.modulus, sizeof key.rec.modulus);
  BN_bn2binpad(e, key.rec.exponent, sizeof key.rec.exponent);
  key.k = static_cast<std::uint32_t>((bits + 7) / 8);
  key.n = BnToBytes(n, key.k);
  BN_free(n);
  BN_free(e);
  return keys.emplace(bits, std::move(key)).first->second;
}

// OpenSSL's private-key operation with the given padding.
Bytes PrivateOp(const RsaKey& key, const Bytes& in, int padding, bool sign) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  if (sign)
    EVP_PKEY_sign_init(ctx.get());
  else
    EVP_PKEY_decrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
  Bytes out(key.k);
  size_t len = out.size();
  const int ok = sign ? EVP_PKEY_sign(ctx.get(), out.data(), &len, in.data(), in.size())
                      : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size());
  if (ok != 1) return {};
  out.resize(len);
  return out;
}

Bytes PublicOpOpenSsl(const RsaKey& key, const Bytes& in) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
  Bytes out(key.k);
  size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
  return out;
}

// A k-byte value below n.
Bytes BelowModulus(Rng& rng, const RsaKey& key) {
  Bytes v = rng.RandomBytes(key.k);
  v[0] = static_cast<std::uint8_t>(key.n[0] == 0 ? 0 : rng.Below(key.n[0]));
  return v;
}

class RsaBySize : public ::testing::TestWithParam<int> {
 protected:
  const RsaKey& key_ = KeyOfBits(GetParam());
  Rng rng_{static_cast<std::uint64_t>(GetParam())};
};

TEST_P(RsaBySize, PublicBlockMatchesOpenSsl) {
  for (int iter = 0; iter < 40; ++iter) {
    Bytes in = BelowModulus(rng_, key_);
    if (iter % 4 == 0) in.erase(in.begin(), in.begin() + 1 + rng_.Below(8));  // short input
    Bytes padded(key_.k - in.size(), 0);
    padded.insert(padded.end(), in.begin(), in.end());
    Bytes out(512);
    std::uint32_t outLen = 0;
    ASSERT_EQ(RSA_PublicBlock(out.data(), &outLen, in.data(),
                              static_cast<std::uint32_t>(in.size()), &key_.rec), 0u);
    ASSERT_EQ(outLen, key_.k);
    out.resize(outLen);
    EXPECT_EQ(ToHex(out), ToHex(PublicOpOpenSsl(key_, padded)));
  }
}

TEST_P(RsaBySize, OpenSslDecryptsOurType2Blocks) {
  for (std::uint32_t len : {0u, 1u, 16u, key_.k / 2, key_.k - 11}) {
    const Bytes msg = rng_.RandomBytes(len);
    Bytes out(512);
    std::uint32_t outLen = 0;
    ASSERT_EQ(RSA_PublicEncryptWithPKCS(msg.data(), len, out.data(), &outLen, &key_.rec), 0u);
    ASSERT_EQ(outLen, key_.k);
    out.resize(outLen);
    EXPECT_EQ(ToHex(PrivateOp(key_, out, RSA_PKCS1_PADDING, false)), ToHex(msg));

    // The raw block: 00 02, padding bytes with 0x02 set, 00, the data.
    const Bytes block = PrivateOp(key_, out, RSA_NO_PADDING, false);
    ASSERT_EQ(block.size(), key_.k);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    const std::uint32_t sep = key_.k - len - 1;
    for (std::uint32_t i = 2; i < sep; ++i) EXPECT_EQ(block[i] & 0x02, 0x02) << i;
    EXPECT_EQ(block[sep], 0x00);
  }
}

TEST_P(RsaBySize, OpensOpenSslType1Signatures) {
  for (int iter = 0; iter < 20; ++iter) {
    const Bytes data = rng_.RandomBytes(1 + rng_.Below(key_.k - 11));
    const Bytes sig = PrivateOp(key_, data, RSA_PKCS1_PADDING, true);
    ASSERT_EQ(sig.size(), key_.k);
    Bytes out(512);
    std::uint32_t outLen = 0;
    ASSERT_EQ(RSA_PublicDecryptWithPKCS(sig.data(), key_.k, out.data(), &outLen, &key_.rec), 0u);
    out.resize(outLen);
    EXPECT_EQ(ToHex(out), ToHex(data));
  }
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaBySize, ::testing::Values(1024, 2048, 1023, 1025));

// Type 1 blocks made by hand and signed raw, so that the public operation
// yields exactly them.
struct BlockCase {
  const char* name;
  int ffCount;         // padding bytes
  int badPadAt;        // index into the padding made non-FF, or -1
  bool noSeparator;    // FF up to the last byte
  std::uint8_t type;
  std::uint32_t want;
};

class RsaType1Block : public ::testing::TestWithParam<BlockCase> {};

TEST_P(RsaType1Block, ChecksTheBlock) {
  const BlockCase& c = GetParam();
  const RsaKey& key = KeyOfBits(1024);
  Bytes block(key.k, 0xAB);
  block[0] = 0x00;
  block[1] = c.type;
  const int ff = c.noSeparator ? static_cast<int>(key.k) - 2 : c.ffCount;
  for (int i = 0; i < ff; ++i) block[2 + i] = 0xFF;
  if (c.badPadAt >= 0) block[2 + c.badPadAt] = 0xFE;
  if (!c.noSeparator) block[2 + ff] = 0x00;
  const Bytes sig = PrivateOp(key, block, RSA_NO_PADDING, true);
  ASSERT_EQ(sig.size(), key.k);
  Bytes out(512);
  std::uint32_t outLen = 0;
  EXPECT_EQ(RSA_PublicDecryptWithPKCS(sig.data(), key.k, out.data(), &outLen, &key.rec), c.want);
  if (c.want == 0) {
    EXPECT_EQ(outLen, key.k - 3 - static_cast<std::uint32_t>(c.ffCount));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, RsaType1Block,
    ::testing::Values(BlockCase{"EightFF", 8, -1, false, 1, 0},
                      BlockCase{"SevenFF", 7, -1, false, 1, kRsaDataInvalid},
                      BlockCase{"BadPadding", 20, 5, false, 1, kRsaDataInvalid},
                      BlockCase{"NoSeparator", 0, -1, true, 1, kRsaDataInvalid},
                      BlockCase{"SeparatorLast", 125, -1, false, 1, kRsaDataInvalid},
                      BlockCase{"OneDataByte", 124, -1, false, 1, 0},
                      BlockCase{"Type2", 20, -1, false, 2, kRsaDataInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RsaLengths, Type2DataLimitIsKMinus11) {
  const RsaKey& key = KeyOfBits(1024);
  const Bytes msg(118, 0x5A);
  Bytes out(512);
  std::uint32_t outLen = 0xDEAD;
  EXPECT_EQ(RSA_PublicEncryptWithPKCS(msg.data(), 117, out.data(), &outLen, &key.rec), 0u);
  EXPECT_EQ(outLen, 128u);
  outLen = 0xDEAD;
  EXPECT_EQ(RSA_PublicEncryptWithPKCS(msg.data(), 118, out.data(), &outLen, &key.rec),
            kRsaLengthInvalid);
  EXPECT_EQ(outLen, 0xDEADu);
}

TEST(RsaLengths, SignatureMustBeKBytesAndBelowN) {
  const RsaKey& key = KeyOfBits(1024);
  Bytes sig(129, 0x01);
  Bytes out(512);
  std::uint32_t outLen = 0;
  EXPECT_EQ(RSA_PublicDecryptWithPKCS(sig.data(), 127, out.data(), &outLen, &key.rec), kRsaLengthInvalid);
  EXPECT_EQ(RSA_PublicDecryptWithPKCS(sig.data(), 129, out.data(), &outLen, &key.rec), kRsaLengthInvalid);
  EXPECT_EQ(RSA_PublicDecryptWithPKCS(key.n.data(), 128, out.data(), &outLen, &key.rec), kRsaDataInvalid);
  Bytes big(128, 0xFF);
  EXPECT_EQ(RSA_PublicDecryptWithPKCS(big.data(), 128, out.data(), &outLen, &key.rec), kRsaDataInvalid);
}

// Records that do not describe a usable key.
struct RecordCase {
  const char* name;
  int keyBits;
  std::uint32_t bitsField;
  bool zeroModulus;
  std::uint32_t inLen;
  std::uint32_t want;
};

class RsaRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RsaRecord, PublicBlockChecksRecordAndLength) {
  const RecordCase& c = GetParam();
  RsaPublicKeyRecord rec = KeyOfBits(c.keyBits).rec;
  rec.bits = c.bitsField;
  if (c.zeroModulus) std::memset(rec.modulus, 0, sizeof rec.modulus);
  const Bytes in(c.inLen, 0x00);
  Bytes out(512);
  std::uint32_t outLen = 0;
  EXPECT_EQ(RSA_PublicBlock(out.data(), &outLen, in.data(), c.inLen, &rec), c.want);
  if (c.want == 0) {
    EXPECT_EQ(outLen, (c.bitsField + 7) / 8);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, RsaRecord,
    ::testing::Values(RecordCase{"Valid", 1024, 1024, false, 128, 0},
                      RecordCase{"InputLongerThanK", 1024, 1024, false, 129, kRsaLengthInvalid},
                      RecordCase{"BitsAbove2048", 2048, 2049, false, 16, kRsaLengthInvalid},
                      RecordCase{"BitsDisagree", 1024, 2048, false, 16, kRsaLengthInvalid},
                      RecordCase{"ZeroModulus", 1024, 1024, true, 16, kRsaDataInvalid},
                      RecordCase{"K128For1023", 1023, 1023, false, 128, 0},
                      RecordCase{"K129For1025", 1025, 1025, false, 129, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
