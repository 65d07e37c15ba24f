// Object names as callers pass them, including the extended forms of a
// kind-1 device ("label\0<len><id>\0OneApp\0" and what may follow), and
// the name lists ("multi-strings") that the Enum functions return.
#pragma once

#include <string>
#include <vector>

#include "model.h"
#include "skf_export.h"

namespace skfsim {

// What may follow "OneApp\0" for the function reading the name.
enum class NameForm {
  Plain,    // nothing (read, delete, get info)
  Numbers,  // two decimal numbers, or zero bytes (open, create)
  Write,    // two numbers, or a second name block: a rename (SKF_WriteFile)
};

struct ParsedName {
  std::string first;
  bool extended = false;
  std::string id;
  bool hasNumbers = false;
  unsigned n1 = 0, n2 = 0;
  bool rename = false;  // Write form with a second block
  std::string newLabel, newId;
};

// Reads a name of at most maxLen bytes (badCode otherwise, also for an
// empty name). Bytes after the first terminator are looked at only when
// kind1 is set, and only as far as the form allows.
ParsedName ReadName(const char* s, std::size_t maxLen, bool kind1, NameForm form, ULONG badCode);

// A plain zero-terminated string of at most maxLen bytes (PINs, labels).
std::string ReadText(const char* s, std::size_t maxLen, ULONG badCode);

// The same for a secret (a PIN): kept in memory that is wiped.
SecureString ReadSecret(const char* s, std::size_t maxLen, ULONG badCode);

// The object an extended or plain name refers to, or -1.
template <class T>
int FindByName(const std::vector<T>& objs, const ParsedName& n);

// Lists as the caller's buffer wants them: each name zero-terminated, one
// more zero at the end.
void PutNameList(const std::vector<std::string>& names, LPSTR out, ULONG* pulSize);

// "label@<len><id>@OneApp@n1@n2" as listed in object-ID mode.
std::string ListedName(const ObjAttrs& a);

}  // namespace skfsim
