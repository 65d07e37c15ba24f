// Just enough DER for the structures the token exchanges: SM2 cipher texts
// and signatures (GM/T 0009) and RSAPrivateKey (PKCS#1) read leniently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "bytes.h"

namespace skfsim::der {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kSequence = 0x30;

// Appends a DER length.
void PutLength(SecureBytes& out, std::size_t n);

class Writer {
 public:
  // An unsigned big-endian magnitude as INTEGER (minimal, sign byte added).
  void Integer(const std::uint8_t* p, std::size_t n);
  void OctetString(const std::uint8_t* p, std::size_t n);
  // Wraps everything written so far in a SEQUENCE.
  SecureBytes Sequence() const;

 private:
  void Tlv(std::uint8_t tag, const std::uint8_t* p, std::size_t n, const std::uint8_t* lead,
           std::size_t nlead);
  SecureBytes body_;
};

struct Span {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
};

class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  // The content of the next element if it has this tag.
  std::optional<Span> Next(std::uint8_t tag);
  // INTEGER content as an unsigned magnitude without leading zeros.
  std::optional<Span> UnsignedInteger();
  std::size_t Consumed() const { return pos_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace skfsim::der
