// The libgcrypt back-end (1.10: SM2 on curve sm2p256v1 with the sm2 flag,
// SM3, SM4). Numbers enter and leave as unsigned big-endian magnitudes;
// s-expressions take them as MPIs, since a binary string would be read as
// a signed number.
#include <gcrypt.h>
#include <skf.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "crypto.h"

namespace skfsim::crypto {

namespace {

// Sets gcrypt up once per process; threads that arrive together wait in call_once until it is
// done. The MPI and s-expression helpers below do not call it, so their callers must have done so
// first.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A host that uses libgcrypt itself has set it up already.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    // This call starts the library's own subsystems and must come before the settings that follow;
    // null asks for no minimum version.
    gcry_check_version(nullptr);
    // Nothing of ours reaches the host's output (on Wine the entropy
    // gatherer notes missing disk statistics at every start).
    gcry_set_log_handler([](void*, int, const char*, va_list) {}, nullptr);
    // Secrets live in wiping buffers of ours; no locked pool to run out of.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    // Has to be the last step: it tells gcrypt that the settings above are complete.
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// An owned gcrypt object of type T, released by F.
template <class T, void (*F)(T)>
struct Owned {
  // Null means nothing is owned. Build and scan calls write their result straight into v, so it
  // must still be null then, or the object it held would leak.
  T v = nullptr;
  Owned() = default;
  explicit Owned(T x) : v(x) {}
  // Emptying the source keeps F from running twice on one object when an Owned is returned from a
  // function.
  Owned(Owned&& o) noexcept : v(o.v) { o.v = nullptr; }
  Owned& operator=(Owned&&) = delete;
  Owned(const Owned&) = delete;
  ~Owned() {
    if (v) F(v);
  }
};
using Mpi = Owned<gcry_mpi_t, gcry_mpi_release>;
using Sexp = Owned<gcry_sexp_t, gcry_sexp_release>;
using Point = Owned<gcry_mpi_point_t, gcry_mpi_point_release>;

struct EcCtx {
  gcry_ctx_t c = nullptr;
  EcCtx() {
    Init();
    Require(gcry_mpi_ec_new(&c, nullptr, "sm2p256v1") == 0, SAR_FAIL);
  }
  EcCtx(const EcCtx&) = delete;
  EcCtx& operator=(const EcCtx&) = delete;
  ~EcCtx() { gcry_ctx_release(c); }
};

// gcrypt reports success as 0, so any other value becomes the given SKF code and gcrypt's own
// reason is dropped.
void Ok(gcry_error_t e, ULONG code) {
  if (e) Fail(code);
}

// Leading zero bytes do not survive: 00 05 becomes the number 5. Empty input gives the number zero
// without passing p to gcrypt.
Mpi MpiOf(const std::uint8_t* p, std::size_t n) {
  Mpi out;
  if (n == 0) {
    out.v = gcry_mpi_new(0);
    return out;
  }
  Ok(gcry_mpi_scan(&out.v, GCRYMPI_FMT_USG, p, n, nullptr), SAR_MEMORYERR);
  return out;
}

Mpi MpiOf(const SecureBytes& v) { return MpiOf(v.data(), v.size()); }

// Gives the shortest form: 256 becomes 01 00, and zero becomes an empty buffer, not one zero byte.
// The first print, with no buffer, only measures; the second writes. Callers that need a fixed
// width go through Put.
SecureBytes BytesOf(gcry_mpi_t m) {
  std::size_t len = 0;
  if (gcry_mpi_cmp_ui(m, 0) == 0) return {};
  Ok(gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &len, m), SAR_FAIL);
  SecureBytes out(len);
  Ok(gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &len, m), SAR_FAIL);
  out.resize(len);
  return out;
}

// A coordinate below 2^248 comes out of BytesOf with fewer than 32 bytes, so it is set at the
// right end of its field to keep its value.
void Put(gcry_mpi_t m, std::uint8_t* field, std::size_t n) {
  SecureBytes v = BytesOf(m);
  PutRight(field, n, v.data(), v.size());
}

// The MPI of a named element of s (first value after the name).
Mpi Element(gcry_sexp_t s, const char* name) {
  // The search goes down into nested lists, so callers can name r or n without knowing how deep it
  // lies.
  Sexp e(gcry_sexp_find_token(s, name, 0));
  Require(e.v != nullptr, SAR_FAIL);
  // Index 0 of the list found is the name itself, so the number is at 1.
  Mpi m(gcry_sexp_nth_mpi(e.v, 1, GCRYMPI_FMT_USG));
  Require(m.v != nullptr, SAR_FAIL);
  return m;
}

