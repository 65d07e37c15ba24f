// Arithmetic modulo the SM2 prime p and the group order n, on four 64-bit
// limbs (least significant first). Field elements are kept in Montgomery
// form (a 2^256 mod p), fully reduced, so equal values have equal limbs.
// Everything here is constant-time unless its name ends in _vartime.
#pragma once

#include <cstdint>

#include "limb.h"

namespace zd::crypto::sm2 {

using u64 = std::uint64_t;
using u128 = U128;

struct Fe {
  u64 v[4];
};
// A scalar modulo n, plain (not Montgomery) form.
struct Sc {
  u64 v[4];
};

// p = 2^256 - 2^224 - 2^96 + 2^64 - 1.
inline constexpr u64 kP[4] = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull,
                              0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};
inline constexpr u64 kN[4] = {0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull,
                              0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};

// All ones when x is zero, else zero.
constexpr u64 MaskIsZero(u64 x) {
  return 0 - (((x | (0 - x)) >> 63) ^ 1);
}
constexpr u64 MaskEq(u64 a, u64 b) { return MaskIsZero(a ^ b); }

// r = a - m over four limbs, returning the borrow (0 or 1).
constexpr u64 Sub4(u64 r[4], const u64 a[4], const u64 m[4]) {
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) r[i] = SubBorrow(a[i], m[i], borrow);
  return borrow;
}

constexpr u64 Add4(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 carry = 0;
  for (int i = 0; i < 4; ++i) r[i] = AddCarry(a[i], b[i], carry);
  return carry;
}

// r = mask ? a : r.
constexpr void Cmov4(u64 r[4], const u64 a[4], u64 mask) {
  for (int i = 0; i < 4; ++i) r[i] ^= (r[i] ^ a[i]) & mask;
}

// Reduces a five-limb value below 2m (top limb 0 or 1) to below m.
constexpr void ReduceOnce(u64 r[4], const u64 a[4], u64 top, const u64 m[4]) {
  u64 d[4];
  u64 borrow = Sub4(d, a, m);
  // Keep a only when it was already below m: top - borrow goes negative
  // only for no carry and a borrow.
  SubBorrow(top, 0, borrow);
  const u64 keep = 0 - borrow;
  for (int i = 0; i < 4; ++i) r[i] = (a[i] & keep) | (d[i] & ~keep);
}

// r = a + b mod m and a - b mod m for a, b below m; the carry out of 256
// bits takes part, as m is close to 2^256.
inline void AddMod(u64 r[4], const u64 a[4], const u64 b[4], const u64 m[4]) {
  u64 t[4];
  const u64 carry = Add4(t, a, b);
  ReduceOnce(r, t, carry, m);
}

inline void SubMod(u64 r[4], const u64 a[4], const u64 b[4], const u64 m[4]) {
  u64 t[4], back[4];
  const u64 borrow = Sub4(t, a, b);
  Add4(back, t, m);
  Cmov4(t, back, 0 - borrow);
  for (int i = 0; i < 4; ++i) r[i] = t[i];
}

inline void FeAdd(Fe& r, const Fe& a, const Fe& b) { AddMod(r.v, a.v, b.v, kP); }
inline void FeSub(Fe& r, const Fe& a, const Fe& b) { SubMod(r.v, a.v, b.v, kP); }

// r = a / 2 mod p: add p when a is odd, then shift in the carry.
inline void FeHalve(Fe& r, const Fe& a) {
  const u64 odd = 0 - (a.v[0] & 1);
  const u64 m[4] = {kP[0] & odd, kP[1] & odd, kP[2] & odd, kP[3] & odd};
  u64 t[4];
  const u64 carry = Add4(t, a.v, m);
  for (int i = 0; i < 3; ++i) r.v[i] = (t[i] >> 1) | (t[i + 1] << 63);
  r.v[3] = (t[3] >> 1) | (carry << 63);
}

inline void FeNeg(Fe& r, const Fe& a) {
  const Fe zero{};
  FeSub(r, zero, a);
}

// lo(a b + c + d) into out, returning the high word.
constexpr u64 Mac(u64& out, u64 a, u64 b, u64 c, u64 d) {
  const u128 t = static_cast<u128>(a) * b + c + d;
  out = static_cast<u64>(t);
  return static_cast<u64>(t >> 64);
}

