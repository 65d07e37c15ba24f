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

}  // namespace zd::crypto
