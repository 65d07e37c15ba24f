// SM2 public-key operations (GM/T 0003) on the recommended curve: key
// generation, encryption, signature verification and the Z value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_result.h"

struct SM2PublicKeyRecord {
  std::uint32_t bitLen;  // 256
  std::uint8_t x[32];
  std::uint8_t y[32];
};
static_assert(sizeof(SM2PublicKeyRecord) == 68);

struct SM2PrivateKeyRecord {
  std::uint32_t bitLen;  // 256
  std::uint8_t d[32];
};
static_assert(sizeof(SM2PrivateKeyRecord) == 36);

// Cipher text: 0x04, x1, y1 (32 bytes each), C2 (as long as the message),
// C3 (32 bytes).
constexpr std::uint32_t kSm2CipherOverhead = 97;

// A fresh key pair, d in [1, n - 2]. 0, or kCryptoRandomFailed.
std::uint32_t VR_SM2_GenKey(SM2PrivateKeyRecord* pri, SM2PublicKeyRecord* pub);

// Encrypts msg into out in C1 C2 C3 order. *outLen holds the room and gets
// the needed length (97 + mlen), whatever the result.
// 0, 1003 (room too small or empty message), 1111 (invalid public point) or
// kCryptoRandomFailed.
std::uint32_t VR_SM2_Encrypt(const SM2PublicKeyRecord* pub,
                             const std::uint8_t* msg, std::uint32_t mlen,
                             std::uint8_t* out, std::uint32_t* outLen);

// Verifies the signature r || s over the 32-byte value e.
// 0, 1005 (mismatch) or 1111 (invalid point, lengths other than 32 and 64,
// r or s outside [1, n - 1]).
std::uint32_t VR_SM2_Verify(const SM2PublicKeyRecord* pub,
                            const std::uint8_t* e, std::uint32_t eLen,
                            const std::uint8_t* sig, std::uint32_t sigLen);

// The longest user ID whose bit length fits ENTL's 16 bits.
constexpr std::uint32_t kSm2MaxIdLen = 0xFFFF / 8;  // 8191

// Z = SM3(ENTL || ID || a || b || Gx || Gy || xA || yA).
// 0, or 1111 for an ID longer than kSm2MaxIdLen (z unchanged).
std::uint32_t VR_SM2_GetZ(const SM2PublicKeyRecord* pub, const std::uint8_t* id,
                          std::uint32_t idLen, std::uint8_t z[32]);

// The key derivation function: klen bytes of SM3(Z || ct) for ct = 1, 2, ..
void SM2_KDF(const std::uint8_t* z, std::uint32_t zLen, std::uint8_t* out,
             std::uint32_t klen);

namespace zd::crypto::sm2 {

// Encryption with a given nonce k (a 32-byte big-endian value in
// [1, n - 1]) for the known-answer tests; out has 97 + mlen bytes of room.
// Returns false when the derived key stream is all zero.
bool EncryptWithNonce(const SM2PublicKeyRecord& pub, const std::uint8_t k[32],
                      const std::uint8_t* msg, std::uint32_t mlen,
                      std::uint8_t* out);

// VR_SM2_Verify on the given field back-end (an index of
// GetFieldBackend in sm2_point.h, one that runs), for the tests.
std::uint32_t VerifyWith(std::size_t backend, const SM2PublicKeyRecord& pub,
                         const std::uint8_t e[32], const std::uint8_t sig[64]);

}  // namespace zd::crypto::sm2
