#include "sm2_point.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <vector>

#include "cpu.h"
#include "sm2_field_adx.h"
#include "wipe.h"

namespace zd::crypto::sm2 {
namespace {

// Signed windows of 5 bits: k = sum d_i 2^(5 i) with d_i in [-16, 16].
// 52 windows cover 260 bits, so any 256-bit k fits without a final carry.
constexpr int kWindow = 5;
constexpr int kWindows = 52;
constexpr int kTableSize = 1 << (kWindow - 1);  // multiples 1 .. 16

using Digits = std::array<std::int32_t, kWindows>;

void Recode(Digits& d, const Sc& k) {
  std::uint32_t carry = 0;
  for (int i = 0; i < kWindows; ++i) {
    const int bit = kWindow * i;
    const int limb = bit / 64, off = bit % 64;
    u64 w = k.v[limb] >> off;
    if (off > 64 - kWindow && limb < 3) w |= k.v[limb + 1] << (64 - off);
    const std::uint32_t v = static_cast<std::uint32_t>(w & 31) + carry;
    // v above 16 becomes v - 32 with a carry into the next window.
    carry = (16 - v) >> 31;
    d[i] = static_cast<std::int32_t>(v) - static_cast<std::int32_t>(carry << 5);
  }
}

// |d| and an all-ones mask when d is negative.
inline void SplitDigit(std::int32_t d, std::uint32_t& abs, u64& neg) {
  const std::uint32_t s = static_cast<std::uint32_t>(d >> 31);
  abs = (static_cast<std::uint32_t>(d) ^ s) - s;
  neg = 0 - static_cast<u64>(s & 1);
}

void CondNegate(Fe& y, u64 neg) {
  Fe ny;
  FeNeg(ny, y);
  FeCmov(y, ny, neg);
}

// X3 = R^2 - H^3 - 2 U1 H^2, Y3 = R (U1 H^2 - X3) - S1 H^3, Z3 = zs H.
template <class F>
__attribute__((flatten)) void AddFinish(Jac& r, const Fe& u1, const Fe& s1, const Fe& h,
                                        const Fe& rr, const Fe& zs) {
  // Independent products side by side for the out-of-order core; r is
  // written last, as it may share storage with the inputs.
  Fe h2, h3, v, v2, t, s1h3, x, y, z;
  F::Sqr(h2, h);
  F::Sqr(x, rr);
  F::Mul(h3, h, h2);
  F::Mul(v, u1, h2);
  F::Mul(z, zs, h);
  F::Mul(s1h3, s1, h3);
  F::Add(v2, v, v);
  F::Sub(x, x, h3);
  F::Sub(x, x, v2);
  F::Sub(t, v, x);
  F::Mul(t, rr, t);
  F::Sub(y, t, s1h3);
  r.x = x;
  r.y = y;
  r.z = z;
}

// A Jacobian point with Z^2 and Z^3, for table entries added many times.
struct JacCached {
  Jac p;
  Fe zz, zzz;
};

template <class F>
JacCached Cache(const Jac& p) {
  JacCached c{p, {}, {}};
  F::Sqr(c.zz, p.z);
  F::Mul(c.zzz, c.zz, p.z);
  return c;
}

// The generic sum with H = U2 - U1 and R = S2 - S1 left for the caller's
// checks of the exceptional cases.
template <class F>
__attribute__((flatten)) void AddCore(Jac& r, const Jac& a, const JacCached& b, Fe& h,
                                      Fe& rr) {
  Fe z1z1, u1, u2, s1, s2, t;
  F::Sqr(z1z1, a.z);
  F::Mul(u1, a.x, b.zz);
  F::Mul(u2, b.p.x, z1z1);
  F::Mul(s1, a.y, b.zzz);
  F::Mul(t, a.z, z1z1);
  F::Mul(s2, b.p.y, t);
  F::Sub(h, u2, u1);
  F::Sub(rr, s2, s1);
  F::Mul(t, a.z, b.p.z);
  AddFinish<F>(r, u1, s1, h, rr, t);
}

template <class F>
void AddCore(Jac& r, const Jac& a, const Jac& b, Fe& h, Fe& rr) {
  AddCore<F>(r, a, Cache<F>(b), h, rr);
}

// The same with b affine (Z2 = 1): U1 = X1, S1 = Y1.
template <class F>
__attribute__((flatten)) void AddCore(Jac& r, const Jac& a, const Aff& b, Fe& h, Fe& rr) {
  Fe z1z1, u2, s2, t;
  F::Sqr(z1z1, a.z);
  F::Mul(u2, b.x, z1z1);
  F::Mul(t, a.z, z1z1);
  F::Mul(s2, b.y, t);
  F::Sub(h, u2, a.x);
  F::Sub(rr, s2, a.y);
  AddFinish<F>(r, a.x, a.y, h, rr, a.z);
}

template <class F>
__attribute__((flatten)) void DoubleWith(Jac& r, const Jac& a) {
  // a = -3: M = 3 (X - Z^2)(X + Z^2), S = 4 X Y^2, X3 = M^2 - 2 S,
  // Y3 = M (S - X3) - 8 Y^4, Z3 = 2 Y Z. Working from 2Y spares the
  // additions that multiply by 4 and 8.
  // The chain through M is the longest: it starts first, and the
  // independent products sit beside it for the out-of-order core.
  Fe y2, a4, s4, c, delta, m, t;
  F::Sqr(delta, a.z);
  F::Add(y2, a.y, a.y);
  F::Sub(t, a.x, delta);
  F::Add(m, a.x, delta);
  F::Sqr(a4, y2);       // 4 Y^2
  F::Mul(t, t, m);
  F::Mul(s4, a.x, a4);  // S
  F::Add(m, t, t);
  F::Add(m, m, t);
  F::Sqr(c, a4);        // 16 Y^4
  F::Mul(r.z, y2, a.z);
  FeHalve(c, c);        // 8 Y^4
  F::Sqr(t, m);
  F::Sub(t, t, s4);
  F::Sub(r.x, t, s4);
  F::Sub(t, s4, r.x);
  F::Mul(t, m, t);
  F::Sub(r.y, t, c);
}

void CmovJac(Jac& r, const Jac& a, u64 mask) {
  FeCmov(r.x, a.x, mask);
  FeCmov(r.y, a.y, mask);
  FeCmov(r.z, a.z, mask);
}

// Scans every entry so the memory access pattern does not depend on idx;
// idx 0 selects nothing (all zero).
template <class P>
void Select(P& r, const P* table, std::uint32_t idx) {
  r = P{};
  for (int j = 0; j < kTableSize; ++j) {
    const u64 m = MaskEq(static_cast<u64>(j + 1), idx);
    const u64* src = reinterpret_cast<const u64*>(&table[j]);
    u64* dst = reinterpret_cast<u64*>(&r);
    for (std::size_t w = 0; w < sizeof(P) / sizeof(u64); ++w)
      dst[w] |= src[w] & m;
  }
}

inline bool IsInf_vartime(const Jac& p) { return FeIsZero(p.z) != 0; }
inline bool IsInf_vartime(const Aff&) { return false; }
inline bool IsInf_vartime(const JacCached& p) { return IsInf_vartime(p.p); }
inline Jac AsJac(const Jac& p) { return p; }
inline Jac AsJac(const Aff& p) { return ToJac(p); }
inline Jac AsJac(const JacCached& p) { return p.p; }
inline Fe& YOf(Aff& p) { return p.y; }
inline Fe& YOf(JacCached& p) { return p.p.y; }

// The sum with branches on the exceptional cases, for public points; b is
// Jacobian (perhaps with cached powers of Z) or affine.
template <class F, class B>
void AddVartime(Jac& r, const Jac& a, const B& b) {
  if (IsInf_vartime(a)) {
    r = AsJac(b);
    return;
  }
  if (IsInf_vartime(b)) {
    r = a;
    return;
  }
  Jac sum;
  Fe h, rr;
  AddCore<F>(sum, a, b, h, rr);
  if (FeIsZero(h) && FeIsZero(rr)) {
    DoubleWith<F>(r, a);
    return;
  }
  r = sum;  // a point and its negative give Z = 0 here
}

// Width-W non-adjacent form: odd digits below 2^(W-1) in magnitude, at most
// one non-zero digit in any W consecutive positions.
template <int W>
int Wnaf_vartime(std::array<std::int16_t, 257>& out, const Sc& k) {
  constexpr std::int32_t kFull = 1 << W, kHalf = 1 << (W - 1);
  u64 v[5] = {k.v[0], k.v[1], k.v[2], k.v[3], 0};
  int len = 0;
  while ((v[0] | v[1] | v[2] | v[3] | v[4]) != 0) {
    std::int32_t d = 0;
    if (v[0] & 1) {
      d = static_cast<std::int32_t>(v[0] & (kFull - 1));
      if (d > kHalf) d -= kFull;
      // v -= d, with d possibly negative.
      const u64 ext = d < 0 ? ~0ull : 0;
      const u64 sub[5] = {static_cast<u64>(static_cast<std::int64_t>(d)), ext, ext, ext, ext};
      u64 borrow = 0;
      for (int i = 0; i < 5; ++i) v[i] = SubBorrow(v[i], sub[i], borrow);
    }
    out[len++] = static_cast<std::int16_t>(d);
    for (int i = 0; i < 4; ++i) v[i] = (v[i] >> 1) | (v[i + 1] << 63);
    v[4] >>= 1;
  }
  return len;
}

// The entry of an odd-multiple table for the digit d, negated for d < 0.
template <class P>
P OddEntry_vartime(const P* table, int d) {
  P sel = table[(std::abs(d) - 1) / 2];
  if (d < 0) FeNeg(YOf(sel), YOf(sel));
  return sel;
}

// Width of the non-adjacent form of the G scalar in verification, and its
// table of odd multiples G, 3G, .., 255G.
constexpr int kGWidth = 9;
constexpr int kOddG = 1 << (kGWidth - 2);

// Multiples (j + 1) 2^(5 i) G for the fixed-base multiplication, and the
// odd multiples of G for verification.
struct BaseTable {
  std::array<std::array<Aff, kTableSize>, kWindows> t;
  std::array<Aff, kOddG> odd;
};

// out[i] = in[i] in affine form, with one inversion for all: prefix
// products of Z, then a walk back. No input may be the point at infinity.
void BatchToAffine_vartime(Aff* out, const Jac* in, std::size_t n) {
  std::vector<Fe> prefix(n);
  Fe acc = kOne;
  for (std::size_t i = 0; i < n; ++i) {
    prefix[i] = acc;
    FeMul(acc, acc, in[i].z);
  }
  Fe inv;
  FeInv(inv, acc);
  for (std::size_t i = n; i-- > 0;) {
    Fe zi, zi2;
    FeMul(zi, inv, prefix[i]);
    FeMul(inv, inv, in[i].z);
    FeSqr(zi2, zi);
    FeMul(out[i].x, in[i].x, zi2);
    FeMul(zi2, zi2, zi);
    FeMul(out[i].y, in[i].y, zi2);
  }
}

// P, 3P, 5P, .. into out[0..n).
template <class F>
void OddMultiples_vartime(Jac* out, const Jac& p, std::size_t n) {
  Jac p2;
  DoubleWith<F>(p2, p);
  out[0] = p;
  for (std::size_t j = 1; j < n; ++j) AddVartime<F>(out[j], out[j - 1], p2);
}

void BuildBaseTable(BaseTable& bt) {
  std::vector<Jac> all(kWindows * kTableSize);
  Jac base = ToJac(kG);
  for (int i = 0; i < kWindows; ++i) {
    Jac* row = &all[i * kTableSize];
    row[0] = base;
    for (int j = 1; j < kTableSize; ++j) AddVartime<FieldPortable>(row[j], row[j - 1], base);
    for (int s = 0; s < kWindow; ++s) PointDouble(base, base);
  }
  std::vector<Aff> flat(all.size());
  BatchToAffine_vartime(flat.data(), all.data(), all.size());
  for (std::size_t i = 0; i < flat.size(); ++i) bt.t[i / kTableSize][i % kTableSize] = flat[i];
  std::array<Jac, kOddG> odd;
  OddMultiples_vartime<FieldPortable>(odd.data(), ToJac(kG), odd.size());
  BatchToAffine_vartime(bt.odd.data(), odd.data(), odd.size());
}

const BaseTable& GetBaseTable() {
  static BaseTable table;
  static std::once_flag once;
  std::call_once(once, [] { BuildBaseTable(table); });
  return table;
}

}  // namespace

void PointDouble(Jac& r, const Jac& a) { DoubleWith<FieldPortable>(r, a); }

void PointAdd(Jac& r, const Jac& a, const Jac& b) {
  Jac sum, dbl;
  Fe h, rr;
  AddCore<FieldPortable>(sum, a, b, h, rr);
  PointDouble(dbl, a);
  const u64 aInf = FeIsZero(a.z), bInf = FeIsZero(b.z);
  const u64 same = FeIsZero(h) & FeIsZero(rr) & ~aInf & ~bInf;
  CmovJac(sum, dbl, same);
  CmovJac(sum, b, aInf);
  CmovJac(sum, a, bInf);
  r = sum;
}

void PointAddAffine(Jac& r, const Jac& a, const Aff& b, u64 bInf) {
  Jac sum, dbl;
  Fe h, rr;
  AddCore<FieldPortable>(sum, a, b, h, rr);
  PointDouble(dbl, a);
  const u64 aInf = FeIsZero(a.z);
  const u64 same = FeIsZero(h) & FeIsZero(rr) & ~aInf & ~bInf;
  CmovJac(sum, dbl, same);
  CmovJac(sum, ToJac(b), aInf);
  CmovJac(sum, a, bInf);
  r = sum;
}

void PointAdd_vartime(Jac& r, const Jac& a, const Jac& b) {
  AddVartime<FieldPortable>(r, a, b);
}

u64 ToAffine(Aff& r, const Jac& a) {
  Fe zi, zi2;
  FeInv(zi, a.z);
  FeSqr(zi2, zi);
  FeMul(r.x, a.x, zi2);
  FeMul(zi2, zi2, zi);
  FeMul(r.y, a.y, zi2);
  return FeIsZero(a.z);
}

u64 OnCurve(const Aff& a) {
  Fe lhs, rhs, t;
  FeSqr(lhs, a.y);
  FeSqr(rhs, a.x);
  FeMul(rhs, rhs, a.x);
  FeAdd(t, a.x, a.x);
  FeAdd(t, t, a.x);
  FeSub(rhs, rhs, t);
  FeAdd(rhs, rhs, kB);
  return FeEq(lhs, rhs);
}

u64 PointFromBytes(Aff& r, const std::uint8_t x[32], const std::uint8_t y[32]) {
  const u64 ok = FeFromBytes(r.x, x) & FeFromBytes(r.y, y);
  return ok & OnCurve(r);
}

void PointToBytes(std::uint8_t x[32], std::uint8_t y[32], const Aff& a) {
  FeToBytes(x, a.x);
  FeToBytes(y, a.y);
}

void ScalarMulBase(Jac& r, const Sc& k) {
  const BaseTable& bt = GetBaseTable();
  Wiped<Digits> d;
  Recode(d.v, k);
  Jac acc{};
  for (int i = 0; i < kWindows; ++i) {
    std::uint32_t abs;
    u64 neg;
    SplitDigit(d.v[i], abs, neg);
    Aff sel;
    Select(sel, bt.t[i].data(), abs);
    CondNegate(sel.y, neg);
    PointAddAffine(acc, acc, sel, MaskIsZero(abs));
  }
  r = acc;
  SecureWipe(&acc, sizeof acc);
}

void ScalarMul(Jac& r, const Sc& k, const Aff& p) {
  std::array<Jac, kTableSize> table;
  table[0] = ToJac(p);
  PointDouble(table[1], table[0]);
  for (int j = 2; j < kTableSize; ++j) PointAdd(table[j], table[j - 1], table[0]);
  Wiped<Digits> d;
  Recode(d.v, k);
  Jac acc{};
  for (int i = kWindows - 1; i >= 0; --i) {
    for (int s = 0; s < kWindow; ++s) PointDouble(acc, acc);
    std::uint32_t abs;
    u64 neg;
    SplitDigit(d.v[i], abs, neg);
    Jac sel;
    Select(sel, table.data(), abs);
    CondNegate(sel.y, neg);
    PointAdd(acc, acc, sel);
  }
  r = acc;
  SecureWipe(&acc, sizeof acc);
}

namespace {

template <class F>
void DoubleScalarMulWith_vartime(Jac& r, const Sc& s, const Sc& t, const Aff& p) {
  // One chain of doublings for both: s by width-9 NAF over the affine odd
  // multiples of G, t by width-5 NAF over P, 3P, .., 15P.
  const BaseTable& bt = GetBaseTable();
  std::array<Jac, 8> oddJac;
  OddMultiples_vartime<F>(oddJac.data(), ToJac(p), oddJac.size());
  std::array<JacCached, 8> odd;
  for (std::size_t j = 0; j < odd.size(); ++j) odd[j] = Cache<F>(oddJac[j]);
  std::array<std::int16_t, 257> ns{}, nt{};
  const int ls = Wnaf_vartime<kGWidth>(ns, s);
  const int lt = Wnaf_vartime<5>(nt, t);
  Jac acc{};
  bool started = false;  // acc is still the point at infinity
  for (int i = std::max(ls, lt) - 1; i >= 0; --i) {
    if (started) DoubleWith<F>(acc, acc);
    if (ns[i] != 0) {
      AddVartime<F>(acc, acc, OddEntry_vartime(bt.odd.data(), ns[i]));
      started = true;
    }
    if (nt[i] != 0) {
      AddVartime<F>(acc, acc, OddEntry_vartime(odd.data(), nt[i]));
      started = true;
    }
  }
  r = acc;
}

bool Always() { return true; }

constexpr FieldBackend kBackends[] = {
    {"portable", &Always, &FieldPortable::Mul, &FieldPortable::Sqr, &FieldPortable::Add,
     &FieldPortable::Sub, &DoubleScalarMulWith_vartime<FieldPortable>},
#if defined(ZD_SM2_HAVE_ADX)
    {"adx", &CpuHasAdx, &FieldAdx::Mul, &FieldAdx::Sqr, &FieldAdx::Add, &FieldAdx::Sub,
     &DoubleScalarMulWith_vartime<FieldAdx>},
#endif
};
constexpr std::size_t kBackendCount = sizeof kBackends / sizeof kBackends[0];

std::size_t PickBackend() {
#if defined(ZD_SM2_HAVE_ADX) && !defined(ZD_CRYPTO_PORTABLE)
  if (CpuHasAdx()) return 1;
#endif
  return 0;
}

}  // namespace

std::size_t FieldBackendCount() { return kBackendCount; }

const FieldBackend& GetFieldBackend(std::size_t i) { return kBackends[i]; }

std::size_t ChosenFieldBackend() {
  static const std::size_t chosen = PickBackend();
  return chosen;
}

void DoubleScalarMul_vartime(Jac& r, const Sc& s, const Sc& t, const Aff& p) {
  kBackends[ChosenFieldBackend()].doubleScalarMul(r, s, t, p);
}

}  // namespace zd::crypto::sm2
