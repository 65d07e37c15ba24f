// The RSA public-key operation with PKCS#1 v1.5 (block types 1 and 2).
#pragma once

#include <cstdint>

#include "crypto_result.h"
#include "montgomery.h"

// The public-key record built by the key objects: numbers big-endian,
// right-aligned in their fields.
struct RsaPublicKeyRecord {
  std::uint32_t bits;  // modulus length in bits; k = (bits + 7) / 8
  std::uint8_t modulus[256];
  std::uint8_t exponent[256];
};
static_assert(sizeof(RsaPublicKeyRecord) == 516);

// Every function checks the record first: 0x401 for a modulus that is even
// (zero among them) and for an exponent that is even or below 3; 0x406 for
// bits above 2048 or other than the bit length of the modulus.

// A record checked and decoded once, with the Montgomery constants of its
// modulus (R^2 mod n among them), for a key that serves many operations.
struct RsaPublicKey {
  RsaPublicKeyRecord rec{};  // the record it was made from
  std::uint32_t n[65] = {};
  std::uint32_t e[65] = {};
  std::uint32_t k = 0;
  zd::crypto::MontModulus mont;
};

// *key from *rec: 0 or the record's check code, as below.
std::uint32_t RSA_PreparePublicKey(RsaPublicKey* key,
                                   const RsaPublicKeyRecord* rec);

// Each function below takes a record or a prepared key; the results are the
// same.

// out (k bytes) = in^e mod n. The caller provides k bytes of room.
// 0, 0x401 (input not below n, a bad record) or 0x406 (input longer than k,
// a bad record).
std::uint32_t RSA_PublicBlock(std::uint8_t* out, std::uint32_t* outLen,
                              const std::uint8_t* in, std::uint32_t inLen,
                              const RsaPublicKeyRecord* key);
std::uint32_t RSA_PublicBlock(std::uint8_t* out, std::uint32_t* outLen,
                              const std::uint8_t* in, std::uint32_t inLen,
                              const RsaPublicKey* key);

// PKCS#1 v1.5 type 2 encryption of at most k - 11 bytes into k bytes.
std::uint32_t RSA_PublicEncryptWithPKCS(const std::uint8_t* in,
                                        std::uint32_t inLen, std::uint8_t* out,
                                        std::uint32_t* outLen,
                                        const RsaPublicKeyRecord* key);
std::uint32_t RSA_PublicEncryptWithPKCS(const std::uint8_t* in,
                                        std::uint32_t inLen, std::uint8_t* out,
                                        std::uint32_t* outLen,
                                        const RsaPublicKey* key);

// Opens a k-byte signature and strips its type 1 block; out (outRoom bytes)
// gets the data. *outLen gets the data length once the block opens, also
// when it does not fit (0x406, out unchanged).
// 0, 0x401 (signature not below n, a bad block) or 0x406 (inLen other than
// k, data longer than outRoom).
std::uint32_t RSA_PublicDecryptWithPKCS(const std::uint8_t* in,
                                        std::uint32_t inLen, std::uint8_t* out,
                                        std::uint32_t outRoom,
                                        std::uint32_t* outLen,
                                        const RsaPublicKeyRecord* key);
std::uint32_t RSA_PublicDecryptWithPKCS(const std::uint8_t* in,
                                        std::uint32_t inLen, std::uint8_t* out,
                                        std::uint32_t outRoom,
                                        std::uint32_t* outLen,
                                        const RsaPublicKey* key);

// Whether the data of an opened signature is exactly digestInfo || hash:
// same length and bytes, nothing before or after.
bool RSA_IsDigestInfo(const std::uint8_t* opened, std::uint32_t openedLen,
                      const std::uint8_t* digestInfo,
                      std::uint32_t digestInfoLen, const std::uint8_t* hash,
                      std::uint32_t hashLen);
