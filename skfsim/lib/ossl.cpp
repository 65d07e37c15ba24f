/*
 * Carries out the SM2, RSA, SM3 and random number work on OpenSSL, inside the private library
 * context that Lib sets up. SM2 values come in as fixed 32-byte big-endian fields and are turned
 * into the points, DER or parameters OpenSSL takes, then back again. RSA keys travel as DER or as
 * separate components. Must, Ok and Require turn failures into SKF codes that are thrown, while a
 * signature that does not match makes the verify functions return false. An empty SM2 message
 * takes its own path through both encryption and decryption.
 */
#include "ossl.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "der.h"

namespace skfsim::ossl {

namespace {

using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Hands an owning pointer on to the caller, or fails on null. Called with x.get() it only checks,
// and x stays the owner.
template <class P>
P Must(P p, ULONG code = SAR_FAIL) {
  if (!p) Fail(code);
  return p;
}

// OpenSSL reports failure as 0 or as a negative number, so only positive results pass.
void Ok(int r, ULONG code = SAR_FAIL) {
  if (r <= 0) Fail(code);
}

Bn BnOf(const std::uint8_t* p, std::size_t n) {
  return Must(Bn(BN_bin2bn(p, static_cast<int>(n), nullptr)), SAR_MEMORYERR);
}

// Leading zeros are dropped: 65537 becomes the three bytes 01 00 01, and zero becomes an empty
// buffer.
SecureBytes BytesOf(const BIGNUM* bn) {
  SecureBytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// Keeps leading zeros, as the fixed-width fields need; a number that does not fit in 32 bytes
// fails.
void Pad32(const BIGNUM* bn, std::uint8_t* out32) {
  Ok(BN_bn2binpad(bn, out32, 32), SAR_INDATAERR);
}

PkeyCtx CtxOf(EVP_PKEY* key) {
  return Must(PkeyCtx(EVP_PKEY_CTX_new_from_pkey(Lib(), key, nullptr)), SAR_MEMORYERR);
}

PkeyCtx CtxNamed(const char* alg) {
  return Must(PkeyCtx(EVP_PKEY_CTX_new_from_name(Lib(), alg, nullptr)), SAR_MEMORYERR);
}

// The builder only refers to the numbers and strings pushed into it until OSSL_PARAM_BLD_to_param
// runs, so the callers must keep them alive until this call.
Pkey FromData(const char* alg, OSSL_PARAM_BLD* bld, int selection, ULONG code) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  Must(params.get(), SAR_MEMORYERR);
  PkeyCtx ctx = CtxNamed(alg);
  EVP_PKEY* raw = nullptr;
  Ok(EVP_PKEY_fromdata_init(ctx.get()), code);
  Ok(EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()), code);
  return Pkey(raw);
}

Group Sm2Group() {
  return Must(Group(EC_GROUP_new_by_curve_name_ex(Lib(), nullptr, NID_sm2)), SAR_MEMORYERR);
}

Point PointOf(const EC_GROUP* g, const Sm2Pub& pub, BN_CTX* bc) {
  std::uint8_t oct[65];
  // 0x04 marks an uncompressed point, followed by x and y: 1 + 32 + 32 = 65 bytes.
  oct[0] = 0x04;
  std::memcpy(oct + 1, pub.x.data(), 32);
  std::memcpy(oct + 33, pub.y.data(), 32);
  Point pt(EC_POINT_new(g));
  Must(pt.get(), SAR_MEMORYERR);
  Ok(EC_POINT_oct2point(g, pt.get(), oct, sizeof oct, bc), SAR_INVALIDPARAMERR);
  return pt;
}

Sm2Pub PubOfPoint(const EC_GROUP* g, const EC_POINT* pt, BN_CTX* bc) {
  Bn x(BN_new()), y(BN_new());
  Must(x.get(), SAR_MEMORYERR);
  Must(y.get(), SAR_MEMORYERR);
  // The point at infinity has no affine coordinates, so it fails here.
  Ok(EC_POINT_get_affine_coordinates(g, pt, x.get(), y.get(), bc));
  Sm2Pub pub;
  Pad32(x.get(), pub.x.data());
  Pad32(y.get(), pub.y.data());
  return pub;
}

// SM3(x2 || y2), the C3 of an empty message. OpenSSL's SM2 encryption does
// not take an empty message, so that one case is done with point arithmetic.
std::array<std::uint8_t, 32> EmptyHash(const Sm2Pub& p2) {
  std::uint8_t buf[64];
  std::memcpy(buf, p2.x.data(), 32);
  std::memcpy(buf + 32, p2.y.data(), 32);
  auto h = Sm3(buf, sizeof buf);
  // These bytes come from the shared point. A plain memset just before the return could be
  // optimised away.
  OPENSSL_cleanse(buf, sizeof buf);
  return h;
}

// The RSA components in the order of RsaParts and of PKCS#1.
constexpr const char* kRsaParams[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// Entry i here belongs to entry i of kRsaParams, and RsaPartsOf and RsaFromParts pair them by
// index. A change to one order must be made in the other too.
std::array<SecureBytes*, 8> RsaFields(RsaParts& p) {
  return {&p.n, &p.e, &p.d, &p.p, &p.q, &p.dp, &p.dq, &p.qinv};
}

void SetPadding(EVP_PKEY_CTX* ctx, int pad) { Ok(EVP_PKEY_CTX_set_rsa_padding(ctx, pad)); }

}  // namespace

OSSL_LIB_CTX* Lib() {
  // A function-local static is set up once even when several threads arrive together. Having its
  // own context keeps the providers loaded here apart from those of the host program.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    // Must be loaded by name: OpenSSL falls back on the default provider only while no other has
    // been loaded, and the legacy one follows.
    OSSL_PROVIDER_load(c, "default");
    // Single DES lives in the legacy provider; without it DES is refused.
    OSSL_PROVIDER_load(c, "legacy");
    return c;
  }();
  return ctx;
}

