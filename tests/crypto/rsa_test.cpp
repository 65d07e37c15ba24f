/*
 * Checks RSA public-key operations against OpenSSL, which holds the private keys and makes or
 * opens what the tested code opens or makes. Keys are generated on first use and cached by bit
 * size, each with a matching record, so tests copy a record before altering it. Tests over several
 * sizes compare raw, type 1 and type 2 operations, through a record and through a prepared key.
 * Table-driven tests then feed malformed blocks, records and digests, and check return codes and,
 * in places, that outputs stay untouched on refusal.
 */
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
  // Owning the handle makes the struct move-only, so it is moved into the cache.
  Pkey pkey;
  RsaPublicKeyRecord rec{};
  Bytes n;
  // Modulus length in bytes, the size of a signature or cipher block.
  std::uint32_t k = 0;
};

// Returns the cached key, or generates and stores it. The reference stays good while other sizes
// are added, because std::map does not move its elements.
const RsaKey& KeyOfBits(int bits) {
  static std::map<int, RsaKey> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) return it->second;
  RsaKey key;
  key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  // Starting from null makes EVP_PKEY_get_bn_param allocate the numbers, so they are freed below.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  key.rec.bits = static_cast<std::uint32_t>(bits);
  // The record's fields have a fixed size; shorter numbers sit at the right end with zeros before
  // them.
  BN_bn2binpad(n, key.rec.modulus, sizeof key.rec.modulus);
  BN_bn2binpad(e, key.rec.exponent, sizeof key.rec.exponent);
  // Rounds up to whole bytes: 1023 and 1024 bits give 128, 1025 bits give 129.
  key.k = static_cast<std::uint32_t>((bits + 7) / 8);
  key.n = BnToBytes(n, key.k);
  BN_free(n);
  BN_free(e);
  return keys.emplace(bits, std::move(key)).first->second;
}

// OpenSSL's private-key operation with the given padding.
Bytes PrivateOp(const RsaKey& key, const Bytes& in, int padding, bool sign) {
  // Signing and decrypting both apply the private exponent; the flag picks the OpenSSL call and so
  // which PKCS #1 block type goes with the padding. A failed operation gives an empty result,
  // which callers notice by its size or content.
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  if (sign)
    EVP_PKEY_sign_init(ctx.get());
  else
    EVP_PKEY_decrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
  Bytes out(key.k);
  // On entry the room in out, after the call the number of bytes written.
  size_t len = out.size();
  const int ok = sign ? EVP_PKEY_sign(ctx.get(), out.data(), &len, in.data(), in.size())
                      : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size());
  if (ok != 1) return {};
  out.resize(len);
  return out;
}

// Without padding OpenSSL wants exactly k input bytes, so callers add the leading zeros
// themselves.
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
  // A first byte below n's first byte puts the whole value below n, whatever follows. For 1025
  // bits n starts with 01, so the first byte here is 0.
  v[0] = static_cast<std::uint8_t>(key.n[0] == 0 ? 0 : rng.Below(key.n[0]));
  return v;
}

class RsaBySize : public ::testing::TestWithParam<int> {
 protected:
  const RsaKey& key_ = KeyOfBits(GetParam());
  // Seeding with the bit size repeats the same random bytes in each run, although the keys are
  // new.
  Rng rng_{static_cast<std::uint64_t>(GetParam())};
};

TEST_P(RsaBySize, PublicBlockMatchesOpenSsl) {
  for (int iter = 0; iter < 40; ++iter) {
    Bytes in = BelowModulus(rng_, key_);
    // Every fourth input loses at least one leading byte. The tested function must read it as a
    // right-aligned number, which the zero-padded copy spells out for OpenSSL.
    if (iter % 4 == 0) in.erase(in.begin(), in.begin() + 1 + rng_.Below(8));  // short input
    Bytes padded(key_.k - in.size(), 0);
    padded.insert(padded.end(), in.begin(), in.end());
    Bytes out(512);
    std::uint32_t outLen = 0;
    ASSERT_EQ(RSA_PublicBlock(out.data(), &outLen, in.data(),
                              static_cast<std::uint32_t>(in.size()), &key_.rec), 0u);
    // The result keeps its leading zeros: it is k bytes long even when the number is smaller.
    ASSERT_EQ(outLen, key_.k);
    out.resize(outLen);
    EXPECT_EQ(ToHex(out), ToHex(PublicOpOpenSsl(key_, padded)));
  }
}