// ---- SM2 ----

void Octets(const Sm2Pub& pub, std::uint8_t* oct65) {
  // Uncompressed point form: the marker byte, then x, then y. The buffer must hold 1 + 32 + 32 =
  // 65 bytes.
  oct65[0] = 0x04;
  std::memcpy(oct65 + 1, pub.x.data(), 32);
  std::memcpy(oct65 + 33, pub.y.data(), 32);
}

// Turns the projective result of a multiplication into plain x and y. The point at infinity has
// none, so a scalar that is a multiple of the group order ends in SAR_FAIL.
Sm2Pub Affine(gcry_mpi_point_t pt, gcry_ctx_t ctx) {
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  Require(gcry_mpi_ec_get_affine(x.v, y.v, pt, ctx) == 0, SAR_FAIL);  // not at infinity
  Sm2Pub out;
  Put(x.v, out.x.data(), 32);
  Put(y.v, out.y.data(), 32);
  return out;
}

Point PointOf(const Sm2Pub& p) {
  Mpi x = MpiOf(p.x.data(), 32), y = MpiOf(p.y.data(), 32);
  // With z = 1 the projective coordinates equal the affine ones. gcry_mpi_point_set copies all
  // three, so the local MPIs are still freed here.
  Mpi one(gcry_mpi_set_ui(nullptr, 1));
  return Point(gcry_mpi_point_set(nullptr, x.v, y.v, one.v));
}

// Multiplies *p by k32, or the curve's generator when p is null. It does not test that *p lies on
// the curve.
Sm2Pub Mul(const std::uint8_t* k32, const Sm2Pub* p) {
  EcCtx ec;
  Mpi k = MpiOf(k32, 32);
  Point r(gcry_mpi_point_new(0));
  if (p) {
    Point base = PointOf(*p);
    gcry_mpi_ec_mul(r.v, k.v, base.v, ec.c);
  } else {
    // The final 1 asks for a copy of the generator, which g then owns and releases.
    Point g(gcry_mpi_ec_get_point("g", ec.c, 1));
    Require(g.v != nullptr, SAR_FAIL);
    gcry_mpi_ec_mul(r.v, k.v, g.v, ec.c);
  }
  return Affine(r.v, ec.c);
}

// ---- RSA ----

// gcrypt's CRT form takes u = p^-1 mod q; PKCS#1's coefficient is
// q^-1 mod p. With the primes swapped the two agree.
Sexp RsaPrivateKey(const RsaKey& k) {
  // dp and dq are not demanded, since gcrypt's key form has no place for them.
  for (const SecureBytes* f : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.qinv}) Require(!f->empty(), SAR_INVALIDPARAMERR);
  // The swap in numbers: with p = 11 and q = 3, qinv is 4, as 3 * 4 = 12 = 1 mod 11. gcrypt gets p
  // = 3 and q = 11, and its u = 3^-1 mod 11 is the same 4.
  Mpi n = MpiOf(k.n), e = MpiOf(k.e), d = MpiOf(k.d), p = MpiOf(k.q), q = MpiOf(k.p), u = MpiOf(k.qinv);
  Sexp key;
  Ok(gcry_sexp_build(&key.v, nullptr, "(private-key (rsa (n %m)(e %m)(d %m)(p %m)(q %m)(u %m)))", n.v, e.v,
                     d.v, p.v, q.v, u.v),
     SAR_INVALIDPARAMERR);
  return key;
}

Sexp RsaPublicKey(const RsaKey& k) {
  Require(!k.n.empty() && !k.e.empty(), SAR_INVALIDPARAMERR);
  Mpi n = MpiOf(k.n), e = MpiOf(k.e);
  Sexp key;
  Ok(gcry_sexp_build(&key.v, nullptr, "(public-key (rsa (n %m)(e %m)))", n.v, e.v), SAR_INVALIDPARAMERR);
  return key;
}

// Gives RSA results the width of their input: the value 5 with n = 256 becomes 255 zero bytes and
// 05.
SecureBytes Fixed(gcry_mpi_t m, std::size_t n) {
  SecureBytes out(n, 0);
  Put(m, out.data(), n);
  return out;
}

// a mod b, fresh.
Mpi Mod(gcry_mpi_t a, gcry_mpi_t b) {
  Mpi r(gcry_mpi_new(0));
  gcry_mpi_mod(r.v, a, b);
  return r;
}

Mpi MinusOne(gcry_mpi_t a) {
  Mpi r(gcry_mpi_new(0));
  gcry_mpi_sub_ui(r.v, a, 1);
  return r;
}

}  // namespace

