/*
 * Arithmetic on large unsigned numbers held as arrays of 32-bit words, least significant word
 * first, while byte strings run most significant first. Word loops carry or borrow through 64-bit
 * values; BigMul and BigDiv build on them, and the modular functions reduce through BigDiv or, for
 * odd moduli of suitable size, Montgomery exponentiation. Multiplication, division and the
 * functions above them work in fixed local arrays and copy out at the end, so a result may
 * overwrite an input. Sizes above the limits, and a zero divisor or modulus, return with the
 * output untouched.
 */
#include "bignum.h"

#include <algorithm>
#include <array>
#include <bit>

#include "montgomery.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// b + c x w over n words into a, returning the carry word.
u32 MulAdd(u32* a, const u32* b, const u32* c, u32 w, u32 n) {
  u64 carry = 0;
  for (u32 i = 0; i < n; ++i) {
    // Cannot overflow: with every term at its largest, (2^32-1)^2 + 2(2^32-1) is exactly 2^64-1.
    const u64 t = static_cast<u64>(c[i]) * w + b[i] + carry;
    a[i] = static_cast<u32>(t);
    carry = t >> 32;
  }
  return static_cast<u32>(carry);
}

// b - c x w over n words into a, returning the borrow word.
u32 MulSub(u32* a, const u32* b, const u32* c, u32 w, u32 n) {
  u64 borrow = 0;
  for (u32 i = 0; i < n; ++i) {
    const u64 p = static_cast<u64>(c[i]) * w + borrow;
    const u32 lo = static_cast<u32>(p);
    // Compared before a[i] is stored, because BigDiv passes the same array as a and b. The sum
    // still fits one word.
    borrow = (p >> 32) + (b[i] < lo ? 1 : 0);
    a[i] = b[i] - lo;
  }
  return static_cast<u32>(borrow);
}

}  // namespace

// Input shorter than the array is padded with zero words; leading bytes that do not fit are
// ignored. The five bytes 01 02 03 04 05 into two words give a[0] = 0x02030405 and a[1] = 1.
void BigDecode(u32* a, u32 digits, const std::uint8_t* b, u32 len) {
  for (u32 i = 0; i < digits; ++i) {
    if (4 * i + 4 <= len) {
      // A whole word of input: its four bytes at once.
      const std::uint8_t* p = b + len - 4 * i - 4;
      a[i] = static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
             static_cast<u32>(p[2]) << 8 | p[3];
      continue;
    }
    u32 w = 0;
    for (u32 k = 0; k < 4; ++k) {
      const u32 pos = 4 * i + k;  // byte position from the end
      if (pos < len) w |= static_cast<u32>(b[len - 1 - pos]) << (8 * k);
    }
    a[i] = w;
  }
}

// Fills from the last byte backwards, with zeros in front when the buffer is longer than the
// number. A shorter buffer keeps the low bytes: 0x01020304 into two bytes gives 03 04.
void BigEncode(std::uint8_t* b, u32 len, const u32* a, u32 digits) {
  for (u32 pos = 0; pos < len; ++pos) {
    const u32 i = pos / 4;
    b[len - 1 - pos] =
        i < digits ? static_cast<std::uint8_t>(a[i] >> (8 * (pos % 4))) : 0;
  }
}

void BigAssign(u32* a, const u32* b, u32 digits) {
  std::copy_n(b, digits, a);
}

void BigAssignZero(u32* a, u32 digits) { std::fill_n(a, digits, 0u); }

u32 BigAdd(u32* a, const u32* b, const u32* c, u32 digits) {
  u64 carry = 0;
  for (u32 i = 0; i < digits; ++i) {
    const u64 t = static_cast<u64>(b[i]) + c[i] + carry;
    a[i] = static_cast<u32>(t);
    carry = t >> 32;
  }
  return static_cast<u32>(carry);
}

u32 BigSub(u32* a, const u32* b, const u32* c, u32 digits) {
  u32 borrow = 0;
  for (u32 i = 0; i < digits; ++i) {
    const u64 t = static_cast<u64>(b[i]) - c[i] - borrow;
    a[i] = static_cast<u32>(t);
    // A difference below zero wraps to a 64-bit value with its top bit set, while one that is not
    // negative stays below 2^32, so bit 63 is the borrow.
    borrow = static_cast<u32>(t >> 63);
  }
  return borrow;
}

