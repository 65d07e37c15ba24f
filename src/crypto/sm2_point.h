// Points of the SM2 curve y^2 = x^3 - 3x + b over F_p and the scalar
// multiplications. Constant-time unless the name ends in _vartime.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sm2_field.h"

namespace zd::crypto::sm2 {

// Jacobian (X / Z^2, Y / Z^3); Z = 0 is the point at infinity.
struct Jac {
  Fe x, y, z;
};
struct Aff {
  Fe x, y;
};

inline constexpr Fe kOne = FeConst(1, 0, 0, 0);
inline constexpr Fe kB = FeConst(0xDDBCBD414D940E93ull, 0xF39789F515AB8F92ull,
                                 0x4D5A9E4BCF6509A7ull, 0x28E9FA9E9D9F5E34ull);
inline constexpr Aff kG = {
    FeConst(0x715A4589334C74C7ull, 0x8FE30BBFF2660BE1ull,
            0x5F9904466A39C994ull, 0x32C4AE2C1F198119ull),
    FeConst(0x02DF32E52139F0A0ull, 0xD0A9877CC62A4740ull,
            0x59BDCEE36B692153ull, 0xBC3736A2F4F6779Cull)};

inline Jac ToJac(const Aff& a) { return Jac{a.x, a.y, kOne}; }

void PointDouble(Jac& r, const Jac& a);
// Complete additions: infinity on either side, equal points and a point
// with its negative all give the right sum.
void PointAdd(Jac& r, const Jac& a, const Jac& b);
// b is affine; bInf is all ones when b stands for the point at infinity.
void PointAddAffine(Jac& r, const Jac& a, const Aff& b, u64 bInf);
void PointAdd_vartime(Jac& r, const Jac& a, const Jac& b);

// Returns all ones when a is the point at infinity (r is then (0, 0)).
u64 ToAffine(Aff& r, const Jac& a);
u64 OnCurve(const Aff& a);
// Decodes and validates a public point: coordinates below p and on the
// curve (which excludes (0, 0)). All ones when valid.
u64 PointFromBytes(Aff& r, const std::uint8_t x[32], const std::uint8_t y[32]);
void PointToBytes(std::uint8_t x[32], std::uint8_t y[32], const Aff& a);

// k G and k P for any 256-bit k, with a secret k.
void ScalarMulBase(Jac& r, const Sc& k);
void ScalarMul(Jac& r, const Sc& k, const Aff& p);
// s G + t P for public s and t, on the field back-end chosen for the CPU.
void DoubleScalarMul_vartime(Jac& r, const Sc& s, const Sc& t, const Aff& p);

// The field arithmetic that verification may run on: index 0 is the
// portable code, others need instructions the CPU may lack (runs). The
// first use picks the best the CPU runs, or the portable one when
// ZD_CRYPTO_PORTABLE is defined; the table lets the tests reach each.
struct FieldBackend {
  const char* name;
  bool (*runs)();
  void (*mul)(Fe& r, const Fe& a, const Fe& b);
  void (*sqr)(Fe& r, const Fe& a);
  void (*add)(Fe& r, const Fe& a, const Fe& b);
  void (*sub)(Fe& r, const Fe& a, const Fe& b);
  void (*doubleScalarMul)(Jac& r, const Sc& s, const Sc& t, const Aff& p);
};
std::size_t FieldBackendCount();
const FieldBackend& GetFieldBackend(std::size_t i);
std::size_t ChosenFieldBackend();

}  // namespace zd::crypto::sm2
