// Montgomery multiplication and squaring modulo the SM2 prime with mulx,
// adcx and adox (BMI2 and ADX), for CPUs that have them; the caller checks
// (CpuHasAdx). Same results as FeMul, FeSqr, FeAdd and FeSub, constant-time
// as they are. The operands are read through their pointers under a
// "memory" clobber: extra memory operands would need address registers
// that unoptimised (sanitizer) builds do not have to spare.
#pragma once

#include "sm2_field.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define ZD_SM2_HAVE_ADX 1

namespace zd::crypto::sm2 {

// The reduction works on the low half W of the product alone: with q = w0,
// (W + q p) / 2^64 is W / 2^64 + q (2^192 - 2^160 - 2^32 + 1), which stays
// below 2^256 at every step, so four limbs modulo 2^256 are exact and need
// no carry word. After four steps W is at most p; adding the high half
// gives the product over 2^256, below 2p, and one subtraction of p ends it.
// q (2^192 - 2^160 - 2^32 + 1) is [q, 0, 0, q] - [q << 32, q >> 32,
// q << 32, q >> 32]; the window turns by one register each step.
#define ZD_SM2_RED_STEP(w0, w1, w2, w3)        \
  "movq %[" w0 "], %[lo]\n\t"                \
  "shlq $32, %[lo]\n\t"                        \
  "movq %[" w0 "], %[hi]\n\t"                \
  "shrq $32, %[hi]\n\t"                        \
  "addq %[" w0 "], %[" w1 "]\n\t"            \
  "adcq $0, %[" w2 "]\n\t"                   \
  "adcq $0, %[" w3 "]\n\t"                   \
  "adcq $0, %[" w0 "]\n\t"                   \
  "subq %[lo], %[" w1 "]\n\t"                \
  "sbbq %[hi], %[" w2 "]\n\t"                \
  "sbbq %[lo], %[" w3 "]\n\t"                \
  "sbbq %[hi], %[" w0 "]\n\t"

// Reduction of t0..t7 into t4..t7 (c is scratch).
#define ZD_SM2_REDUCE                                \
  ZD_SM2_RED_STEP("t0", "t1", "t2", "t3")              \
  ZD_SM2_RED_STEP("t1", "t2", "t3", "t0")              \
  ZD_SM2_RED_STEP("t2", "t3", "t0", "t1")              \
  ZD_SM2_RED_STEP("t3", "t0", "t1", "t2")              \
  "xorl %k[c], %k[c]\n\t"                            \
  "addq %[t0], %[t4]\n\t"                              \
  "adcq %[t1], %[t5]\n\t"                              \
  "adcq %[t2], %[t6]\n\t"                              \
  "adcq %[t3], %[t7]\n\t"                              \
  "adcq $0, %[c]\n\t"                              \
  "movq %[t4], %[t0]\n\t"                              \
  "movq %[t5], %[t1]\n\t"                              \
  "movq %[t6], %[t2]\n\t"                              \
  "movq %[t7], %[t3]\n\t"                              \
  "movabsq $0xFFFFFFFF00000000, %[lo]\n\t"             \
  "movabsq $0xFFFFFFFEFFFFFFFF, %[hi]\n\t"             \
  "subq $-1, %[t4]\n\t"                                \
  "sbbq %[lo], %[t5]\n\t"                              \
  "sbbq $-1, %[t6]\n\t"                                \
  "sbbq %[hi], %[t7]\n\t"                              \
  "sbbq $0, %[c]\n\t" /* borrow: the sum was below p */ \
  "cmovcq %[t0], %[t4]\n\t"                            \
  "cmovcq %[t1], %[t5]\n\t"                            \
  "cmovcq %[t2], %[t6]\n\t"                            \
  "cmovcq %[t3], %[t7]\n\t"

// The last two products of a row, a2 and a3 times rdx, added at r2..r4
// (low words on the OF chain, high words on the CF chain, both then closed
// into r4, which the row's top product writes).
#define ZD_SM2_ROW_TAIL(r2, r3, r4)          \
  "mulxq 16(%[a]), %[lo], %[hi]\n\t"          \
  "adoxq %[lo], %[" r2 "]\n\t"              \
  "adcxq %[hi], %[" r3 "]\n\t"              \
  "mulxq 24(%[a]), %[lo], %[" r4 "]\n\t"    \
  "adoxq %[lo], %[" r3 "]\n\t"              \
  "movl $0, %k[lo]\n\t"                      \
  "adcxq %[lo], %[" r4 "]\n\t"              \
  "adoxq %[lo], %[" r4 "]\n\t"

// The product t0..t7 and the two scratch words of the multiplications.
#define ZD_SM2_PRODUCT_OUT                                                  \
  [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3),          \
      [t4] "=&r"(t4), [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7),      \
      [lo] "=&r"(lo), [hi] "=&r"(hi)

struct FieldAdx {
  // r = t / 2^256 mod p for the 512-bit product t0..t7 (t7 most
  // significant) of two values below p.
  __attribute__((always_inline)) static inline void Reduce(Fe& r, u64 t0, u64 t1, u64 t2, u64 t3,
                                                           u64 t4, u64 t5, u64 t6, u64 t7) {
    u64 lo, hi, c;
    asm(ZD_SM2_REDUCE
        : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3),
          [t4] "+&r"(t4), [t5] "+&r"(t5), [t6] "+&r"(t6), [t7] "+&r"(t7),
          [lo] "=&r"(lo), [hi] "=&r"(hi), [c] "=&r"(c)
        :
        : "cc");
    r.v[0] = t4;
    r.v[1] = t5;
    r.v[2] = t6;
    r.v[3] = t7;
  }