TEST_P(RsaBySize, OpenSslDecryptsOurType2Blocks) {
  // From empty data to the largest that fits: k - 11 leaves room for 00 02, eight padding bytes
  // and the separator.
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
    // Index of the separator: with k = 128 and 16 data bytes it is 111, and the padding fills 2 to
    // 110.
    const std::uint32_t sep = key_.k - len - 1;
    // A padding byte with this bit set cannot be zero, so a reader looking for the first 00 finds
    // the separator and not the padding.
    for (std::uint32_t i = 2; i < sep; ++i) EXPECT_EQ(block[i] & 0x02, 0x02) << i;
    EXPECT_EQ(block[sep], 0x00);
  }
}

TEST_P(RsaBySize, OpensOpenSslType1Signatures) {
  for (int iter = 0; iter < 20; ++iter) {
    // At least one byte, since a type 1 block without data is refused, and at most k - 11.
    const Bytes data = rng_.RandomBytes(1 + rng_.Below(key_.k - 11));
    const Bytes sig = PrivateOp(key_, data, RSA_PKCS1_PADDING, true);
    ASSERT_EQ(sig.size(), key_.k);
    Bytes out(512);
    std::uint32_t outLen = 0;
    ASSERT_EQ(RSA_PublicDecryptWithPKCS(sig.data(), key_.k, out.data(), 512, &outLen, &key_.rec), 0u);
    out.resize(outLen);
    EXPECT_EQ(ToHex(out), ToHex(data));
  }
}

// A key prepared once serves many operations with the record's results.
TEST_P(RsaBySize, PreparedKeyMatchesRecordAndOpenSsl) {
  // Filled from the record once, then passed to the same function names in place of the record.
  RsaPublicKey key;
  ASSERT_EQ(RSA_PreparePublicKey(&key, &key_.rec), 0u);
  for (int iter = 0; iter < 10; ++iter) {
    const Bytes in = BelowModulus(rng_, key_);
    Bytes out(512), viaRecord(512);
    std::uint32_t outLen = 0, recordLen = 0;
    // The same input goes through both kinds of key; the two results must agree with each other
    // and with OpenSSL.
    ASSERT_EQ(RSA_PublicBlock(out.data(), &outLen, in.data(), key_.k, &key), 0u);
    ASSERT_EQ(RSA_PublicBlock(viaRecord.data(), &recordLen, in.data(), key_.k, &key_.rec), 0u);
    ASSERT_EQ(outLen, key_.k);
    out.resize(outLen);
    viaRecord.resize(recordLen);
    EXPECT_EQ(ToHex(out), ToHex(PublicOpOpenSsl(key_, in)));
    EXPECT_EQ(ToHex(out), ToHex(viaRecord));

    const Bytes data = rng_.RandomBytes(1 + rng_.Below(key_.k - 11));
    // The padded operations are run with the prepared key as well, in both directions against
    // OpenSSL's private key.
    const Bytes sig = PrivateOp(key_, data, RSA_PKCS1_PADDING, true);
    Bytes opened(512);
    std::uint32_t openedLen = 0;
    ASSERT_EQ(RSA_PublicDecryptWithPKCS(sig.data(), key_.k, opened.data(), 512, &openedLen, &key), 0u);
    opened.resize(openedLen);
    EXPECT_EQ(ToHex(opened), ToHex(data));

    Bytes cipher(512);
    std::uint32_t cipherLen = 0;
    ASSERT_EQ(RSA_PublicEncryptWithPKCS(data.data(), static_cast<std::uint32_t>(data.size()), cipher.data(),
                                        &cipherLen, &key),
              0u);
    ASSERT_EQ(cipherLen, key_.k);
    cipher.resize(cipherLen);
    EXPECT_EQ(ToHex(PrivateOp(key_, cipher, RSA_PKCS1_PADDING, false)), ToHex(data));
  }
}

// 1023 and 1025 bits are not whole bytes: the first leaves the top bit of its 128 bytes clear, the
// second needs a 129th byte that holds just one bit.
INSTANTIATE_TEST_SUITE_P(Bits, RsaBySize, ::testing::Values(1024, 2048, 1023, 1025));

// Type 1 blocks made by hand and signed raw, so that the public operation
// yields exactly them.
struct BlockCase {
  // Becomes the last part of the test's name, so it must be unique in the table and a valid
  // identifier part.
  const char* name;
  int ffCount;         // padding bytes
  int badPadAt;        // index into the padding made non-FF, or -1
  bool noSeparator;    // FF up to the last byte
  std::uint8_t type;
  // Expected return code, 0 for an accepted block.
  std::uint32_t want;
};

class RsaType1Block : public ::testing::TestWithParam<BlockCase> {};

