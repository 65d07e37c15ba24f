#include "sm2.h"

#include <cstring>

#include "ct.h"
#include "random.h"
#include "sm2_point.h"
#include "sm3.h"
#include "wipe.h"

using namespace zd::crypto;
using namespace zd::crypto::sm2;

namespace {

using u32 = std::uint32_t;

constexpr u32 kKeyBits = 256;
constexpr u32 kCoord = 32;

// a, b, Gx, Gy as the Z value hashes them.
constexpr std::uint8_t kCurveBytes[4 * kCoord] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0x28, 0xE9, 0xFA, 0x9E,
    0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41,
    0x4D, 0x94, 0x0E, 0x93, 0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19,
    0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF,
    0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3,
    0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40,
    0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// n - 2 and n - 1, the largest private key and nonce.
constexpr u64 kNMinus2[4] = {kN[0] - 2, kN[1], kN[2], kN[3]};
constexpr u64 kNMinus1[4] = {kN[0] - 1, kN[1], kN[2], kN[3]};

// Draws k uniformly from [1, max] by rejection. False when the generator
// fails (or, absurdly, keeps giving values out of range). Whether a draw is
// rejected is public: it says nothing about the draw that is kept.
bool RandomScalar(Sc& k, const u64 max[4]) {
  Wiped<std::uint8_t[kCoord]> buf;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (SoftRandom(buf.v, kCoord) != 0) return false;
    ScFromBytes(k, buf.v);
    u64 d[4];
    const u64 above = Sub4(d, max, k.v);
    if (Declassify(above | (ScIsZero(k) & 1)) == 0) return true;
  }
  return false;
}

// C1 = k G, (x2, y2) = k PB, C2 = M xor KDF(x2 || y2), C3 = SM3(x2 M y2).
bool EncryptCore(const Aff& pb, const Sc& k, const std::uint8_t* msg, u32 mlen,
                 std::uint8_t* out) {
  Wiped<Jac> c1, s;
  ScalarMulBase(c1.v, k);
  ScalarMul(s.v, k, pb);
  Wiped<Aff> a1, a2;
  ToAffine(a1.v, c1.v);
  ToAffine(a2.v, s.v);
  Wiped<std::uint8_t[2 * kCoord]> x2y2;
  PointToBytes(x2y2.v, x2y2.v + kCoord, a2.v);

  std::uint8_t* c2 = out + 1 + 2 * kCoord;
  SM2_KDF(x2y2.v, sizeof x2y2.v, c2, mlen);
  // An all-zero key stream (public: the nonce is then drawn again).
  std::uint8_t any = 0;
  for (u32 i = 0; i < mlen; ++i) any |= c2[i];
  if (Declassify(any) == 0) return false;
  for (u32 i = 0; i < mlen; ++i) c2[i] ^= msg[i];

  out[0] = 0x04;
  PointToBytes(out + 1, out + 1 + kCoord, a1.v);
  SM3_CTX ctx;
  SM3_Init(&ctx);
  SM3_Update(&ctx, x2y2.v, kCoord);
  SM3_Update(&ctx, msg, mlen);
  SM3_Update(&ctx, x2y2.v + kCoord, kCoord);
  SM3_Final(&ctx, c2 + mlen);
  return true;
}

bool LoadPublic(Aff& p, const SM2PublicKeyRecord& rec) {
  return PointFromBytes(p, rec.x, rec.y) != 0;
}

}  // namespace

u32 VR_SM2_GenKey(SM2PrivateKeyRecord* pri, SM2PublicKeyRecord* pub) {
  Wiped<Sc> d;
  if (!RandomScalar(d.v, kNMinus2)) return kCryptoRandomFailed;
  Jac p;
  ScalarMulBase(p, d.v);
  Aff a;
  ToAffine(a, p);
  pri->bitLen = kKeyBits;
  ScToBytes(pri->d, d.v);
  pub->bitLen = kKeyBits;
  PointToBytes(pub->x, pub->y, a);
  return kCryptoOk;
}

u32 VR_SM2_Encrypt(const SM2PublicKeyRecord* pub, const std::uint8_t* msg,
                   u32 mlen, std::uint8_t* out, u32* outLen) {
  const std::uint64_t needed =
      static_cast<std::uint64_t>(mlen) + kSm2CipherOverhead;
  if (needed > 0xFFFFFFFFu) return kSm2BufferTooSmall;
  const u32 room = *outLen;
  *outLen = static_cast<u32>(needed);
  if (mlen == 0 || room < needed) return kSm2BufferTooSmall;
  // The cofactor is 1, so h PB is PB: a valid point is never at infinity.
  Aff pb;
  if (!LoadPublic(pb, *pub)) return kSm2Invalid;
  for (;;) {
    Wiped<Sc> k;
    if (!RandomScalar(k.v, kNMinus1)) return kCryptoRandomFailed;
    if (EncryptCore(pb, k.v, msg, mlen, out)) return kCryptoOk;
  }
}

