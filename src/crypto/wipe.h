// Wiping of secret buffers that the optimiser may not drop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zd::crypto {

// Overwrites n bytes with zeros; the barrier keeps the compiler from
// dropping the stores to a buffer that is dead afterwards.
inline void SecureWipe(void* p, std::size_t n) {
#if defined(_MSC_VER)
  volatile std::uint8_t* b = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
#else
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}

// A value that is wiped when it goes out of scope: for keys, nonces and
// padded plain text held in a frame.
template <class T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { SecureWipe(&v, sizeof v); }
};

}  // namespace zd::crypto