// Builds the block from the case, has OpenSSL apply the private key without padding, and lets the
// tested function open the result. OpenSSL would not produce most of these blocks itself.
TEST_P(RsaType1Block, ChecksTheBlock) {
  const BlockCase& c = GetParam();
  const RsaKey& key = KeyOfBits(1024);
  // The fill stands for the data; being non-zero, it adds no second separator.
  Bytes block(key.k, 0xAB);
  // A leading zero keeps the block below the modulus, as the raw private operation requires.
  block[0] = 0x00;
  block[1] = c.type;
  // Without a separator the padding runs over everything after the two header bytes, 126 bytes for
  // k = 128.
  const int ff = c.noSeparator ? static_cast<int>(key.k) - 2 : c.ffCount;
  for (int i = 0; i < ff; ++i) block[2 + i] = 0xFF;
  // Comes after the fill, which would otherwise overwrite the changed byte.
  if (c.badPadAt >= 0) block[2 + c.badPadAt] = 0xFE;
  if (!c.noSeparator) block[2 + ff] = 0x00;
  const Bytes sig = PrivateOp(key, block, RSA_NO_PADDING, true);
  ASSERT_EQ(sig.size(), key.k);
  Bytes out(512);
  std::uint32_t outLen = 0;
  EXPECT_EQ(RSA_PublicDecryptWithPKCS(sig.data(), key.k, out.data(), 512, &outLen, &key.rec), c.want);
  if (c.want == 0) {
    // The header and separator take 3 bytes: 8 padding bytes leave 128 - 3 - 8 = 117 of data, 124
    // leave 1.
    EXPECT_EQ(outLen, key.k - 3 - static_cast<std::uint32_t>(c.ffCount));
  }
}

// The cases stand on both sides of two limits: 8 padding bytes pass and 7 do not; one data byte
// passes, while a separator in the last place, with no data after it, does not.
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
  // One byte more than 128 - 11 = 117, so the same buffer serves both calls.
  const Bytes msg(118, 0x5A);
  Bytes out(512);
  // A marker that shows the length is left as it was when the call is refused.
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
  // Large enough for the longest length passed below, so that the length argument alone decides.
  Bytes sig(129, 0x01);
  Bytes out(512);
  std::uint32_t outLen = 0;
  EXPECT_EQ(RSA_PublicDecryptWithPKCS(sig.data(), 127, out.data(), 512, &outLen, &key.rec), kRsaLengthInvalid);
  EXPECT_EQ(RSA_PublicDecryptWithPKCS(sig.data(), 129, out.data(), 512, &outLen, &key.rec), kRsaLengthInvalid);
  // The limit is strict: n itself is the smallest value refused.
  EXPECT_EQ(RSA_PublicDecryptWithPKCS(key.n.data(), 128, out.data(), 512, &outLen, &key.rec), kRsaDataInvalid);
  Bytes big(128, 0xFF);
  EXPECT_EQ(RSA_PublicDecryptWithPKCS(big.data(), 128, out.data(), 512, &outLen, &key.rec), kRsaDataInvalid);
}

// Records that do not describe a usable key.
constexpr int kKeepExponent = -1;

// A change to a good key's record, the input length to use with it, and the expected code. The
// defaults at the end let most rows leave out the last two fields.
struct RecordCase {
  const char* name;
  int keyBits;
  // Written to the record in place of the true size, with which it may disagree.
  std::uint32_t bitsField;
  bool zeroModulus;
  std::uint32_t inLen;
  std::uint32_t want;
  int exponent = kKeepExponent;  // a small exponent in place of the key's
  bool evenModulus = false;      // n - 1: same length, even
};

class RsaRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RsaRecord, PublicBlockChecksRecordAndLength) {
  const RecordCase& c = GetParam();
  // A copy, so that the cached key stays intact for other tests.
  RsaPublicKeyRecord rec = KeyOfBits(c.keyBits).rec;
  rec.bits = c.bitsField;
  if (c.zeroModulus) std::memset(rec.modulus, 0, sizeof rec.modulus);
  // An RSA modulus is odd, so clearing its lowest bit gives n - 1.
  if (c.evenModulus) rec.modulus[sizeof rec.modulus - 1] &= 0xFE;
  if (c.exponent != kKeepExponent) {
    std::memset(rec.exponent, 0, sizeof rec.exponent);
    // The exponent is big-endian, so a small value sits in the last byte with zeros before it.
    rec.exponent[sizeof rec.exponent - 1] = static_cast<std::uint8_t>(c.exponent);
  }
  // Zero is below any usable modulus, so only the record and the length can cause a refusal.
  const Bytes in(c.inLen, 0x00);
  Bytes out(512);
  std::uint32_t outLen = 0;
  EXPECT_EQ(RSA_PublicBlock(out.data(), &outLen, in.data(), c.inLen, &rec), c.want);
  if (c.want == 0) {
    EXPECT_EQ(outLen, (c.bitsField + 7) / 8);
  }
  // A prepared key checks the record once and the input at every use.
  RsaPublicKey key;
  // A bad record must fail here with the code that the record form gives. If preparing succeeds,
  // as with InputLongerThanK, the refusal must come from the operation instead.
  const std::uint32_t prepared = RSA_PreparePublicKey(&key, &rec);
  if (prepared == 0) {
    EXPECT_EQ(RSA_PublicBlock(out.data(), &outLen, in.data(), c.inLen, &key), c.want);
  } else {
    EXPECT_EQ(prepared, c.want);
  }
}

