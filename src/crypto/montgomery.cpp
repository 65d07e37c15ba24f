#include "montgomery.h"

#include <algorithm>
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

using Modulus = MontModulus;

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
  // The L rows of Montgomery reduction: row i adds t[i] n0inv n at t[i],
  // clearing t[i], its carry word into t[i+L]; returns the carry out of the
  // top word.
  template <std::size_t L>
  static u64 ReduceRows(u64* t, const u64* n, u64 n0inv) {
    u64 extra = 0;
    for (std::size_t i = 0; i < L; ++i) {
      const u64 c = RowLoop(&t[i], n, t[i] * n0inv, L);
      t[i + L] = AddCarry(t[i + L], c, extra);
    }
    return extra;
  }
  // t[0..2L) = 2 t + the squares a[i]^2 at t[2i] (the sum fits 2L words).
  template <std::size_t L>
  static void DoubleAddSquares(u64* t, const u64* a) {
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
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
// t[0..N) += rdx b[0..N) (N = 2 pairs + odd), the carry word left in h0
// less the two flags still to add; h0 zero and both flags clear on entry.
#define ZD_ADX_ROW \
".set .Lzd_off, 0\n\t" \
".rept %c[pairs]\n\t" \
"mulxq .Lzd_off(%[b]), %[lo], %[h1]\n\t" \
"adoxq .Lzd_off(%[t]), %[lo]\n\t" \
"adcxq %[h0], %[lo]\n\t" \
"movq %[lo], .Lzd_off(%[t])\n\t" \
"mulxq .Lzd_off+8(%[b]), %[lo], %[h0]\n\t" \
"adoxq .Lzd_off+8(%[t]), %[lo]\n\t" \
"adcxq %[h1], %[lo]\n\t" \
"movq %[lo], .Lzd_off+8(%[t])\n\t" \
".set .Lzd_off, .Lzd_off + 16\n\t" \
".endr\n\t" \
".if %c[odd]\n\t" \
"mulxq .Lzd_off(%[b]), %[lo], %[h1]\n\t" \
"adoxq .Lzd_off(%[t]), %[lo]\n\t" \
"adcxq %[h0], %[lo]\n\t" \
"movq %[lo], .Lzd_off(%[t])\n\t" \
"movq %[h1], %[h0]\n\t" \
".endif\n\t"

// The same row unrolled with mulx and two independent carry chains (adox
// for the low words, adcx for the high ones); for CPUs with ADX and BMI2.
// The high words alternate between two registers, which saves a move per
// word.
struct AdxRows {
  static constexpr bool kUnrolled = true;
  template <std::size_t N>
  static u64 Row(u64* t, const u64* b, u64 a) {
    if constexpr (N == 0) {
      return 0;
    } else {
      u64 h0, h1, lo;
      asm(
          "xorl %k[h0], %k[h0]\n\t"
          ZD_ADX_ROW
          "movl $0, %k[lo]\n\t"
          "adoxq %[lo], %[h0]\n\t"
          "adcxq %[lo], %[h0]\n\t"
          : [h0] "=&r"(h0), [h1] "=&r"(h1), [lo] "=&r"(lo)
          : [t] "r"(t), [b] "r"(b), "d"(a), [pairs] "i"(N / 2),
            [odd] "i"(N % 2)
          : "cc", "memory");
      return h0;
    }
  }
  // The same in one pass: adcx of a word to itself doubles along the
  // carry chain, adox adds the squares along the overflow chain.
  template <std::size_t L>
  static void DoubleAddSquares(u64* t, const u64* a) {
    u64 lo, hi, w0, w1;
    // volatile: its outputs are scratch, the result goes to memory.
    asm volatile(
        "xorl %k[w0], %k[w0]\n\t"
        ".set .Lzd_off, 0\n\t"
        ".rept %c[l]\n\t"
        "movq .Lzd_off(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "movq 2*.Lzd_off(%[t]), %[w0]\n\t"
        "movq 2*.Lzd_off+8(%[t]), %[w1]\n\t"
        "adcxq %[w0], %[w0]\n\t"
        "adoxq %[lo], %[w0]\n\t"
        "adcxq %[w1], %[w1]\n\t"
        "adoxq %[hi], %[w1]\n\t"
        "movq %[w0], 2*.Lzd_off(%[t])\n\t"
        "movq %[w1], 2*.Lzd_off+8(%[t])\n\t"
        ".set .Lzd_off, .Lzd_off + 8\n\t"
        ".endr\n\t"
        : [lo] "=&r"(lo), [hi] "=&r"(hi), [w0] "=&r"(w0), [w1] "=&r"(w1)
        : [t] "r"(t), [a] "r"(a), [l] "i"(L)
        : "rdx", "cc", "memory");
  }
  // Montgomery reduction's L rows in one loop, each row's multiplier made
  // from the word it clears; returns the carry out of the top word.
  template <std::size_t L>
  static u64 ReduceRows(u64* t, const u64* n, u64 n0inv) {
    u64 h0, h1, lo, extra, count;
    asm("xorl %k[ex], %k[ex]\n\t"
        "movl %[l], %k[cnt]\n\t"
        "1:\n\t"
        "movq (%[t]), %%rdx\n\t"
        "imulq %[n0], %%rdx\n\t"
        "xorl %k[h0], %k[h0]\n\t"
        ZD_ADX_ROW
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[h0]\n\t"
        "adcxq %[lo], %[h0]\n\t"
        // t[L] += the row's carry word and the carry of the row before.
        "addq $-1, %[ex]\n\t"
        "adcq %[h0], %c[top](%[t])\n\t"
        "movl $0, %k[ex]\n\t"
        "adcl $0, %k[ex]\n\t"
        "leaq 8(%[t]), %[t]\n\t"
        "decl %k[cnt]\n\t"
        "jnz 1b\n\t"
        : [h0] "=&r"(h0), [h1] "=&r"(h1), [lo] "=&r"(lo), [ex] "=&r"(extra),
          [cnt] "=&r"(count), [t] "+r"(t)
        : [b] "r"(n), [n0] "r"(n0inv), [l] "i"(L), [pairs] "i"(L / 2),
          [odd] "i"(L % 2), [top] "i"(8 * L)
        : "rdx", "cc", "memory");
    return extra;
  }
};
#undef ZD_ADX_ROW

#endif

// Montgomery arithmetic on L limbs over the row operation of R. The limb
// count is a template argument so that the trip counts are fixed.
template <std::size_t L, class R>
struct Mont {
  using Num = std::array<u64, L>;
  using Wide = std::array<u64, 2 * L>;

  // r = t / 2^(64 L) mod n for t < n 2^(64 L).
  static void Redc(Num& r, Wide& t, const Modulus& m) {
    const u64 extra = R::template ReduceRows<L>(t.data(), m.n.data(), m.n0inv);
    // The value is below 2n: one conditional subtraction.
    Num d;
    u64 borrow = 0;
    for (std::size_t j = 0; j < L; ++j)
      d[j] = SubBorrow(t[L + j], m.n[j], borrow);
    const bool keep = extra == 0 && borrow != 0;
    for (std::size_t j = 0; j < L; ++j) r[j] = keep ? t[L + j] : d[j];
  }

  static void Mul(Num& r, const Num& a, const Num& b, const Modulus& m) {
    // Row i adds at t[i..i+L) and sets t[i+L]: only the low half starts
    // as zero.
    Wide t;
    std::fill_n(t.begin(), L, 0);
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
    // As in Mul, the rows set the words from t[L] on but the top one.
    Wide t;
    std::fill_n(t.begin(), L, 0);
    t[2 * L - 1] = 0;
    // Cross products once, then doubled, then the squares added in.
    if constexpr (R::kUnrolled) {
      CrossRows(t, a, std::make_index_sequence<L - 1>{});
    } else {
      for (std::size_t i = 0; i + 1 < L; ++i)
        t[i + L] = RowLoop(&t[2 * i + 1], &a[i + 1], a[i], L - 1 - i);
    }
    R::template DoubleAddSquares<L>(t.data(), a.data());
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
                  u32 eDigits, const Modulus& m) {
    const u32 nd = m.nd;
    std::array<u32, kBigMaxDigits> n{};
    for (u32 i = 0; i < nd; ++i)
      n[i] = static_cast<u32>(m.n[i / 2] >> (32 * (i % 2)));
    // b mod n: the long division only when b is not already below n.
    std::array<u32, kBigMaxDigits> reduced{};
    const u32 bd = BigDigits(b, bDigits);
    if (bd < nd || (bd == nd && BigCmp(b, n.data(), nd) < 0))
      BigAssign(reduced.data(), b, bd);
    else
      BigMod(reduced.data(), b, bDigits, n.data(), nd);
    Num x, xplain{}, r;
    for (std::size_t j = 0; j < L; ++j)
      xplain[j] = reduced[2 * j] | static_cast<u64>(reduced[2 * j + 1]) << 32;
    if (m.hasRR) {
      Num rr;
      std::copy_n(m.rr.begin(), L, rr.begin());
      A::Mul(x, xplain, rr, m);
    } else {
      ToMontgomery<L>(x, xplain, m);
    }
    Exp(r, x, xplain, e, BigBits(e, eDigits), m);
    for (u32 i = 0; i < nd; ++i)
      out[i] = static_cast<u32>(r[i / 2] >> (32 * (i % 2)));
  }
};

// R^2 mod n as R mod n taken into Montgomery form once more.
template <std::size_t L>
void PrepareRR(Modulus& m) {
  std::array<u64, L> one{}, r, rr;
  one[0] = 1;
  // Modulo 1 everything is 0 (and 1 is not below n, as the division needs).
  if (m.nd > 1 || m.n[0] > 1) {
    ToMontgomery<L>(r, one, m);
    ToMontgomery<L>(rr, r, m);
    std::copy(rr.begin(), rr.end(), m.rr.begin());
  }
  m.hasRR = true;
}

using RunFn = void (*)(u32*, const u32*, u32, const u32*, u32, const Modulus&);
using PrepareFn = void (*)(Modulus&);

template <std::size_t... I>
constexpr std::array<RunFn, sizeof...(I)> MakeTable(
    std::index_sequence<I...>) {
  return {&Exponent<Mont<I + 1, PortableRows>, I + 1>::Run...};
}

template <std::size_t... I>
constexpr std::array<PrepareFn, sizeof...(I)> MakePrepareTable(
    std::index_sequence<I...>) {
  return {&PrepareRR<I + 1>...};
}

constexpr auto kRunByLimbs = MakeTable(std::make_index_sequence<kMaxLimbs>{});
constexpr auto kPrepareByLimbs =
    MakePrepareTable(std::make_index_sequence<kMaxLimbs>{});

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

}  // namespace

