// The SM3 hash of GM/T 0004.
#pragma once

#include <cstddef>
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

namespace zd::crypto::sm3 {

// The compression functions built in (index 0 is the portable one). The
// first use picks the fastest the CPU runs by a short race, or the portable
// one when ZD_CRYPTO_PORTABLE is defined; these let the tests reach each.
std::size_t CompressCount();
const char* CompressName(std::size_t i);
bool CompressRuns(std::size_t i);  // the CPU has its instructions
std::size_t ChosenCompress();
// A one-shot digest on candidate i, which must run.
void DigestWith(std::size_t i, const std::uint8_t* data, std::uint32_t len,
                std::uint8_t digest[kSm3DigestSize]);

}  // namespace zd::crypto::sm3
