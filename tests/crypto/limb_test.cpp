// The pair-of-words 128-bit integer of 32-bit targets, against the
// compiler's own on this machine.
#include "limb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using zd::crypto::U128Pair;
using u64 = std::uint64_t;

#if defined(__SIZEOF_INT128__)
using Native = unsigned __int128;

// N and P carry values between the two types, so each check runs the operation on pairs and
// compares the result with the compiler's.
Native N(U128Pair v) { return (static_cast<Native>(v.hi) << 64) | v.lo; }
U128Pair P(Native v) { return {static_cast<u64>(v >> 64), static_cast<u64>(v)}; }

std::vector<Native> Values() {
  std::vector<Native> out;
  // Words at the 32-bit and 64-bit edges, where carries and borrows cross from one half to the
  // next.
  const u64 edges[] = {0, 1, 2, 0xFFFFFFFFu, 0x100000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, ~0ull};
  for (u64 hi : edges)
    for (u64 lo : edges) out.push_back((static_cast<Native>(hi) << 64) | lo);
  std::mt19937_64 rng(20261224);
  for (int i = 0; i < 200; ++i) out.push_back((static_cast<Native>(rng()) << 64) | rng());
  // Shifting by 0 to 63 bits gives values of many lengths whose high word is zero.
  for (int i = 0; i < 100; ++i) out.push_back(rng() >> (rng() % 64));
  return out;
}

TEST(U128Pair, ArithmeticMatchesTheNativeType) {
  const std::vector<Native> vals = Values();
  for (Native a : vals) {
    // Counts of 64 and above move bits across whole words, and 0 must not shift a word by 64,
    // which C++ leaves undefined.
    for (unsigned n : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 127u}) {
      ASSERT_EQ(N(P(a) << n), a << n);
      ASSERT_EQ(N(P(a) >> n), a >> n);
    }
    ASSERT_EQ(static_cast<u64>(P(a)), static_cast<u64>(a));
    // The step of 7 pairs each of the 364 values with 52 others.
    for (size_t j = 0; j < vals.size(); j += 7) {
      const Native b = vals[j];
      ASSERT_EQ(N(P(a) + P(b)), a + b);
      ASSERT_EQ(N(P(a) - P(b)), a - b);
      ASSERT_EQ(N(P(a) * P(b)), a * b);
      ASSERT_EQ(N(P(a) | P(b)), a | b);
      ASSERT_EQ(P(a) > P(b), a > b);
      ASSERT_EQ(P(a) == P(b), a == b);
      // Setting the low bit keeps the 64-bit divisor from being zero.
      const u64 d = static_cast<u64>(b) | 1u;
      ASSERT_EQ(N(P(a) / d), a / d);
      ASSERT_EQ(N(P(a) % d), a % d);
    }
  }
}

TEST(U128Pair, WideProductsOfWords) {
  std::mt19937_64 rng(7);
  const u64 edges[] = {0, 1, 0xFFFFFFFFu, 0x100000000ull, ~0ull, ~0ull - 1};
  std::vector<u64> words(edges, edges + 6);
  for (int i = 0; i < 500; ++i) words.push_back(rng());
  for (u64 a : words)
    for (size_t j = 0; j < words.size(); j += 11) {
      u64 hi = 0;
      const u64 lo = zd::crypto::MulWide(a, words[j], hi);
      ASSERT_EQ((static_cast<Native>(hi) << 64) | lo, static_cast<Native>(a) * words[j]);
    }
}
#endif

// Usable in constant expressions, as the field code needs.
static_assert(static_cast<u64>((U128Pair(~0ull) * U128Pair(~0ull)) >> 64) == ~0ull - 1);
// The high word has to enter the division: 5 / 7 alone would give 0.
static_assert(static_cast<u64>(U128Pair(1, 5) / 7) == 2635249153387078803ull);  // 2^64 + 5 = 7 q

}  // namespace