void Random(std::uint8_t* out, std::size_t n) {
  if (n == 0) return;
  Ok(RAND_bytes_ex(Lib(), out, n, 0), SAR_GENRANDERR);
}

const EVP_MD* Md(const char* name) {
  // Fetched once; the library context lives as long as the process.
  static std::mutex m;
  static const EVP_MD *sm3 = nullptr, *sha1 = nullptr, *sha256 = nullptr;
  std::lock_guard<std::mutex> g(m);
  // The last branch takes every name other than SM3 and SHA1, so a further digest needs a slot of
  // its own.
  const EVP_MD** slot = std::strcmp(name, "SM3") == 0    ? &sm3
                        : std::strcmp(name, "SHA1") == 0 ? &sha1
                                                         : &sha256;
  // A failed fetch leaves the slot null, and the next call tries again.
  if (!*slot) *slot = EVP_MD_fetch(Lib(), name, nullptr);
  return *slot;
}

std::array<std::uint8_t, 32> Sm3(const std::uint8_t* p, std::size_t n) {
  std::array<std::uint8_t, 32> md{};
  unsigned int len = 0;
  Ok(EVP_Digest(p, n, md.data(), &len, Md("SM3"), nullptr), SAR_HASHERR);
  return md;
}

void Sm2Generate(SecureBytes& d, Sm2Pub& pub) {
  PkeyCtx ctx = CtxNamed("SM2");
  EVP_PKEY* raw = nullptr;
  Ok(EVP_PKEY_keygen_init(ctx.get()));
  Ok(EVP_PKEY_keygen(ctx.get(), &raw));
  Pkey key(raw);
  BIGNUM* priv = nullptr;
  Ok(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv));
  // EVP_PKEY_get_bn_param allocates the number, so it needs an owner before Pad32 can throw.
  Bn privOwned(priv);
  d.assign(32, 0);
  Pad32(priv, d.data());
  // Deriving the public key from the exported bytes also puts d through the range check in
  // Sm2PubOf.
  pub = Sm2PubOf(d.data());
}