const char* BackendName() { return "gcrypt"; }

void Random(std::uint8_t* out, std::size_t n) {
  Init();
  if (n) gcry_randomize(out, n, GCRY_STRONG_RANDOM);
}

// ---- digests ----

struct Digest::Impl {
  // h stays null if opening fails, which gcry_md_close accepts. algo is kept because reading the
  // digest and asking for its length both need it.
  gcry_md_hd_t h = nullptr;
  int algo = 0;
  ~Impl() { gcry_md_close(h); }
};

Digest::Digest(DigestAlg alg) : impl_(std::make_unique<Impl>()) {
  Init();
  impl_->algo = alg == DigestAlg::Sm3 ? GCRY_MD_SM3 : alg == DigestAlg::Sha1 ? GCRY_MD_SHA1 : GCRY_MD_SHA256;
  Ok(gcry_md_open(&impl_->h, impl_->algo, 0), SAR_HASHERR);
}

// Copies the running state, so the two objects can go on separately from the same prefix. o exists
// already, so Init has run.
Digest::Digest(const Digest& o) : impl_(std::make_unique<Impl>()) {
  impl_->algo = o.impl_->algo;
  Ok(gcry_md_copy(&impl_->h, o.impl_->h), SAR_HASHERR);
}

Digest::~Digest() = default;

void Digest::Update(const std::uint8_t* p, std::size_t n) {
  if (n) gcry_md_write(impl_->h, p, n);
}

std::size_t Digest::Size() const { return gcry_md_get_algo_dlen(impl_->algo); }

void Digest::Final(std::uint8_t* out) {
  // Reading finishes the hash and returns a pointer into the handle's own memory. The bytes must
  // be copied out before the reset, which also makes the object ready for a new message.
  const unsigned char* md = gcry_md_read(impl_->h, impl_->algo);
  Require(md != nullptr, SAR_HASHERR);
  std::memcpy(out, md, Size());
  gcry_md_reset(impl_->h);
}

// ---- block ciphers ----

struct Ecb::Impl {
  gcry_cipher_hd_t h = nullptr;
  // A gcrypt handle works in both directions, so the choice is kept here and made in Run.
  bool encrypt = true;
  ~Impl() { gcry_cipher_close(h); }
};

