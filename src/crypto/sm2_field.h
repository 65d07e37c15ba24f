// Arithmetic modulo the SM2 prime p and the group order n, on four 64-bit
// limbs (least significant first). Field elements are kept in Montgomery
// form (a 2^256 mod p), fully reduced, so equal values have equal limbs.
// Everything here is constant-time unless its name ends in _vartime.
#pragma once

#include <cstdint>

namespace zd::crypto::sm2 {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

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
  for (int i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(a[i]) - m[i] - borrow;
    r[i] = static_cast<u64>(t);
    borrow = static_cast<u64>(t >> 64) & 1;
  }
  return borrow;
}

constexpr u64 Add4(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  return carry;
}

// r = mask ? a : r.
constexpr void Cmov4(u64 r[4], const u64 a[4], u64 mask) {
  for (int i = 0; i < 4; ++i) r[i] ^= (r[i] ^ a[i]) & mask;
}

// Reduces a five-limb value below 2m (top limb 0 or 1) to below m.
constexpr void ReduceOnce(u64 r[4], const u64 a[4], u64 top, const u64 m[4]) {
  u64 d[4];
  const u64 borrow = Sub4(d, a, m);
  // Keep a only when it was already below m, i.e. no carry and a borrow.
  const u64 keep = 0 - ((top ^ 1) & borrow);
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

inline void FeNeg(Fe& r, const Fe& a) {
  const Fe zero{};
  FeSub(r, zero, a);
}

// r = a b / 2^256 mod p. Since p = -1 mod 2^64, the Montgomery quotient
// digit is the low limb itself.
constexpr void FeMul(Fe& r, const Fe& a, const Fe& b) {
  u64 t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    u128 c = 0;
    for (int j = 0; j < 4; ++j) {
      c += static_cast<u128>(a.v[j]) * b.v[i] + t[j];
      t[j] = static_cast<u64>(c);
      c >>= 64;
    }
    c += t[4];
    t[4] = static_cast<u64>(c);
    t[5] = static_cast<u64>(c >> 64);
    const u64 q = t[0];
    // q p[0] + t[0] = q 2^64: the low limb vanishes and q carries.
    c = q;
    for (int j = 1; j < 4; ++j) {
      c += static_cast<u128>(q) * kP[j] + t[j];
      t[j - 1] = static_cast<u64>(c);
      c >>= 64;
    }
    c += t[4];
    t[3] = static_cast<u64>(c);
    t[4] = t[5] + static_cast<u64>(c >> 64);
  }
  ReduceOnce(r.v, t, t[4], kP);
}

inline void FeSqr(Fe& r, const Fe& a) { FeMul(r, a, a); }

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
