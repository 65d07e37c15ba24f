// Aligned text tables for people reading the tool's output.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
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

// Bytes shown as text when printable, else as hex.
std::string Printable(const std::string& s);
std::string Hex32(unsigned long v);

}  // namespace skfsim::tool