  __attribute__((always_inline)) static inline void Mul(Fe& r, const Fe& a, const Fe& b) {
    u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    asm("movq 0(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %[t0], %[t1]\n\t"
        "mulxq 8(%[a]), %[lo], %[t2]\n\t"
        "addq %[lo], %[t1]\n\t"
        "mulxq 16(%[a]), %[lo], %[t3]\n\t"
        "adcq %[lo], %[t2]\n\t"
        "mulxq 24(%[a]), %[lo], %[t4]\n\t"
        "adcq %[lo], %[t3]\n\t"
        "adcq $0, %[t4]\n\t"
        // Rows 1..3: low words on the OF chain, high words on the CF chain.
        "movq 8(%[b]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "adcxq %[hi], %[t2]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        ZD_SM2_ROW_TAIL("t3", "t4", "t5")
        "movq 16(%[b]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        ZD_SM2_ROW_TAIL("t4", "t5", "t6")
        "movq 24(%[b]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        ZD_SM2_ROW_TAIL("t5", "t6", "t7")
        : ZD_SM2_PRODUCT_OUT
        : [a] "r"(a.v), [b] "r"(b.v)
        : "rdx", "cc", "memory");
    Reduce(r, t0, t1, t2, t3, t4, t5, t6, t7);
  }

  __attribute__((always_inline)) static inline void Sqr(Fe& r, const Fe& a) {
    u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    asm(// The six cross products a_i a_j, i < j.
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq 8(%[a]), %[t1], %[t2]\n\t"
        "mulxq 16(%[a]), %[lo], %[t3]\n\t"
        "addq %[lo], %[t2]\n\t"
        "mulxq 24(%[a]), %[lo], %[t4]\n\t"
        "adcq %[lo], %[t3]\n\t"
        "adcq $0, %[t4]\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        ZD_SM2_ROW_TAIL("t3", "t4", "t5")
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq 24(%[a]), %[lo], %[t6]\n\t"
        "addq %[lo], %[t5]\n\t"
        "adcq $0, %[t6]\n\t"
        // Doubled on the CF chain, the squares added on the OF chain.
        "xorl %k[t7], %k[t7]\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[t0], %[hi]\n\t"
        "adcxq %[t1], %[t1]\n\t"
        "adoxq %[hi], %[t1]\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcxq %[t2], %[t2]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[t3], %[t3]\n\t"
        "adoxq %[hi], %[t3]\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcxq %[t4], %[t4]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[t5], %[t5]\n\t"
        "adoxq %[hi], %[t5]\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcxq %[t6], %[t6]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[t7], %[t7]\n\t"
        "adoxq %[hi], %[t7]\n\t"
        : ZD_SM2_PRODUCT_OUT
        : [a] "r"(a.v)
        : "rdx", "cc", "memory");
    Reduce(r, t0, t1, t2, t3, t4, t5, t6, t7);
  }

