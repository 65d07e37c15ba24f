#include "montgomery.h"

#include <array>
#include <bit>
#include <cstddef>
#include <utility>

#include "bignum.h"
#include "cpu.h"
#include "limb.h"

namespace zd::crypto {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using u128 = U128;

constexpr std::size_t kMaxLimbs = kMontMaxWords / 2;

struct Modulus {
  std::array<u64, kMaxLimbs> n{};
  u64 n0inv = 0;  // -n^-1 mod 2^64
};

// t[0..n) += a b[0..n), returning the carry word.
inline u64 RowLoop(u64* t, const u64* b, u64 a, std::size_t n) {
  u128 c = 0;
  for (std::size_t j = 0; j < n; ++j) {
    c += static_cast<u128>(a) * b[j] + t[j];
    t[j] = static_cast<u64>(c);
    c >>= 64;
  }
  return static_cast<u64>(c);
}

// The row operation t[0..N) += a b[0..N) in portable C++.
struct PortableRows {
  static constexpr bool kUnrolled = false;
  template <std::size_t N>
  static u64 Row(u64* t, const u64* b, u64 a) {
    return RowLoop(t, b, a, N);
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
// The same row unrolled with mulx and two independent carry chains (adox
// for the low words, adcx for the high ones); for CPUs with ADX and BMI2.
struct AdxRows {
  static constexpr bool kUnrolled = true;
  template <std::size_t N>
  static u64 Row(u64* t, const u64* b, u64 a) {
    if constexpr (N == 0) {
      return 0;
    } else {
      u64 c, lo, hi;
      asm(
          "xorl %k[c], %k[c]\n\t"
          ".set .Lzd_off, 0\n\t"
          ".rept %c[n]\n\t"
          "mulxq .Lzd_off(%[b]), %[lo], %[hi]\n\t"
          "adoxq .Lzd_off(%[t]), %[lo]\n\t"
          "adcxq %[c], %[lo]\n\t"
          "movq %[lo], .Lzd_off(%[t])\n\t"
          "movq %[hi], %[c]\n\t"
          ".set .Lzd_off, .Lzd_off + 8\n\t"
          ".endr\n\t"
          "movl $0, %k[lo]\n\t"
          "adoxq %[lo], %[c]\n\t"
          "adcxq %[lo], %[c]\n\t"
          : [c] "=&r"(c), [lo] "=&r"(lo), [hi] "=&r"(hi)
          : [t] "r"(t), [b] "r"(b), "d"(a), [n] "i"(N)
          : "cc", "memory");
      return c;
    }
  }
};

#endif

// Montgomery arithmetic on L limbs over the row operation of R. The limb
// count is a template argument so that the trip counts are fixed.
template <std::size_t L, class R>
struct Mont {
  using Num = std::array<u64, L>;
  using Wide = std::array<u64, 2 * L>;

  // r = t / 2^(64 L) mod n for t < n 2^(64 L).
  static void Redc(Num& r, Wide& t, const Modulus& m) {
    u64 extra = 0;
    for (std::size_t i = 0; i < L; ++i) {
      const u64 c = R::template Row<L>(&t[i], m.n.data(), t[i] * m.n0inv);
      t[i + L] = AddCarry(t[i + L], c, extra);
    }
    // The value is below 2n: one conditional subtraction.
    Num d;
    u64 borrow = 0;
    for (std::size_t j = 0; j < L; ++j)
      d[j] = SubBorrow(t[L + j], m.n[j], borrow);
    const bool keep = extra == 0 && borrow != 0;
    for (std::size_t j = 0; j < L; ++j) r[j] = keep ? t[L + j] : d[j];
  }

  static void Mul(Num& r, const Num& a, const Num& b, const Modulus& m) {
    Wide t{};
    for (std::size_t i = 0; i < L; ++i)
      t[i + L] = R::template Row<L>(&t[i], b.data(), a[i]);
    Redc(r, t, m);
  }

  // Row i adds a[i] a[i+1..L) at t[2i+1]; its carry lands on a fresh word.
  template <std::size_t... I>
  static void CrossRows(Wide& t, const Num& a, std::index_sequence<I...>) {
    ((t[I + L] = R::template Row<L - 1 - I>(&t[2 * I + 1], &a[I + 1], a[I])),
     ...);
  }

  static void Sqr(Num& r, const Num& a, const Modulus& m) {
    Wide t{};
    // Cross products once, then doubled, then the squares added in.
    if constexpr (R::kUnrolled) {
      CrossRows(t, a, std::make_index_sequence<L - 1>{});
    } else {
      for (std::size_t i = 0; i + 1 < L; ++i)
        t[i + L] = RowLoop(&t[2 * i + 1], &a[i + 1], a[i], L - 1 - i);
    }
    u64 top = 0;
    for (std::size_t k = 0; k < 2 * L; ++k) {
      const u64 w = t[k];
      t[k] = (w << 1) | top;
      top = w >> 63;
    }
    u64 c = 0;
    for (std::size_t i = 0; i < L; ++i) {
      const u128 sq = static_cast<u128>(a[i]) * a[i];
      t[2 * i] = AddCarry(t[2 * i], static_cast<u64>(sq), c);
      t[2 * i + 1] = AddCarry(t[2 * i + 1], static_cast<u64>(sq >> 64), c);
    }
    Redc(r, t, m);
  }
};

// r = b 2^(64 L) mod n for b < n, by long division on 64-bit limbs with
// the divisor shifted to a top bit of one (so each estimated quotient limb
// is at most one too large after the two-limb check).
template <std::size_t L>
void ToMontgomery(std::array<u64, L>& r, const std::array<u64, L>& b,
                  const Modulus& m) {
  const int s = std::countl_zero(m.n[L - 1]);
  std::array<u64, L> v;
  std::array<u64, 2 * L + 1> u{};
  for (std::size_t k = 0; k < L; ++k) {
    const u64 below = k > 0 && s > 0 ? m.n[k - 1] >> (64 - s) : 0;
    v[k] = (m.n[k] << s) | below;
    const u64 bbelow = k > 0 && s > 0 ? b[k - 1] >> (64 - s) : 0;
    u[L + k] = (b[k] << s) | bbelow;
  }
  const u64 vt = v[L - 1];
  const u64 vn = L > 1 ? v[L - 2] : 0;
  for (std::size_t j = L; j-- > 0;) {
    const u64 top = u[j + L], mid = u[j + L - 1];
    const u64 low = j + L >= 2 ? u[j + L - 2] : 0;
    u64 qhat, rhat;
    bool rhatBig = false;  // rhat at or above 2^64: the check passes
    if (top >= vt) {
      qhat = ~0ull;
      rhat = mid + vt;
      rhatBig = rhat < mid;
    } else {
      const u128 num = (static_cast<u128>(top) << 64) | mid;
      qhat = static_cast<u64>(num / vt);
      rhat = static_cast<u64>(num % vt);
    }
    while (!rhatBig && static_cast<u128>(qhat) * vn >
                           ((static_cast<u128>(rhat) << 64) | low)) {
      --qhat;
      rhat += vt;
      rhatBig = rhat < vt;
    }
    u64 mulc = 0, borrow = 0;
    for (std::size_t k = 0; k < L; ++k) {
      const u128 p = static_cast<u128>(qhat) * v[k] + mulc;
      mulc = static_cast<u64>(p >> 64);
      u[j + k] = SubBorrow(u[j + k], static_cast<u64>(p), borrow);
    }
    u[j + L] = SubBorrow(u[j + L], mulc, borrow);
    if (borrow != 0) {
      // One too large: add the divisor back.
      u64 c = 0;
      for (std::size_t k = 0; k < L; ++k) u[j + k] = AddCarry(u[j + k], v[k], c);
      u[j + L] += c;
    }
  }
  for (std::size_t k = 0; k < L; ++k) {
    const u64 above = k + 1 < L && s > 0 ? u[k + 1] << (64 - s) : 0;
    r[k] = (u[k] >> s) | above;
  }
}

template <class A, std::size_t L>
struct Exponent {
  using Num = std::array<u64, L>;

  // x is b R mod n, xplain is b itself (below n).
  static void Exp(Num& r, const Num& x, const Num& xplain, const u32* e,
                  u32 ebits, const Modulus& m) {
    Num acc = x;
    bool plain = false;
    for (u32 bit = ebits - 1; bit-- > 0;) {
      A::Sqr(acc, acc, m);
      if (BigTestBit(e, bit)) {
        // A final multiplication by b itself also leaves the Montgomery
        // domain, which saves the closing reduction for odd exponents.
        if (bit == 0) {
          A::Mul(acc, acc, xplain, m);
          plain = true;
        } else {
          A::Mul(acc, acc, x, m);
        }
      }
    }
    if (!plain) {
      Num one{};
      one[0] = 1;
      A::Mul(acc, acc, one, m);
    }
    r = acc;
  }

  static void Run(u32* out, const u32* b, u32 bDigits, const u32* e,
                  u32 eDigits, const u32* n, u32 nd, const Modulus& m) {
    // b mod n: the long division only when b is not already below n.
    std::array<u32, kBigMaxDigits> reduced{};
    const u32 bd = BigDigits(b, bDigits);
    if (bd < nd || (bd == nd && BigCmp(b, n, nd) < 0))
      BigAssign(reduced.data(), b, bd);
    else
      BigMod(reduced.data(), b, bDigits, n, nd);
    Num x, xplain{}, r;
    for (std::size_t j = 0; j < L; ++j)
      xplain[j] = reduced[2 * j] | static_cast<u64>(reduced[2 * j + 1]) << 32;
    ToMontgomery<L>(x, xplain, m);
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
  return {&Exponent<Mont<I + 1, PortableRows>, I + 1>::Run...};
}

constexpr auto kRunByLimbs = MakeTable(std::make_index_sequence<kMaxLimbs>{});

// The unrolled rows serve the common RSA sizes, 1024 and 2048 bits.
RunFn Select(std::size_t limbs, bool portable) {
#if defined(ZD_CRYPTO_PORTABLE)
  portable = true;
#endif
#if defined(__x86_64__) && defined(__GNUC__)
  if (!portable && CpuHasAdx()) {
    if (limbs == 16) return &Exponent<Mont<16, AdxRows>, 16>::Run;
    if (limbs == 32) return &Exponent<Mont<32, AdxRows>, 32>::Run;
  }
#else
  (void)portable;
#endif
  return kRunByLimbs[limbs - 1];
}

void ModExp(u32* out, const u32* b, u32 bDigits, const u32* e, u32 eDigits,
            const u32* n, u32 nd, bool portable) {
  const std::size_t limbs = (nd + 1) / 2;
  Modulus m;
  for (u32 i = 0; i < nd; ++i)
    m.n[i / 2] |= static_cast<u64>(n[i]) << (32 * (i % 2));
  // Newton's iteration doubles the correct low bits of the inverse each step.
  u64 inv = m.n[0];
  for (int k = 0; k < 6; ++k) inv *= 2 - m.n[0] * inv;
  m.n0inv = 0 - inv;
  Select(limbs, portable)(out, b, bDigits, e, eDigits, n, nd, m);
}

}  // namespace

void MontModExp_vartime(u32* out, const u32* b, u32 bDigits, const u32* e,
                        u32 eDigits, const u32* n, u32 nd) {
  ModExp(out, b, bDigits, e, eDigits, n, nd, false);
}

void MontModExpPortable_vartime(u32* out, const u32* b, u32 bDigits,
                                const u32* e, u32 eDigits, const u32* n,
                                u32 nd) {
  ModExp(out, b, bDigits, e, eDigits, n, nd, true);
}

}  // namespace zd::crypto
