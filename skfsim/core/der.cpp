/*
 * Encodes and decodes single-byte-tag DER elements. The writer gathers elements in body_, and
 * Sequence wraps a copy of them in an outer header, so it is called last. The reader returns spans
 * into its input and steps past an element only once its tag and length have been found to fit.
 */
#include "der.h"

namespace skfsim::der {

void PutLength(SecureBytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::uint8_t tmp[sizeof(std::size_t)];
  int k = 0;
  // Collects the length low byte first, then emits it reversed: 300 gives 2C 01 and is written as
  // 82 01 2C.
  for (std::size_t v = n; v; v >>= 8) tmp[k++] = static_cast<std::uint8_t>(v);
  out.push_back(static_cast<std::uint8_t>(0x80 | k));
  while (k) out.push_back(tmp[--k]);
}

void Writer::Tlv(std::uint8_t tag, const std::uint8_t* p, std::size_t n, const std::uint8_t* lead,
                 std::size_t nlead) {
  body_.push_back(tag);
  PutLength(body_, n + nlead);
  body_.insert(body_.end(), lead, lead + nlead);
  body_.insert(body_.end(), p, p + n);
}

void Writer::Integer(const std::uint8_t* p, std::size_t n) {
  while (n > 1 && *p == 0) {
    ++p;
    --n;
  }
  static const std::uint8_t zero = 0;
  if (n == 0) {
    Tlv(kInteger, &zero, 1, nullptr, 0);
    return;
  }
  // A set top bit would read as negative, so 80 is written as 02 02 00 80.
  bool sign = (*p & 0x80) != 0;
  Tlv(kInteger, p, n, &zero, sign ? 1 : 0);
}

void Writer::OctetString(const std::uint8_t* p, std::size_t n) { Tlv(kOctetString, p, n, nullptr, 0); }

SecureBytes Writer::Sequence() const {
  SecureBytes out;
  out.push_back(kSequence);
  PutLength(out, body_.size());
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

std::optional<Span> Reader::Next(std::uint8_t tag) {
  if (n_ - pos_ < 2 || p_[pos_] != tag) return std::nullopt;
  std::size_t i = pos_ + 1;
  std::size_t len = p_[i++];
  if (len & 0x80) {
    std::size_t k = len & 0x7F;
    if (k == 0 || k > 4 || n_ - i < k) return std::nullopt;
    len = 0;
    for (std::size_t j = 0; j < k; ++j) len = (len << 8) | p_[i++];
  }
  if (n_ - i < len) return std::nullopt;
  pos_ = i + len;
  return Span{p_ + i, len};
}

std::optional<Span> Reader::UnsignedInteger() {
  auto s = Next(kInteger);
  if (!s || s->n == 0) return std::nullopt;
  while (s->n > 1 && *s->p == 0) {
    ++s->p;
    --s->n;
  }
  return s;
}

}  // namespace skfsim::der
