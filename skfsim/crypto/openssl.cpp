// The OpenSSL 3 libcrypto back-end, in a private library context (default
// and legacy providers: single DES lives in the legacy one).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <skf.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "crypto.h"
#include "der.h"

namespace skfsim::crypto {

namespace {

// Makes an OpenSSL free function a deleter without state, so the pointers below stay the size of a
// raw one. Numbers and points use the clearing variants, since they may hold secrets.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER, EVP_CIPHER_free>>;

// The library context and the digests fetched from it, freed when the
// library is unloaded (or the process ends), before OpenSSL's own cleanup,
// which was registered first: a module that loads and unloads the
// simulated key leaves nothing behind.
struct Context {
  // Static and apart from the object, so that Ctx can still read it after the context has been
  // destroyed.
  static inline std::atomic<bool> gone{false};
  OSSL_LIB_CTX* lib = nullptr;
  OSSL_PROVIDER* prov[2] = {};
  EVP_MD* md[3] = {};
  Context() {
    lib = OSSL_LIB_CTX_new();
    // Loading one provider by hand turns off the automatic loading of the default one, so both are
    // named. An entry stays null if its provider is not installed; without legacy, the DES fetch
    // in Ecb fails later.
    prov[0] = OSSL_PROVIDER_load(lib, "default");
    prov[1] = OSSL_PROVIDER_load(lib, "legacy");
    // Md relies on this order: 0 is SM3, 1 SHA1, 2 SHA256. A failed fetch leaves null, which the
    // Digest constructor reports.
    const char* names[3] = {"SM3", "SHA1", "SHA256"};
    for (int i = 0; i < 3; ++i) md[i] = EVP_MD_fetch(lib, names[i], nullptr);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    // Set before anything is freed, so later calls are turned away. Then the digests and providers
    // go before the library context they belong to.
    gone = true;
    for (EVP_MD* m : md) EVP_MD_free(m);
    for (OSSL_PROVIDER* p : prov)
      if (p) OSSL_PROVIDER_unload(p);
    OSSL_LIB_CTX_free(lib);
  }
};

Context& Ctx() {
  // Built on first use; the language makes other threads wait until the constructor is done.
  static Context c;
  // A call from a host's exit handler after ours ran fails cleanly.
  if (Context::gone) Fail(SAR_FAIL);
  return c;
}

OSSL_LIB_CTX* Lib() { return Ctx().lib; }

// Hands p through unless it is null. It serves raw pointers and the owning types alike, since the
// latter are moved in and out.
template <class P>
P Must(P p, ULONG code = SAR_FAIL) {
  if (!p) Fail(code);
  return p;
}

// OpenSSL returns 1 for success and 0 or a negative number for failure, -2 for an unsupported
// operation, so a test for non-zero would not do.
void Ok(int r, ULONG code = SAR_FAIL) {
  if (r <= 0) Fail(code);
}

// Reads unsigned big-endian bytes; leading zeros do not matter to the value.
Bn BnOf(const std::uint8_t* p, std::size_t n) {
  return Must(Bn(BN_bin2bn(p, static_cast<int>(n), nullptr)), SAR_MEMORYERR);
}

// Shortest form without leading zeros: 256 gives two bytes, zero gives an empty buffer. Pad32 is
// the fixed-width counterpart.
SecureBytes BytesOf(const BIGNUM* bn) {
  SecureBytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// Fills up with zeros on the left, so 5 becomes 31 zero bytes and 05. A number longer than 32
// bytes makes the call return -1, hence SAR_INDATAERR.
void Pad32(const BIGNUM* bn, std::uint8_t* out32) { Ok(BN_bn2binpad(bn, out32, 32), SAR_INDATAERR); }

// Binds the key to the private library context, so its operations are looked up among the
// providers loaded there.
PkeyCtx CtxOf(EVP_PKEY* key) {
  return Must(PkeyCtx(EVP_PKEY_CTX_new_from_pkey(Lib(), key, nullptr)), SAR_MEMORYERR);
}

// Builds a key from named parameters. selection tells OpenSSL which parts to take, so it must
// match what the caller pushed; code is what a refused key is reported as.
Pkey FromData(const char* alg, OSSL_PARAM_BLD* bld, int selection, ULONG code) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  Must(params.get(), SAR_MEMORYERR);
  PkeyCtx ctx = Must(PkeyCtx(EVP_PKEY_CTX_new_from_name(Lib(), alg, nullptr)), SAR_MEMORYERR);
  EVP_PKEY* raw = nullptr;
  Ok(EVP_PKEY_fromdata_init(ctx.get()), code);
  Ok(EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()), code);
  return Pkey(raw);
}

// ---- SM2 ----

Group Sm2Group() {
  return Must(Group(EC_GROUP_new_by_curve_name_ex(Lib(), nullptr, NID_sm2)), SAR_MEMORYERR);
}

void Octets(const Sm2Pub& pub, std::uint8_t* oct65) {
  // Uncompressed point form, 1 + 32 + 32 = 65 bytes, which oct65 must have room for.
  oct65[0] = 0x04;
  std::memcpy(oct65 + 1, pub.x.data(), 32);
  std::memcpy(oct65 + 33, pub.y.data(), 32);
}

Point PointOf(const EC_GROUP* g, const Sm2Pub& pub, BN_CTX* bc) {
  std::uint8_t oct[65];
  Octets(pub, oct);
  Point pt = Must(Point(EC_POINT_new(g)), SAR_MEMORYERR);
  // The conversion also checks the curve equation, so a point off the curve ends here and is not
  // multiplied.
  Ok(EC_POINT_oct2point(g, pt.get(), oct, sizeof oct, bc), SAR_INVALIDPARAMERR);
  return pt;
}

Sm2Pub PubOfPoint(const EC_GROUP* g, const EC_POINT* pt, BN_CTX* bc) {
  Bn x(BN_new()), y(BN_new());
  Require(x && y, SAR_MEMORYERR);
  // Fails for the point at infinity, which has no x and y; a scalar that is a multiple of the
  // group order leads there.
  Ok(EC_POINT_get_affine_coordinates(g, pt, x.get(), y.get(), bc));
  Sm2Pub pub;
  Pad32(x.get(), pub.x.data());
  Pad32(y.get(), pub.y.data());
  return pub;
}

// k G (p null) or k P.
Sm2Pub Mul(const std::uint8_t* k32, const Sm2Pub* p) {
  Group g = Sm2Group();
  BnCtx bc(BN_CTX_new_ex(Lib()));
  Bn k = BnOf(k32, 32);
  Point r = Must(Point(EC_POINT_new(g.get())), SAR_MEMORYERR);
  // EC_POINT_mul adds a multiple of the generator to a multiple of a given point. The scalar
  // therefore goes in a different place in each branch, and the unused half is null.
  if (p) {
    Point pt = PointOf(g.get(), *p, bc.get());
    Ok(EC_POINT_mul(g.get(), r.get(), nullptr, pt.get(), k.get(), bc.get()));
  } else {
    Ok(EC_POINT_mul(g.get(), r.get(), k.get(), nullptr, nullptr, bc.get()));
  }
  return PubOfPoint(g.get(), r.get(), bc.get());
}

// With d32 null the key holds the public point alone, enough to verify. The same test picks the
// selection at the end, so that it agrees with what was pushed.
Pkey Sm2Key(const std::uint8_t* d32, const Sm2Pub& pub) {
  std::uint8_t oct[65];
  Octets(pub, oct);
  ParamBld bld = Must(ParamBld(OSSL_PARAM_BLD_new()), SAR_MEMORYERR);
  // Declared outside the branch because the builder keeps a reference to the number, not a copy,
  // until FromData turns it into parameters. Inside the braces it would be freed too early.
  Bn d;
  Ok(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0));
  if (d32) {
    d = BnOf(d32, 32);
    Ok(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()));
  }
  Ok(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct));
  return FromData("SM2", bld.get(), d32 ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, SAR_INVALIDPARAMERR);
}

