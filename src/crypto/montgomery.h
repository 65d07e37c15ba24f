// Montgomery exponentiation on 64-bit limbs behind BigModExp.
#pragma once

#include <array>
#include <cstdint>

namespace zd::crypto {

// Largest modulus the Montgomery path takes, in 32-bit words.
constexpr std::uint32_t kMontMaxWords = 64;

// The constants of Montgomery arithmetic modulo one odd n, R = 2^(64 limbs).
// With R^2 mod n at hand a base enters Montgomery form by one product
// instead of a long division; making it costs two divisions, so it pays for
// a modulus used more than twice.
struct MontModulus {
  std::array<std::uint64_t, kMontMaxWords / 2> n{};
  std::array<std::uint64_t, kMontMaxWords / 2> rr{};
  std::uint64_t n0inv = 0;  // -n^-1 mod 2^64
  std::uint32_t nd = 0;     // significant 32-bit words of n
  bool hasRR = false;
};

// m for an odd n of nd (1 .. kMontMaxWords) significant words, with R^2 mod
// n when withRR.
void MontPrepare(MontModulus& m, const std::uint32_t* n, std::uint32_t nd,
                 bool withRR);

// out (m.nd words) = b^e mod n, as MontModExp_vartime; portable takes the
// portable code alone (for the tests that compare the two).
void MontModExpPrepared_vartime(std::uint32_t* out, const std::uint32_t* b,
                                std::uint32_t bDigits, const std::uint32_t* e,
                                std::uint32_t eDigits, const MontModulus& m,
                                bool portable = false);

// out (nd words) = b^e mod n for an odd n of nd <= kMontMaxWords significant
// words and a non-zero e. b has bDigits words and may be any size below
// 2^(32 x 65). Variable-time in e.
void MontModExp_vartime(std::uint32_t* out, const std::uint32_t* b,
                        std::uint32_t bDigits, const std::uint32_t* e,
                        std::uint32_t eDigits, const std::uint32_t* n,
                        std::uint32_t nd);

// The same on the portable code alone, without the CPU-specific rows; for
// the tests that compare the two.
void MontModExpPortable_vartime(std::uint32_t* out, const std::uint32_t* b,
                                std::uint32_t bDigits, const std::uint32_t* e,
                                std::uint32_t eDigits, const std::uint32_t* n,
                                std::uint32_t nd);

}  // namespace zd::crypto
