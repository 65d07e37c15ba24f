/*
 * Checks the SM2 code from the bottom up against OpenSSL: field arithmetic, scalar multiplication
 * and point addition, then public-key checks, verification, the Z value, encryption, the KDF and
 * key generation. Values travel between the two sides as big-endian byte strings, which small
 * helpers turn into field elements, scalars and points on our side and into BIGNUMs on OpenSSL's;
 * results are mostly compared as hex so that a failure prints readable numbers. Inputs mix
 * hand-picked edge values with seeded random ones. Several tests repeat their checks on each field
 * back-end that can run on the present CPU, so one run can cover more than the chosen back-end.
 */
#include "sm2.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "backends.h"
#include "cpu.h"
#include "sm2_ossl.h"
#include "sm2_point.h"
#include "sm3.h"

namespace {

using namespace zdtest;
using namespace zd::crypto::sm2;

// Big-endian 32-byte value plus a small signed offset.
Bytes Offset(Bytes v, int delta) {
  Bn b = BnFromBytes(v);
  if (delta >= 0)
    BN_add_word(b.get(), static_cast<BN_ULONG>(delta));
  else
    BN_sub_word(b.get(), static_cast<BN_ULONG>(-delta));
  // The fixed width keeps leading zeros: an offset of 5 from zero gives 31 zero bytes and then 05.
  // Callers keep the result between 0 and 2^256 - 1, the range 32 bytes can hold.
  return BnToBytes(b.get(), 32);
}

// Gives x || y in 64 bytes, or an empty string for the point at infinity, which has no affine
// coordinates. The tests rely on the empty result to recognise infinity.
Bytes AffineBytes(const Jac& p) {
  Aff a;
  if (ToAffine(a, p)) return {};
  Bytes out(64);
  PointToBytes(out.data(), out.data() + 32, a);
  return out;
}

// Needs 64 bytes, so xy must come from a finite point; the empty string that stands for infinity
// elsewhere must not be passed in. A zero from PointFromBytes means that the coordinates were
// refused.
Aff AffineOf(const Bytes& xy) {
  Aff a;
  EXPECT_NE(PointFromBytes(a, xy.data(), xy.data() + 32), 0u);
  return a;
}

// No reduction modulo n takes place, so n, n + 1 and 2^256 - 1 reach the multiplication routines
// unchanged, and those must cope with them.
Sc ScalarOf(const Bytes& b) {
  Sc s{};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t w = 0;
    // Limbs run from least to most significant while the bytes are big-endian: v[0] is built from
    // b[24] to b[31], and v[3] from b[0] to b[7].
    for (int k = 0; k < 8; ++k) w = (w << 8) | b[8 * (3 - i) + k];
    s.v[i] = w;
  }
  return s;
}

Bytes PubBytes(const SM2PublicKeyRecord& r) {
  Bytes out(r.x, r.x + 32);
  out.insert(out.end(), r.y, r.y + 32);
  return out;
}


TEST(FieldBackends, TheChosenOneRunsAndAdxIsBuiltWhereTheCpuHasIt) {
  // Index 0 must be the portable back-end, the fallback that the ZD_CRYPTO_PORTABLE build is
  // checked against below.
  ASSERT_GE(FieldBackendCount(), 1u);
  EXPECT_STREQ(GetFieldBackend(0).name, "portable");
  // The selection must never settle on code that the present CPU can't execute.
  EXPECT_TRUE(GetFieldBackend(ChosenFieldBackend()).runs());
#if defined(__x86_64__) && defined(__GNUC__)
  // Otherwise the tests over RunningBackends() would skip it unseen.
  if (zd::crypto::CpuHasAdx()) {
    // Two are expected here: the portable back-end and the one named adx.
    EXPECT_EQ(RunningBackends().size(), 2u);
#if !defined(ZD_CRYPTO_PORTABLE)
    EXPECT_STREQ(GetFieldBackend(ChosenFieldBackend()).name, "adx");
#endif
  }
#endif
#if defined(ZD_CRYPTO_PORTABLE)
  // A portable build must stay on index 0 even when the CPU has ADX.
  EXPECT_EQ(ChosenFieldBackend(), 0u);
#endif
}

// ---- Field ----------------------------------------------------------------

Bytes FieldOp(char op, const Bytes& a, const Bytes& b) {
  // Reference result modulo p. Any operator other than +, - and * means inversion of a, and b is
  // then ignored.
  BnCtx ctx(BN_CTX_new());
  Bn p = BnFromBytes(FieldPrime()), r(BN_new());
  Bn x = BnFromBytes(a), y = BnFromBytes(b);
  switch (op) {
    case '+': BN_mod_add(r.get(), x.get(), y.get(), p.get(), ctx.get()); break;
    case '-': BN_mod_sub(r.get(), x.get(), y.get(), p.get(), ctx.get()); break;
    case '*': BN_mod_mul(r.get(), x.get(), y.get(), p.get(), ctx.get()); break;
    // Zero has no inverse, so r would not be set; the caller filters a = 0 out for this case.
    default: BN_mod_inverse(r.get(), x.get(), p.get(), ctx.get()); break;
  }
  return BnToBytes(r.get(), 32);
}

// Mirrors FieldOp through our own routines. Both operands must be below p, even for an inversion
// that ignores b, since FeFromBytes returns 0 for anything larger and the checks would fail.
Bytes OurFieldOp(char op, const Bytes& a, const Bytes& b) {
  Fe x, y, r;
  EXPECT_NE(FeFromBytes(x, a.data()), 0u);
  EXPECT_NE(FeFromBytes(y, b.data()), 0u);
  switch (op) {
    case '+': FeAdd(r, x, y); break;
    case '-': FeSub(r, x, y); break;
    case '*': FeMul(r, x, y); break;
    default: FeInv(r, x); break;
  }
  Bytes out(32);
  FeToBytes(out.data(), r);
  return out;
}

