// The simulator's cryptography behind one narrow interface. A back-end
// (OpenSSL 3 libcrypto in openssl.cpp or libgcrypt in gcrypt.cpp, chosen
// when the build is configured) gives random bytes, digests, ECB block
// ciphers, RSA key generation and the raw RSA operations, and the SM2
// curve operations, signatures and verification; common.cpp builds the rest
// on those (CBC, PKCS#1 v1.5 padding, the RSAPrivateKey DER of the stored
// keys, SM2 encryption and Z), so that what is stored and exchanged is the
// same bytes whichever back-end runs. Failures throw SkfError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bytes.h"
#include "fail.h"
#include "skfsim_wipe.h"

namespace skfsim::crypto {

// The back-end's name, for messages: "openssl" or "gcrypt".
const char* BackendName();

void Random(std::uint8_t* out, std::size_t n);  // SAR_GENRANDERR

// ---- digests ----
enum class DigestAlg { Sm3, Sha1, Sha256 };

class Digest {
 public:
  explicit Digest(DigestAlg alg);  // SAR_HASHERR
  Digest(const Digest& o);
  Digest& operator=(const Digest&) = delete;
  ~Digest();
  void Update(const std::uint8_t* p, std::size_t n);
  std::size_t Size() const;
  // Writes Size() bytes; the object is done afterwards.
  void Final(std::uint8_t* out);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::array<std::uint8_t, 32> Sm3(const std::uint8_t* p, std::size_t n);
std::array<std::uint8_t, 32> Sha256(const std::uint8_t* p, std::size_t n);

// ---- block ciphers ----
enum class BlockAlg { Sm4, Des, TripleDes, Aes };

// One key in ECB over whole blocks. TripleDes takes a 24-byte key (a
// 16-byte one is K1 K2 K1, made so by BlockCipher). Keys of the wrong size
// throw SAR_INVALIDPARAMERR; an algorithm the back-end lacks
// SAR_NOTSUPPORTYETERR.
class Ecb {
 public:
  Ecb(BlockAlg alg, const std::uint8_t* key, std::size_t keyLen, bool encrypt);
  Ecb(const Ecb&) = delete;
  Ecb& operator=(const Ecb&) = delete;
  ~Ecb();
  // n a multiple of the block length; in and out may be the same buffer.
  void Run(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::size_t BlockLen(BlockAlg alg);

// ECB or CBC over whole blocks, with its chaining state; copyable.
class BlockCipher {
 public:
  BlockCipher(BlockAlg alg, const std::uint8_t* key, std::size_t keyLen, bool encrypt, bool cbc,
              const std::uint8_t* iv);
  BlockCipher(const BlockCipher& o);
  BlockCipher& operator=(const BlockCipher&) = delete;
  void Run(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
  std::size_t Block() const { return block_; }

 private:
  BlockAlg alg_;
  SecureBytes key_;
  bool encrypt_, cbc_;
  std::size_t block_;
  SecureBytes chain_;
  std::unique_ptr<Ecb> ecb_;
};

// ---- SM2 (coordinates and scalars 32-byte big-endian) ----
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

// A private key d in [1, n - 2] and its point.
void Sm2Generate(SecureBytes& d, Sm2Pub& pub);
// d G; SAR_INVALIDPARAMERR when d is outside [1, n - 2].
Sm2Pub Sm2PubOf(const std::uint8_t* d32);
// SAR_INVALIDPARAMERR for a point off the curve.
void Sm2CheckPoint(const Sm2Pub& pub);
// k P for a point on the curve (checked) and 0 < k < n.
Sm2Pub Sm2Mul(const std::uint8_t* k32, const Sm2Pub& p);
// Signature of the digest e (already with Z) and its verification.
Sm2Sig Sm2Sign(const std::uint8_t* d32, const std::uint8_t* e32);
bool Sm2Verify(const Sm2Pub& pub, const std::uint8_t* e32, const Sm2Sig& sig);
// GM/T 0003 encryption (any length, also none); decryption throws
// SAR_INDATAERR when the cipher text does not authenticate.
Sm2Cipher Sm2Encrypt(const Sm2Pub& pub, const std::uint8_t* m, std::size_t n);
SecureBytes Sm2Decrypt(const std::uint8_t* d32, const Sm2Cipher& c);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GM/T 0009.
std::array<std::uint8_t, 32> Sm2Z(const Sm2Pub& pub, const std::uint8_t* id, std::size_t idLen);

// ---- RSA (magnitudes big-endian without leading zeros) ----
// A public key holds n and e only.
struct RsaKey {
  SecureBytes n, e, d, p, q, dp, dq, qinv;
};

RsaKey RsaGenerate(unsigned bits);  // SAR_GENRSAKEYERR
// Throws SAR_INVALIDPARAMERR unless the parts make one consistent
// two-prime key.
void RsaCheckPair(const RsaKey& key);
// n odd, e odd and above 1, or SAR_INVALIDPARAMERR.
RsaKey RsaPublic(const std::uint8_t* n, std::size_t nlen, const std::uint8_t* e, std::size_t elen);
std::size_t RsaSize(const RsaKey& key);  // bytes of the modulus
unsigned RsaBits(const RsaKey& key);

// PKCS#1 RSAPrivateKey DER. RsaFromDer throws SAR_FAIL on anything but one
// sequence of version 0 with eight integers.
SecureBytes RsaToDer(const RsaKey& key);
RsaKey RsaFromDer(const std::uint8_t* p, std::size_t n);

// PKCS#1 v1.5 signature (type 1 over the data as given) and encryption.
Bytes RsaSignPkcs1(const RsaKey& key, const std::uint8_t* m, std::size_t n);
bool RsaVerifyPkcs1(const RsaKey& key, const std::uint8_t* m, std::size_t n,
                    const std::uint8_t* sig, std::size_t slen);
Bytes RsaEncryptPkcs1(const RsaKey& key, const std::uint8_t* m, std::size_t n);  // SAR_RSAENCERR
SecureBytes RsaDecryptPkcs1(const RsaKey& key, const std::uint8_t* c, std::size_t n);  // SAR_RSADECERR
// Modular exponentiation of exactly RsaSize bytes; SAR_INDATAERR for input
// not below the modulus.
SecureBytes RsaRaw(const RsaKey& key, bool priv, const std::uint8_t* in, std::size_t n);

// ---- helpers ----
// Right-aligns a magnitude in a big-endian field; SAR_INDATALENERR when it
// is longer than the field.
void PutRight(std::uint8_t* field, std::size_t fieldLen, const std::uint8_t* v, std::size_t n);
SecureBytes Trim(const std::uint8_t* p, std::size_t n);

// ---- what each back-end provides beyond the classes above ----
namespace backend {
// in (exactly RsaSize bytes, below n) to the power d or e, RsaSize bytes.
SecureBytes RsaPrivateOp(const RsaKey& key, const std::uint8_t* in, std::size_t n);
SecureBytes RsaPublicOp(const RsaKey& key, const std::uint8_t* in, std::size_t n);
// k G, and k P for a point known to be on the curve.
Sm2Pub Sm2MulBase(const std::uint8_t* k32);
Sm2Pub Sm2MulPoint(const std::uint8_t* k32, const Sm2Pub& p);
bool Sm2OnCurve(const Sm2Pub& p);
}  // namespace backend

}  // namespace skfsim::crypto
