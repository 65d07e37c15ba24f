// Internal failures carry their SKF result code up to the exported entry,
// which turns them into the return value; nothing crosses the C boundary.
#pragma once

#include "skf_export.h"

namespace skfsim {

struct SkfError {
  ULONG code;
};

[[noreturn]] inline void Fail(ULONG code) { throw SkfError{code}; }

inline void Require(bool cond, ULONG code) {
  if (!cond) Fail(code);
}

}  // namespace skfsim