Sm2Pub Sm2PubOf(const std::uint8_t* d32) {
  Group g = Sm2Group();
  BnCtx bc(BN_CTX_new_ex(Lib()));
  Bn d = BnOf(d32, 32);
  // d must lie in [1, n - 2] for SM2.
  Bn limit(BN_dup(EC_GROUP_get0_order(g.get())));
  Must(limit.get(), SAR_MEMORYERR);
  // The limit becomes n - 1 and is itself excluded. Signing inverts 1 + d, which would be 0 modulo
  // n for d = n - 1.
  Ok(BN_sub_word(limit.get(), 1));
  Require(!BN_is_zero(d.get()) && BN_cmp(d.get(), limit.get()) < 0, SAR_INVALIDPARAMERR);
  Point pt(EC_POINT_new(g.get()));
  Must(pt.get(), SAR_MEMORYERR);
  // With no second point given, this is d times the curve's generator.
  Ok(EC_POINT_mul(g.get(), pt.get(), d.get(), nullptr, nullptr, bc.get()));
  return PubOfPoint(g.get(), pt.get(), bc.get());
}

Pkey Sm2FromPriv(const std::uint8_t* d32) {
  // The public half is recomputed from d, so the two halves cannot disagree, and a d out of range
  // is refused before a key is built.
  Sm2Pub pub = Sm2PubOf(d32);
  std::uint8_t oct[65];
  oct[0] = 0x04;
  std::memcpy(oct + 1, pub.x.data(), 32);
  std::memcpy(oct + 33, pub.y.data(), 32);
  Bn d = BnOf(d32, 32);
  ParamBld bld(OSSL_PARAM_BLD_new());
  Must(bld.get(), SAR_MEMORYERR);
  Ok(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0));
  Ok(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()));
  Ok(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct));
  return FromData("SM2", bld.get(), EVP_PKEY_KEYPAIR, SAR_INVALIDPARAMERR);
}

Pkey Sm2FromPub(const Sm2Pub& pub) {
  {
    Group g = Sm2Group();
    PointOf(g.get(), pub, nullptr);  // refuses points off the curve
  }
  std::uint8_t oct[65];
  oct[0] = 0x04;
  std::memcpy(oct + 1, pub.x.data(), 32);
  std::memcpy(oct + 33, pub.y.data(), 32);
  ParamBld bld(OSSL_PARAM_BLD_new());
  Must(bld.get(), SAR_MEMORYERR);
  Ok(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0));
  Ok(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct));
  // The key holds no private part, so it serves for verifying and encrypting only.
  return FromData("SM2", bld.get(), EVP_PKEY_PUBLIC_KEY, SAR_INVALIDPARAMERR);
}

// Signs the 32 bytes of e32 as they are, since no digest is set on the context. The caller has to
// hash beforehand, including the Z value from Sm2Z where the scheme calls for it.
Sm2Sig Sm2Sign(EVP_PKEY* key, const std::uint8_t* e32) {
  PkeyCtx ctx = CtxOf(key);
  Ok(EVP_PKEY_sign_init(ctx.get()));
  // Large enough for the longest encoding: two integers of 2 + 33 bytes and a 2-byte header make
  // 72.
  std::uint8_t der[80];
  std::size_t len = sizeof der;
  Ok(EVP_PKEY_sign(ctx.get(), der, &len, e32, 32));
  const unsigned char* p = der;
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  Must(sig.get());
  Sm2Sig out;
  // DER integers carry no padding, so Pad32 brings back the leading zeros of a short r or s. The
  // pointers from get0 still belong to sig.
  Pad32(ECDSA_SIG_get0_r(sig.get()), out.r.data());
  Pad32(ECDSA_SIG_get0_s(sig.get()), out.s.data());
  return out;
}

