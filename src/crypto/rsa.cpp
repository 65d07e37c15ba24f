/*
 * Performs the RSA public operation and the PKCS#1 v1.5 framing around it. LoadKey checks and
 * decodes a record, PublicOp raises a block to e modulo n, and the PKCS functions build the block
 * before that step or parse it afterwards. The overloads taking a record make a temporary key and
 * forward to the prepared-key versions, so the block logic exists once. A prepared key may be used
 * only after RSA_PreparePublicKey returned kCryptoOk, since a failed check leaves it partly
 * filled.
 */
#include "rsa.h"

#include <array>
#include <cstring>

#include "bignum.h"
#include "random.h"
#include "wipe.h"

namespace {

using u32 = std::uint32_t;
using Num = std::array<u32, kBigMaxDigits>;

// 2048 bits are 64 words, the limit of the Montgomery code, and 256 bytes, the width of a record's
// number fields.
constexpr u32 kMaxModulusBits = 2048;
constexpr u32 kMaxModulusBytes = kMaxModulusBits / 8;
constexpr u32 kPkcs1Overhead = 11;  // 00 BT, 8 padding bytes, 00

// The bignum calls below pass kBigMaxDigits as the length of these arrays, so the sizes in the
// header must agree with it.
static_assert(sizeof(RsaPublicKey::n) / sizeof(u32) == kBigMaxDigits &&
              sizeof(RsaPublicKey::e) / sizeof(u32) == kBigMaxDigits);

// An RSA modulus is odd and an exponent odd and at least 3: e = 1 makes
// every block its own signature, and an even value is no RSA key at all.
u32 LoadKey(const RsaPublicKeyRecord& rec, RsaPublicKey& key, bool withRR) {
  if (rec.bits > kMaxModulusBits) return kRsaLengthInvalid;
  BigDecode(key.n, kBigMaxDigits, rec.modulus, sizeof rec.modulus);
  if ((key.n[0] & 1) == 0) return kRsaDataInvalid;
  // k is derived from bits, so bits must be exact: 1024 claimed for a 1000-bit modulus would give
  // k = 128 instead of 125.
  if (BigBits(key.n, kBigMaxDigits) != rec.bits) return kRsaLengthInvalid;
  key.k = (rec.bits + 7) / 8;
  BigDecode(key.e, kBigMaxDigits, rec.exponent, sizeof rec.exponent);
  // The low word decides only when it is the sole word; 2^32 + 1 also has a low word of 1 but
  // passes.
  if ((key.e[0] & 1) == 0 ||
      (BigDigits(key.e, kBigMaxDigits) == 1 && key.e[0] < 3))
    return kRsaDataInvalid;
  key.rec = rec;
  zd::crypto::MontPrepare(key.mont, key.n, BigDigits(key.n, kBigMaxDigits),
                          withRR);
  return kCryptoOk;
}

// out (k bytes) = in^e mod n, for in of at most k bytes.
u32 PublicOp(std::uint8_t* out, const std::uint8_t* in, u32 inLen,
             const RsaPublicKey& key) {
  if (inLen > key.k) return kRsaLengthInvalid;
  zd::crypto::Wiped<Num> c;
  BigDecode(c.v.data(), kBigMaxDigits, in, inLen);
  // A length of at most k bytes does not put the value below n, so the numbers themselves are
  // compared.
  if (BigCmp(c.v.data(), key.n, kBigMaxDigits) >= 0) return kRsaDataInvalid;
  zd::crypto::MontModExpPrepared_vartime(c.v.data(), c.v.data(), kBigMaxDigits,
                                         key.e, kBigMaxDigits, key.mont);
  // The exponentiation writes mont.nd words, hence the digit count; a 1000-bit modulus has 32
  // words but k = 125 bytes.
  BigEncode(out, key.k, c.v.data(), key.mont.nd);
  return kCryptoOk;
}

// The public operation with its output length, as the callers report it.
u32 PublicOpWithLength(std::uint8_t* out, u32* outLen, const std::uint8_t* in,
                       u32 inLen, const RsaPublicKey& key) {
  const u32 rv = PublicOp(out, in, inLen, key);
  // On failure the caller's *outLen keeps its old value.
  if (rv == kCryptoOk) *outLen = key.k;
  return rv;
}

}  // namespace

// The key is reset before the record is read, so rec must not point into *key.
u32 RSA_PreparePublicKey(RsaPublicKey* key, const RsaPublicKeyRecord* rec) {
  *key = RsaPublicKey{};
  return LoadKey(*rec, *key, true);
}

u32 RSA_PublicBlock(std::uint8_t* out, u32* outLen, const std::uint8_t* in,
                    u32 inLen, const RsaPublicKey* key) {
  return PublicOpWithLength(out, outLen, in, inLen, *key);
}

