// The SM3 hash of GM/T 0004.
#pragma once

#include <cstdint>

constexpr std::uint32_t kSm3DigestSize = 32;
constexpr std::uint32_t kSm3BlockSize = 64;

struct SM3_CTX {
  std::uint32_t state[8];
  std::uint8_t block[kSm3BlockSize];
  std::uint32_t num;  // bytes waiting in block
  std::uint32_t bitsLow;
  std::uint32_t bitsHigh;
};

void SM3_Init(SM3_CTX* ctx);
void SM3_Update(SM3_CTX* ctx, const std::uint8_t* data, std::uint32_t len);
// Writes the digest and wipes the context.
void SM3_Final(SM3_CTX* ctx, std::uint8_t digest[kSm3DigestSize]);

// One-shot digest of data[0..len).
void SM3_Digest(const std::uint8_t* data, std::uint32_t len,
                std::uint8_t digest[kSm3DigestSize]);