bool Sm2Verify(EVP_PKEY* key, const std::uint8_t* e32, const Sm2Sig& s) {
  EcdsaSig sig(ECDSA_SIG_new());
  Must(sig.get(), SAR_MEMORYERR);
  Bn r = BnOf(s.r.data(), 32), sv = BnOf(s.s.data(), 32);
  Ok(ECDSA_SIG_set0(sig.get(), r.get(), sv.get()));
  // ECDSA_SIG_set0 takes ownership only when it succeeds. Releasing earlier would leak on failure,
  // and not releasing would free both numbers twice.
  r.release();
  sv.release();
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) Fail(SAR_MEMORYERR);
  PkeyCtx ctx = CtxOf(key);
  // An error while verifying counts as a mismatch. The result is held in ok so that der is freed
  // either way.
  int ok = EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(len), e32, 32) == 1;
  OPENSSL_free(der);
  return ok;
}

Sm2Cipher Sm2Encrypt(const Sm2Pub& pub, const std::uint8_t* m, std::size_t n) {
  Sm2Cipher out;
  if (n == 0) {
    Group g = Sm2Group();
    BnCtx bc(BN_CTX_new_ex(Lib()));
    Bn k(BN_new());
    Must(k.get(), SAR_MEMORYERR);
    // The range starts at 0, and k = 0 would give the point at infinity, so zero is drawn again.
    do Ok(BN_priv_rand_range_ex(k.get(), EC_GROUP_get0_order(g.get()), 0, bc.get()), SAR_GENRANDERR);
    while (BN_is_zero(k.get()));
    Point c1(EC_POINT_new(g.get())), p2(EC_POINT_new(g.get()));
    Point pk = PointOf(g.get(), pub, bc.get());
    Must(c1.get(), SAR_MEMORYERR);
    Must(p2.get(), SAR_MEMORYERR);
    Ok(EC_POINT_mul(g.get(), c1.get(), k.get(), nullptr, nullptr, bc.get()));
    // k times the public key is the shared point; the receiver reaches the same one as d times C1,
    // because d * (k * G) = k * (d * G).
    Ok(EC_POINT_mul(g.get(), p2.get(), nullptr, pk.get(), k.get(), bc.get()));
    Sm2Pub c1xy = PubOfPoint(g.get(), c1.get(), bc.get());
    out.x = c1xy.x;
    out.y = c1xy.y;
    // c2 stays empty, and that is how Sm2Decrypt knows to take its matching branch.
    out.hash = EmptyHash(PubOfPoint(g.get(), p2.get(), bc.get()));
    return out;
  }
  Pkey key = Sm2FromPub(pub);
  PkeyCtx ctx = CtxOf(key.get());
  Ok(EVP_PKEY_encrypt_init(ctx.get()));
  std::size_t len = 0;
  // Without an output buffer this call only reports an upper bound. The second call sets len to
  // the real size, which is why the reader gets len and not buf.size().
  Ok(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, m, n));
  SecureBytes buf(len);
  Ok(EVP_PKEY_encrypt(ctx.get(), buf.data(), &len, m, n));
  der::Reader outer(buf.data(), len);
  auto seq = outer.Next(der::kSequence);
  Must(seq.has_value());
  der::Reader r(seq->p, seq->n);
  auto x = r.UnsignedInteger();
  auto y = r.UnsignedInteger();
  auto h = r.Next(der::kOctetString);
  auto c = r.Next(der::kOctetString);
  Require(x && y && h && c && h->n == 32, SAR_FAIL);
  // An integer in DER can be shorter than its field: a 31-byte x gets one zero byte in front.
  PutRight(out.x.data(), 32, x->p, x->n);
  PutRight(out.y.data(), 32, y->p, y->n);
  std::memcpy(out.hash.data(), h->p, 32);
  out.c2.assign(c->p, c->p + c->n);
  return out;
}

