// Declassification points for the constant-time check.
#pragma once

#include <cstddef>

// Marks the n bytes at p, computed from secrets, as public from here on: a
// decision that is public by design, such as the rejection of a drawn
// scalar, whose outcome says nothing about the value finally kept. Does
// nothing; it lives in its own translation unit so that the constant-time
// check (tests/crypto/ct_check.cpp) can wrap it at link time and tell
// valgrind the bytes are defined. The value is to be read back from *p
// after the call.
extern "C" void zd_crypto_declassify(void* p, std::size_t n);

namespace zd::crypto {

template <class T>
T Declassify(T v) {
  zd_crypto_declassify(&v, sizeof v);
  return v;
}

}  // namespace zd::crypto
