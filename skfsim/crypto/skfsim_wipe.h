// Secret wiping and comparison, the two pieces of the cryptographic
// back-end that the byte buffers themselves need.
#pragma once

#include <cstddef>

namespace skfsim::crypto {

// Overwrites n bytes at p with zeros in a way the compiler keeps.
void Wipe(void* p, std::size_t n) noexcept;
// Compares without a data-dependent early exit.
bool Equal(const void* a, const void* b, std::size_t n) noexcept;

}  // namespace skfsim::crypto