// ---- RSA ----

constexpr const char* kRsaParams[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// The whole key, or with priv false n and e alone. Made from DER through
// the library context's decoders: a key type looked up by name would go to
// an engine the host may have made the default for RSA (OpenSSL's own
// pkcs11 engine, say), which builds no key from parameters.
Pkey RsaPkey(const RsaKey& key, bool priv) {
  if (priv) {
    for (const SecureBytes* f : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv})
      Require(!f->empty(), SAR_INVALIDPARAMERR);
    SecureBytes der = RsaToDer(key);
    // The decoder moves this pointer forward, so it is a separate variable; der keeps the buffer.
    const unsigned char* p = der.data();
    return Must(Pkey(d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()), Lib(), nullptr)),
                SAR_INVALIDPARAMERR);
  }
  Require(!key.n.empty() && !key.e.empty(), SAR_INVALIDPARAMERR);
  // SubjectPublicKeyInfo: rsaEncryption, then RSAPublicKey in a BIT STRING.
  der::Writer w;
  // The inner structure is a SEQUENCE of the two integers n and e, in that order.
  w.Integer(key.n.data(), key.n.size());
  w.Integer(key.e.data(), key.e.size());
  SecureBytes rsaPub = w.Sequence();
  static const std::uint8_t kAlg[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                      0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  SecureBytes bits{0x03};
  // The extra 1 counts the byte pushed next, which says that no bits of the last byte are unused.
  // For a 2048-bit n and e = 65537, rsaPub has 270 bytes, so the length is 271.
  der::PutLength(bits, rsaPub.size() + 1);
  bits.push_back(0);
  bits.insert(bits.end(), rsaPub.begin(), rsaPub.end());
  SecureBytes spki{0x30};
  // Must be worked out after bits is complete. In the same example bits has 1 + 3 + 271 = 275
  // bytes, and with the 15 of kAlg the length is 290.
  der::PutLength(spki, sizeof kAlg + bits.size());
  spki.insert(spki.end(), kAlg, kAlg + sizeof kAlg);
  spki.insert(spki.end(), bits.begin(), bits.end());
  const unsigned char* p = spki.data();
  return Must(Pkey(d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(spki.size()), Lib(), nullptr)),
              SAR_INVALIDPARAMERR);
}

