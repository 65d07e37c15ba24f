// Run-time checks of optional x86-64 instructions, made once.
#pragma once

namespace zd::crypto {

#if defined(__x86_64__) && defined(__GNUC__)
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
  static const bool has = CpuHasBmi2() && __builtin_cpu_supports("adx");
  return has;
}
#endif

}  // namespace zd::crypto
