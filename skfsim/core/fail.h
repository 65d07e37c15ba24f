// Internal failures carry their SKF result code up to the exported entry,
// which turns them into the return value; nothing crosses the C boundary.
// Plain integers here: this header may come before skf_export.h, which has
// to be the first to declare the SKF functions.
#pragma once

#include <cstdint>

namespace skfsim {

struct SkfError {
  std::uint32_t code;
};

[[noreturn]] inline void Fail(std::uint32_t code) { throw SkfError{code}; }

inline void Require(bool cond, std::uint32_t code) {
  if (!cond) Fail(code);
}

}  // namespace skfsim