SecureBytes RsaNoPadding(const RsaKey& key, bool priv, const std::uint8_t* in, std::size_t n) {
  Pkey pk = RsaPkey(key, priv);
  PkeyCtx ctx = CtxOf(pk.get());
  // Without padding, decrypting is just raising to the private exponent and encrypting to the
  // public one, so these calls give the bare RSA operations.
  Ok(priv ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get()));
  Ok(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING));
  // Goes in as the room in out and comes back as the number of bytes written, which are then set
  // at the right end of n zero bytes.
  std::size_t len = n;
  SecureBytes out(n);
  int r = priv ? EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in, n)
               : EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in, n);
  Ok(r, SAR_INDATAERR);
  SecureBytes fixed(n, 0);
  PutRight(fixed.data(), n, out.data(), len);
  return fixed;
}

}  // namespace

const char* BackendName() { return "openssl"; }

void Random(std::uint8_t* out, std::size_t n) {
  if (n == 0) return;
  // Draws from the generator of the private library context; strength 0 makes no special demand.
  Ok(RAND_bytes_ex(Lib(), out, n, 0), SAR_GENRANDERR);
}

// ---- digests ----

struct Digest::Impl {
  MdCtx ctx;
  std::size_t size = 0;
};

namespace {

// The pointer is borrowed from the context and must not be freed by the caller. An unknown
// algorithm gives null, which the constructor turns into SAR_HASHERR.
const EVP_MD* Md(DigestAlg alg) {
  switch (alg) {
    case DigestAlg::Sm3: return Ctx().md[0];
    case DigestAlg::Sha1: return Ctx().md[1];
    case DigestAlg::Sha256: return Ctx().md[2];
  }
  return nullptr;
}

}  // namespace

Digest::Digest(DigestAlg alg) : impl_(std::make_unique<Impl>()) {
  const EVP_MD* md = Md(alg);
  impl_->ctx.reset(EVP_MD_CTX_new());
  Require(md && impl_->ctx && EVP_DigestInit_ex(impl_->ctx.get(), md, nullptr) > 0, SAR_HASHERR);
  impl_->size = static_cast<std::size_t>(EVP_MD_get_size(md));
}

