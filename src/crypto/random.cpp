/*
 * Hands out random bytes from the operating system, using BCryptGenRandom on Windows and getrandom
 * elsewhere, and turns any failure into -1 with the buffer wiped.
 */
#include "random.h"

#include <cstddef>

#include "wipe.h"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <cerrno>
#include <sys/random.h>
#endif

namespace {

// The one place that asks the operating system for randomness.
bool OsRandomFill(std::uint8_t* out, std::size_t len) {
#if defined(_WIN32)
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(len),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
  while (len > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop moves on by what came; an
    // interrupting signal only repeats the call.
    const ssize_t got = getrandom(out, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    len -= static_cast<std::size_t>(got);
  }
  return true;
#endif
}

}  // namespace

std::int32_t SoftRandom(std::uint8_t* out, std::uint32_t len) {
  if (len == 0) return 0;
  if (!OsRandomFill(out, len)) {
    zd::crypto::SecureWipe(out, len);
    return -1;
  }
  return 0;
}
