// Carry-chain primitives on 64-bit limbs, shared by the RSA and SM2
// arithmetic.
#pragma once

#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zd::crypto {

// a + b + c with the carry (0 or 1) in and out through c. The intrinsics
// give GCC plain adc / sbb chains; unsigned __int128 arithmetic does not.
// ZD_CRYPTO_PORTABLE keeps the plain C++ of other targets.
constexpr std::uint64_t AddCarry(std::uint64_t a, std::uint64_t b,
                                 std::uint64_t& c) {
#if defined(__x86_64__) && !defined(ZD_CRYPTO_PORTABLE)
  if (!std::is_constant_evaluated()) {
    unsigned long long out;
    c = _addcarry_u64(static_cast<unsigned char>(c), a, b, &out);
    return out;
  }
#endif
  const std::uint64_t s = a + b;
  const std::uint64_t s2 = s + c;
  c = static_cast<std::uint64_t>(s < a) | static_cast<std::uint64_t>(s2 < s);
  return s2;
}

// a - b - c with the borrow (0 or 1) in and out through c.
constexpr std::uint64_t SubBorrow(std::uint64_t a, std::uint64_t b,
                                  std::uint64_t& c) {
#if defined(__x86_64__) && !defined(ZD_CRYPTO_PORTABLE)
  if (!std::is_constant_evaluated()) {
    unsigned long long out;
    c = _subborrow_u64(static_cast<unsigned char>(c), a, b, &out);
    return out;
  }
#endif
  const std::uint64_t d = a - b;
  const std::uint64_t d2 = d - c;
  c = static_cast<std::uint64_t>(a < b) | static_cast<std::uint64_t>(d < c);
  return d2;
}

// A 128-bit unsigned integer: the compiler's own where it has one, else a
// pair of 64-bit words (32-bit targets). ZD_CRYPTO_PORTABLE takes the pair
// everywhere so that the tests reach it on any machine. Only what the field
// and Montgomery code use is here; everything wraps modulo 2^128.
// hi:lo = a b, from four 32-bit products.
constexpr std::uint64_t MulWide(std::uint64_t a, std::uint64_t b,
                                std::uint64_t& hi) {
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
  const std::uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0,
                      p11 = a1 * b1;
  const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) +
                            (p10 & 0xFFFFFFFFu);
  hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  return (mid << 32) | (p00 & 0xFFFFFFFFu);
}

struct U128Pair {
  std::uint64_t lo = 0, hi = 0;
  constexpr U128Pair() = default;
  constexpr U128Pair(std::uint64_t v) : lo(v) {}  // NOLINT: widens like the built-in
  constexpr U128Pair(std::uint64_t h, std::uint64_t l) : lo(l), hi(h) {}
  constexpr explicit operator std::uint64_t() const { return lo; }

  friend constexpr U128Pair operator+(U128Pair a, U128Pair b) {
    const std::uint64_t lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo ? 1u : 0u), lo};
  }
  constexpr U128Pair& operator+=(U128Pair b) { return *this = *this + b; }
  friend constexpr U128Pair operator-(U128Pair a, U128Pair b) {
    return {a.hi - b.hi - (a.lo < b.lo ? 1u : 0u), a.lo - b.lo};
  }
  friend constexpr U128Pair operator*(U128Pair a, U128Pair b) {
    std::uint64_t hi = 0;
    const std::uint64_t lo = MulWide(a.lo, b.lo, hi);
    return {hi + a.lo * b.hi + a.hi * b.lo, lo};
  }
  friend constexpr U128Pair operator|(U128Pair a, U128Pair b) {
    return {a.hi | b.hi, a.lo | b.lo};
  }
  friend constexpr U128Pair operator<<(U128Pair a, unsigned n) {
    if (n == 0) return a;
    if (n >= 64) return {a.lo << (n - 64), 0};
    return {(a.hi << n) | (a.lo >> (64 - n)), a.lo << n};
  }
  friend constexpr U128Pair operator>>(U128Pair a, unsigned n) {
    if (n == 0) return a;
    if (n >= 64) return {0, a.hi >> (n - 64)};
    return {a.hi >> n, (a.lo >> n) | (a.hi << (64 - n))};
  }
  constexpr U128Pair& operator>>=(unsigned n) { return *this = *this >> n; }
  friend constexpr bool operator>(U128Pair a, U128Pair b) {
    return a.hi != b.hi ? a.hi > b.hi : a.lo > b.lo;
  }
  friend constexpr bool operator==(U128Pair a, U128Pair b) {
    return a.hi == b.hi && a.lo == b.lo;
  }
  // Quotient and remainder by a 64-bit divisor (not zero), bit by bit:
  // only the rare setup steps of the Montgomery code divide.
  static constexpr U128Pair DivMod(U128Pair n, std::uint64_t d, std::uint64_t& rem) {
    U128Pair q;
    U128Pair r;
    for (int i = 127; i >= 0; --i) {
      r = (r << 1) | ((n >> static_cast<unsigned>(i)).lo & 1u);
      if (!(U128Pair(d) > r)) {
        r = r - U128Pair(d);
        q = q | (U128Pair(1) << static_cast<unsigned>(i));
      }
    }
    rem = r.lo;
    return q;
  }
  friend constexpr U128Pair operator/(U128Pair n, std::uint64_t d) {
    std::uint64_t rem = 0;
    return DivMod(n, d, rem);
  }
  friend constexpr U128Pair operator%(U128Pair n, std::uint64_t d) {
    std::uint64_t rem = 0;
    DivMod(n, d, rem);
    return rem;
  }
};

#if defined(__SIZEOF_INT128__) && !defined(ZD_CRYPTO_PORTABLE)
using U128 = unsigned __int128;
#else
using U128 = U128Pair;
#endif

}  // namespace zd::crypto