// Duplicates the running state, so both objects can continue from the data seen so far. The size
// is copied by hand, as it lives outside the OpenSSL context.
Digest::Digest(const Digest& o) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  impl_->size = o.impl_->size;
  Require(impl_->ctx && EVP_MD_CTX_copy_ex(impl_->ctx.get(), o.impl_->ctx.get()) > 0, SAR_HASHERR);
}

Digest::~Digest() = default;

void Digest::Update(const std::uint8_t* p, std::size_t n) {
  Require(EVP_DigestUpdate(impl_->ctx.get(), p, n) > 0, SAR_HASHERR);
}

std::size_t Digest::Size() const { return impl_->size; }

// out needs room for Size() bytes. This ends the message; to read an interim hash and go on, copy
// the Digest first and finish the copy.
void Digest::Final(std::uint8_t* out) {
  unsigned int len = 0;
  Require(EVP_DigestFinal_ex(impl_->ctx.get(), out, &len) > 0, SAR_HASHERR);
}

// ---- block ciphers ----

struct Ecb::Impl {
  CipherCtx ctx;
};

Ecb::Ecb(BlockAlg alg, const std::uint8_t* key, std::size_t keyLen, bool encrypt)
    : impl_(std::make_unique<Impl>()) {
  // Stays null when the key length does not fit the algorithm: AES with 20 bytes, say, is refused
  // before any fetch.
  const char* name = nullptr;
  switch (alg) {
    case BlockAlg::Sm4: name = keyLen == 16 ? "SM4-ECB" : nullptr; break;
    case BlockAlg::Des: name = keyLen == 8 ? "DES-ECB" : nullptr; break;
    case BlockAlg::TripleDes: name = keyLen == 24 ? "DES-EDE3-ECB" : nullptr; break;
    case BlockAlg::Aes:
      name = keyLen == 16 ? "AES-128-ECB" : keyLen == 24 ? "AES-192-ECB" : keyLen == 32 ? "AES-256-ECB" : nullptr;
      break;
  }
  Require(name != nullptr, SAR_INVALIDPARAMERR);
  // Freed at the end of the constructor; the cipher context holds its own reference from the
  // initialisation on.
  Cipher cipher(EVP_CIPHER_fetch(Lib(), name, nullptr));
  Require(cipher != nullptr, SAR_NOTSUPPORTYETERR);  // e.g. no legacy provider for DES
  impl_->ctx.reset(EVP_CIPHER_CTX_new());
  Require(impl_->ctx != nullptr, SAR_MEMORYERR);
  Require(EVP_CipherInit_ex2(impl_->ctx.get(), cipher.get(), key, nullptr, encrypt ? 1 : 0, nullptr) > 0,
          SAR_FAIL);
  // Run has no final step, so each call must give back all its blocks. With padding on, decryption
  // would hold the last block back, and 16 bytes of input would yield none.
  EVP_CIPHER_CTX_set_padding(impl_->ctx.get(), 0);
}

Ecb::~Ecb() = default;

void Ecb::Run(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  int len = 0;
  // n has to be whole blocks: of 20 bytes for SM4, 16 would come out and 4 would wait in the
  // context for the next call.
  if (n) Require(EVP_CipherUpdate(impl_->ctx.get(), out, &len, in, static_cast<int>(n)) > 0, SAR_FAIL);
}

// ---- SM2 ----

Sm2Sig Sm2Sign(const std::uint8_t* d32, const std::uint8_t* e32) {
  Pkey key = Sm2Key(d32, Sm2PubOf(d32));
  PkeyCtx ctx = CtxOf(key.get());
  Ok(EVP_PKEY_sign_init(ctx.get()));
  // Large enough for the DER form: r and s take at most 33 bytes each with a sign byte, plus 2 of
  // header, so 2 * 35 + 2 = 72.
  std::uint8_t der[80];
  std::size_t len = sizeof der;
  // Signs the 32 bytes as they are; this call does no hashing, so e32 must be the finished digest.
  Ok(EVP_PKEY_sign(ctx.get(), der, &len, e32, 32));
  const unsigned char* p = der;
  EcdsaSig sig = Must(EcdsaSig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len))));
  Sm2Sig out;
  // DER drops leading zeros, so each half is brought back to its fixed 32 bytes.
  Pad32(ECDSA_SIG_get0_r(sig.get()), out.r.data());
  Pad32(ECDSA_SIG_get0_s(sig.get()), out.s.data());
  return out;
}