SecureBytes Sm2Decrypt(const std::uint8_t* d32, const Sm2Cipher& c) {
  Sm2Pub c1{c.x, c.y};
  if (c.c2.empty()) {
    Group g = Sm2Group();
    BnCtx bc(BN_CTX_new_ex(Lib()));
    Point pc1 = PointOf(g.get(), c1, bc.get());
    Point p2(EC_POINT_new(g.get()));
    Must(p2.get(), SAR_MEMORYERR);
    Bn d = BnOf(d32, 32);
    Ok(EC_POINT_mul(g.get(), p2.get(), nullptr, pc1.get(), d.get(), bc.get()));
    auto h = EmptyHash(PubOfPoint(g.get(), p2.get(), bc.get()));
    // The hash is the only thing to check when there is no cipher text. CRYPTO_memcmp takes the
    // same time wherever the first difference is.
    Require(CRYPTO_memcmp(h.data(), c.hash.data(), 32) == 0, SAR_INDATAERR);
    return {};
  }
  // Rebuilds the sequence that Sm2Encrypt takes apart, so the order x, y, hash, cipher text must
  // stay the same in both.
  der::Writer w;
  w.Integer(c.x.data(), 32);
  w.Integer(c.y.data(), 32);
  w.OctetString(c.hash.data(), 32);
  w.OctetString(c.c2.data(), c.c2.size());
  SecureBytes derc = w.Sequence();
  Pkey key = Sm2FromPriv(d32);
  PkeyCtx ctx = CtxOf(key.get());
  Ok(EVP_PKEY_decrypt_init(ctx.get()));
  std::size_t len = 0;
  Ok(EVP_PKEY_decrypt(ctx.get(), nullptr, &len, derc.data(), derc.size()), SAR_INDATAERR);
  SecureBytes out(len);
  // OpenSSL compares the hash while decrypting, so a wrong key or altered data ends in
  // SAR_INDATAERR.
  Ok(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, derc.data(), derc.size()), SAR_INDATAERR);
  out.resize(len);
  return out;
}

std::array<std::uint8_t, 32> Sm2Z(const Sm2Pub& pub, const std::uint8_t* id, std::size_t idLen) {
  // The length goes into the hash in bits, as 16 bits: 8191 * 8 = 65528 fits, but 8192 * 8 = 65536
  // would wrap to 0.
  Require(idLen < 8192, SAR_INVALIDPARAMERR);
  Group g = Sm2Group();
  BnCtx bc(BN_CTX_new_ex(Lib()));
  Bn p(BN_new()), a(BN_new()), b(BN_new());
  Require(p && a && b, SAR_MEMORYERR);
  Ok(EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), bc.get()));
  Sm2Pub gen = PubOfPoint(g.get(), EC_GROUP_get0_generator(g.get()), bc.get());
  Bytes buf;
  // Written high byte first: a 16-byte identifier has 128 bits and gives 00 80.
  std::uint16_t entl = static_cast<std::uint16_t>(idLen * 8);
  buf.push_back(static_cast<std::uint8_t>(entl >> 8));
  buf.push_back(static_cast<std::uint8_t>(entl));
  buf.insert(buf.end(), id, id + idLen);
  std::uint8_t tmp[32];
  Pad32(a.get(), tmp);
  buf.insert(buf.end(), tmp, tmp + 32);
  Pad32(b.get(), tmp);
  buf.insert(buf.end(), tmp, tmp + 32);
  using Coord = const std::array<std::uint8_t, 32>*;
  // The order of the parts is fixed by the SM2 standard: length, identifier, a, b, generator,
  // public key. Any other order gives a different Z, and signatures would not match those of other
  // implementations.
  for (Coord v : std::initializer_list<Coord>{&gen.x, &gen.y, &pub.x, &pub.y})
    buf.insert(buf.end(), v->begin(), v->end());
  return Sm3(buf.data(), buf.size());
}