// The bits field must be the modulus's exact length, not merely give the same byte count: 1020 for
// a 1024-bit key also rounds to 128 bytes, yet is refused. Usable exponents are odd and at least
// 3.
INSTANTIATE_TEST_SUITE_P(
    Records, RsaRecord,
    ::testing::Values(RecordCase{"Valid", 1024, 1024, false, 128, 0},
                      RecordCase{"InputLongerThanK", 1024, 1024, false, 129, kRsaLengthInvalid},
                      RecordCase{"BitsAbove2048", 2048, 2049, false, 16, kRsaLengthInvalid},
                      RecordCase{"BitsDisagree", 1024, 2048, false, 16, kRsaLengthInvalid},
                      RecordCase{"BitsShortWithinTheByte", 1024, 1020, false, 16, kRsaLengthInvalid},
                      RecordCase{"BitsOneShort", 1025, 1024, false, 16, kRsaLengthInvalid},
                      RecordCase{"BitsOneOver", 1023, 1024, false, 16, kRsaLengthInvalid},
                      RecordCase{"ZeroModulus", 1024, 1024, true, 16, kRsaDataInvalid},
                      RecordCase{"EvenModulus", 1024, 1024, false, 16, kRsaDataInvalid, kKeepExponent, true},
                      RecordCase{"ExponentZero", 1024, 1024, false, 16, kRsaDataInvalid, 0},
                      RecordCase{"ExponentOne", 1024, 1024, false, 16, kRsaDataInvalid, 1},
                      RecordCase{"ExponentTwo", 1024, 1024, false, 16, kRsaDataInvalid, 2},
                      RecordCase{"ExponentEven", 1024, 1024, false, 16, kRsaDataInvalid, 4},
                      RecordCase{"ExponentThree", 1024, 1024, false, 16, 0, 3},
                      RecordCase{"K128For1023", 1023, 1023, false, 128, 0},
                      RecordCase{"K129For1025", 1025, 1025, false, 129, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A type 1 block with the data to sign.
Bytes Type1Block(std::uint32_t k, const Bytes& data) {
  // The fill supplies the padding, and the other parts are written over it. With k = 128 and 35
  // data bytes the separator is at 92 and the data starts at 93. Data must not exceed k - 11
  // bytes, or fewer than eight padding bytes remain.
  Bytes block(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[k - data.size() - 1] = 0x00;
  std::copy(data.begin(), data.end(), block.end() - static_cast<long>(data.size()));
  return block;
}

// With e = 1 the public operation is the identity: the padded block itself
// would pass as its signature.
TEST(RsaRecordUse, ExponentOneDoesNotOpenABlockAsItsOwnSignature) {
  const RsaKey& key = KeyOfBits(1024);
  RsaPublicKeyRecord rec = key.rec;
  std::memset(rec.exponent, 0, sizeof rec.exponent);
  rec.exponent[sizeof rec.exponent - 1] = 1;
  const Bytes block = Type1Block(key.k, Bytes(35, 0x33));
  // Markers in the output and its length prove that the refusal comes before anything is written.
  Bytes out(512, 0xEE);
  std::uint32_t outLen = 0xDEAD;
  EXPECT_EQ(RSA_PublicDecryptWithPKCS(block.data(), key.k, out.data(), 512, &outLen, &rec),
            kRsaDataInvalid);
  EXPECT_EQ(outLen, 0xDEADu);
  EXPECT_EQ(out, Bytes(512, 0xEE));
}

// The opened data goes only into the room the caller gives.
TEST(RsaLengths, OpenedDataMustFitTheRoom) {
  const RsaKey& key = KeyOfBits(1024);
  Rng rng(7);
  const Bytes data = rng.RandomBytes(51);
  const Bytes sig = PrivateOp(key, data, RSA_PKCS1_PADDING, true);
  ASSERT_EQ(sig.size(), key.k);
  // None, too little, one short, exact and one to spare for 51 bytes of data.
  for (const std::uint32_t room : {0u, 1u, 50u, 51u, 52u}) {
    // The extra byte past the room is a guard, and it also keeps the buffer from being empty when
    // room is 0.
    Bytes out(room + 1, 0xEE);
    std::uint32_t outLen = 0;
    const std::uint32_t rv =
        RSA_PublicDecryptWithPKCS(sig.data(), key.k, out.data(), room, &outLen, &key.rec);
    // The needed length is reported even when the data does not fit, so a caller can learn it from
    // a refused call.
    EXPECT_EQ(outLen, 51u) << room;
    if (room >= 51) {
      EXPECT_EQ(rv, 0u);
      EXPECT_EQ(ToHex(out.data(), 51), ToHex(data));
    } else {
      EXPECT_EQ(rv, kRsaLengthInvalid) << room;
      // A refusal writes nothing at all, not even the part that would fit.
      EXPECT_EQ(out, Bytes(room + 1, 0xEE)) << room;
    }
    EXPECT_EQ(out[room], 0xEE) << "written past the room " << room;
  }
}

// DigestInfo of SHA-256 and a hash, and opened data that differs from
// their concatenation in length or in one byte.
struct DigestInfoCase {
  // Cuts, additions and flips are all applied to the correct concatenation, so each row differs
  // from it in one way.
  const char* name;
  int cut;        // bytes dropped from the end (negative: bytes appended)
  int flipAt;     // index of a changed byte, or -1
  bool want;
};

class RsaDigestInfo : public ::testing::TestWithParam<DigestInfoCase> {};

TEST_P(RsaDigestInfo, MatchesOnlyDigestInfoAndHashExactly) {
  const DigestInfoCase& c = GetParam();
  // 19 bytes, so in the opened data the hash takes indexes 19 to 50.
  const Bytes info = FromHex("3031300D060960864801650304020105000420");
  Rng rng(9);
  const Bytes hash = rng.RandomBytes(32);
  Bytes opened = info;
  opened.insert(opened.end(), hash.begin(), hash.end());
  if (c.cut > 0) opened.resize(opened.size() - static_cast<std::size_t>(c.cut));
  // Runs only for a negative cut; otherwise the bound is zero or below.
  for (int i = 0; i < -c.cut; ++i) opened.push_back(0x00);
  if (c.flipAt >= 0) opened[static_cast<std::size_t>(c.flipAt)] ^= 0x01;
  EXPECT_EQ(RSA_IsDigestInfo(opened.data(), static_cast<std::uint32_t>(opened.size()), info.data(),
                             static_cast<std::uint32_t>(info.size()), hash.data(), 32),
            c.want);
}

// Trailing bytes must be refused as firmly as missing ones; a comparison of the expected prefix
// alone would accept them. The flips hit index 3 inside the DigestInfo and both ends of the hash.
INSTANTIATE_TEST_SUITE_P(
    Cases, RsaDigestInfo,
    ::testing::Values(DigestInfoCase{"Exact", 0, -1, true},
                      DigestInfoCase{"TrailingByte", -1, -1, false},
                      DigestInfoCase{"TrailingBytes", -16, -1, false},
                      DigestInfoCase{"HashShortByOne", 1, -1, false},
                      DigestInfoCase{"HashMissing", 32, -1, false},
                      DigestInfoCase{"DigestInfoByteDiffers", 0, 3, false},
                      DigestInfoCase{"HashFirstByteDiffers", 0, 19, false},
                      DigestInfoCase{"HashLastByteDiffers", 0, 50, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The raw mechanism compares with no DigestInfo at all.
TEST(RsaDigestInfoRaw, EmptyDigestInfoComparesTheHashAlone) {
  const Bytes hash(20, 0x5C);
  // With length 0 the DigestInfo pointer may be null.
  EXPECT_TRUE(RSA_IsDigestInfo(hash.data(), 20, nullptr, 0, hash.data(), 20));
  EXPECT_FALSE(RSA_IsDigestInfo(hash.data(), 19, nullptr, 0, hash.data(), 20));
  // Empty opened data must not match merely because there is nothing to compare.
  EXPECT_FALSE(RSA_IsDigestInfo(hash.data(), 0, nullptr, 0, hash.data(), 20));
}

}  // namespace