namespace {

u32 Verify(const FieldBackend& field, const SM2PublicKeyRecord* pub,
           const std::uint8_t* e, u32 eLen, const std::uint8_t* sig,
           u32 sigLen) {
  if (eLen != kCoord || sigLen != 2 * kCoord) return kSm2Invalid;
  Aff pa;
  if (!LoadPublic(pa, *pub)) return kSm2Invalid;
  Sc r, s, ev, t;
  const u64 inRange = ScFromBytes(r, sig) & ScFromBytes(s, sig + kCoord);
  if (inRange == 0 || ScIsZero(r) || ScIsZero(s)) return kSm2Invalid;
  ScFromBytesReduce(ev, e);
  ScAdd(t, r, s);
  if (ScIsZero(t)) return kSm2SignatureMismatch;

  Jac sum;
  field.doubleScalarMul(sum, s, t, pa);
  if (FeIsZero(sum.z)) return kSm2SignatureMismatch;

  // R = e + x1 mod n equals r exactly when x1 is r - e mod n or that plus n
  // (x1 < p < 2n); compare in Jacobian form, X = x1 Z^2, to skip the
  // inversion.
  Sc c;
  ScSub(c, r, ev);
  Fe z2, cand, lhs;
  FeSqr(z2, sum.z);
  FeFromInt(cand, c.v);
  FeMul(lhs, cand, z2);
  if (FeEq(lhs, sum.x)) return kCryptoOk;
  u64 cn[4], d[4];
  const u64 carry = Add4(cn, c.v, kN);
  if (carry == 0 && Sub4(d, cn, kP) != 0) {
    FeFromInt(cand, cn);
    FeMul(lhs, cand, z2);
    if (FeEq(lhs, sum.x)) return kCryptoOk;
  }
  return kSm2SignatureMismatch;
}

}  // namespace

u32 VR_SM2_Verify(const SM2PublicKeyRecord* pub, const std::uint8_t* e,
                  u32 eLen, const std::uint8_t* sig, u32 sigLen) {
  return Verify(GetFieldBackend(ChosenFieldBackend()), pub, e, eLen, sig,
                sigLen);
}

u32 VR_SM2_GetZ(const SM2PublicKeyRecord* pub, const std::uint8_t* id,
                u32 idLen, std::uint8_t z[32]) {
  // ENTL holds the ID's length in bits in 16 bits; a longer ID would wrap.
  if (idLen > kSm2MaxIdLen) return kSm2Invalid;
  const u32 entl = idLen * 8;
  const std::uint8_t entlBytes[2] = {static_cast<std::uint8_t>(entl >> 8),
                                     static_cast<std::uint8_t>(entl)};
  SM3_CTX ctx;
  SM3_Init(&ctx);
  SM3_Update(&ctx, entlBytes, sizeof entlBytes);
  if (idLen > 0) SM3_Update(&ctx, id, idLen);
  SM3_Update(&ctx, kCurveBytes, sizeof kCurveBytes);
  SM3_Update(&ctx, pub->x, kCoord);
  SM3_Update(&ctx, pub->y, kCoord);
  SM3_Final(&ctx, z);
  return kCryptoOk;
}

void SM2_KDF(const std::uint8_t* z, u32 zLen, std::uint8_t* out, u32 klen) {
  // Z is hashed once; each counter continues from a copy of that state.
  SM3_CTX base;
  SM3_Init(&base);
  SM3_Update(&base, z, zLen);
  std::uint8_t block[kSm3DigestSize];
  for (u32 ct = 1; klen > 0; ++ct) {
    const std::uint8_t ctr[4] = {
        static_cast<std::uint8_t>(ct >> 24), static_cast<std::uint8_t>(ct >> 16),
        static_cast<std::uint8_t>(ct >> 8), static_cast<std::uint8_t>(ct)};
    SM3_CTX ctx = base;
    SM3_Update(&ctx, ctr, sizeof ctr);
    const u32 take = klen < kSm3DigestSize ? klen : kSm3DigestSize;
    if (take == kSm3DigestSize) {
      SM3_Final(&ctx, out);
    } else {
      SM3_Final(&ctx, block);
      std::memcpy(out, block, take);
    }
    out += take;
    klen -= take;
  }
  SecureWipe(&base, sizeof base);
  SecureWipe(block, sizeof block);
}

namespace zd::crypto::sm2 {

bool EncryptWithNonce(const SM2PublicKeyRecord& pub, const std::uint8_t k[32],
                      const std::uint8_t* msg, std::uint32_t mlen,
                      std::uint8_t* out) {
  Aff pb;
  if (!LoadPublic(pb, pub)) return false;
  Wiped<Sc> kk;
  ScFromBytes(kk.v, k);
  return EncryptCore(pb, kk.v, msg, mlen, out);
}

std::uint32_t VerifyWith(std::size_t backend, const SM2PublicKeyRecord& pub,
                         const std::uint8_t e[32], const std::uint8_t sig[64]) {
  return Verify(GetFieldBackend(backend), &pub, e, kCoord, sig, 2 * kCoord);
}

}  // namespace zd::crypto::sm2
