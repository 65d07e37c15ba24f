// Montgomery exponentiation on 64-bit limbs behind BigModExp.
#pragma once

#include <cstdint>

namespace zd::crypto {

// Largest modulus the Montgomery path takes, in 32-bit words.
constexpr std::uint32_t kMontMaxWords = 64;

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
