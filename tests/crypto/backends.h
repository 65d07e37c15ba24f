// The SM2 field back-ends this CPU runs; the verification tests go over each.
#pragma once

#include <cstddef>
#include <vector>

#include "sm2_point.h"

namespace zdtest {

inline std::vector<std::size_t> RunningBackends() {
  using namespace zd::crypto::sm2;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < FieldBackendCount(); ++i)
    if (GetFieldBackend(i).runs()) out.push_back(i);
  return out;
}

}  // namespace zdtest
