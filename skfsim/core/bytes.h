// Byte buffers, secret buffers that wipe themselves, and a bounds-checked
// little-endian writer/reader for the stored device format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "skfsim_wipe.h"

namespace skfsim {

using Bytes = std::vector<std::uint8_t>;

// Allocator whose deallocate wipes the memory first, so a secret never
// survives in freed heap memory (also after a vector grows).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    // The container passes the count it allocated, so n covers the whole capacity, including spare
    // room beyond its size. The wipe has to precede the release, while the memory is still owned.
    crypto::Wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  // The allocator holds no state, so memory from one instance may be released through another, and
  // containers can hand over their buffers when moved.
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline SecureBytes ToSecure(const std::uint8_t* p, std::size_t n) { return SecureBytes(p, p + n); }

// Wipes a trivially copyable local when it leaves scope.
template <class T>
struct WipeOnExit {
  T& ref;
  // Declare the guard after the object it watches: locals are destroyed in reverse order, so the
  // wipe then runs while the object still exists.
  explicit WipeOnExit(T& r) : ref(r) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { crypto::Wipe(&ref, sizeof(T)); }
};

// Raised by the stored-format reader on truncated or malformed input.
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fields are written without tags or types, so a reader has to ask for them in the same order and
// widths.
class ByteWriter {
 public:
  void U8(std::uint8_t v) { buf_.push_back(v); }
  void U32(std::uint32_t v) {
    // Low byte first on any host: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v));
    U32(static_cast<std::uint32_t>(v >> 32));
  }
  void Blob(const std::uint8_t* p, std::size_t n) {
    U32(static_cast<std::uint32_t>(n));
    buf_.insert(buf_.end(), p, p + n);
  }
  template <class C>
  void Blob(const C& c) {
    Blob(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
  }
  // No length is stored, unlike Blob, so the reading side must already know n.
  void Raw(const std::uint8_t* p, std::size_t n) { buf_.insert(buf_.end(), p, p + n); }
  SecureBytes& Data() { return buf_; }

 private:
  SecureBytes buf_;
};

class ByteReader {
 public:
  ByteReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::uint8_t U8() {
    Need(1);
    return p_[pos_++];
  }
  std::uint32_t U32() {
    Need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
  }
  std::uint64_t U64() {
    // Two statements fix the order of the reads; inside one expression the halves could be read in
    // either order.
    std::uint64_t lo = U32();
    std::uint64_t hi = U32();
    return lo | (hi << 32);
  }
  template <class C>
  C Blob(std::size_t max) {
    std::uint32_t n = U32();
    // The limit is tested before anything is allocated for the field.
    if (n > max) throw FormatError("field too long");
    Need(n);
    C out(p_ + pos_, p_ + pos_ + n);
    pos_ += n;
    return out;
  }
  void Raw(std::uint8_t* out, std::size_t n) {
    Need(n);
    std::memcpy(out, p_ + pos_, n);
    pos_ += n;
  }
  std::size_t Pos() const { return pos_; }
  bool AtEnd() const { return pos_ == n_; }

 private:
  void Need(std::size_t k) const {
    // pos_ never passes n_, so the subtraction cannot wrap, whereas pos_ + k might. With n_ 10 and
    // pos_ 8, a request for 4 finds 2 left and throws.
    if (n_ - pos_ < k) throw FormatError("truncated");
  }
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace skfsim