// Values next to 0, p and 2^256 where carries and reductions happen.
std::vector<Bytes> FieldEdgeValues() {
  // Each entry is below p, as decoding requires. Operands such as p - 1 and 1 make a sum of
  // exactly p, which must come out as 0, and 0 - 1 must wrap to p - 1.
  const Bytes p = FieldPrime();
  return {Bytes(32, 0), Offset(Bytes(32, 0), 1), Offset(Bytes(32, 0), 2),
          Offset(p, -1), Offset(p, -2), FromHex("8000000000000000000000000000000000000000000000000000000000000000"),
          FromHex("00000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF"),
          FromHex("FFFFFFFE00000000000000000000000000000000000000000000000000000001")};
}

// The parameter is the operator character that both FieldOp and OurFieldOp switch on.
class FieldOps : public ::testing::TestWithParam<char> {};

TEST_P(FieldOps, EdgeAndRandomValuesMatchOpenSsl) {
  const char op = GetParam();
  std::vector<Bytes> values = FieldEdgeValues();
  // Seeding with the operator gives each of the four operations its own random operands.
  Rng rng(static_cast<std::uint64_t>(op));
  const Bn p = BnFromBytes(FieldPrime());
  for (int i = 0; i < 40; ++i) {
    Bn v = BnFromBytes(rng.RandomBytes(32));
    // A random 32-byte string can be p or more, which FeFromBytes refuses, so it is reduced first.
    BN_mod(v.get(), v.get(), p.get(), BnCtx(BN_CTX_new()).get());
    values.push_back(BnToBytes(v.get(), 32));
  }
  for (const Bytes& a : values)
    for (const Bytes& b : values) {
      // Comparing addresses, not values, lets only the first b through, so each non-zero a is
      // inverted once instead of once for each of the 48 values.
      if (op == '/' && (&b != &values[0] || std::all_of(a.begin(), a.end(), [](auto c) { return c == 0; })))
        continue;  // inversion takes one non-zero operand
      EXPECT_EQ(ToHex(OurFieldOp(op, a, b)), ToHex(FieldOp(op, a, b))) << ToHex(a) << " " << op << " " << ToHex(b);
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, FieldOps, ::testing::Values('+', '-', '*', '/'));

// Each back-end's product, square, sum and difference against OpenSSL, on
// the edge values and on random ones (which reach both sides of the final
// subtraction).
TEST(FieldBackends, OperationsMatchOpenSsl) {
  std::vector<Bytes> values = FieldEdgeValues();
  Rng rng(7);
  const Bn p = BnFromBytes(FieldPrime());
  for (int i = 0; i < 60; ++i) {
    Bn v = BnFromBytes(rng.RandomBytes(32));
    BN_mod(v.get(), v.get(), p.get(), BnCtx(BN_CTX_new()).get());
    values.push_back(BnToBytes(v.get(), 32));
  }
  // Calls go through the back-end's function table, so back-ends that were not chosen are tested
  // as well. With 68 values, each one computes 68 squares and 68 * 68 products, sums and
  // differences.
  for (const std::size_t b : RunningBackends()) {
    const FieldBackend& f = GetFieldBackend(b);
    for (const Bytes& a : values) {
      Fe x, r;
      ASSERT_NE(FeFromBytes(x, a.data()), 0u);
      // Squaring has its own entry in the table, so it is checked against OpenSSL's a * a apart
      // from mul.
      f.sqr(r, x);
      Bytes out(32);
      FeToBytes(out.data(), r);
      EXPECT_EQ(ToHex(out), ToHex(FieldOp('*', a, a))) << f.name << " " << ToHex(a) << "^2";
      for (const Bytes& c : values) {
        Fe y;
        ASSERT_NE(FeFromBytes(y, c.data()), 0u);
        f.mul(r, x, y);
        FeToBytes(out.data(), r);
        EXPECT_EQ(ToHex(out), ToHex(FieldOp('*', a, c))) << f.name << " " << ToHex(a) << " * " << ToHex(c);
        f.add(r, x, y);
        FeToBytes(out.data(), r);
        EXPECT_EQ(ToHex(out), ToHex(FieldOp('+', a, c))) << f.name << " " << ToHex(a) << " + " << ToHex(c);
        f.sub(r, x, y);
        FeToBytes(out.data(), r);
        EXPECT_EQ(ToHex(out), ToHex(FieldOp('-', a, c))) << f.name << " " << ToHex(a) << " - " << ToHex(c);
      }
    }
  }
}

// Only canonical encodings may decode. If p were accepted it would be a second encoding of 0, and
// p + 1 a second encoding of 1; p - 1 is the largest value allowed.
TEST(FieldDecode, RejectsValuesAtOrAboveP) {
  const Bytes p = FieldPrime();
  Fe f;
  EXPECT_NE(FeFromBytes(f, Offset(p, -1).data()), 0u);
  EXPECT_EQ(FeFromBytes(f, p.data()), 0u);
  EXPECT_EQ(FeFromBytes(f, Offset(p, 1).data()), 0u);
  EXPECT_EQ(FeFromBytes(f, Bytes(32, 0xFF).data()), 0u);
}

// ---- Scalar multiplication ------------------------------------------------

std::vector<Bytes> EdgeScalars() {
  // Modulo n these include 0 twice (0 and n, both giving infinity) and 1 twice (1 and n + 1, both
  // giving G). The last three, n + 1 and 2^256 - 1 among them, test scalars that are not reduced
  // or have the top bit set.
  const Bytes n = GroupOrder();
  return {Bytes(32, 0), Offset(Bytes(32, 0), 1), Offset(Bytes(32, 0), 2), Offset(Bytes(32, 0), 17),
          Offset(n, -1), Offset(n, -2), n, Offset(n, 1),
          FromHex("8000000000000000000000000000000000000000000000000000000000000000"),
          Bytes(32, 0xFF)};
}

TEST(ScalarMul, EdgeAndRandomScalarsMatchOpenSsl) {
  Rng rng(11);
  std::vector<Bytes> scalars = EdgeScalars();
  for (int i = 0; i < 30; ++i) scalars.push_back(rng.RandomBytes(32));
  // One random multiple of G serves as P for all scalars, so a failure on a single k points to
  // that scalar and not to the point.
  const Bytes p = OpenSslMul(rng.RandomBytes(32));
  const Aff pa = AffineOf(p);
  for (const Bytes& k : scalars) {
    Jac r;
    ScalarMulBase(r, ScalarOf(k));
    // For k = 0 and k = n both sides must yield the empty string, which is how infinity is shown.
    EXPECT_EQ(ToHex(AffineBytes(r)), ToHex(OpenSslMul(k))) << "k G, k = " << ToHex(k);
    ScalarMul(r, ScalarOf(k), pa);
    EXPECT_EQ(ToHex(AffineBytes(r)), ToHex(OpenSslMul(k, &p))) << "k P, k = " << ToHex(k);
  }
}

TEST(ScalarMul, DoubleScalarMatchesOpenSsl) {
  Rng rng(12);
  const std::vector<Bytes> edge = EdgeScalars();
  const int nEdge = static_cast<int>(edge.size());
  // With ten edge scalars this makes 60 rounds: 0 to 9 take s from the edge list, 40 to 49 take t
  // from it, and 50 to 59 use P = G with s = t. The rest are fully random.
  for (int i = 0; i < 40 + 2 * nEdge; ++i) {
    // Edge values of s, then of t, then P = G with s = t, where both terms
    // add the same point in the shared chain of doublings.
    const bool tEdge = i >= 40 && i < 40 + nEdge, sameG = i >= 40 + nEdge;
    const Bytes s = i < nEdge ? edge[i] : rng.RandomBytes(32);
    const Bytes t = tEdge ? edge[i - 40] : sameG ? s : rng.RandomBytes(32);
    const Bytes p = OpenSslMul(sameG ? Offset(Bytes(32, 0), 1) : rng.RandomBytes(32));
    // s G + t P with OpenSSL's EC_POINT_mul on both terms.
    BnCtx ctx(BN_CTX_new());
    Point want(EC_POINT_new(Sm2Group())), pp(EC_POINT_new(Sm2Group()));
    Bn x = BnFromBytes(Bytes(p.begin(), p.begin() + 32)), y = BnFromBytes(Bytes(p.begin() + 32, p.end()));
    EC_POINT_set_affine_coordinates(Sm2Group(), pp.get(), x.get(), y.get(), ctx.get());
    // EC_POINT_mul computes both terms in one call: s times the group's generator plus t times pp.
    EC_POINT_mul(Sm2Group(), want.get(), BnFromBytes(s).get(), pp.get(), BnFromBytes(t).get(), ctx.get());
    // This needs a finite sum. At least one scalar in each round is random, so infinity is not
    // expected. x and y held the coordinates of P until now and are reused for the result.
    EC_POINT_get_affine_coordinates(Sm2Group(), want.get(), x.get(), y.get(), ctx.get());
    Bytes w = BnToBytes(x.get(), 32);
    const Bytes wy = BnToBytes(y.get(), 32);
    w.insert(w.end(), wy.begin(), wy.end());
    Jac r;
    DoubleScalarMul_vartime(r, ScalarOf(s), ScalarOf(t), AffineOf(p));
    EXPECT_EQ(ToHex(AffineBytes(r)), ToHex(w));
    for (const std::size_t b : RunningBackends()) {
      // The public function was checked just above; here the same inputs go straight to each
      // back-end's own version.
      GetFieldBackend(b).doubleScalarMul(r, ScalarOf(s), ScalarOf(t), AffineOf(p));
      EXPECT_EQ(ToHex(AffineBytes(r)), ToHex(w)) << GetFieldBackend(b).name << " " << i;
    }
  }
}

// Every addition routine on its exceptional inputs.
using AddFn = void (*)(Jac&, const Jac&, const Jac&);
// Gives PointAddAffine the signature of AddFn so that it shares the test below. An affine point
// can't express infinity, so the result of ToAffine is handed on as the flag that tells the
// routine to treat b as infinity.
void AddAffineAdapter(Jac& r, const Jac& a, const Jac& b) {
  Aff ba;
  const std::uint64_t inf = ToAffine(ba, b);
  PointAddAffine(r, a, ba, inf);
}

// (l^2 x, l^3 y, l): the same point with Z other than 1.
Jac Scaled(const Aff& a, const Fe& l) {
  Jac r;
  Fe l2;
  FeSqr(l2, l);
  FeMul(r.x, a.x, l2);
  // l2 turns from l^2 into l^3 here, so x has to be computed before this line and y after it.
  FeMul(l2, l2, l);
  FeMul(r.y, a.y, l2);
  r.z = l;
  return r;
}

// Adds scalars modulo n. Because k1 G + k2 G = (k1 + k2) G, OpenSslMul of this sum is the expected
// result of a point addition.
Bytes Sum(const Bytes& k1, const Bytes& k2) {
  Bn a = BnFromBytes(k1), b = BnFromBytes(k2), r(BN_new());
  BN_mod_add(r.get(), a.get(), b.get(), BnFromBytes(GroupOrder()).get(), BnCtx(BN_CTX_new()).get());
  return BnToBytes(r.get(), 32);
}

class PointAddition : public ::testing::TestWithParam<AddFn> {};

// The usual addition formula divides out the difference of the x coordinates, which is zero for P
// + P and P + (-P), and Z = 0 marks an operand at infinity. Each routine must detect these cases
// and still give the right point.
TEST_P(PointAddition, HandlesEqualNegativeAndInfiniteOperands) {
  const AddFn add = GetParam();
  Rng rng(13);
  for (int iter = 0; iter < 10; ++iter) {
    const Bytes k1 = rng.RandomBytes(32), k2 = rng.RandomBytes(32);
    const Bytes n = GroupOrder();
    Bn negk(BN_new());
    // n - k1 modulo n is the scalar of -P, so the sum with P must be infinity.
    BN_mod_sub(negk.get(), BnFromBytes(n).get(), BnFromBytes(k1).get(), BnFromBytes(n).get(),
               BnCtx(BN_CTX_new()).get());
    Fe l;
    Bytes lb = rng.RandomBytes(32);
    // A top byte of 0x12 keeps l below p, whose top byte is 0xFF, and also makes sure that it
    // isn't zero.
    lb[0] = 0x12;
    FeFromBytes(l, lb.data());
    // p and pAffine are the same point with different Z, so a routine that compared raw
    // coordinates would miss that they are equal.
    const Jac p = Scaled(AffineOf(OpenSslMul(k1)), l);
    const Jac pAffine = ToJac(AffineOf(OpenSslMul(k1)));
    const Jac q = ToJac(AffineOf(OpenSslMul(k2)));
    const Jac neg = ToJac(AffineOf(OpenSslMul(BnToBytes(negk.get(), 32))));
    // All-zero coordinates include Z = 0, which makes this the point at infinity.
    const Jac inf{};
    Jac r;
    add(r, p, pAffine);
    EXPECT_EQ(ToHex(AffineBytes(r)), ToHex(OpenSslMul(Sum(k1, k1)))) << "P + P";
    add(r, p, neg);
    EXPECT_EQ(AffineBytes(r), Bytes{}) << "P + (-P)";
    add(r, p, q);
    EXPECT_EQ(ToHex(AffineBytes(r)), ToHex(OpenSslMul(Sum(k1, k2)))) << "P + Q";
    add(r, inf, q);
    EXPECT_EQ(ToHex(AffineBytes(r)), ToHex(OpenSslMul(k2))) << "O + Q";
    add(r, p, inf);
    EXPECT_EQ(ToHex(AffineBytes(r)), ToHex(OpenSslMul(k1))) << "P + O";
    add(r, inf, inf);
    EXPECT_EQ(AffineBytes(r), Bytes{}) << "O + O";
    // Doubling is called directly on a point whose Z isn't 1, and must agree with the P + P result
    // above.
    PointDouble(r, p);
    EXPECT_EQ(ToHex(AffineBytes(r)), ToHex(OpenSslMul(Sum(k1, k1)))) << "2P";
  }
}

INSTANTIATE_TEST_SUITE_P(Routines, PointAddition,
                         ::testing::Values(&PointAdd, &PointAdd_vartime, &AddAffineAdapter));

// ---- Public points ----------------------------------------------------------

struct PointCase {
  const char* name;
  int fault;  // 0 valid, 1 (0, 0), 2 x = p, 3 y + p, 4 off the curve
  bool valid;
};

// Starts from a fresh valid key and spoils one property, so a refusal can be traced to that
// property. Fault 0 returns the key as it is.
SM2PublicKeyRecord FaultyPoint(int fault) {
  Sm2Key key = NewSm2Key();
  SM2PublicKeyRecord r = key.pub;
  const Bytes p = FieldPrime();
  switch (fault) {
    case 1: std::memset(r.x, 0, 32); std::memset(r.y, 0, 32); break;
    // p is congruent to 0 but is not a canonical coordinate, so it must be refused before any
    // reduction hides the difference.
    case 2: std::memcpy(r.x, p.data(), 32); break;
    case 3: {
      // y + p is the same residue but not a canonical coordinate.
      Bn y = BnFromBytes(Bytes(r.y, r.y + 32));
      BN_add(y.get(), y.get(), BnFromBytes(p).get());
      // The sum fits in 32 bytes only when y is below 2^256 - p, roughly 2^224. For larger y the
      // value p itself is written, which is out of range too.
      if (BN_num_bytes(y.get()) > 32) std::memcpy(r.y, p.data(), 32);
      else BN_bn2binpad(y.get(), r.y, 32);
      break;
    }
    // For a given x the curve has only y and p - y, so a value one away from y is off the curve,
    // barring a negligible coincidence.
    case 4: r.y[31] ^= 1; break;
    default: break;
  }
  return r;
}

class PublicPoint : public ::testing::TestWithParam<PointCase> {};

TEST_P(PublicPoint, EncryptAndVerifyRejectInvalidPoints) {
  const SM2PublicKeyRecord pub = FaultyPoint(GetParam().fault);
  const Bytes msg(5, 0x61);
  // 5 bytes of message need 102 bytes of output, so lack of room can't be the cause of a refusal
  // here.
  Bytes out(200);
  std::uint32_t outLen = static_cast<std::uint32_t>(out.size());
  const std::uint32_t enc = VR_SM2_Encrypt(&pub, msg.data(), 5, out.data(), &outLen);
  // r = s = 1 lies in the allowed range. Verification therefore gets as far as the signature
  // equation with a valid key and reports a mismatch, while kSm2Invalid can only come from the
  // key.
  const Bytes e(32, 0x11), sig = Offset(Bytes(32, 0), 1);
  Bytes rs = sig;
  rs.insert(rs.end(), sig.begin(), sig.end());
  const std::uint32_t ver = VR_SM2_Verify(&pub, e.data(), 32, rs.data(), 64);
  if (GetParam().valid) {
    EXPECT_EQ(enc, 0u);
    EXPECT_EQ(ver, kSm2SignatureMismatch);
  } else {
    EXPECT_EQ(enc, kSm2Invalid);
    EXPECT_EQ(ver, kSm2Invalid);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, PublicPoint,
                         ::testing::Values(PointCase{"Valid", 0, true}, PointCase{"Origin", 1, false},
                                           PointCase{"XEqualsP", 2, false}, PointCase{"YPlusP", 3, false},
                                           PointCase{"OffCurve", 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Verification -----------------------------------------------------------

TEST(Sm2Verify, AcceptsOpenSslSignaturesAndRejectsAlteredOnes) {
  Rng rng(21);
  for (int iter = 0; iter < 60; ++iter) {
    const Sm2Key key = NewSm2Key();
    const Bytes e = rng.RandomBytes(32);
    const Bytes sig = SignDigest(key, e);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(VR_SM2_Verify(&key.pub, e.data(), 32, sig.data(), 64), 0u);

    Bytes badE = e;
    badE[rng.Below(32)] ^= static_cast<std::uint8_t>(1 << rng.Below(8));
    // The flip changes e by a power of two, which is never a multiple of the odd order n. So e +
    // x1 can't match r any more, and a mismatch is certain.
    EXPECT_EQ(VR_SM2_Verify(&key.pub, badE.data(), 32, sig.data(), 64), kSm2SignatureMismatch);
    Bytes badSig = sig;
    badSig[rng.Below(64)] ^= static_cast<std::uint8_t>(1 << rng.Below(8));
    // Only non-zero is required: the flipped bit may push r or s out of [1, n - 1], giving
    // kSm2Invalid, or leave it in range, giving a mismatch.
    EXPECT_NE(VR_SM2_Verify(&key.pub, e.data(), 32, badSig.data(), 64), 0u);
    const Sm2Key other = NewSm2Key();
    EXPECT_EQ(VR_SM2_Verify(&other.pub, e.data(), 32, sig.data(), 64), kSm2SignatureMismatch);
    for (const std::size_t b : RunningBackends()) {
      const char* name = GetFieldBackend(b).name;
      // The same four signatures go through each back-end, so that they must agree on acceptance
      // as well as on the reason for rejection.
      EXPECT_EQ(VerifyWith(b, key.pub, e.data(), sig.data()), 0u) << name;
      EXPECT_EQ(VerifyWith(b, key.pub, badE.data(), sig.data()), kSm2SignatureMismatch) << name;
      EXPECT_NE(VerifyWith(b, key.pub, e.data(), badSig.data()), 0u) << name;
      EXPECT_EQ(VerifyWith(b, other.pub, e.data(), sig.data()), kSm2SignatureMismatch) << name;
    }
  }
}

// r and s at the ends of [1, n - 1] and the lengths of e and the signature.
constexpr int kKeep = 1000000;  // leave the real value
// Writes 32 zero bytes. Like kKeep and kFive, it lies far from the real deltas in the table, which
// run from -5 to 0, so it can't be taken for one.
constexpr int kZero = -1000000;
constexpr int kFive = 2000000;  // the value 5

struct VerifyCase {
  const char* name;
  int rDelta;  // r = n + rDelta, kKeep or kZero
  int sDelta;
  // Passed to VR_SM2_Verify as they stand while the buffers remain 32 and 64 bytes long. The
  // lengths 33 and 65 must therefore be refused before anything is read.
  std::uint32_t eLen, sigLen;
  std::uint32_t want;
};

class Sm2VerifyRange : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Sm2VerifyRange, ChecksRangesAndLengths) {
  const VerifyCase& c = GetParam();
  const Sm2Key key = NewSm2Key();
  const Bytes e(32, 0x42);
  Bytes sig = SignDigest(key, e);
  const Bytes n = GroupOrder();
  // Overwrites one half of a genuine signature: offset 0 is r and offset 32 is s. Whatever is kept
  // stays valid, so only the altered half can cause the result.
  auto set = [&](int delta, long off) {
    if (delta == kKeep) return;
    const Bytes v = delta == kZero   ? Bytes(32, 0)
                    : delta == kFive ? Offset(Bytes(32, 0), 5)
                                     : Offset(n, delta);
    std::copy(v.begin(), v.end(), sig.begin() + off);
  };
  set(c.rDelta, 0);
  set(c.sDelta, 32);
  EXPECT_EQ(VR_SM2_Verify(&key.pub, e.data(), c.eLen, sig.data(), c.sigLen), c.want);
}

// RIsNMinus1 is the largest r in range, so it must reach the equation and fail there. RPlusSIsN
// sets r = n - 5 and s = 5: both are in range, but t = r + s is 0 modulo n, and the expected
// answer is a mismatch, not kSm2Invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sm2VerifyRange,
    ::testing::Values(VerifyCase{"Valid", kKeep, kKeep, 32, 64, 0},
                      VerifyCase{"RIsN", 0, kKeep, 32, 64, kSm2Invalid},
                      VerifyCase{"RIsNMinus1", -1, kKeep, 32, 64, kSm2SignatureMismatch},
                      VerifyCase{"RIsZero", kZero, kKeep, 32, 64, kSm2Invalid},
                      VerifyCase{"SIsN", kKeep, 0, 32, 64, kSm2Invalid},
                      VerifyCase{"SIsZero", kKeep, kZero, 32, 64, kSm2Invalid},
                      VerifyCase{"RPlusSIsN", -5, kFive, 32, 64, kSm2SignatureMismatch},
                      VerifyCase{"ShortE", kKeep, kKeep, 31, 64, kSm2Invalid},
                      VerifyCase{"LongE", kKeep, kKeep, 33, 64, kSm2Invalid},
                      VerifyCase{"ShortSignature", kKeep, kKeep, 32, 63, kSm2Invalid},
                      VerifyCase{"LongSignature", kKeep, kKeep, 32, 65, kSm2Invalid}),
    [](const auto& info) { return std::string(info.param.name); });

// x1 of (x1, y1) = s G + t P lies in [n, p) for about one point in 2^128:
// such signatures are made by choosing the point R first, then r from e and
// x1, any s, and the key P = (R - s G) / (r + s).
TEST(Sm2Verify, AcceptsSignaturesWhoseX1LiesBetweenNAndP) {
  BnCtx ctx(BN_CTX_new());
  const EC_GROUP* group = Sm2Group();
  Bn n = BnFromBytes(GroupOrder()), p = BnFromBytes(FieldPrime());
  Rng rng(41);
  int made = 0;
  // Tries x1 = n, n + 1, n + 2 and so on until six of them have yielded a signature. Candidates
  // off the curve advance j but not made.
  for (BN_ULONG j = 0; made < 6; ++j) {
    Bn x1(BN_dup(n.get()));
    BN_add_word(x1.get(), j);
    ASSERT_LT(BN_cmp(x1.get(), p.get()), 0);
    Point r1(EC_POINT_new(group));
    // The low bit of j chooses which of the two y values is used, so both parities can occur.
    if (EC_POINT_set_compressed_coordinates(group, r1.get(), x1.get(), static_cast<int>(j & 1), ctx.get()) != 1) {
      // The failed attempt leaves an entry in OpenSSL's error queue, which would otherwise linger
      // and could be mistaken for a later failure.
      ERR_clear_error();
      continue;  // x1 is no x coordinate of the curve
    }
    const Bytes e = rng.RandomBytes(32);
    Bn rb(BN_new()), sb(BN_new()), tb(BN_new()), tinv(BN_new()), negS(BN_new());
    // r = (e + x1) mod n. Since x1 = n + j, r - e is only j modulo n, so a verifier that compares
    // it with x1 must allow for the extra n. Ordinary signatures practically never reach this
    // case.
    BN_mod_add(rb.get(), BnFromBytes(e).get(), x1.get(), n.get(), ctx.get());
    Bn sraw = BnFromBytes(rng.RandomBytes(32));
    BN_nnmod(sb.get(), sraw.get(), n.get(), ctx.get());
    BN_mod_add(tb.get(), rb.get(), sb.get(), n.get(), ctx.get());
    // r and s must lie in [1, n - 1], and t = r + s must have an inverse, because the key is
    // computed by dividing by it.
    ASSERT_FALSE(BN_is_zero(rb.get()) || BN_is_zero(sb.get()) || BN_is_zero(tb.get()));
    BN_mod_inverse(tinv.get(), tb.get(), n.get(), ctx.get());
    BN_mod_sub(negS.get(), n.get(), sb.get(), n.get(), ctx.get());
    Point q(EC_POINT_new(group)), pk(EC_POINT_new(group));
    // q = (-s) G + 1 * R, that is R - s G. Multiplying it by 1 / t on the next line gives P, so
    // that s G + t P comes back to R when verified.
    EC_POINT_mul(group, q.get(), negS.get(), r1.get(), BN_value_one(), ctx.get());
    EC_POINT_mul(group, pk.get(), nullptr, q.get(), tinv.get(), ctx.get());
    Bn px(BN_new()), py(BN_new());
    EC_POINT_get_affine_coordinates(group, pk.get(), px.get(), py.get(), ctx.get());
    SM2PublicKeyRecord pub{256, {}, {}};
    BN_bn2binpad(px.get(), pub.x, 32);
    BN_bn2binpad(py.get(), pub.y, 32);
    Bytes sig = BnToBytes(rb.get(), 32);
    const Bytes sbytes = BnToBytes(sb.get(), 32);
    sig.insert(sig.end(), sbytes.begin(), sbytes.end());

    EXPECT_EQ(VR_SM2_Verify(&pub, e.data(), 32, sig.data(), 64), 0u) << "x1 = n + " << j;
    // Another e gives another R: the match above is no accident.
    const Bytes eAlt = Offset(e, 1);
    // r, s and the key are unchanged, so s G + t P is still the same point; only e + x1 moves by
    // one and no longer equals r.
    EXPECT_EQ(VR_SM2_Verify(&pub, eAlt.data(), 32, sig.data(), 64), kSm2SignatureMismatch);
    for (const std::size_t b : RunningBackends()) {
      EXPECT_EQ(VerifyWith(b, pub, e.data(), sig.data()), 0u) << GetFieldBackend(b).name << " x1 = n + " << j;
      EXPECT_EQ(VerifyWith(b, pub, eAlt.data(), sig.data()), kSm2SignatureMismatch) << GetFieldBackend(b).name;
    }
    ++made;
  }
}

// ---- Z value ------------------------------------------------------------------

Bytes OpenSslZ(const SM2PublicKeyRecord& pub, const std::string& id) {
  // Builds SM3(ENTL || ID || a || b || xG || yG || xA || yA) with OpenSSL's own curve parameters,
  // so a wrong constant on our side would show up as a difference.
  BnCtx ctx(BN_CTX_new());
  Bn p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  EC_GROUP_get_curve(Sm2Group(), p.get(), a.get(), b.get(), ctx.get());
  EC_POINT_get_affine_coordinates(Sm2Group(), EC_GROUP_get0_generator(Sm2Group()), gx.get(), gy.get(), ctx.get());
  Bytes in(2 + id.size());
  // ENTL is the bit count, high byte first. A 16-byte ID has 128 bits and gives 00 80; 200 bytes
  // have 1600 bits and give 06 40, which makes both bytes count.
  in[0] = static_cast<std::uint8_t>(id.size() * 8 >> 8);
  in[1] = static_cast<std::uint8_t>(id.size() * 8);
  std::copy(id.begin(), id.end(), in.begin() + 2);
  for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) {
    // Each number is padded to 32 bytes, since dropping a leading zero would change the hashed
    // string.
    const Bytes vb = BnToBytes(v, 32);
    in.insert(in.end(), vb.begin(), vb.end());
  }
  in.insert(in.end(), pub.x, pub.x + 32);
  in.insert(in.end(), pub.y, pub.y + 32);
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sm3(), nullptr);
  return out;
}

class Sm2Z : public ::testing::TestWithParam<std::string> {};

TEST_P(Sm2Z, MatchesOpenSslAndVerifiesItsMessageSignatures) {
  const std::string id = GetParam();
  Rng rng(id.size());
  for (int iter = 0; iter < 10; ++iter) {
    const Sm2Key key = NewSm2Key();
    std::uint8_t z[32];
    ASSERT_EQ(VR_SM2_GetZ(&key.pub, reinterpret_cast<const std::uint8_t*>(id.data()),
                          static_cast<std::uint32_t>(id.size()), z), 0u);
    EXPECT_EQ(ToHex(z, 32), ToHex(OpenSslZ(key.pub, id)));

    // OpenSSL signs SM3(Z || M) itself; we verify with our Z and SM3.
    const Bytes msg = rng.RandomBytes(rng.Below(100));
    const Bytes sig = SignMessage(key, id, msg);
    ASSERT_EQ(sig.size(), 64u);
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, z, 32);
    SM3_Update(&ctx, msg.data(), static_cast<std::uint32_t>(msg.size()));
    std::uint8_t e[32];
    SM3_Final(&ctx, e);
    EXPECT_EQ(VR_SM2_Verify(&key.pub, e, 32, sig.data(), 64), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ids, Sm2Z, ::testing::Values(std::string(), std::string("1234567812345678"),
                                                      std::string(200, 'x')));

// ENTL is the ID's length in bits in 16 bits: 8191 bytes is the most.
TEST(Sm2ZLimits, IdsTooLongForEntlAreRefused) {
  const Sm2Key key = NewSm2Key();
  const std::string longest(kSm2MaxIdLen, 'y');
  // Pins the constant itself: 8191 * 8 = 65528 still fits in 16 bits, and one byte more would not.
  ASSERT_EQ(longest.size(), 8191u);
  std::uint8_t z[32];
  ASSERT_EQ(VR_SM2_GetZ(&key.pub, reinterpret_cast<const std::uint8_t*>(longest.data()), 8191, z), 0u);
  EXPECT_EQ(ToHex(z, 32), ToHex(OpenSslZ(key.pub, longest)));

  // 8192 bytes are 65536 bits, which ENTL would give as 0; 2^29 bytes wrap
  // the bit count of 32 bits to 0.
  const std::string tooLong(8193, 'y');
  // The buffer holds 8193 bytes while two of these lengths claim far more, so the refusal has to
  // come from the length alone, before the ID is read.
  for (const std::uint32_t len : {8192u, 8193u, 0x20000000u, 0xFFFFFFFFu}) {
    std::uint8_t untouched[32];
    // The fill pattern shows that a refused call leaves the output as it was.
    std::memset(untouched, 0xA5, sizeof untouched);
    EXPECT_EQ(VR_SM2_GetZ(&key.pub, reinterpret_cast<const std::uint8_t*>(tooLong.data()), len, untouched),
              kSm2Invalid)
        << len;
    EXPECT_EQ(Bytes(untouched, untouched + 32), Bytes(32, 0xA5)) << len;
  }
}

// ---- Encryption -------------------------------------------------------------

TEST(Sm2Encrypt, OpenSslDecryptsOurCipherTexts) {
  Rng rng(31);
  // The key stream comes in 32-byte SM3 blocks, so 31, 32 and 33 lie on both sides of the first
  // block boundary, and 64 fills two blocks exactly.
  for (std::uint32_t len : {1u, 2u, 31u, 32u, 33u, 64u, 100u, 300u}) {
    const Sm2Key key = NewSm2Key();
    const Bytes msg = rng.RandomBytes(len);
    // The overhead of 97 bytes is 1 for the 04 prefix, 64 for the point C1 and 32 for the hash C3.
    // The ten spare bytes make sure that outLen is set to the true length and not merely left
    // alone.
    Bytes out(len + 97 + 10);
    std::uint32_t outLen = static_cast<std::uint32_t>(out.size());
    ASSERT_EQ(VR_SM2_Encrypt(&key.pub, msg.data(), len, out.data(), &outLen), 0u);
    ASSERT_EQ(outLen, len + 97);
    out.resize(outLen);
    EXPECT_EQ(out[0], 0x04);
    const auto plain = OpenSslDecrypt(key, out);
    ASSERT_TRUE(plain.has_value()) << "length " << len;
    EXPECT_EQ(ToHex(*plain), ToHex(msg));
  }
}

// The cipher text for a fixed nonce, built from OpenSSL's point
// multiplication and SM3.
Bytes ReferenceCipher(const SM2PublicKeyRecord& pub, const Bytes& k, const Bytes& msg) {
  const Bytes pb = PubBytes(pub);
  // C1 = k G is sent; x2y2 = k P is the shared point, which the holder of the private key recovers
  // as d C1.
  const Bytes c1 = OpenSslMul(k), x2y2 = OpenSslMul(k, &pb);
  Bytes t;
  // The counter starts at 1 and is appended in 4 big-endian bytes. A message of 33 bytes takes two
  // blocks, and the 31 surplus bytes of t go unused.
  for (std::uint32_t ct = 1; t.size() < msg.size(); ++ct) {
    Bytes in = x2y2;
    for (int sh = 24; sh >= 0; sh -= 8) in.push_back(static_cast<std::uint8_t>(ct >> sh));
    Bytes h(32);
    unsigned int hl = 0;
    EVP_Digest(in.data(), in.size(), h.data(), &hl, EVP_sm3(), nullptr);
    t.insert(t.end(), h.begin(), h.end());
  }
  Bytes out = {0x04};
  out.insert(out.end(), c1.begin(), c1.end());
  for (std::size_t i = 0; i < msg.size(); ++i) out.push_back(msg[i] ^ t[i]);
  // C3 = SM3(x2 || M || y2): the message sits between the two coordinates, so x2y2 has to be split
  // in half.
  Bytes c3in(x2y2.begin(), x2y2.begin() + 32);
  c3in.insert(c3in.end(), msg.begin(), msg.end());
  c3in.insert(c3in.end(), x2y2.begin() + 32, x2y2.end());
  Bytes h(32);
  unsigned int hl = 0;
  EVP_Digest(c3in.data(), c3in.size(), h.data(), &hl, EVP_sm3(), nullptr);
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

TEST(Sm2Encrypt, FixedNonceMatchesReference) {
  Rng rng(32);
  // 1 and n - 1 are the ends of the allowed nonce range.
  std::vector<Bytes> nonces = {Offset(Bytes(32, 0), 1), Offset(GroupOrder(), -1)};
  for (int i = 0; i < 20; ++i) nonces.push_back(rng.RandomBytes(32));
  for (const Bytes& k : nonces) {
    // Random strings may be n or above, which are not valid nonces; these are skipped.
    if (BN_cmp(BnFromBytes(k).get(), BnFromBytes(GroupOrder()).get()) >= 0) continue;
    const Sm2Key key = NewSm2Key();
    const Bytes msg = rng.RandomBytes(1 + rng.Below(80));
    Bytes out(msg.size() + 97);
    const Bytes ref = ReferenceCipher(key.pub, k, msg);
    // A key stream of zeros (C2 equal to the message: 1 in 256 for one byte)
    // is refused, so that the caller draws another nonce.
    const bool zeroStream = std::equal(msg.begin(), msg.end(), ref.begin() + 65);
    ASSERT_EQ(EncryptWithNonce(key.pub, k.data(), msg.data(), static_cast<std::uint32_t>(msg.size()), out.data()),
              !zeroStream);
    if (!zeroStream) {
      EXPECT_EQ(ToHex(out), ToHex(ref));
    }
  }
}

struct RoomCase {
  const char* name;
  std::uint32_t mlen;
  // A negative value makes the offered room too small; -1 with 40 bytes of message offers 136 of
  // the 137 needed.
  int roomDelta;  // room = 97 + mlen + roomDelta
  std::uint32_t want;
};

class Sm2EncryptRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(Sm2EncryptRoom, ReportsNeededLength) {
  const RoomCase& c = GetParam();
  const Sm2Key key = NewSm2Key();
  // The extra byte means that the vector is never empty, so data() points at real storage even
  // when mlen is 0.
  const Bytes msg(c.mlen + 1, 0x33);
  Bytes out(c.mlen + 200, 0xCC);
  std::uint32_t outLen = static_cast<std::uint32_t>(static_cast<int>(97 + c.mlen) + c.roomDelta);
  EXPECT_EQ(VR_SM2_Encrypt(&key.pub, msg.data(), c.mlen, out.data(), &outLen), c.want);
  // The needed length is reported on success and on refusal alike, so a caller can allocate that
  // much and call again.
  EXPECT_EQ(outLen, 97 + c.mlen);
  if (c.want == 0) {
    // The buffer is larger than the room announced, which lets the test look at the first byte
    // after the cipher text.
    EXPECT_EQ(out[97 + c.mlen], 0xCC) << "wrote past the cipher text";
  }
}

// EmptyMessage offers 107 bytes where 97 would be reported as needed, yet kSm2BufferTooSmall is
// expected: with no message the answer does not depend on the room.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sm2EncryptRoom,
    ::testing::Values(RoomCase{"OneByteGives98", 1, 0, 0}, RoomCase{"Exact", 40, 0, 0},
                      RoomCase{"OneShort", 40, -1, kSm2BufferTooSmall},
                      RoomCase{"EmptyMessage", 0, 10, kSm2BufferTooSmall}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- KDF and key generation -------------------------------------------------

TEST(Sm2Kdf, CounterBlocksAndTruncation) {
  const Bytes z = FromHex("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
  // One block is SM3(Z || 00 00 00 ct). A one-byte counter is enough because the longest output
  // below needs three blocks.
  auto block = [&](std::uint8_t ct) {
    Bytes in = z;
    in.insert(in.end(), {0, 0, 0, ct});
    Bytes h(32);
    unsigned int hl = 0;
    EVP_Digest(in.data(), in.size(), h.data(), &hl, EVP_sm3(), nullptr);
    return h;
  };
  // 70 bytes take three blocks, 96 bytes, of which the last 26 are cut off; 32 and 64 end exactly
  // on a block.
  for (std::uint32_t klen : {1u, 32u, 33u, 64u, 70u}) {
    Bytes want;
    for (std::uint8_t ct = 1; want.size() < klen; ++ct) {
      const Bytes h = block(ct);
      want.insert(want.end(), h.begin(), h.end());
    }
    want.resize(klen);
    // The extra byte must keep its value 0xAA, which shows that SM2_KDF stops at klen even when
    // the last block is cut short.
    Bytes got(klen + 1, 0xAA);
    SM2_KDF(z.data(), static_cast<std::uint32_t>(z.size()), got.data(), klen);
    EXPECT_EQ(got[klen], 0xAA);
    got.resize(klen);
    EXPECT_EQ(ToHex(got), ToHex(want)) << klen;
  }
}

TEST(Sm2GenKey, PublicPointIsDTimesG) {
  // d must lie in [1, n - 2]. n - 1 is excluded because SM2 signing inverts 1 + d, which would be
  // 0 modulo n.
  const Bytes nm2 = Offset(GroupOrder(), -2);
  Bytes previous;
  for (int iter = 0; iter < 20; ++iter) {
    SM2PrivateKeyRecord pri{};
    SM2PublicKeyRecord pub{};
    ASSERT_EQ(VR_SM2_GenKey(&pri, &pub), 0u);
    EXPECT_EQ(pri.bitLen, 256u);
    EXPECT_EQ(pub.bitLen, 256u);
    const Bytes d(pri.d, pri.d + 32);
    EXPECT_FALSE(BN_is_zero(BnFromBytes(d).get()));
    EXPECT_LE(BN_cmp(BnFromBytes(d).get(), BnFromBytes(nm2).get()), 0);
    // Two equal keys in a row would mean that the random source repeats itself. The first round
    // compares with an empty string and so passes.
    EXPECT_NE(d, previous);
    EXPECT_EQ(ToHex(PubBytes(pub)), ToHex(OpenSslMul(d)));
    previous = d;
  }
}

}  // namespace

namespace {

// The fixed-base table is built at first use; threads racing to it must all
// get correct results (run under TSan too).
TEST(Sm2Threads, ConcurrentFirstUseIsSafe) {
  std::vector<std::thread> threads;
  // Worker threads only count failures, and the single assertion is made after the joins. The
  // counter is atomic because four threads may increment it at once.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Running this test alone makes sure that the table isn't yet built when the threads start;
      // the later rounds then read the finished table at the same time.
      for (int i = 0; i < 5; ++i) {
        SM2PrivateKeyRecord pri{};
        SM2PublicKeyRecord pub{};
        if (VR_SM2_GenKey(&pri, &pub) != 0 ||
            ToHex(PubBytes(pub)) != ToHex(OpenSslMul(Bytes(pri.d, pri.d + 32))))
          ++failures;
      }
    });
  // The threads hold failures by reference, so all must have ended before it is read and goes out
  // of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