Pkey RsaGenerate(unsigned bits) {
  PkeyCtx ctx = CtxNamed("RSA");
  EVP_PKEY* raw = nullptr;
  Ok(EVP_PKEY_keygen_init(ctx.get()), SAR_GENRSAKEYERR);
  Ok(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)), SAR_GENRSAKEYERR);
  Ok(EVP_PKEY_keygen(ctx.get(), &raw), SAR_GENRSAKEYERR);
  return Pkey(raw);
}

Pkey RsaFromDer(const SecureBytes& der) {
  // d2i moves the pointer it is given past what it read, so it works on this copy.
  const unsigned char* p = der.data();
  return Must(Pkey(d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()),
                                     Lib(), nullptr)),
              SAR_FAIL);
}

SecureBytes RsaToDer(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  int len = i2d_PrivateKey(key, &buf);
  if (len <= 0) Fail(SAR_FAIL);
  SecureBytes out(buf, buf + len);
  // The buffer OpenSSL allocated holds the private key in the clear, so it is wiped as it is
  // freed.
  OPENSSL_clear_free(buf, static_cast<std::size_t>(len));
  return out;
}

RsaParts RsaPartsOf(EVP_PKEY* key) {
  RsaParts parts;
  auto fields = RsaFields(parts);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    BIGNUM* bn = nullptr;
    // A public key has only n and e.
    if (EVP_PKEY_get_bn_param(key, kRsaParams[i], &bn) <= 0) continue;
    Bn owned(bn);
    *fields[i] = BytesOf(bn);
  }
  return parts;
}

Pkey RsaFromParts(const RsaParts& parts) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  Must(bld.get(), SAR_MEMORYERR);
  auto fields = RsaFields(const_cast<RsaParts&>(parts));
  // Owns the numbers until FromData has run, because the builder holds only pointers to them.
  std::vector<Bn> keep;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // All eight components are needed, so parts taken from a public key are refused here.
    Require(!fields[i]->empty(), SAR_INVALIDPARAMERR);
    keep.push_back(BnOf(fields[i]->data(), fields[i]->size()));
    Ok(OSSL_PARAM_BLD_push_BN(bld.get(), kRsaParams[i], keep.back().get()));
  }
  Pkey key = FromData("RSA", bld.get(), EVP_PKEY_KEYPAIR, SAR_INVALIDPARAMERR);
  PkeyCtx ctx = CtxOf(key.get());
  // The import alone does not show that the components belong together; this refuses, for example,
  // a d that does not fit n and e.
  Ok(EVP_PKEY_pairwise_check(ctx.get()), SAR_INVALIDPARAMERR);
  return key;
}

Pkey RsaPublic(const std::uint8_t* n, std::size_t nlen, const std::uint8_t* e, std::size_t elen) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  Must(bld.get(), SAR_MEMORYERR);
  Bn bn = BnOf(n, nlen), be = BnOf(e, elen);
  // A product of two odd primes is odd, e must be odd to have an inverse, and e = 1 would leave
  // the message unchanged.
  Require(BN_is_odd(bn.get()) && BN_is_odd(be.get()) && !BN_is_one(be.get()), SAR_INVALIDPARAMERR);
  Ok(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()));
  Ok(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()));
  return FromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY, SAR_INVALIDPARAMERR);
}

unsigned RsaBits(EVP_PKEY* key) { return static_cast<unsigned>(EVP_PKEY_get_bits(key)); }

// With no digest set, m is padded exactly as given and no DigestInfo is added. PKCS#1 padding
// takes at least 11 bytes, so a 2048-bit key accepts up to 256 - 11 = 245 bytes.
Bytes RsaSignPkcs1(EVP_PKEY* key, const std::uint8_t* m, std::size_t n) {
  PkeyCtx ctx = CtxOf(key);
  Ok(EVP_PKEY_sign_init(ctx.get()));
  SetPadding(ctx.get(), RSA_PKCS1_PADDING);
  std::size_t len = 0;
  Ok(EVP_PKEY_sign(ctx.get(), nullptr, &len, m, n));
  Bytes sig(len);
  Ok(EVP_PKEY_sign(ctx.get(), sig.data(), &len, m, n), SAR_INDATAERR);
  sig.resize(len);
  return sig;
}