u32 RSA_PublicBlock(std::uint8_t* out, u32* outLen, const std::uint8_t* in,
                    u32 inLen, const RsaPublicKeyRecord* rec) {
  RsaPublicKey key;
  // A key used for one operation does not repay the cost of R^2 mod n, so it is not made.
  if (const u32 rv = LoadKey(*rec, key, false); rv != kCryptoOk) return rv;
  return RSA_PublicBlock(out, outLen, in, inLen, &key);
}

u32 RSA_PublicEncryptWithPKCS(const std::uint8_t* in, u32 inLen,
                              std::uint8_t* out, u32* outLen,
                              const RsaPublicKey* key) {
  // The sum is taken in 64 bits so that a huge inLen cannot wrap below k. Passing this test also
  // keeps padLen at 8 or more: k = 128 and inLen = 117 give exactly 8.
  if (static_cast<std::uint64_t>(inLen) + kPkcs1Overhead > key->k)
    return kRsaLengthInvalid;

  // 00 02 <non-zero random> 00 <data>; the block holds plain text.
  zd::crypto::Wiped<std::array<std::uint8_t, kMaxModulusBytes>> block;
  std::uint8_t* b = block.v.data();
  const u32 padLen = key->k - inLen - 3;
  b[0] = 0x00;
  b[1] = 0x02;
  if (SoftRandom(b + 2, padLen) != 0) return kCryptoRandomFailed;
  for (u32 i = 0; i < padLen; ++i) b[2 + i] |= 0x02;
  b[2 + padLen] = 0x00;
  if (inLen > 0) std::memcpy(b + 3 + padLen, in, inLen);

  return PublicOpWithLength(out, outLen, b, key->k, *key);
}

u32 RSA_PublicEncryptWithPKCS(const std::uint8_t* in, u32 inLen,
                              std::uint8_t* out, u32* outLen,
                              const RsaPublicKeyRecord* rec) {
  RsaPublicKey key;
  if (const u32 rv = LoadKey(*rec, key, false); rv != kCryptoOk) return rv;
  return RSA_PublicEncryptWithPKCS(in, inLen, out, outLen, &key);
}

u32 RSA_PublicDecryptWithPKCS(const std::uint8_t* in, u32 inLen,
                              std::uint8_t* out, u32 outRoom, u32* outLen,
                              const RsaPublicKey* key) {
  // Unlike RSA_PublicBlock, a shorter input is refused here.
  if (inLen != key->k) return kRsaLengthInvalid;
  std::array<std::uint8_t, kMaxModulusBytes> block{};
  if (const u32 rv = PublicOp(block.data(), in, inLen, *key); rv != kCryptoOk)
    return rv;

  // 00 01 FF..FF 00 <data>: at least eight FF bytes and one data byte.
  const u32 k = key->k;
  // LoadKey sets no lower limit on the modulus size, so a k with no room for the framing and one
  // data byte is rejected here.
  if (k < kPkcs1Overhead + 1 || block[0] != 0x00 || block[1] != 0x01)
    return kRsaDataInvalid;
  u32 sep = 2;
  while (sep < k && block[sep] == 0xFF) ++sep;
  // sep is the index of the first byte other than FF. At least 10 means indexes 2 to 9 were all
  // FF, and below k - 1 leaves at least one data byte.
  if (sep >= k - 1 || block[sep] != 0x00 || sep < 10) return kRsaDataInvalid;
  // With k = 128 and the separator at index 76, the data is 51 bytes long.
  const u32 len = k - sep - 1;
  *outLen = len;
  if (len > outRoom) return kRsaLengthInvalid;
  std::memcpy(out, block.data() + sep + 1, len);
  return kCryptoOk;
}

u32 RSA_PublicDecryptWithPKCS(const std::uint8_t* in, u32 inLen,
                              std::uint8_t* out, u32 outRoom, u32* outLen,
                              const RsaPublicKeyRecord* rec) {
  RsaPublicKey key;
  if (const u32 rv = LoadKey(*rec, key, false); rv != kCryptoOk) return rv;
  return RSA_PublicDecryptWithPKCS(in, inLen, out, outRoom, outLen, &key);
}

bool RSA_IsDigestInfo(const std::uint8_t* opened, u32 openedLen,
                      const std::uint8_t* digestInfo, u32 digestInfoLen,
                      const std::uint8_t* hash, u32 hashLen) {
  // Once the lengths agree, both comparisons stay inside opened; the 64-bit sum cannot wrap into a
  // false match.
  if (static_cast<std::uint64_t>(digestInfoLen) + hashLen != openedLen)
    return false;
  // Empty parts skip memcmp, so their pointers are not used.
  return (digestInfoLen == 0 ||
          std::memcmp(opened, digestInfo, digestInfoLen) == 0) &&
         (hashLen == 0 ||
          std::memcmp(opened + digestInfoLen, hash, hashLen) == 0);
}