u32 BigLShift(u32* a, const u32* b, u32 count, u32 digits) {
  // Shifts by whole words are not handled: the result array is then left unwritten.
  if (count >= 32) return 0;
  // Handled apart because the loop would shift a 32-bit word by 32, which C++ leaves undefined.
  if (count == 0) {
    BigAssign(a, b, digits);
    return 0;
  }
  u32 carry = 0;
  for (u32 i = 0; i < digits; ++i) {
    // Read before the store, so a and b may be the same array. Shifting 0xF0000001 by 4 stores
    // 0x00000010 and carries 0xF.
    const u32 w = b[i];
    a[i] = (w << count) | carry;
    carry = w >> (32 - count);
  }
  return carry;
}

u32 BigRShift(u32* a, const u32* b, u32 count, u32 digits) {
  if (count >= 32) return 0;
  if (count == 0) {
    BigAssign(a, b, digits);
    return 0;
  }
  u32 carry = 0;
  // Runs from the top word down, as the bits leaving a word enter the one below. The bits returned
  // sit at the top of the word: 0x13 shifted by 4 leaves 1 and returns 0x30000000.
  for (u32 i = digits; i-- > 0;) {
    const u32 w = b[i];
    a[i] = (w >> count) | carry;
    carry = w << (32 - count);
  }
  return carry;
}