// One Montgomery step on the window t0..t4 with q = t0: since p + 1 =
// 2^64 (2^192 - 2^160 - 2^32 + 1), (T + q p) / 2^64 adds
// q (2^192 - 2^160 - 2^32 + 1) to the limbs above t0, with no
// multiplication. carry comes in at t4 and goes out above it.
constexpr void RedStep(u64 q, u64& t1, u64& t2, u64& t3, u64& t4, u64& carry) {
  const u64 lo = q << 32, hi = q >> 32;
  u64 b = 0;
  const u64 v0 = SubBorrow(q, lo, b);
  const u64 v1 = SubBorrow(0, hi, b);
  const u64 v2 = SubBorrow(0, lo, b);
  const u64 v3 = SubBorrow(q, hi, b);
  u64 c = 0;
  t1 = AddCarry(t1, v0, c);
  t2 = AddCarry(t2, v1, c);
  t3 = AddCarry(t3, v2, c);
  t4 = AddCarry(t4, v3, c);
  // The window plus V stays below 2^320: at most one more carry.
  u64 c2 = 0;
  t4 = AddCarry(t4, carry, c2);
  carry = c + c2;
}

// r = T / 2^256 mod p for the 512-bit product T = t0..t7.
constexpr void MontReduce(Fe& r, u64 t0, u64 t1, u64 t2, u64 t3, u64 t4, u64 t5,
                          u64 t6, u64 t7) {
  u64 carry = 0;
  RedStep(t0, t1, t2, t3, t4, carry);
  RedStep(t1, t2, t3, t4, t5, carry);
  RedStep(t2, t3, t4, t5, t6, carry);
  RedStep(t3, t4, t5, t6, t7, carry);
  const u64 hi[4] = {t4, t5, t6, t7};
  ReduceOnce(r.v, hi, carry, kP);
}

// r = a b / 2^256 mod p.
constexpr void FeMul(Fe& r, const Fe& a, const Fe& b) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
  u64 t0, t1, t2, t3, t4, t5, t6, t7, c;
  c = Mac(t0, a0, b.v[0], 0, 0);
  c = Mac(t1, a1, b.v[0], 0, c);
  c = Mac(t2, a2, b.v[0], 0, c);
  t4 = Mac(t3, a3, b.v[0], 0, c);
  c = Mac(t1, a0, b.v[1], t1, 0);
  c = Mac(t2, a1, b.v[1], t2, c);
  c = Mac(t3, a2, b.v[1], t3, c);
  t5 = Mac(t4, a3, b.v[1], t4, c);
  c = Mac(t2, a0, b.v[2], t2, 0);
  c = Mac(t3, a1, b.v[2], t3, c);
  c = Mac(t4, a2, b.v[2], t4, c);
  t6 = Mac(t5, a3, b.v[2], t5, c);
  c = Mac(t3, a0, b.v[3], t3, 0);
  c = Mac(t4, a1, b.v[3], t4, c);
  c = Mac(t5, a2, b.v[3], t5, c);
  t7 = Mac(t6, a3, b.v[3], t6, c);
  MontReduce(r, t0, t1, t2, t3, t4, t5, t6, t7);
}

