// Aligned text tables for people reading the tool's output.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace skfsim::tool {

class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  bool Empty() const { return rows_.empty(); }
  void Print(std::ostream& out) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// Columns a UTF-8 text takes on a terminal: one per code point, two for
// East Asian wide and fullwidth characters, none for combining marks; a
// byte that is not UTF-8 counts one.
std::size_t DisplayWidth(const std::string& s);

// The code point at s[i] and its length; a byte that starts no valid
// sequence is taken alone.
std::pair<char32_t, std::size_t> DecodeUtf8(const std::string& s, std::size_t i);

// Bytes shown as text when printable, else as hex.
std::string Printable(const std::string& s);
// Lowercase hex of the bytes, without a prefix.
std::string HexBytes(const std::string& s);
std::string Hex32(unsigned long v);

}  // namespace skfsim::tool
