/*
 * Turns the names callers pass into ParsedName values, finds the record they mean and builds the
 * name lists that go back. ReadName checks the first string and, on a kind-1 device, follows the
 * bytes after its terminator through ReadIdAndMarker and ReadNumber. No total length comes with a
 * name, so these helpers must stop at the first byte that does not fit. FindByName then tries the
 * parsed parts against the records, from the strictest match to the loosest.
 */
#include "names.h"

#include <cstring>

#include "error.h"
#include "symm.h"

namespace skfsim {

namespace {

constexpr char kMarker[] = "OneApp";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool Printable(char c) { return c >= 0x20 && c <= 0x7E; }

// Reads "<len><id>\0OneApp\0" at p. Every byte is read only after the bytes
// before it matched, so a plain name in a zero-filled field is read at most
// two bytes past its end.
const char* ReadIdAndMarker(const char* p, std::string& id) {
  unsigned char len = static_cast<unsigned char>(*p);
  const char* q = p;
  if (len != 0) {
    if (len >= 32) return nullptr;
    for (unsigned i = 1; i <= len; ++i)
      if (!Printable(p[i])) return nullptr;
    if (p[len + 1] != '\0') return nullptr;
    id.assign(p + 1, len);
    q = p + len + 1;
  }
  // q is on the identifier's terminator or, without an identifier, on the zero length byte; the
  // marker starts one further in both cases.
  ++q;
  // sizeof counts the marker's own zero, so "OneAppX" does not match.
  for (std::size_t i = 0; i < sizeof kMarker; ++i)
    if (q[i] != kMarker[i]) return nullptr;
  return q + sizeof kMarker;
}

// Reads "digits\0" (1 to 3 digits) at p.
const char* ReadNumber(const char* p, unsigned& v) {
  v = 0;
  int i = 0;
  for (; i < 3 && IsDigit(p[i]); ++i) v = v * 10 + static_cast<unsigned>(p[i] - '0');
  // A fourth digit stands where the zero must be, so 999 is the largest number read.
  if (i == 0 || p[i] != '\0') return nullptr;
  return p + i + 1;
}

}  // namespace

std::string ReadText(const char* s, std::size_t maxLen, ULONG badCode) {
  Require(s != nullptr, SAR_INVALIDPARAMERR);
  // Looking one byte past the limit tells a string of exactly maxLen from a longer one, without
  // reading on through an unterminated buffer.
  std::size_t n = strnlen(s, maxLen + 1);
  Require(n <= maxLen, badCode);
  return std::string(s, n);
}

SecureString ReadSecret(const char* s, std::size_t maxLen, ULONG badCode) {
  Require(s != nullptr, SAR_INVALIDPARAMERR);
  // Does not go through ReadText, which would leave a copy of the secret in an ordinary string.
  std::size_t n = strnlen(s, maxLen + 1);
  Require(n <= maxLen, badCode);
  return SecureString(s, n);
}

ParsedName ReadName(const char* s, std::size_t maxLen, bool kind1, NameForm form, ULONG badCode) {
  ParsedName out;
  out.first = ReadText(s, maxLen, badCode);
  Require(!out.first.empty(), badCode);
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
  // negative and be refused.
  for (char c : out.first) Require(static_cast<unsigned char>(c) >= 0x20, badCode);
  if (!kind1) return out;
  std::string id;
  const char* r = ReadIdAndMarker(s + out.first.size() + 1, id);
  // A missing marker is no error; the name counts as a plain one.
  if (!r) return out;
  out.extended = true;
  out.id = id;
  if (form == NameForm::Plain || *r == '\0') return out;
  unsigned a = 0, b = 0;
  // Both numbers must parse. In the Write form anything else is read as a new label, so a label
  // may itself begin with a digit.
  if (const char* r2 = IsDigit(*r) ? ReadNumber(r, a) : nullptr; r2 && IsDigit(*r2) && ReadNumber(r2, b)) {
    out.hasNumbers = true;
    out.n1 = a;
    out.n2 = b;
    return out;
  }
  if (form != NameForm::Write) return out;
  // A second block: the new label and identifier of a rename.
  std::size_t n = strnlen(r, maxLen + 1);
  Require(n >= 1 && n <= maxLen, badCode);
  std::string newId;
  Require(ReadIdAndMarker(r + n + 1, newId) != nullptr, SAR_INVALIDPARAMERR);
  out.rename = true;
  out.newLabel.assign(r, n);
  out.newId = newId;
  return out;
}

template <class T>
int FindByName(const std::vector<T>& objs, const ParsedName& n) {
  auto find = [&objs](auto pred) {
    for (std::size_t i = 0; i < objs.size(); ++i)
      if (pred(objs[i])) return static_cast<int>(i);
    return -1;
  };
  int i = -1;
  if (n.extended) {
    // The label and identifier travel with the name; after a rename the
    // caller may still use the old first string with the new identifier.
    i = find([&](const T& o) { return o.attrs.label == n.first && o.attrs.id == n.id; });
    if (i < 0) i = find([&](const T& o) { return o.name == n.first && o.attrs.id == n.id; });
    // An empty identifier would match the first record that has none.
    if (i < 0 && !n.id.empty()) i = find([&](const T& o) { return o.attrs.id == n.id; });
  }
  if (i < 0) i = find([&](const T& o) { return o.name == n.first; });
  if (i < 0 && n.extended) i = find([&](const T& o) { return o.attrs.label == n.first; });
  return i;
}

// The template's body is in this source file, so each record type used elsewhere needs its
// instantiation here.
template int FindByName<FileRec>(const std::vector<FileRec>&, const ParsedName&);
template int FindByName<ContainerRec>(const std::vector<ContainerRec>&, const ParsedName&);

void PutNameList(const std::vector<std::string>& names, LPSTR out, ULONG* pulSize) {
  std::string list;
  for (const auto& n : names) {
    list += n;
    list.push_back('\0');
  }
  // "a" and "bc" give a, 0, b, c, 0, 0. An empty list still gets two zeros.
  if (names.empty()) list.push_back('\0');
  list.push_back('\0');
  PutOut(reinterpret_cast<const std::uint8_t*>(list.data()), list.size(),
         reinterpret_cast<BYTE*>(out), pulSize);
}

std::string ListedName(const ObjAttrs& a) {
  std::string s = a.label + "@";
  if (!a.id.empty()) {
    // The length is one raw byte, not digits: label "k", identifier "ab" and numbers 1 and 2 give
    // "k@", byte 2, "ab@OneApp@1@2".
    s.push_back(static_cast<char>(a.id.size()));
    s += a.id;
  }
  s += "@OneApp@" + std::to_string(a.n1) + "@" + std::to_string(a.n2);
  return s;
}

}  // namespace skfsim
