// Random bytes for PKCS#1 padding and SM2 scalars.
#pragma once

#include <cstdint>

// Fills out[0..len) from the operating system's generator. Returns 0, or -1
// when the generator fails; the output is then zeroed, never left partial.
std::int32_t SoftRandom(std::uint8_t* out, std::uint32_t len);
