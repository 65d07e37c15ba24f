// The simulator's cryptography, all of it through OpenSSL 3 libcrypto in a
// private library context (default and legacy providers), with owning
// wrappers for every OpenSSL object. Failures throw SkfError.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "bytes.h"
#include "error.h"

namespace skfsim::ossl {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;

OSSL_LIB_CTX* Lib();

void Random(std::uint8_t* out, std::size_t n);

// ---- digests ----
const EVP_MD* Md(const char* name);  // "SM3", "SHA1", "SHA256"; nullptr if absent
std::array<std::uint8_t, 32> Sm3(const std::uint8_t* p, std::size_t n);

// ---- SM2 (coordinates and scalars are 32-byte big-endian) ----
struct Sm2Pub {
  std::array<std::uint8_t, 32> x{}, y{};
};
struct Sm2Cipher {
  std::array<std::uint8_t, 32> x{}, y{}, hash{};
  SecureBytes c2;
};
struct Sm2Sig {
  std::array<std::uint8_t, 32> r{}, s{};
};

void Sm2Generate(SecureBytes& d, Sm2Pub& pub);
Pkey Sm2FromPriv(const std::uint8_t* d32);
Pkey Sm2FromPub(const Sm2Pub& pub);  // throws SAR_INVALIDPARAMERR if not on the curve
Sm2Pub Sm2PubOf(const std::uint8_t* d32);
Sm2Sig Sm2Sign(EVP_PKEY* key, const std::uint8_t* e32);
bool Sm2Verify(EVP_PKEY* key, const std::uint8_t* e32, const Sm2Sig& sig);
Sm2Cipher Sm2Encrypt(const Sm2Pub& pub, const std::uint8_t* m, std::size_t n);
// Throws SAR_INDATAERR when the cipher text does not authenticate.
SecureBytes Sm2Decrypt(const std::uint8_t* d32, const Sm2Cipher& c);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GM/T 0009.
std::array<std::uint8_t, 32> Sm2Z(const Sm2Pub& pub, const std::uint8_t* id, std::size_t idLen);

// ---- RSA (magnitudes big-endian, no leading zeros required) ----
struct RsaParts {
  SecureBytes n, e, d, p, q, dp, dq, qinv;
};
Pkey RsaGenerate(unsigned bits);
Pkey RsaFromDer(const SecureBytes& der);  // PKCS#1 RSAPrivateKey
SecureBytes RsaToDer(EVP_PKEY* key);
RsaParts RsaPartsOf(EVP_PKEY* key);
Pkey RsaFromParts(const RsaParts& parts);  // checks the key's consistency
Pkey RsaPublic(const std::uint8_t* n, std::size_t nlen, const std::uint8_t* e, std::size_t elen);
unsigned RsaBits(EVP_PKEY* key);

Bytes RsaSignPkcs1(EVP_PKEY* key, const std::uint8_t* m, std::size_t n);
bool RsaVerifyPkcs1(EVP_PKEY* key, const std::uint8_t* m, std::size_t n, const std::uint8_t* sig,
                    std::size_t slen);
Bytes RsaEncryptPkcs1(EVP_PKEY* key, const std::uint8_t* m, std::size_t n);
// Throws SAR_RSADECERR for a bad block.
SecureBytes RsaDecryptPkcs1(EVP_PKEY* key, const std::uint8_t* c, std::size_t n);
// Raw modular exponentiation; input exactly the modulus length.
SecureBytes RsaRaw(EVP_PKEY* key, bool priv, const std::uint8_t* in, std::size_t n);

// Right-aligns a magnitude in a fixed big-endian field; throws if it is
// longer than the field.
void PutRight(std::uint8_t* field, std::size_t fieldLen, const std::uint8_t* v, std::size_t n);
// Strips leading zeros of a big-endian field.
SecureBytes Trim(const std::uint8_t* p, std::size_t n);

}  // namespace skfsim::ossl