Ecb::Ecb(BlockAlg alg, const std::uint8_t* key, std::size_t keyLen, bool encrypt)
    : impl_(std::make_unique<Impl>()) {
  Init();
  // 0 stands for no usable cipher: SM4 with a 24-byte key, say, leaves it at 0 and is refused
  // before a handle is opened.
  int algo = 0;
  switch (alg) {
    case BlockAlg::Sm4: algo = keyLen == 16 ? GCRY_CIPHER_SM4 : 0; break;
    case BlockAlg::Des: algo = keyLen == 8 ? GCRY_CIPHER_DES : 0; break;
    case BlockAlg::TripleDes: algo = keyLen == 24 ? GCRY_CIPHER_3DES : 0; break;
    case BlockAlg::Aes:
      algo = keyLen == 16   ? GCRY_CIPHER_AES128
             : keyLen == 24 ? GCRY_CIPHER_AES192
             : keyLen == 32 ? GCRY_CIPHER_AES256
                            : 0;
      break;
  }
  Require(algo != 0, SAR_INVALIDPARAMERR);
  Ok(gcry_cipher_open(&impl_->h, algo, GCRY_CIPHER_MODE_ECB, 0), SAR_NOTSUPPORTYETERR);
  // A device takes any key; DES weak keys are the caller's business.
  if (alg == BlockAlg::Des || alg == BlockAlg::TripleDes)
    gcry_cipher_ctl(impl_->h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
  gcry_error_t e = gcry_cipher_setkey(impl_->h, key, keyLen);
  // Even with weak keys allowed, setkey reports such a key by this code although it has loaded it,
  // so it counts as success.
  Require(!e || gcry_err_code(e) == GPG_ERR_WEAK_KEY, SAR_FAIL);
  impl_->encrypt = encrypt;
}

Ecb::~Ecb() = default;

void Ecb::Run(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (!n) return;
  // In place when in is out: gcrypt takes a null input for that.
  const std::uint8_t* src = in == out ? nullptr : in;
  const std::size_t srcLen = in == out ? 0 : n;
  // ECB takes whole blocks: 20 bytes for SM4 make gcrypt return an error, which becomes SAR_FAIL.
  gcry_error_t e = impl_->encrypt ? gcry_cipher_encrypt(impl_->h, out, n, src, srcLen)
                                  : gcry_cipher_decrypt(impl_->h, out, n, src, srcLen);
  Ok(e, SAR_FAIL);
}

// ---- SM2 ----

Sm2Sig Sm2Sign(const std::uint8_t* d32, const std::uint8_t* e32) {
  // The key expression carries the public point too, so it is derived from d on each call.
  Sm2Pub pub = Sm2PubOf(d32);
  std::uint8_t q[65];
  Octets(pub, q);
  Mpi d = MpiOf(d32, 32);
  Sexp key, data, sig;
  Ok(gcry_sexp_build(&key.v, nullptr, "(private-key (ecc (curve sm2p256v1)(q %b)(d %m)))", 65, q, d.v), SAR_FAIL);
  // e32 is the finished 32-byte digest and is not hashed again here. %b takes a length and then a
  // pointer.
  Ok(gcry_sexp_build(&data.v, nullptr, "(data (flags sm2)(hash sm3 %b))", 32, e32), SAR_FAIL);
  Ok(gcry_pk_sign(&sig.v, data.v, key.v), SAR_FAIL);
  Sm2Sig out;
  Put(Element(sig.v, "r").v, out.r.data(), 32);
  Put(Element(sig.v, "s").v, out.s.data(), 32);
  return out;
}

// A mismatch, or r and s that gcrypt rejects, gives false; failure to build an expression is
// raised as SAR_FAIL.
bool Sm2Verify(const Sm2Pub& pub, const std::uint8_t* e32, const Sm2Sig& s) {
  Sm2CheckPoint(pub);
  std::uint8_t q[65];
  Octets(pub, q);
  Mpi r = MpiOf(s.r.data(), 32), sv = MpiOf(s.s.data(), 32);
  Sexp key, data, sig;
  Ok(gcry_sexp_build(&key.v, nullptr, "(public-key (ecc (curve sm2p256v1)(q %b)))", 65, q), SAR_FAIL);
  Ok(gcry_sexp_build(&data.v, nullptr, "(data (flags sm2)(hash sm3 %b))", 32, e32), SAR_FAIL);
  Ok(gcry_sexp_build(&sig.v, nullptr, "(sig-val (sm2 (r %m)(s %m)))", r.v, sv.v), SAR_FAIL);
  return gcry_pk_verify(sig.v, data.v, key.v) == 0;
}

namespace backend {

Sm2Pub Sm2MulBase(const std::uint8_t* k32) { return Mul(k32, nullptr); }

Sm2Pub Sm2MulPoint(const std::uint8_t* k32, const Sm2Pub& p) { return Mul(k32, &p); }

// PointOf takes any pair of coordinates, so the curve equation has to be tested separately.
bool Sm2OnCurve(const Sm2Pub& p) {
  EcCtx ec;
  Point pt = PointOf(p);
  return gcry_mpi_ec_curve_point(pt.v, ec.c) != 0;
}

// Plain in^d mod the modulus, with no padding added or removed; the result is as long as the
// input.
SecureBytes RsaPrivateOp(const RsaKey& key, const std::uint8_t* in, std::size_t n) {
  Init();
  Sexp k = RsaPrivateKey(key), data, plain;
  Mpi c = MpiOf(in, n);
  Ok(gcry_sexp_build(&data.v, nullptr, "(enc-val (flags raw)(rsa (a %m)))", c.v), SAR_FAIL);
  Ok(gcry_pk_decrypt(&plain.v, data.v, k.v), SAR_INDATAERR);
  // (value m), or the bare MPI of older conventions.
  Sexp v(gcry_sexp_find_token(plain.v, "value", 0));
  // In a (value m) list the number follows the name, at index 1; a bare MPI is itself at index 0.
  Mpi m(gcry_sexp_nth_mpi(v.v ? v.v : plain.v, v.v ? 1 : 0, GCRYMPI_FMT_USG));
  Require(m.v != nullptr, SAR_FAIL);
  return Fixed(m.v, n);
}

SecureBytes RsaPublicOp(const RsaKey& key, const std::uint8_t* in, std::size_t n) {
  Init();
  Sexp k = RsaPublicKey(key), data, enc;
  Mpi m = MpiOf(in, n);
  Ok(gcry_sexp_build(&data.v, nullptr, "(data (flags raw)(value %m))", m.v), SAR_FAIL);
  Ok(gcry_pk_encrypt(&enc.v, data.v, k.v), SAR_INDATAERR);
  return Fixed(Element(enc.v, "a").v, n);
}

}  // namespace backend

// ---- RSA ----

RsaKey RsaGenerate(unsigned bits) {
  Init();
  // A modulus of another length is thrown away, for instance 2047 bits when 2048 were asked for;
  // after eight such keys the call fails. A gcrypt error ends it at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Sexp parms, key;
    // The bit count goes in as a string: gcrypt reads nbits as one.
    const std::string nb = std::to_string(bits);
    // Each string has its length before it: 2048 gives nbits 4:2048, and the exponent's 5 counts
    // the digits of 65537.
    const std::string request = "(genkey (rsa (nbits " + std::to_string(nb.size()) + ":" + nb + ")(rsa-use-e 5:65537)))";
    Ok(gcry_sexp_new(&parms.v, request.data(), request.size(), 1), SAR_GENRSAKEYERR);
    Ok(gcry_pk_genkey(&key.v, parms.v), SAR_GENRSAKEYERR);
    // The generated key has a public and a private part, both with n and e, so the lookups are
    // kept to the private one.
    Sexp priv(gcry_sexp_find_token(key.v, "private-key", 0));
    Require(priv.v != nullptr, SAR_GENRSAKEYERR);
    Mpi n = Element(priv.v, "n"), e = Element(priv.v, "e"), d = Element(priv.v, "d");
    Mpi gp = Element(priv.v, "p"), gq = Element(priv.v, "q"), u = Element(priv.v, "u");
    if (gcry_mpi_get_nbits(n.v) != bits) continue;
    RsaKey out;
    out.n = BytesOf(n.v);
    out.e = BytesOf(e.v);
    out.d = BytesOf(d.v);
    // PKCS#1 p is gcrypt's q (see RsaPrivateKey).
    out.p = BytesOf(gq.v);
    out.q = BytesOf(gp.v);
    // gcrypt gives no CRT exponents, so they are computed as d mod p - 1 and d mod q - 1, again
    // with the primes swapped.
    Mpi p1 = MinusOne(gq.v), q1 = MinusOne(gp.v);
    out.dp = BytesOf(Mod(d.v, p1.v).v);
    out.dq = BytesOf(Mod(d.v, q1.v).v);
    out.qinv = BytesOf(u.v);
    return out;
  }
  Fail(SAR_GENRSAKEYERR);
}

