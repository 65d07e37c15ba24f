/*
 * Lays out rows of UTF-8 text in columns that line up on a terminal, and turns raw bytes and
 * numbers into printable strings. Widths are counted in terminal columns, not bytes: Print
 * measures cells with DisplayWidth, which walks the text through DecodeUtf8 and looks each code
 * point up in two range tables. Print measures the header and every row before it writes anything,
 * since a late row can widen a column.
 */
#include "table.h"

#include <algorithm>
#include <cstdio>

namespace skfsim::tool {

namespace {

struct Range {
  char32_t lo, hi;
};

// East Asian Wide and Fullwidth blocks (Unicode's EastAsianWidth W and F),
// merged into the ranges that matter for labels.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks that take no column of their own.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

template <std::size_t N>
bool In(const Range (&table)[N], char32_t c) {
  return std::any_of(std::begin(table), std::end(table), [c](const Range& r) { return c >= r.lo && c <= r.hi; });
}

}  // namespace

std::pair<char32_t, std::size_t> DecodeUtf8(const std::string& s, std::size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE4 >> 4 is 14, so 3 bytes. A continuation
  // byte (0x80 to 0xBF) matches no case and gives 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {b, 1};
  // The mask keeps the lead's payload bits: E4 B8 AD starts as 4, then becomes 0x138 and 0x4E2D.
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cont = static_cast<unsigned char>(s[i + k]);
    if ((cont >> 6) != 2) return {b, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, len};
}

std::size_t DisplayWidth(const std::string& s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = DecodeUtf8(s, i);
    // len is at least 1 even for malformed bytes, so the loop ends.
    i += len;
    w += In(kZero, c) ? 0 : In(kWide, c) ? 2 : 1;
  }
  return w;
}

void Table::Print(std::ostream& out) const {
  std::vector<std::size_t> width(header_.size(), 0);
  auto measure = [&](const std::vector<std::string>& r) {
    // Cells beyond the header's columns are neither measured nor printed.
    for (std::size_t i = 0; i < r.size() && i < width.size(); ++i)
      width[i] = std::max(width[i], DisplayWidth(r[i]));
  };
  measure(header_);
  for (const auto& r : rows_) measure(r);
  auto line = [&](const std::vector<std::string>& r) {
    std::string s;
    for (std::size_t i = 0; i < width.size(); ++i) {
      std::string cell = i < r.size() ? r[i] : "";
      s += cell;
      // Cannot wrap below zero, because width[i] is the maximum over these same cells. A cell 2
      // wide in a column of 6 gets 6 spaces, two of them the gap.
      if (i + 1 < width.size()) s += std::string(width[i] - DisplayWidth(cell) + 2, ' ');
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out << s << '\n';
  };
  line(header_);
  std::vector<std::string> rule;
  for (auto w : width) rule.push_back(std::string(w, '-'));
  line(rule);
  for (const auto& r : rows_) line(r);
}

std::string Printable(const std::string& s) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; otherwise they
  // fail the second. An empty string passes and comes back unchanged.
  bool text = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  return text ? s : "0x" + HexBytes(s);
}

std::string HexBytes(const std::string& s) {
  std::string hex;
  char b[3];
  // Unsigned, so that 0xAB prints as ab and is not sign-extended to ffffffab.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

std::string Hex32(unsigned long v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%lx", v);
  return b;
}

}  // namespace skfsim::tool