std::int32_t BigCmp(const u32* a, const u32* b, u32 digits) {
  for (u32 i = digits; i-- > 0;) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

std::int32_t BigIsZero(const u32* a, u32 digits) {
  return BigDigits(a, digits) == 0 ? 1 : 0;
}

// Counts the words up to the highest nonzero one; zero has none.
u32 BigDigits(const u32* a, u32 digits) {
  while (digits > 0 && a[digits - 1] == 0) --digits;
  return digits;
}

u32 BigBits(const u32* a, u32 digits) {
  const u32 n = BigDigits(a, digits);
  if (n == 0) return 0;
  // For the words {0, 5} this is 32 + 3 = 35 bits.
  return 32 * (n - 1) + static_cast<u32>(std::bit_width(a[n - 1]));
}

// There is no range check, so bit must lie within the array.
u32 BigTestBit(const u32* a, u32 bit) { return (a[bit / 32] >> (bit % 32)) & 1; }

void BigMul(u32* a, const u32* b, const u32* c, u32 digits) {
  if (digits > kBigMaxDigits) return;
  std::array<u32, kBigMaxDoubleDigits> t{};
  const u32 bd = BigDigits(b, digits);
  const u32 cd = BigDigits(c, digits);
  // Row i adds b[i] times c at word i. Its carry lands in t[i + cd], which no earlier row has
  // reached. The result takes 2 x digits words, so a must have that room.
  for (u32 i = 0; i < bd; ++i)
    t[i + cd] += MulAdd(&t[i], &t[i], c, b[i], cd);
  BigAssign(a, t.data(), 2 * digits);
}

// Schoolbook long division, one quotient word per round. For 2^32 divided by 3 the shift is 30 and
// the divisor becomes 0xC0000000; the last round gives 0x55555555, and what is left, 0x40000000,
// shifts back to remainder 1.
void BigDiv(u32* q, u32* r, const u32* c, u32 cDigits, const u32* d,
            u32 dDigits) {
  if (cDigits > kBigMaxDoubleDigits || dDigits > kBigMaxDigits) return;
  const u32 dd = BigDigits(d, dDigits);
  if (dd == 0) return;

  // Normalise so the divisor's top word has its top bit set; the quotient
  // estimate from two words is then off by at most two.
  const u32 shift = static_cast<u32>(std::countl_zero(d[dd - 1]));
  std::array<u32, kBigMaxDoubleDigits + 1> u{};
  std::array<u32, kBigMaxDigits> v{};
  std::array<u32, kBigMaxDoubleDigits> qt{};
  // The bits shifted out of the dividend need the extra top word. The divisor's shift loses none,
  // as it equals its leading zeros.
  u[cDigits] = BigLShift(u.data(), c, shift, cDigits);
  BigLShift(v.data(), d, shift, dd);
  const u64 vtop = v[dd - 1];
  const u64 vnext = dd > 1 ? v[dd - 2] : 0;

  // A dividend with fewer words than the divisor runs no round: the quotient is zero and the
  // remainder the dividend.
  for (u32 j = cDigits >= dd ? cDigits - dd + 1 : 0; j-- > 0;) {
    const u64 num = (static_cast<u64>(u[j + dd]) << 32) | u[j + dd - 1];
    u64 qhat = num / vtop;
    u64 rhat = num % vtop;
    const u64 below = dd > 1 ? u[j + dd - 2] : 0;
    // The divisor's second word corrects the estimate. Once rhat exceeds 32 bits the test can no
    // longer succeed, and shifting it would overflow.
    while (qhat > 0xFFFFFFFFu || qhat * vnext > ((rhat << 32) | below)) {
      --qhat;
      rhat += vtop;
      if (rhat > 0xFFFFFFFFu) break;
    }
    const u32 borrow =
        MulSub(&u[j], &u[j], v.data(), static_cast<u32>(qhat), dd);
    if (borrow > u[j + dd]) {
      // The estimate was one too large: add the divisor back once.
      --qhat;
      // The carry of this addition cancels the outstanding borrow, so the top word wraps back to
      // zero.
      u[j + dd] = u[j + dd] - borrow + BigAdd(&u[j], &u[j], v.data(), dd);
    } else {
      u[j + dd] -= borrow;
    }
    qt[j] = static_cast<u32>(qhat);
  }

  std::array<u32, kBigMaxDigits> rem{};
  // Undoes the normalising shift; the remainder is below the divisor and fits its dd words.
  BigRShift(rem.data(), u.data(), shift, dd);
  if (q != nullptr) BigAssign(q, qt.data(), cDigits);
  if (r != nullptr) BigAssign(r, rem.data(), dDigits);
}

void BigMod(u32* r, const u32* c, u32 cDigits, const u32* d, u32 dDigits) {
  BigDiv(nullptr, r, c, cDigits, d, dDigits);
}

void BigModMul(u32* a, const u32* b, const u32* c, const u32* d, u32 digits) {
  if (digits > kBigMaxDigits) return;
  std::array<u32, kBigMaxDoubleDigits> t{};
  BigMul(t.data(), b, c, digits);
  BigMod(a, t.data(), 2 * digits, d, digits);
}

void BigModExp(u32* a, const u32* b, const u32* c, u32 cDigits, const u32* d,
               u32 dDigits) {
  if (dDigits > kBigMaxDigits || cDigits > kBigMaxDigits) return;
  const u32 dd = BigDigits(d, dDigits);
  if (dd == 0) return;
  std::array<u32, kBigMaxDigits> t{};
  if (BigIsZero(c, cDigits)) {
    t[0] = 1;
  } else if ((d[0] & 1) != 0 && dd <= zd::crypto::kMontMaxWords) {
    // Montgomery reduction needs an odd modulus. Only the dd significant words are written, and
    // the rest of t stays zero.
    zd::crypto::MontModExp_vartime(t.data(), b, dDigits, c, cDigits, d, dd);
  } else {
    // Even moduli do not occur in RSA; plain left-to-right binary serves.
    std::array<u32, kBigMaxDigits> base{};
    BigMod(base.data(), b, dDigits, d, dd);
    t[0] = 1;
    // Squares for each exponent bit from the top and multiplies where it is set. Exponent 5,
    // binary 101, takes t through b, b^2 and b^5.
    for (u32 bit = BigBits(c, cDigits); bit-- > 0;) {
      BigModMul(t.data(), t.data(), t.data(), d, dd);
      if (BigTestBit(c, bit)) BigModMul(t.data(), t.data(), base.data(), d, dd);
    }
  }
  BigAssign(a, t.data(), dDigits);
}

// Extended Euclid that follows only the factor of b, as a magnitude with its sign in negative. The
// result is an inverse only if b and c share no factor. For b = 3 and c = 7 the quotients are 0, 2
// and 3, leaving r1 = 2 with negative set, so the result is 7 - 2 = 5.
void BigModInv(u32* a, const u32* b, const u32* c, u32 digits) {
  if (digits > kBigMaxDigits) return;
  std::array<u32, kBigMaxDigits> r1{}, s1{}, r3{}, s3{}, q{}, t1{}, t3{};
  std::array<u32, kBigMaxDoubleDigits> w{};
  r1[0] = 1;
  BigAssign(r3.data(), b, digits);
  BigAssign(s3.data(), c, digits);
  bool negative = false;
  while (!BigIsZero(s3.data(), digits)) {
    BigDiv(q.data(), t3.data(), r3.data(), digits, s3.data(), digits);
    BigMul(w.data(), q.data(), s1.data(), digits);
    // The magnitudes add up because the signs alternate from step to step; they do not outgrow c,
    // so the low words of w suffice.
    BigAdd(t1.data(), r1.data(), w.data(), digits);
    r1 = s1;
    s1 = t1;
    r3 = s3;
    s3 = t3;
    negative = !negative;
  }
  if (negative)
    BigSub(a, c, r1.data(), digits);
  else
    BigAssign(a, r1.data(), digits);
}
