// Test helpers without OpenSSL: bytes, hex and a reproducible random source.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zdtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Reproducible inputs: a failing case can be replayed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  Bytes RandomBytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen_());
    return b;
  }
  std::uint32_t Below(std::uint32_t n) {
    return static_cast<std::uint32_t>(gen_() % n);
  }

 private:
  std::mt19937_64 gen_;
};

}  // namespace zdtest
