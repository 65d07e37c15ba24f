// Constant-time check of the secret-scalar paths, meant to run under
// valgrind's memcheck (the way BoringSSL checks constant time): the secret
// inputs are marked undefined, so a branch or a memory index that depends on
// them shows up as a memcheck error. Results that are public by design (the
// public point, the cipher text) are marked defined again before they are
// compared. Random bytes come from a fixed-seed generator behind a getrandom
// wrapped at link time, so every run draws the same values.
//
// Run outside valgrind it still checks the results; exits 0 when all agree.
#include <sys/types.h>
#include <valgrind/memcheck.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ct.h"
#include "sm2.h"
#include "sm2_point.h"
#include "sm3.h"

using namespace zd::crypto::sm2;

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++g_failures;
  }
}

void Secret(void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void Public(void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

// SplitMix64 from a fixed seed.
std::uint64_t g_state = 0x5EED0F5C7C4ECC01ull;
std::uint64_t Next() {
  std::uint64_t z = (g_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void Fill(std::uint8_t* out, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(Next() >> 56);
}

// Bytes the next getrandom calls hand out before the generator takes over,
// and a defined copy of the last draw, for the reference computations.
std::vector<std::uint8_t> g_script;
std::uint8_t g_lastDraw[32];

}  // namespace

// Everything the library draws is secret from the moment it is drawn.
extern "C" ssize_t __wrap_getrandom(void* buf, size_t len, unsigned) {
  auto* out = static_cast<std::uint8_t*>(buf);
  const std::size_t scripted = g_script.size() < len ? g_script.size() : len;
  std::memcpy(out, g_script.data(), scripted);
  g_script.erase(g_script.begin(), g_script.begin() + static_cast<std::ptrdiff_t>(scripted));
  Fill(out + scripted, len - scripted);
  if (len == sizeof g_lastDraw) std::memcpy(g_lastDraw, out, len);
  Secret(out, len);
  return static_cast<ssize_t>(len);
}

// The library's declassification points: a decision computed from secrets
// that is public by design (the rejection of a drawn scalar).
extern "C" void __wrap_zd_crypto_declassify(void* p, std::size_t n) { Public(p, n); }

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::uint8_t kNBytes[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
    0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};

Bytes Scalar(std::uint64_t low) {
  Bytes b(32, 0);
  for (int i = 0; i < 8; ++i) b[31 - i] = static_cast<std::uint8_t>(low >> (8 * i));
  return b;
}

// n - small, big-endian (small below 0x23).
Bytes NMinus(std::uint8_t small) {
  Bytes b(kNBytes, kNBytes + 32);
  b[31] = static_cast<std::uint8_t>(b[31] - small);
  return b;
}

Bytes RandomBytes() {
  Bytes b(32);
  Fill(b.data(), b.size());
  return b;
}

// x || y of a point, or empty for the point at infinity; the point is
// public by now.
Bytes AffineBytes(const Jac& p) {
  Aff a;
  const std::uint64_t inf = ToAffine(a, p);
  Bytes out(64);
  PointToBytes(out.data(), out.data() + 32, a);
  Public(out.data(), out.size());
  std::uint64_t pubInf = inf;
  Public(&pubInf, sizeof pubInf);
  if (pubInf != 0) return {};
  return out;
}

// s G + t P by the variable-time multiplication, on public copies.
Bytes ReferenceMul(const Bytes& s, const Bytes& t, const Aff& p) {
  Sc ss, ts;
  ScFromBytesReduce(ss, s.data());
  ScFromBytesReduce(ts, t.data());
  Jac r;
  DoubleScalarMul_vartime(r, ss, ts, p);
  return AffineBytes(r);
}

Aff AffineFromBytes(const Bytes& xy) {
  Aff a;
  Check(xy.size() == 64 && PointFromBytes(a, xy.data(), xy.data() + 32) != 0, "valid point");
  return a;
}

SM2PublicKeyRecord Record(const Bytes& xy) {
  SM2PublicKeyRecord rec{};
  rec.bitLen = 256;
  std::memcpy(rec.x, xy.data(), 32);
  std::memcpy(rec.y, xy.data() + 32, 32);
  return rec;
}

// C1 C2 C3 for the nonce k, from the variable-time multiplication.
Bytes ReferenceEncrypt(const Bytes& pub, const Bytes& k, const Bytes& msg) {
  const Bytes zero(32, 0);
  const Bytes c1 = ReferenceMul(k, zero, kG);
  const Bytes x2y2 = ReferenceMul(zero, k, AffineFromBytes(pub));
  Bytes out(1 + 64 + msg.size() + 32);
  out[0] = 0x04;
  std::memcpy(out.data() + 1, c1.data(), 64);
  std::uint8_t* c2 = out.data() + 65;
  SM2_KDF(x2y2.data(), 64, c2, static_cast<std::uint32_t>(msg.size()));
  for (std::size_t i = 0; i < msg.size(); ++i) c2[i] ^= msg[i];
  SM3_CTX ctx;
  SM3_Init(&ctx);
  SM3_Update(&ctx, x2y2.data(), 32);
  SM3_Update(&ctx, msg.data(), static_cast<std::uint32_t>(msg.size()));
  SM3_Update(&ctx, x2y2.data() + 32, 32);
  SM3_Final(&ctx, c2 + msg.size());
  return out;
}

// k G for a secret k.
void CheckBaseMul(const Bytes& k) {
  Bytes secret = k;
  Secret(secret.data(), secret.size());
  Sc s;
  ScFromBytesReduce(s, secret.data());
  Jac r;
  ScalarMulBase(r, s);
  Check(AffineBytes(r) == ReferenceMul(k, Bytes(32, 0), kG), "k G");
}

// k P for a secret k and a public P.
void CheckMul(const Bytes& k, const Aff& p) {
  Bytes secret = k;
  Secret(secret.data(), secret.size());
  Sc s;
  ScFromBytesReduce(s, secret.data());
  Jac r;
  ScalarMul(r, s, p);
  Check(AffineBytes(r) == ReferenceMul(Bytes(32, 0), k, p), "k P");
}

// The range check below n of a secret value, with only its result public.
void CheckRange(const Bytes& k, bool below) {
  Bytes secret = k;
  Secret(secret.data(), secret.size());
  Sc s;
  std::uint64_t mask = ScFromBytes(s, secret.data());
  Public(&mask, sizeof mask);
  Check((mask != 0) == below, "range check below n");
}

// Encryption with a given secret nonce.
void CheckEncryptWithNonce(const Bytes& pub, const Bytes& k, const Bytes& msg) {
  Bytes secret = k;
  Secret(secret.data(), secret.size());
  Bytes out(msg.size() + kSm2CipherOverhead);
  bool ok = EncryptWithNonce(Record(pub), secret.data(), msg.data(),
                             static_cast<std::uint32_t>(msg.size()), out.data());
  Public(&ok, sizeof ok);
  Public(out.data(), out.size());
  Check(ok && out == ReferenceEncrypt(pub, k, msg), "encryption with a given nonce");
}

// Key generation end to end; d stays secret, a copy is made public for the
// comparison.
Bytes CheckGenKey() {
  SM2PrivateKeyRecord pri{};
  SM2PublicKeyRecord pub{};
  std::uint32_t rc = VR_SM2_GenKey(&pri, &pub);
  Public(&rc, sizeof rc);
  Public(pub.x, sizeof pub.x);
  Public(pub.y, sizeof pub.y);
  Bytes d(pri.d, pri.d + 32);
  Public(d.data(), d.size());
  Bytes xy(pub.x, pub.x + 32);
  xy.insert(xy.end(), pub.y, pub.y + 32);
  Check(rc == kCryptoOk, "key generation succeeds");
  Check(d == Bytes(g_lastDraw, g_lastDraw + 32), "d is the drawn value");
  Check(xy == ReferenceMul(d, Bytes(32, 0), kG), "public key is d G");
  return xy;
}

// Encryption end to end, with the nonce drawn inside.
void CheckEncrypt(const Bytes& pub, const Bytes& msg) {
  const SM2PublicKeyRecord rec = Record(pub);
  Bytes out(msg.size() + kSm2CipherOverhead);
  std::uint32_t len = static_cast<std::uint32_t>(out.size());
  std::uint32_t rc = VR_SM2_Encrypt(&rec, msg.data(), static_cast<std::uint32_t>(msg.size()),
                                    out.data(), &len);
  Public(&rc, sizeof rc);
  Public(out.data(), out.size());
  const Bytes k(g_lastDraw, g_lastDraw + 32);
  Check(rc == kCryptoOk && len == out.size(), "encryption succeeds");
  Check(out == ReferenceEncrypt(pub, k, msg), "cipher text");
}

}  // namespace

int main() {
  const Bytes edges[] = {Scalar(1), Scalar(2), Scalar(0x10), NMinus(1), NMinus(2)};
  for (const Bytes& k : edges) CheckBaseMul(k);
  for (int i = 0; i < 3; ++i) CheckBaseMul(RandomBytes());

  const Aff p = AffineFromBytes(ReferenceMul(Scalar(7), Bytes(32, 0), kG));
  CheckMul(Scalar(1), p);
  CheckMul(NMinus(1), p);
  for (int i = 0; i < 2; ++i) CheckMul(RandomBytes(), p);

  CheckRange(NMinus(1), true);
  CheckRange(Bytes(kNBytes, kNBytes + 32), false);
  CheckRange(RandomBytes(), true);

  const Bytes msg = {'c', 'o', 'n', 's', 't', 'a', 'n', 't', ' ', 't', 'i', 'm', 'e'};
  const Bytes pub = CheckGenKey();
  CheckEncryptWithNonce(pub, RandomBytes(), msg);
  CheckEncrypt(pub, msg);

  // A first draw of n - 1 is out of range for a private key, and of n for a
  // nonce: both are drawn again.
  const Bytes nm1 = NMinus(1);
  g_script.assign(nm1.begin(), nm1.end());
  CheckGenKey();
  g_script.assign(kNBytes, kNBytes + 32);
  CheckEncrypt(pub, msg);
  Check(g_script.empty(), "the scripted draws were used");

  if (g_failures != 0) {
    std::fprintf(stderr, "%d check(s) failed\n", g_failures);
    return 1;
  }
  std::puts("constant-time check: all results agree");
  return 0;
}
