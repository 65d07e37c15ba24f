/*
 * Checks the multi-word integer routines and the Montgomery exponentiation against OpenSSL's
 * BIGNUM, or against fixed values where an edge case has a known answer. Random operands are drawn
 * as word vectors, least significant word first, run through the routine under test, then
 * converted with ToBn and compared as hex text with OpenSSL's result. Each generator has a fixed
 * seed, so adding, removing or reordering draws changes every later input of that test. The later
 * tests pin what random input would seldom reach: zero exponents and divisors, truncated encodings
 * and shift counts at the limits.
 */
#include "bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <vector>

#include "montgomery.h"
#include "ossl.h"

namespace {

using namespace zdtest;
using Words = std::vector<std::uint32_t>;

// Only the low `used` words receive random bits; the rest of the `digits` words are zero. `used`
// is an upper bound on the length, since the top drawn word can itself be zero.
Words RandomWords(Rng& rng, std::uint32_t digits, std::uint32_t used) {
  Words w(digits, 0);
  const Bytes b = rng.RandomBytes(4 * used);
  BigDecode(w.data(), digits, b.data(), static_cast<std::uint32_t>(b.size()));
  return w;
}

// Goes through big-endian bytes, so the routines under test need not share a word layout with
// OpenSSL. BigEncode is thus part of every comparison, and a fault in it would show up in all of
// them.
Bn ToBn(const Words& w) {
  Bytes b(4 * w.size());
  BigEncode(b.data(), static_cast<std::uint32_t>(b.size()), w.data(),
            static_cast<std::uint32_t>(w.size()));
  return BnFromBytes(b);
}

// BN_bn2hex allocates the string, so it is copied and then released with OPENSSL_free. Leading
// zero words do not survive in a BIGNUM, so vectors of different widths compare by value.
std::string Hex(const BIGNUM* b) {
  char* s = BN_bn2hex(b);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

std::string Hex(const Words& w) { return Hex(ToBn(w).get()); }

// Word counts across the sizes the callers use: one word, SM2's eight,
// odd and even RSA sizes and the full 65.
class BigArith : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  Rng rng_{GetParam() * 7919u};
  BnCtx ctx_{BN_CTX_new()};
};

TEST_P(BigArith, AddSubMulMatchOpenSsl) {
  const std::uint32_t n = GetParam();
  for (int iter = 0; iter < 50; ++iter) {
    // b has n random words and c between 1 and n, so both equal and very unequal lengths occur.
    const Words b = RandomWords(rng_, n, n), c = RandomWords(rng_, n, rng_.Below(n) + 1);
    Words a(n), p(2 * n);
    Bn sum(BN_new()), prod(BN_new()), diff(BN_new());
    BN_add(sum.get(), ToBn(b).get(), ToBn(c).get());
    const std::uint32_t carry = BigAdd(a.data(), b.data(), c.data(), n);
    Bn got = ToBn(a);
    // The sum in a is only the low 32n bits; the carry is put back as bit 32n. With n = 1,
    // 0xFFFFFFFF + 1 leaves a = 0 and carry 1, which makes 0x100000000.
    if (carry) BN_set_bit(got.get(), 32 * n);
    EXPECT_EQ(Hex(got.get()), Hex(sum.get()));

    const std::uint32_t borrow = BigSub(a.data(), b.data(), c.data(), n);
    // A borrow must come out exactly when b < c. The difference is compared only without one,
    // because OpenSSL would give a negative number where a has wrapped modulo 2^(32n).
    EXPECT_EQ(borrow, BN_cmp(ToBn(b).get(), ToBn(c).get()) < 0 ? 1u : 0u);
    if (!borrow) {
      BN_sub(diff.get(), ToBn(b).get(), ToBn(c).get());
      EXPECT_EQ(Hex(a), Hex(diff.get()));
    }

    BigMul(p.data(), b.data(), c.data(), n);
    BN_mul(prod.get(), ToBn(b).get(), ToBn(c).get(), ctx_.get());
    EXPECT_EQ(Hex(p), Hex(prod.get()));
  }
}

TEST_P(BigArith, DivModMatchOpenSsl) {
  const std::uint32_t n = GetParam();
  for (int iter = 0; iter < 50; ++iter) {
    // Dividends of up to twice the divisor's room, divisors of any length.
    const std::uint32_t cd = 2 * n;
    const Words c = RandomWords(rng_, cd, rng_.Below(cd) + 1);
    Words d = RandomWords(rng_, n, rng_.Below(n) + 1);
    // This has to precede the next line: a zero divisor has no digits, so the index BigDigits - 1
    // would fall outside d.
    if (BigIsZero(d.data(), n)) d[0] = 1;
    if (iter % 5 == 0) d[BigDigits(d.data(), n) - 1] |= 0x80000000u;  // no shift
    // The quotient gets the dividend's full width, as a divisor of 1 gives back the whole
    // dividend.
    Words q(cd), r(n);
    BigDiv(q.data(), r.data(), c.data(), cd, d.data(), n);
    Bn eq(BN_new()), er(BN_new());
    BN_div(eq.get(), er.get(), ToBn(c).get(), ToBn(d).get(), ctx_.get());
    EXPECT_EQ(Hex(q), Hex(eq.get()));
    EXPECT_EQ(Hex(r), Hex(er.get()));
  }
}

TEST_P(BigArith, ModMulExpInvMatchOpenSsl) {
  const std::uint32_t n = GetParam();
  for (int iter = 0; iter < 12; ++iter) {
    Words d = RandomWords(rng_, n, n);
    // Keeps the top word nonzero, so the modulus really has n words.
    d[n - 1] |= 1u << (iter % 32);
    if (iter % 3 != 2) d[0] |= 1;  // mostly odd moduli, some even ones
    if (BigIsZero(d.data(), n)) d[0] = 3;
    Words b = RandomWords(rng_, n, n);
    // Reduced in place, so BigMod must cope with its output being its input. c stays unreduced and
    // may exceed the modulus in the product below.
    BigMod(b.data(), b.data(), n, d.data(), n);
    const Words c = RandomWords(rng_, n, n), e = RandomWords(rng_, n, 1 + iter % n);
    Words a(n);

    BigModMul(a.data(), b.data(), c.data(), d.data(), n);
    Bn want(BN_new());
    BN_mod_mul(want.get(), ToBn(b).get(), ToBn(c).get(), ToBn(d).get(), ctx_.get());
    EXPECT_EQ(Hex(a), Hex(want.get()));

    BigModExp(a.data(), b.data(), e.data(), n, d.data(), n);
    BN_mod_exp(want.get(), ToBn(b).get(), ToBn(e).get(), ToBn(d).get(), ctx_.get());
    EXPECT_EQ(Hex(a), Hex(want.get())) << "exponent " << Hex(e);

    Bn g(BN_new());
    BN_gcd(g.get(), ToBn(b).get(), ToBn(d).get(), ctx_.get());
    // An inverse exists only when the gcd is 1. The zero test matters for modulus 1 alone, where
    // gcd(0, 1) is 1 as well.
    if (BN_is_one(g.get()) && !BigIsZero(b.data(), n)) {
      BigModInv(a.data(), b.data(), d.data(), n);
      BN_mod_inverse(want.get(), ToBn(b).get(), ToBn(d).get(), ctx_.get());
      EXPECT_EQ(Hex(a), Hex(want.get()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BigArith, ::testing::Values(1u, 2u, 8u, 17u, 32u, 33u, 64u, 65u));

TEST(BigModExp, PublicExponentsMatchOpenSsl) {
  Rng rng(65537);
  BnCtx ctx(BN_CTX_new());
  for (const std::uint32_t words : {32u, 64u}) {
    for (const std::uint32_t e0 : {3u, 17u, 65537u}) {
      Words d = RandomWords(rng, kBigMaxDigits, words), b(kBigMaxDigits), e(kBigMaxDigits, 0), a(kBigMaxDigits);
      d[0] |= 1;
      // With the top bit set the modulus has exactly 1024 or 2048 bits. The base drawn next is one
      // word shorter and therefore already below it.
      d[words - 1] |= 0x80000000u;
      b = RandomWords(rng, kBigMaxDigits, words - 1);
      e[0] = e0;
      BigModExp(a.data(), b.data(), e.data(), kBigMaxDigits, d.data(), kBigMaxDigits);
      Bn want(BN_new());
      BN_mod_exp(want.get(), ToBn(b).get(), ToBn(e).get(), ToBn(d).get(), ctx.get());
      EXPECT_EQ(Hex(a), Hex(want.get()));
    }
  }
}

// The unrolled rows of the common sizes (16 and 32 limbs) against the
// portable code and OpenSSL, with moduli of every top-limb length (so the
// division into Montgomery form shifts by every amount) and bases at the
// edges.
TEST(MontModExp, UnrolledRowsMatchPortableCode) {
  Rng rng(2048);
  BnCtx ctx(BN_CTX_new());
  // 31 and 32 words both fill 16 limbs, 63 and 64 both fill 32; the odd counts leave the upper
  // half of the top limb empty.
  for (const std::uint32_t words : {31u, 32u, 63u, 64u}) {
    for (int iter = 0; iter < 40; ++iter) {
      Words d = RandomWords(rng, kBigMaxDigits, words);
      // These two lines give the top word exactly iter % 32 + 1 bits. For iter = 4, bit 4 is set
      // and the mask 0x1F clears all above it, leaving 5 bits.
      d[words - 1] |= 1u << (iter % 32);
      d[words - 1] &= ~0u >> (31 - iter % 32);
      if (iter == 1) {
        // 2^(32 words - 1) + 1 and all ones: the quotient estimates at their limits.
        std::fill(d.begin(), d.begin() + words, 0u);
        d[words - 1] = 0x80000000u;
      }
      if (iter == 2) std::fill(d.begin(), d.begin() + words, ~0u);
      // Montgomery reduction needs an odd modulus. This comes after the special cases, as it also
      // supplies the + 1 of the iter 1 modulus.
      d[0] |= 1;
      // Every fourth base is wider than the modulus; others have its word count but may still
      // exceed it, except those reduced on the next line.
      Words b = RandomWords(rng, kBigMaxDigits, iter % 4 == 3 ? kBigMaxDigits : words);
      if (iter % 4 == 0) BigMod(b.data(), b.data(), kBigMaxDigits, d.data(), kBigMaxDigits);
      if (iter == 4) b.assign(kBigMaxDigits, 0);
      if (iter == 5) {
        b = d;
        // d is odd, so subtracting 1 from the low word cannot borrow. The exponent is odd too, so
        // the expected result is n - 1 again.
        b[0] -= 1;  // n - 1
      }
      Words e(kBigMaxDigits, 0);
      if (iter % 3 == 0) {
        e[0] = 65537;
      } else {
        // One to four random words. The calls below read four exponent words while OpenSSL gets
        // the whole vector, so the words above must stay zero.
        const Words r = RandomWords(rng, 4, 1 + iter % 4);
        std::copy(r.begin(), r.end(), e.begin());
        e[0] |= 1;
      }
      // Zeroed at full width, because the comparison covers all kBigMaxDigits words and the
      // modulus has only `words` of them.
      Words fast(kBigMaxDigits), portable(kBigMaxDigits);
      zd::crypto::MontModExp_vartime(fast.data(), b.data(), kBigMaxDigits, e.data(), 4, d.data(), words);
      zd::crypto::MontModExpPortable_vartime(portable.data(), b.data(), kBigMaxDigits, e.data(), 4, d.data(),
                                            words);
      Bn want(BN_new());
      BN_mod_exp(want.get(), ToBn(b).get(), ToBn(e).get(), ToBn(d).get(), ctx.get());
      EXPECT_EQ(Hex(fast), Hex(want.get())) << words << " words, case " << iter;
      EXPECT_EQ(Hex(portable), Hex(want.get())) << words << " words, case " << iter;
    }
  }
}

// A modulus prepared once with R^2 mod n (entering Montgomery form by a
// product) against OpenSSL, on every limb count, the rows the CPU picks and
// the portable ones, and several bases per modulus; moduli 1 and 3 among
// them.
TEST(MontModExp, PreparedModulusMatchesOpenSsl) {
  Rng rng(4099);
  BnCtx ctx(BN_CTX_new());
  for (std::uint32_t words = 1; words <= zd::crypto::kMontMaxWords; ++words) {
    Words d = RandomWords(rng, kBigMaxDigits, words);
    d[words - 1] |= 1u << (words % 32);
    d[0] |= 1;
    // Modulo 1 every result is 0, even for a nonzero base.
    if (words == 1) d[0] = 1;
    if (words == 2) {
      d.assign(kBigMaxDigits, 0);
      d[0] = 3;
    }
    // Counted afresh, since the modulus 3 set for words == 2 has a single digit.
    const std::uint32_t nd = BigDigits(d.data(), kBigMaxDigits);
    zd::crypto::MontModulus m;
    // One preparation serves all six calls below, three bases with two row choices each, so no
    // call may disturb m.
    zd::crypto::MontPrepare(m, d.data(), nd, true);
    for (int iter = 0; iter < 3; ++iter) {
      // The three bases are one below the modulus, one of `words` words that may exceed it, and
      // one of full width.
      Words b = RandomWords(rng, kBigMaxDigits, iter == 2 ? kBigMaxDigits : words);
      if (iter == 0) BigMod(b.data(), b.data(), kBigMaxDigits, d.data(), kBigMaxDigits);
      Words e(kBigMaxDigits, 0);
      e[0] = iter == 1 ? 3 : 65537;
      Bn want(BN_new());
      BN_mod_exp(want.get(), ToBn(b).get(), ToBn(e).get(), ToBn(d).get(), ctx.get());
      for (const bool portable : {false, true}) {
        Words got(kBigMaxDigits, 0);
        zd::crypto::MontModExpPrepared_vartime(got.data(), b.data(), kBigMaxDigits, e.data(), 1, m, portable);
        EXPECT_EQ(Hex(got), Hex(want.get())) << words << " words, base " << iter << ", portable " << portable;
      }
    }
  }
}

// 5^0 mod 11: the exponent has no set bit from which a scan could start, yet the result must be 1.
TEST(BigModExp, ZeroExponentGivesOne) {
  std::array<std::uint32_t, 4> a{}, b{5, 0, 0, 0}, c{}, d{11, 0, 0, 0};
  BigModExp(a.data(), b.data(), c.data(), 4, d.data(), 4);
  EXPECT_EQ(a, (std::array<std::uint32_t, 4>{1, 0, 0, 0}));
}

// The sevens and nines are markers: after a division by zero both outputs still hold their old
// contents, so a caller cannot take them for a result.
TEST(BigDiv, ZeroDivisorWritesNothing) {
  std::array<std::uint32_t, 4> q{7, 7, 7, 7}, r{9, 9, 9, 9}, c{1, 2, 3, 4}, d{};
  BigDiv(q.data(), r.data(), c.data(), 4, d.data(), 4);
  EXPECT_EQ(q, (std::array<std::uint32_t, 4>{7, 7, 7, 7}));
  EXPECT_EQ(r, (std::array<std::uint32_t, 4>{9, 9, 9, 9}));
}

// Bytes are big-endian, words least significant first. Neither direction reports lost data: eight
// bytes into one word keep 11223344, and three output bytes keep only 223344. Spare room is filled
// with zeros at the high end.
TEST(BigCodec, DecodeIgnoresExcessHighBytesAndEncodeKeepsLowBytes) {
  const Bytes in = FromHex("AABBCCDD11223344");
  std::array<std::uint32_t, 1> one{};
  BigDecode(one.data(), 1, in.data(), static_cast<std::uint32_t>(in.size()));
  EXPECT_EQ(one[0], 0x11223344u);
  std::array<std::uint32_t, 3> w{};
  BigDecode(w.data(), 3, in.data(), static_cast<std::uint32_t>(in.size()));
  EXPECT_EQ(w, (std::array<std::uint32_t, 3>{0x11223344u, 0xAABBCCDDu, 0}));
  std::array<std::uint8_t, 3> shortOut{};
  BigEncode(shortOut.data(), 3, w.data(), 3);
  EXPECT_EQ(ToHex(shortOut.data(), 3), "223344");
  std::array<std::uint8_t, 10> longOut{};
  BigEncode(longOut.data(), 10, w.data(), 3);
  EXPECT_EQ(ToHex(longOut.data(), 10), "0000AABBCCDD11223344");
}

// Expected words and return values for one count. Bits leaving on the left are returned at the
// bottom of outLeft, those leaving on the right at the top of outRight: for count 4 the nibble 0xF
// comes back as 0xF and as 0xF0000000.
struct ShiftCase {
  std::uint32_t count;
  std::array<std::uint32_t, 2> left, right;
  std::uint32_t outLeft, outRight;
};

class BigShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(BigShift, ShiftsAndReturnsBitsShiftedOut) {
  const ShiftCase& c = GetParam();
  const std::array<std::uint32_t, 2> b{0x89ABCDEFu, 0xF1234567u};
  // Marker values tell a copy from no write at all: count 0 must copy b, while count 32 must leave
  // a as it was. They are set again before the right shift for the same reason.
  std::array<std::uint32_t, 2> a{0xDEAD, 0xBEEF};
  EXPECT_EQ(BigLShift(a.data(), b.data(), c.count, 2), c.outLeft);
  EXPECT_EQ(a, c.left);
  a = {0xDEAD, 0xBEEF};
  EXPECT_EQ(BigRShift(a.data(), b.data(), c.count, 2), c.outRight);
  EXPECT_EQ(a, c.right);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, BigShift,
    ::testing::Values(
        ShiftCase{0, {0x89ABCDEFu, 0xF1234567u}, {0x89ABCDEFu, 0xF1234567u}, 0, 0},
        ShiftCase{4, {0x9ABCDEF0u, 0x12345678u}, {0x789ABCDEu, 0x0F123456u}, 0xF, 0xF0000000u},
        ShiftCase{31, {0x80000000u, 0xC4D5E6F7u}, {0xE2468ACFu, 0x1u}, 0x7891A2B3u, 0x13579BDEu},
        // 32 or more does nothing.
        ShiftCase{32, {0xDEAD, 0xBEEF}, {0xDEAD, 0xBEEF}, 0, 0}));

TEST(BigQueries, DigitsBitsCmpZeroAndBitTest) {
  // The zero word in the middle and the one on top check that the length is taken from the highest
  // nonzero word: word 2 has its top bit set, so 3 digits and 3 * 32 = 96 bits.
  const std::array<std::uint32_t, 4> a{0x10, 0x0, 0x80000001u, 0};
  const std::array<std::uint32_t, 4> zero{};
  EXPECT_EQ(BigDigits(a.data(), 4), 3u);
  EXPECT_EQ(BigBits(a.data(), 4), 96u);
  EXPECT_EQ(BigDigits(zero.data(), 4), 0u);
  EXPECT_EQ(BigBits(zero.data(), 4), 0u);
  EXPECT_EQ(BigIsZero(zero.data(), 4), 1);
  EXPECT_EQ(BigIsZero(a.data(), 4), 0);
  EXPECT_EQ(BigCmp(a.data(), zero.data(), 4), 1);
  EXPECT_EQ(BigCmp(zero.data(), a.data(), 4), -1);
  EXPECT_EQ(BigCmp(a.data(), a.data(), 4), 0);
  EXPECT_EQ(BigTestBit(a.data(), 4), 1u);
  EXPECT_EQ(BigTestBit(a.data(), 5), 0u);
  // Bit 95 is bit 31 of word 2 and bit 64 is its bit 0, the two ends of 0x80000001.
  EXPECT_EQ(BigTestBit(a.data(), 95), 1u);
  EXPECT_EQ(BigTestBit(a.data(), 64), 1u);
}

}  // namespace