void MontPrepare(MontModulus& m, const u32* n, u32 nd, bool withRR) {
  m = MontModulus{};
  m.nd = nd;
  for (u32 i = 0; i < nd; ++i)
    m.n[i / 2] |= static_cast<u64>(n[i]) << (32 * (i % 2));
  // Newton's iteration doubles the correct low bits of the inverse each step.
  u64 inv = m.n[0];
  for (int k = 0; k < 6; ++k) inv *= 2 - m.n[0] * inv;
  m.n0inv = 0 - inv;
  if (withRR) kPrepareByLimbs[(nd + 1) / 2 - 1](m);
}

void MontModExpPrepared_vartime(u32* out, const u32* b, u32 bDigits,
                                const u32* e, u32 eDigits,
                                const MontModulus& m, bool portable) {
  Select((m.nd + 1) / 2, portable)(out, b, bDigits, e, eDigits, m);
}

void MontModExp_vartime(u32* out, const u32* b, u32 bDigits, const u32* e,
                        u32 eDigits, const u32* n, u32 nd) {
  MontModulus m;
  MontPrepare(m, n, nd, false);
  MontModExpPrepared_vartime(out, b, bDigits, e, eDigits, m);
}

void MontModExpPortable_vartime(u32* out, const u32* b, u32 bDigits,
                                const u32* e, u32 eDigits, const u32* n,
                                u32 nd) {
  MontModulus m;
  MontPrepare(m, n, nd, false);
  MontModExpPrepared_vartime(out, b, bDigits, e, eDigits, m, true);
}

}  // namespace zd::crypto
