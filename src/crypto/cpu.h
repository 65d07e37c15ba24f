// Run-time checks of optional x86-64 instructions, made once.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace zd::crypto {

#if defined(__x86_64__) && defined(__GNUC__)
// ADX from CPUID leaf 7 (EBX bit 19): clang's __builtin_cpu_supports does
// not know the name.
inline bool CpuidHasAdx() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 19)) != 0;
}
// BMI2 (rorx and mulx) with SSSE3, which every CPU with BMI2 has.
inline bool CpuHasBmi2() {
  static const bool has =
      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("ssse3");
  return has;
}
// AVX-512 F and VL (rotations of vector words) with BMI2; the check covers
// the operating system's support of the AVX-512 state.
inline bool CpuHasAvx512Vl() {
  static const bool has = CpuHasBmi2() && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512vl");
  return has;
}
// ADX (adcx, adox) with BMI2.
inline bool CpuHasAdx() {
  static const bool has = CpuHasBmi2() && CpuidHasAdx();
  return has;
}
#endif

}  // namespace zd::crypto