bool Sm2Verify(const Sm2Pub& pub, const std::uint8_t* e32, const Sm2Sig& s) {
  Sm2CheckPoint(pub);
  Pkey key = Sm2Key(nullptr, pub);
  EcdsaSig sig = Must(EcdsaSig(ECDSA_SIG_new()), SAR_MEMORYERR);
  Bn r = BnOf(s.r.data(), 32), sv = BnOf(s.s.data(), 32);
  // On success the signature takes over both numbers. They are released only afterwards: sooner, a
  // failure would leak them; not at all, they would be freed twice.
  Ok(ECDSA_SIG_set0(sig.get(), r.get(), sv.get()));
  r.release();
  sv.release();
  unsigned char* der = nullptr;
  // With a null pointer the encoder allocates the buffer itself, so it has to be given back with
  // OPENSSL_free.
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) Fail(SAR_MEMORYERR);
  PkeyCtx ctx = CtxOf(key.get());
  // Only 1 means a valid signature. 0 is a mismatch and a negative result an error, and both give
  // false.
  bool ok = EVP_PKEY_verify_init(ctx.get()) > 0 &&
            EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(len), e32, 32) == 1;
  OPENSSL_free(der);
  return ok;
}

namespace backend {

Sm2Pub Sm2MulBase(const std::uint8_t* k32) { return Mul(k32, nullptr); }

Sm2Pub Sm2MulPoint(const std::uint8_t* k32, const Sm2Pub& p) { return Mul(k32, &p); }

bool Sm2OnCurve(const Sm2Pub& p) {
  Group g = Sm2Group();
  std::uint8_t oct[65];
  Octets(p, oct);
  Point pt = Must(Point(EC_POINT_new(g.get())), SAR_MEMORYERR);
  // Does not go through PointOf, which would raise an error, since here a bad point is an answer.
  // Coordinates not below the field prime are refused as well.
  return EC_POINT_oct2point(g.get(), pt.get(), oct, sizeof oct, nullptr) > 0;
}

SecureBytes RsaPrivateOp(const RsaKey& key, const std::uint8_t* in, std::size_t n) {
  return RsaNoPadding(key, true, in, n);
}

SecureBytes RsaPublicOp(const RsaKey& key, const std::uint8_t* in, std::size_t n) {
  return RsaNoPadding(key, false, in, n);
}

}  // namespace backend

// ---- RSA ----

RsaKey RsaGenerate(unsigned bits) {
  PkeyCtx ctx = Must(PkeyCtx(EVP_PKEY_CTX_new_from_name(Lib(), "RSA", nullptr)), SAR_MEMORYERR);
  EVP_PKEY* raw = nullptr;
  Ok(EVP_PKEY_keygen_init(ctx.get()), SAR_GENRSAKEYERR);
  // Only the length is set; the public exponent stays at OpenSSL's default, 65537.
  Ok(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)), SAR_GENRSAKEYERR);
  Ok(EVP_PKEY_keygen(ctx.get(), &raw), SAR_GENRSAKEYERR);
  Pkey pk(raw);
  RsaKey key;
  // Must list the fields in the order of kRsaParams, since the loop pairs the two by index.
  SecureBytes* out[] = {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv};
  for (std::size_t i = 0; i < 8; ++i) {
    // Null makes OpenSSL allocate a new number, which the caller owns; owned clears and frees it
    // after each round.
    BIGNUM* bn = nullptr;
    Ok(EVP_PKEY_get_bn_param(pk.get(), kRsaParams[i], &bn), SAR_GENRSAKEYERR);
    Bn owned(bn);
    *out[i] = BytesOf(bn);
  }
  return key;
}

// A key with an empty field or one the decoder refuses already fails in RsaPkey, with the same
// code as a pair that does not match.
void RsaCheckPair(const RsaKey& key) {
  Pkey pk = RsaPkey(key, true);
  PkeyCtx ctx = CtxOf(pk.get());
  Ok(EVP_PKEY_pairwise_check(ctx.get()), SAR_INVALIDPARAMERR);
}

}  // namespace skfsim::crypto
