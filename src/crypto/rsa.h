// The RSA public-key operation with PKCS#1 v1.5 (block types 1 and 2).
#pragma once

#include <cstdint>

#include "crypto_result.h"

// The public-key record built by the key objects: numbers big-endian,
// right-aligned in their fields.
struct RsaPublicKeyRecord {
  std::uint32_t bits;  // modulus length in bits; k = (bits + 7) / 8
  std::uint8_t modulus[256];
  std::uint8_t exponent[256];
};
static_assert(sizeof(RsaPublicKeyRecord) == 516);

// out (k bytes) = in^e mod n. The caller provides k bytes of room.
// 0, 0x401 (input not below n, zero modulus) or 0x406 (input longer than k,
// bits above 2048 or not matching the modulus length).
std::uint32_t RSA_PublicBlock(std::uint8_t* out, std::uint32_t* outLen,
                              const std::uint8_t* in, std::uint32_t inLen,
                              const RsaPublicKeyRecord* key);

// PKCS#1 v1.5 type 2 encryption of at most k - 11 bytes into k bytes.
std::uint32_t RSA_PublicEncryptWithPKCS(const std::uint8_t* in,
                                        std::uint32_t inLen, std::uint8_t* out,
                                        std::uint32_t* outLen,
                                        const RsaPublicKeyRecord* key);

// Opens a k-byte signature and strips its type 1 block; out gets the data.
std::uint32_t RSA_PublicDecryptWithPKCS(const std::uint8_t* in,
                                        std::uint32_t inLen, std::uint8_t* out,
                                        std::uint32_t* outLen,
                                        const RsaPublicKeyRecord* key);