bool RsaVerifyPkcs1(EVP_PKEY* key, const std::uint8_t* m, std::size_t n, const std::uint8_t* sig,
                    std::size_t slen) {
  PkeyCtx ctx = CtxOf(key);
  Ok(EVP_PKEY_verify_init(ctx.get()));
  SetPadding(ctx.get(), RSA_PKCS1_PADDING);
  // m must be the same bare bytes that were signed. Errors are negative and count as a mismatch
  // too.
  return EVP_PKEY_verify(ctx.get(), sig, slen, m, n) == 1;
}

Bytes RsaEncryptPkcs1(EVP_PKEY* key, const std::uint8_t* m, std::size_t n) {
  PkeyCtx ctx = CtxOf(key);
  Ok(EVP_PKEY_encrypt_init(ctx.get()), SAR_RSAENCERR);
  SetPadding(ctx.get(), RSA_PKCS1_PADDING);
  std::size_t len = 0;
  Ok(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, m, n), SAR_RSAENCERR);
  Bytes out(len);
  Ok(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, m, n), SAR_RSAENCERR);
  out.resize(len);
  return out;
}

SecureBytes RsaDecryptPkcs1(EVP_PKEY* key, const std::uint8_t* c, std::size_t n) {
  PkeyCtx ctx = CtxOf(key);
  Ok(EVP_PKEY_decrypt_init(ctx.get()), SAR_RSADECERR);
  SetPadding(ctx.get(), RSA_PKCS1_PADDING);
  // A device reports a bad block; newer OpenSSL would return a synthetic
  // plain text instead unless told not to (older ones ignore the setting).
  unsigned int implicit = 0;
  OSSL_PARAM p[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicit),
                    OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX_set_params(ctx.get(), p);
  std::size_t len = 0;
  Ok(EVP_PKEY_decrypt(ctx.get(), nullptr, &len, c, n), SAR_RSADECERR);
  SecureBytes out(len);
  Ok(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, c, n), SAR_RSADECERR);
  // The length of the plain text is known only once the padding is off; until then len is an upper
  // bound.
  out.resize(len);
  return out;
}

SecureBytes RsaRaw(EVP_PKEY* key, bool priv, const std::uint8_t* in, std::size_t n) {
  PkeyCtx ctx = CtxOf(key);
  // Unpadded decryption is the bare private-key operation and unpadded encryption the public one,
  // so priv alone picks the exponent.
  Ok(priv ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get()));
  SetPadding(ctx.get(), RSA_NO_PADDING);
  // n is also the size of the output buffer. Without padding OpenSSL wants a block as long as the
  // modulus, such as 256 bytes for 2048 bits.
  std::size_t len = n;
  SecureBytes out(n);
  int r = priv ? EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in, n)
               : EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in, n);
  Ok(r, SAR_INDATAERR);  // e.g. input not below the modulus
  SecureBytes fixed(n, 0);
  PutRight(fixed.data(), n, out.data(), len);
  return fixed;
}

void PutRight(std::uint8_t* field, std::size_t fieldLen, const std::uint8_t* v, std::size_t n) {
  // Leading zeros do not count towards the length: 00 00 12 34 fits a 2-byte field as 12 34, and
  // fills a 3-byte one as 00 12 34.
  while (n > 0 && *v == 0) {
    ++v;
    --n;
  }
  Require(n <= fieldLen, SAR_INDATALENERR);
  // For a value of zero n is 0 by now, and the whole field is cleared.
  std::memset(field, 0, fieldLen - n);
  if (n) std::memcpy(field + fieldLen - n, v, n);
}

SecureBytes Trim(const std::uint8_t* p, std::size_t n) {
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  // A value of only zeros comes back empty, which RsaFromParts treats as a missing component.
  return SecureBytes(p, p + n);
}

}  // namespace skfsim::ossl
