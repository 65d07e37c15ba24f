// Multiple-precision integers as arrays of 32-bit words, least significant
// word first. Every operation takes explicit word counts; results may share
// storage with operands.
//
// These operations serve public values (RSA public keys, signatures): they
// are variable-time in their operands. SM2 secrets use the fixed-size field
// code in sm2_field.h instead.
#pragma once

#include <cstdint>

// Room of an RSA value (64 words for 2048 bits and a spare one) and of a
// double-length intermediate value.
constexpr std::uint32_t kBigMaxDigits = 65;
constexpr std::uint32_t kBigMaxDoubleDigits = 2 * kBigMaxDigits;

// a = the big-endian bytes b[0..len); bytes beyond 4 x digits are ignored
// (the most significant ones).
void BigDecode(std::uint32_t* a, std::uint32_t digits, const std::uint8_t* b,
               std::uint32_t len);
// b[0..len) = a as big-endian bytes; words that do not fit are dropped.
void BigEncode(std::uint8_t* b, std::uint32_t len, const std::uint32_t* a,
               std::uint32_t digits);

void BigAssign(std::uint32_t* a, const std::uint32_t* b, std::uint32_t digits);
void BigAssignZero(std::uint32_t* a, std::uint32_t digits);

// a = b + c, returns the carry out.
std::uint32_t BigAdd(std::uint32_t* a, const std::uint32_t* b,
                     const std::uint32_t* c, std::uint32_t digits);
// a = b - c, returns the borrow out.
std::uint32_t BigSub(std::uint32_t* a, const std::uint32_t* b,
                     const std::uint32_t* c, std::uint32_t digits);

// a = b << count (count < 32), returns the bits shifted out in the low bits.
// A count of 32 or more leaves a untouched and returns 0.
std::uint32_t BigLShift(std::uint32_t* a, const std::uint32_t* b,
                        std::uint32_t count, std::uint32_t digits);
// a = b >> count (count < 32), returns the bits shifted out in the high bits.
std::uint32_t BigRShift(std::uint32_t* a, const std::uint32_t* b,
                        std::uint32_t count, std::uint32_t digits);

// 1 when a > b, -1 when a < b, 0 when equal.
std::int32_t BigCmp(const std::uint32_t* a, const std::uint32_t* b,
                    std::uint32_t digits);
std::int32_t BigIsZero(const std::uint32_t* a, std::uint32_t digits);
// Words up to and including the most significant non-zero one.
std::uint32_t BigDigits(const std::uint32_t* a, std::uint32_t digits);
std::uint32_t BigBits(const std::uint32_t* a, std::uint32_t digits);
std::uint32_t BigTestBit(const std::uint32_t* a, std::uint32_t bit);

// a (2 x digits words) = b x c; digits <= kBigMaxDigits.
void BigMul(std::uint32_t* a, const std::uint32_t* b, const std::uint32_t* c,
            std::uint32_t digits);
// q (cDigits words) = c div d, r (dDigits words) = c mod d. A zero d, or
// counts above kBigMaxDoubleDigits / kBigMaxDigits, write nothing.
void BigDiv(std::uint32_t* q, std::uint32_t* r, const std::uint32_t* c,
            std::uint32_t cDigits, const std::uint32_t* d,
            std::uint32_t dDigits);
void BigMod(std::uint32_t* r, const std::uint32_t* c, std::uint32_t cDigits,
            const std::uint32_t* d, std::uint32_t dDigits);
// a = b x c mod d.
void BigModMul(std::uint32_t* a, const std::uint32_t* b,
               const std::uint32_t* c, const std::uint32_t* d,
               std::uint32_t digits);
// a (dDigits words) = b^c mod d. Montgomery multiplication on 64-bit limbs
// for an odd d; an exponent of zero gives 1. Variable-time in c: for public
// exponents only.
void BigModExp(std::uint32_t* a, const std::uint32_t* b,
               const std::uint32_t* c, std::uint32_t cDigits,
               const std::uint32_t* d, std::uint32_t dDigits);
// a = b^-1 mod c, for b and c without a common factor.
void BigModInv(std::uint32_t* a, const std::uint32_t* b,
               const std::uint32_t* c, std::uint32_t digits);
