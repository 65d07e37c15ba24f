// State of the library that lives until it is unloaded, never destroyed by
// the exit handlers: a host's own exit handler (libp11's at OpenSSL's
// cleanup, for one) may still call in after ours would have run. What it
// holds is released by the library's unload hook instead.
#pragma once

#include <new>

namespace skfsim {

template <typename T>
T& Forever() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* object = new (storage) T();
  return *object;
}

}  // namespace skfsim