void RsaCheckPair(const RsaKey& k) {
  Init();
  for (const SecureBytes* f : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv})
    Require(!f->empty(), SAR_INVALIDPARAMERR);
  // No swap here, as no gcrypt key is built. A key that passes: p = 11, q = 3, n = 33, e = 3, d =
  // 7, dp = 7, dq = 1, qinv = 4.
  Mpi n = MpiOf(k.n), e = MpiOf(k.e), d = MpiOf(k.d), p = MpiOf(k.p), q = MpiOf(k.q);
  Mpi dp = MpiOf(k.dp), dq = MpiOf(k.dq), qinv = MpiOf(k.qinv);
  Mpi t(gcry_mpi_new(0));
  gcry_mpi_mul(t.v, p.v, q.v);
  bool ok = gcry_mpi_cmp(t.v, n.v) == 0;
  // Each test runs only if those before it held. The primes come before the reductions, so p = 1
  // stops here and p - 1 = 0 is not used as a divisor.
  ok = ok && gcry_prime_check(p.v, 0) == 0 && gcry_prime_check(q.v, 0) == 0;
  Mpi p1 = MinusOne(p.v), q1 = MinusOne(q.v);
  // e d = 1 modulo p - 1 and q - 1; the CRT exponents and the coefficient
  // agree with d and the primes.
  gcry_mpi_mul(t.v, e.v, d.v);
  // In the example e d = 21, which leaves 1 both modulo 10 and modulo 2.
  ok = ok && gcry_mpi_cmp_ui(Mod(t.v, p1.v).v, 1) == 0 && gcry_mpi_cmp_ui(Mod(t.v, q1.v).v, 1) == 0;
  ok = ok && gcry_mpi_cmp(Mod(d.v, p1.v).v, dp.v) == 0 && gcry_mpi_cmp(Mod(d.v, q1.v).v, dq.v) == 0;
  gcry_mpi_mul(t.v, qinv.v, q.v);
  // The range test makes the coefficient unique: 15 * 3 = 45 is also 1 mod 11, but 15 is not below
  // 11.
  ok = ok && gcry_mpi_cmp(qinv.v, p.v) < 0 && gcry_mpi_cmp_ui(Mod(t.v, p.v).v, 1) == 0;
  Require(ok, SAR_INVALIDPARAMERR);
}

}  // namespace skfsim::crypto