  // a + b, less p when the sum reaches p (the carry out of 256 bits
  // counts: p is close to 2^256).
  __attribute__((always_inline)) static inline void Add(Fe& r, const Fe& a, const Fe& b) {
    u64 t0, t1, t2, t3, u0, u1, u2, u3, c;
    asm("movq 0(%[a]), %[t0]\n\t"
        "movq 8(%[a]), %[t1]\n\t"
        "movq 16(%[a]), %[t2]\n\t"
        "movq 24(%[a]), %[t3]\n\t"
        "xorl %k[c], %k[c]\n\t"
        "addq 0(%[b]), %[t0]\n\t"
        "adcq 8(%[b]), %[t1]\n\t"
        "adcq 16(%[b]), %[t2]\n\t"
        "adcq 24(%[b]), %[t3]\n\t"
        "adcq $0, %[c]\n\t"
        "movq %[t0], %[u0]\n\t"
        "movq %[t1], %[u1]\n\t"
        "movq %[t2], %[u2]\n\t"
        "movq %[t3], %[u3]\n\t"
        "subq $-1, %[u0]\n\t"
        "sbbq %[p1], %[u1]\n\t"
        "sbbq $-1, %[u2]\n\t"
        "sbbq %[p3], %[u3]\n\t"
        "sbbq $0, %[c]\n\t"
        "cmovcq %[t0], %[u0]\n\t"
        "cmovcq %[t1], %[u1]\n\t"
        "cmovcq %[t2], %[u2]\n\t"
        "cmovcq %[t3], %[u3]\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3),
          [u0] "=&r"(u0), [u1] "=&r"(u1), [u2] "=&r"(u2), [u3] "=&r"(u3), [c] "=&r"(c)
        : [a] "r"(a.v), [b] "r"(b.v), [p1] "m"(kP[1]), [p3] "m"(kP[3])
        : "cc", "memory");
    r.v[0] = u0;
    r.v[1] = u1;
    r.v[2] = u2;
    r.v[3] = u3;
  }

  // a - b, plus p on a borrow; the masked limbs of p are the mask itself,
  // the mask shifted by 32, and the mask without bit 32.
  __attribute__((always_inline)) static inline void Sub(Fe& r, const Fe& a, const Fe& b) {
    u64 t0, t1, t2, t3, m, m1, m3;
    asm("movq 0(%[a]), %[t0]\n\t"
        "movq 8(%[a]), %[t1]\n\t"
        "movq 16(%[a]), %[t2]\n\t"
        "movq 24(%[a]), %[t3]\n\t"
        "subq 0(%[b]), %[t0]\n\t"
        "sbbq 8(%[b]), %[t1]\n\t"
        "sbbq 16(%[b]), %[t2]\n\t"
        "sbbq 24(%[b]), %[t3]\n\t"
        "sbbq %[m], %[m]\n\t"
        "movq %[m], %[m1]\n\t"
        "shlq $32, %[m1]\n\t"
        "movq %[m], %[m3]\n\t"
        "btrq $32, %[m3]\n\t"
        "addq %[m], %[t0]\n\t"
        "adcq %[m1], %[t1]\n\t"
        "adcq %[m], %[t2]\n\t"
        "adcq %[m3], %[t3]\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3),
          [m] "=&r"(m), [m1] "=&r"(m1), [m3] "=&r"(m3)
        : [a] "r"(a.v), [b] "r"(b.v)
        : "cc", "memory");
    r.v[0] = t0;
    r.v[1] = t1;
    r.v[2] = t2;
    r.v[3] = t3;
  }
};

#undef ZD_SM2_PRODUCT_OUT
#undef ZD_SM2_ROW_TAIL
#undef ZD_SM2_REDUCE
#undef ZD_SM2_RED_STEP

}  // namespace zd::crypto::sm2

#endif