// Squaring: the six cross products once, doubled, plus the four squares.
constexpr void FeSqr(Fe& r, const Fe& a) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
  u64 t1, t2, t3, t4, t5, t6, c;
  c = Mac(t1, a0, a1, 0, 0);
  c = Mac(t2, a0, a2, 0, c);
  t4 = Mac(t3, a0, a3, 0, c);
  c = Mac(t3, a1, a2, t3, 0);
  t5 = Mac(t4, a1, a3, t4, c);
  t6 = Mac(t5, a2, a3, t5, 0);
  const u64 t7 = t6 >> 63;
  t6 = (t6 << 1) | (t5 >> 63);
  t5 = (t5 << 1) | (t4 >> 63);
  t4 = (t4 << 1) | (t3 >> 63);
  t3 = (t3 << 1) | (t2 >> 63);
  t2 = (t2 << 1) | (t1 >> 63);
  t1 <<= 1;
  u64 s0, s1, s2, s3, s4, s5, s6, s7;
  u64 h = Mac(s0, a0, a0, 0, 0);
  u128 acc = static_cast<u128>(t1) + h;
  s1 = static_cast<u64>(acc);
  h = Mac(s2, a1, a1, t2, static_cast<u64>(acc >> 64));
  acc = static_cast<u128>(t3) + h;
  s3 = static_cast<u64>(acc);
  h = Mac(s4, a2, a2, t4, static_cast<u64>(acc >> 64));
  acc = static_cast<u128>(t5) + h;
  s5 = static_cast<u64>(acc);
  h = Mac(s6, a3, a3, t6, static_cast<u64>(acc >> 64));
  s7 = t7 + h;
  MontReduce(r, s0, s1, s2, s3, s4, s5, s6, s7);
}

// The products above as a field back-end of the point formulas (the other
// is FieldAdx in sm2_field_adx.h).
struct FieldPortable {
  static void Mul(Fe& r, const Fe& a, const Fe& b) { FeMul(r, a, b); }
  static void Sqr(Fe& r, const Fe& a) { FeSqr(r, a); }
  static void Add(Fe& r, const Fe& a, const Fe& b) { FeAdd(r, a, b); }
  static void Sub(Fe& r, const Fe& a, const Fe& b) { FeSub(r, a, b); }
};

inline void FeSqrN(Fe& r, const Fe& a, int n) {
  r = a;
  for (int i = 0; i < n; ++i) FeSqr(r, r);
}

inline u64 FeIsZero(const Fe& a) {
  return MaskIsZero(a.v[0] | a.v[1] | a.v[2] | a.v[3]);
}

inline u64 FeEq(const Fe& a, const Fe& b) {
  return MaskIsZero((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) |
                    (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3]));
}

inline void FeCmov(Fe& r, const Fe& a, u64 mask) { Cmov4(r.v, a.v, mask); }

// 2^512 mod p, for the entry into Montgomery form: 2^256 mod p doubled 256
// more times.
inline constexpr Fe kR2 = [] {
  Fe x{{1, 0x00000000FFFFFFFFull, 0, 0x100000000ull}};  // 2^256 - p
  for (int i = 0; i < 256; ++i) {
    u64 t[4];
    const u64 carry = Add4(t, x.v, x.v);
    ReduceOnce(x.v, t, carry, kP);
  }
  return x;
}();

// A constant below p in Montgomery form, at compile time.
constexpr Fe FeConst(u64 a0, u64 a1, u64 a2, u64 a3) {
  const Fe t{{a0, a1, a2, a3}};
  Fe r{};
  FeMul(r, t, kR2);
  return r;
}

// a^-1 = a^(p - 2) by a fixed addition chain (the inverse of 0 is 0).
void FeInv(Fe& r, const Fe& a);

// Big-endian bytes to a Montgomery element; returns all ones when the value
// is below p, else zero (and r is then unusable).
u64 FeFromBytes(Fe& r, const std::uint8_t b[32]);
void FeToBytes(std::uint8_t b[32], const Fe& a);
// Plain integer (below p) to Montgomery form and back.
void FeFromInt(Fe& r, const u64 a[4]);
void FeToInt(u64 r[4], const Fe& a);

// Big-endian bytes to a scalar; returns all ones when the value is below n.
u64 ScFromBytes(Sc& r, const std::uint8_t b[32]);
// Any 256-bit value reduced modulo n (2^256 < 2n, so one subtraction).
void ScFromBytesReduce(Sc& r, const std::uint8_t b[32]);
void ScToBytes(std::uint8_t b[32], const Sc& a);
inline void ScAdd(Sc& r, const Sc& a, const Sc& b) { AddMod(r.v, a.v, b.v, kN); }
inline void ScSub(Sc& r, const Sc& a, const Sc& b) { SubMod(r.v, a.v, b.v, kN); }
inline u64 ScIsZero(const Sc& a) {
  return MaskIsZero(a.v[0] | a.v[1] | a.v[2] | a.v[3]);
}

}  // namespace zd::crypto::sm2
