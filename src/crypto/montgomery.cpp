#include "montgomery.h"

#include <array>
#include <cstddef>
#include <utility>

#include "bignum.h"

namespace zd::crypto {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr std::size_t kMaxLimbs = kMontMaxWords / 2;

struct Modulus {
  std::array<u64, kMaxLimbs> n{};
  u64 n0inv = 0;  // -n^-1 mod 2^64
};

// The limb count is a template argument so that the compiler sees fixed trip
// counts and can keep the carry chains in registers.
template <std::size_t L>
struct Mont {
  using Num = std::array<u64, L>;

  // r = t / 2^(64 L) mod n for t < n 2^(64 L).
  static void Redc(Num& r, std::array<u64, 2 * L>& t, const Modulus& m) {
    u64 extra = 0;
    for (std::size_t i = 0; i < L; ++i) {
      const u64 q = t[i] * m.n0inv;
      u128 c = 0;
      for (std::size_t j = 0; j < L; ++j) {
        c += static_cast<u128>(q) * m.n[j] + t[i + j];
        t[i + j] = static_cast<u64>(c);
        c >>= 64;
      }
      const u128 s = static_cast<u128>(t[i + L]) + static_cast<u64>(c) + extra;
      t[i + L] = static_cast<u64>(s);
      extra = static_cast<u64>(s >> 64);
    }
    // The value is below 2n: one conditional subtraction.
    Num d;
    u64 borrow = 0;
    for (std::size_t j = 0; j < L; ++j) {
      const u128 s = static_cast<u128>(t[L + j]) - m.n[j] - borrow;
      d[j] = static_cast<u64>(s);
      borrow = static_cast<u64>(s >> 64) & 1;
    }
    const bool keep = extra == 0 && borrow != 0;
    for (std::size_t j = 0; j < L; ++j) r[j] = keep ? t[L + j] : d[j];
  }

  static void Mul(Num& r, const Num& a, const Num& b, const Modulus& m) {
    std::array<u64, 2 * L> t{};
    for (std::size_t i = 0; i < L; ++i) {
      u128 c = 0;
      for (std::size_t j = 0; j < L; ++j) {
        c += static_cast<u128>(a[i]) * b[j] + t[i + j];
        t[i + j] = static_cast<u64>(c);
        c >>= 64;
      }
      t[i + L] = static_cast<u64>(c);
    }
    Redc(r, t, m);
  }

  static void Sqr(Num& r, const Num& a, const Modulus& m) {
    std::array<u64, 2 * L> t{};
    // Cross products once, then doubled, then the squares added in.
    for (std::size_t i = 0; i + 1 < L; ++i) {
      u128 c = 0;
      for (std::size_t j = i + 1; j < L; ++j) {
        c += static_cast<u128>(a[i]) * a[j] + t[i + j];
        t[i + j] = static_cast<u64>(c);
        c >>= 64;
      }
      t[i + L] = static_cast<u64>(c);
    }
    u64 top = 0;
    for (std::size_t k = 0; k < 2 * L; ++k) {
      const u64 w = t[k];
      t[k] = (w << 1) | top;
      top = w >> 63;
    }
    u128 c = 0;
    for (std::size_t i = 0; i < L; ++i) {
      const u128 sq = static_cast<u128>(a[i]) * a[i];
      c += static_cast<u128>(t[2 * i]) + static_cast<u64>(sq);
      t[2 * i] = static_cast<u64>(c);
      c >>= 64;
      c += static_cast<u128>(t[2 * i + 1]) + static_cast<u64>(sq >> 64);
      t[2 * i + 1] = static_cast<u64>(c);
      c >>= 64;
    }
    Redc(r, t, m);
  }

  // x is b R mod n, xplain is b itself (below n).
  static void Exp(Num& r, const Num& x, const Num& xplain, const u32* e,
                  u32 ebits, const Modulus& m) {
    Num acc = x;
    bool plain = false;
    for (u32 bit = ebits - 1; bit-- > 0;) {
      Sqr(acc, acc, m);
      if (BigTestBit(e, bit)) {
        // A final multiplication by b itself also leaves the Montgomery
        // domain, which saves the closing reduction for odd exponents.
        if (bit == 0) {
          Mul(acc, acc, xplain, m);
          plain = true;
        } else {
          Mul(acc, acc, x, m);
        }
      }
    }
    if (!plain) {
      Num one{};
      one[0] = 1;
      Mul(acc, acc, one, m);
    }
    r = acc;
  }

  static void Run(u32* out, const u32* b, u32 bDigits, const u32* e,
                  u32 eDigits, const u32* n, u32 nd, const Modulus& m) {
    // b mod n and b 2^(64 L) mod n through the long division.
    std::array<u32, kBigMaxDoubleDigits> wide{};
    std::array<u32, kBigMaxDigits> reduced{};
    std::array<u32, kBigMaxDigits> shifted{};
    BigMod(reduced.data(), b, bDigits, n, nd);
    BigAssign(&wide[2 * L], reduced.data(), nd);
    BigMod(shifted.data(), wide.data(), 2 * L + nd, n, nd);
    Num x{}, xplain{}, r{};
    for (std::size_t j = 0; j < L; ++j) {
      x[j] = shifted[2 * j] | static_cast<u64>(shifted[2 * j + 1]) << 32;
      xplain[j] = reduced[2 * j] | static_cast<u64>(reduced[2 * j + 1]) << 32;
    }
    Exp(r, x, xplain, e, BigBits(e, eDigits), m);
    for (u32 i = 0; i < nd; ++i)
      out[i] = static_cast<u32>(r[i / 2] >> (32 * (i % 2)));
  }
};

using RunFn = void (*)(u32*, const u32*, u32, const u32*, u32, const u32*, u32,
                       const Modulus&);

template <std::size_t... I>
constexpr std::array<RunFn, sizeof...(I)> MakeTable(
    std::index_sequence<I...>) {
  return {&Mont<I + 1>::Run...};
}

constexpr auto kRunByLimbs = MakeTable(std::make_index_sequence<kMaxLimbs>{});

}  // namespace

void MontModExp_vartime(u32* out, const u32* b, u32 bDigits, const u32* e,
                        u32 eDigits, const u32* n, u32 nd) {
  const std::size_t limbs = (nd + 1) / 2;
  Modulus m;
  for (u32 i = 0; i < nd; ++i)
    m.n[i / 2] |= static_cast<u64>(n[i]) << (32 * (i % 2));
  // Newton's iteration doubles the correct low bits of the inverse each step.
  u64 inv = m.n[0];
  for (int k = 0; k < 6; ++k) inv *= 2 - m.n[0] * inv;
  m.n0inv = 0 - inv;
  kRunByLimbs[limbs - 1](out, b, bDigits, e, eDigits, n, nd, m);
}

}  // namespace zd::crypto
