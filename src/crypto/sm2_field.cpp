/*
 * Converts SM2 field elements and scalars between big-endian bytes and limbs, and inverts field
 * elements. Field values enter Montgomery form through a product with kR2, while scalars stay
 * plain. Range checks return masks without branching, so callers must test them.
 */
#include "sm2_field.h"

namespace zd::crypto::sm2 {
namespace {

void LoadBe(u64 r[4], const std::uint8_t b[32]) {
  for (int i = 0; i < 4; ++i) {
    u64 w = 0;
    // Limb 0 is the least significant and takes bytes 24 to 31.
    for (int k = 0; k < 8; ++k) w = (w << 8) | b[8 * (3 - i) + k];
    r[i] = w;
  }
}

void StoreBe(std::uint8_t b[32], const u64 a[4]) {
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 8; ++k)
      b[8 * (3 - i) + k] = static_cast<std::uint8_t>(a[i] >> (56 - 8 * k));
}

// All ones when a is below m.
u64 MaskBelow(const u64 a[4], const u64 m[4]) {
  u64 d[4];
  // A borrow of 1 means a < m, and 0 - 1 is all ones.
  return 0 - Sub4(d, a, m);
}

}  // namespace

void FeFromInt(Fe& r, const u64 a[4]) {
  Fe t{{a[0], a[1], a[2], a[3]}};
  // a 2^512 / 2^256 leaves a 2^256 mod p.
  FeMul(r, t, kR2);
}

void FeToInt(u64 r[4], const Fe& a) {
  const Fe one{{1, 0, 0, 0}};
  Fe t;
  // A product with plain 1 just divides by 2^256, which removes the Montgomery factor.
  FeMul(t, a, one);
  for (int i = 0; i < 4; ++i) r[i] = t.v[i];
}

u64 FeFromBytes(Fe& r, const std::uint8_t b[32]) {
  u64 t[4];
  LoadBe(t, b);
  const u64 ok = MaskBelow(t, kP);
  FeFromInt(r, t);
  return ok;
}

void FeToBytes(std::uint8_t b[32], const Fe& a) {
  u64 t[4];
  FeToInt(t, a);
  StoreBe(b, t);
}

void FeInv(Fe& r, const Fe& a) {
  // x_k = a^(2^k - 1); p - 2 in binary is 31 ones, a zero, 128 ones,
  // 32 zeros, 32 ones, 30 ones, a zero and a one.
  Fe x2, x3, x6, x12, x24, x30, x31, x32, t;
  FeSqr(t, a);
  FeMul(x2, t, a);
  FeSqr(t, x2);
  FeMul(x3, t, a);
  // Three squarings turn the exponent 111 into 111000, and the product with x3 fills the low bits.
  FeSqrN(t, x3, 3);
  FeMul(x6, t, x3);
  FeSqrN(t, x6, 6);
  FeMul(x12, t, x6);
  FeSqrN(t, x12, 12);
  FeMul(x24, t, x12);
  FeSqrN(t, x24, 6);
  FeMul(x30, t, x6);
  FeSqr(t, x30);
  FeMul(x31, t, a);
  FeSqr(t, x31);
  FeMul(x32, t, a);

  FeSqr(t, x31);  // 31 ones, then a zero
  for (int i = 0; i < 4; ++i) {
    FeSqrN(t, t, 32);
    FeMul(t, t, x32);
  }
  // Two shifts with one product give 32 zeros, then 32 ones.
  FeSqrN(t, t, 32);
  FeSqrN(t, t, 32);
  FeMul(t, t, x32);
  FeSqrN(t, t, 30);
  FeMul(t, t, x30);
  FeSqrN(t, t, 2);
  // r is written only here, so it may alias a.
  FeMul(r, t, a);
}

u64 ScFromBytes(Sc& r, const std::uint8_t b[32]) {
  LoadBe(r.v, b);
  return MaskBelow(r.v, kN);
}

void ScFromBytesReduce(Sc& r, const std::uint8_t b[32]) {
  u64 t[4];
  LoadBe(t, b);
  ReduceOnce(r.v, t, 0, kN);
}

void ScToBytes(std::uint8_t b[32], const Sc& a) { StoreBe(b, a.v); }

}  // namespace zd::crypto::sm2
