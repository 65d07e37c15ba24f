#include "sm3.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <iterator>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cpu.h"
#include "wipe.h"

namespace {

using u32 = std::uint32_t;

constexpr u32 Rol(u32 x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
constexpr u32 P0(u32 x) { return x ^ Rol(x, 9) ^ Rol(x, 17); }
constexpr u32 P1(u32 x) { return x ^ Rol(x, 15) ^ Rol(x, 23); }

// T_j rotated left by j mod 32, one constant per round.
constexpr std::array<u32, 64> kT = [] {
  std::array<u32, 64> t{};
  for (int j = 0; j < 64; ++j) t[j] = Rol(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
  return t;
}();

constexpr std::array<u32, 8> kIv = {0x7380166f, 0x4914b2b9, 0x172442d7,
                                    0xda8a0600, 0xa96f30bc, 0x163138aa,
                                    0xe38dee4d, 0xb0fb0e4e};

inline u32 LoadBe(const std::uint8_t* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
         static_cast<u32>(p[2]) << 8 | p[3];
}

inline void StoreBe(std::uint8_t* p, u32 v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The message words W[0..68) and W'[j] = W[j] ^ W[j + 4] of one block,
// made as the rounds go so that the expansion fills the rounds' idle slots:
// Group(j) before rounds j..j+3 and Word(j) before round j - 16 make
// W[j..] and W'[j-4..]. The scalar expansion makes one word a round (four
// at once cost about a tenth more on the newer AMD cores), the vector one
// a group of four.
struct ScalarSchedule {
  u32 w[68];
  u32 wp[64];

  void Init(const std::uint8_t* p) {
    for (int j = 0; j < 16; ++j) w[j] = LoadBe(p + 4 * j);
    for (int j = 0; j < 12; ++j) wp[j] = w[j] ^ w[j + 4];
  }
  template <bool kFence = true>
  void Group(int) {}
  void Word(int k) {
    w[k] = P1(w[k - 16] ^ w[k - 9] ^ Rol(w[k - 3], 15)) ^ Rol(w[k - 13], 7) ^
           w[k - 6];
    wp[k - 4] = w[k - 4] ^ w[k];
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define ZD_SSSE3 __attribute__((target("ssse3")))
#define ZD_AVX512 __attribute__((target("avx512f,avx512vl,bmi2,ssse3")))

// The same in SSE registers, which leaves the integer units to the rounds.
// Lane 3 of a group needs the W[j] of lane 0: as P1 is linear over xor, it
// is computed without that term and corrected after. Made twice: with
// rotations by shifts on SSSE3 and in one instruction with AVX-512VL (the
// members carry the target of their callers, so a macro, not a template).
#define ZD_VECTOR_SCHEDULE(NAME, TARGET, ROLV)                                \
  struct NAME {                                                             \
    u32 w[68];                                                              \
    u32 wp[64];                                                             \
    __m128i v[4]; /* W[j-16..j) for the next group j */                     \
                                                                            \
    TARGET static __m128i P1V(__m128i x) {                                  \
      return _mm_xor_si128(x, _mm_xor_si128(ROLV(x, 15), ROLV(x, 23)));     \
    }                                                                       \
    TARGET void Init(const std::uint8_t* p) {                               \
      const __m128i swap =                                                  \
          _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3); \
      for (int k = 0; k < 4; ++k) {                                         \
        v[k] = _mm_shuffle_epi8(                                            \
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)),  \
            swap);                                                          \
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 4 * k), v[k]);      \
      }                                                                     \
      for (int k = 0; k < 3; ++k)                                           \
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wp + 4 * k),            \
                         _mm_xor_si128(v[k], v[k + 1]));                    \
    }                                                                       \
    void Word(int) {}                                                       \
    template <bool kFence = true>                                           \
    TARGET void Group(int j) {                                              \
      const __m128i m9 = _mm_alignr_epi8(v[2], v[1], 12);  /* W[j-9..] */   \
      const __m128i m3 = _mm_srli_si128(v[3], 4);          /* W[j-3..], 0 */ \
      const __m128i m13 = _mm_alignr_epi8(v[1], v[0], 12); /* W[j-13..] */  \
      const __m128i m6 = _mm_alignr_epi8(v[3], v[2], 8);   /* W[j-6..] */   \
      __m128i r = _mm_xor_si128(v[0], _mm_xor_si128(m9, ROLV(m3, 15)));     \
      r = _mm_xor_si128(P1V(r), _mm_xor_si128(ROLV(m13, 7), m6));           \
      r = _mm_xor_si128(r, P1V(ROLV(_mm_slli_si128(r, 12), 15)));           \
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + j), r);               \
      _mm_storeu_si128(reinterpret_cast<__m128i*>(wp + j - 4),              \
                       _mm_xor_si128(v[3], r));                             \
      v[0] = v[1];                                                          \
      v[1] = v[2];                                                          \
      v[2] = v[3];                                                          \
      v[3] = r;                                                             \
      /* The rounds load the words from memory; otherwise GCC extracts */   \
      /* them from the vector registers one by one, which costs more. */    \
      /* The assembly rounds take memory operands and go without: the */    \
      /* fence keeps v in memory too, and that chain outlasts them. */      \
      if constexpr (kFence) asm volatile("" : : "r"(w) : "memory");         \
    }                                                                       \
  }

ZD_SSSE3 inline __m128i RolV(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}
ZD_VECTOR_SCHEDULE(SseSchedule, ZD_SSSE3, RolV);
#define ZD_ROL512(x, n) _mm_rol_epi32(x, n)
ZD_VECTOR_SCHEDULE(Avx512Schedule, ZD_AVX512, ZD_ROL512);
#undef ZD_ROL512
#undef ZD_VECTOR_SCHEDULE
#endif

inline u32 FF1(u32 x, u32 y, u32 z) { return (x & y) | ((x | y) & z); }
inline u32 GG1(u32 x, u32 y, u32 z) { return ((y ^ z) & x) ^ z; }

// One round written in place: the caller rotates the roles of the eight
// variables instead of moving them.
#define SM3_ROUND(J, FF, GG, A, B, C, D, E, F, G, H)      \
  do {                                                    \
    if ((J) + 16 < 68) sc.Word((J) + 16);                 \
    const u32 a12 = Rol(A, 12);                           \
    const u32 ss1 = Rol(a12 + E + kT[J], 7);              \
    const u32 ss2 = ss1 ^ a12;                            \
    const u32 tt1 = FF(A, B, C) + D + ss2 + sc.wp[J];     \
    const u32 tt2 = GG(E, F, G) + H + ss1 + sc.w[J];      \
    B = Rol(B, 9);                                        \
    F = Rol(F, 19);                                       \
    D = tt1;                                              \
    H = P0(tt2);                                          \
  } while (0)

#if defined(__x86_64__) && defined(__GNUC__)
// The same round in BMI2 assembly, whose chain from E to the next E (and
// from A to the next A) is six operations: rotl(A,12) + T_j is summed
// before E is known, H + W before GG, SS2 is added to TT1 last, and from
// round 16 on GG(E,F,G) = G ^ (E & (F ^ G)) is taken from the halves of
// E = P0(TT2) = u ^ r, each masked on its own, so that GG is ready one step
// after E instead of two (u and r stay in registers for the next round).
// Written in C++ the same way, GCC reassociates the sums and masks back
// and the rounds take about seven cycles on the newer AMD cores; these
// about six and a half.
#define SM3_ASM_SS1                          \
  "rorx $20, %[a], %[t1]\n\t"                \
  "lea %c[tj](%q[t1]), %[t2]\n\t"            \
  "add %[e], %[t2]\n\t"                      \
  "rorx $25, %[t2], %[t2]\n\t"
#define SM3_ASM_GG_XOR                       \
  "mov %[f], %[u]\n\t"                       \
  "xor %[g], %[u]\n\t"                       \
  "xor %[e], %[u]\n\t"
#define SM3_ASM_GG_MUX                       \
  "mov %[f], %[t3]\n\t"                      \
  "xor %[g], %[t3]\n\t"                      \
  "and %[t3], %[r]\n\t"                      \
  "xor %[g], %[r]\n\t"                       \
  "and %[t3], %[u]\n\t"                      \
  "xor %[r], %[u]\n\t"
#define SM3_ASM_TT2_P0                       \
  "add %[w], %[h]\n\t"                       \
  "add %[u], %[h]\n\t"                       \
  "add %[t2], %[h]\n\t"                      \
  "rorx $23, %[h], %[u]\n\t"                 \
  "xor %[h], %[u]\n\t"                       \
  "rorx $15, %[h], %[r]\n\t"                 \
  "mov %[u], %[h]\n\t"                       \
  "xor %[r], %[h]\n\t"                       \
  "xor %[t2], %[t1]\n\t"                     \
  "add %[wp], %[d]\n\t"
#define SM3_ASM_FF_XOR                       \
  "mov %[b], %[t3]\n\t"                      \
  "xor %[c], %[t3]\n\t"                      \
  "xor %[a], %[t3]\n\t"                      \
  "add %[t3], %[d]\n\t"
/* FF = (A & (B ^ C)) + (B & C): the two parts share no bit. */
#define SM3_ASM_FF_MAJ                       \
  "mov %[b], %[t3]\n\t"                      \
  "xor %[c], %[t3]\n\t"                      \
  "and %[a], %[t3]\n\t"                      \
  "add %[t3], %[d]\n\t"                      \
  "mov %[b], %[t3]\n\t"                      \
  "and %[c], %[t3]\n\t"                      \
  "add %[t3], %[d]\n\t"
#define SM3_ASM_TAIL                         \
  "add %[t1], %[d]\n\t"                      \
  "rorx $23, %[b], %[b]\n\t"                 \
  "rorx $13, %[f], %[f]"
#define SM3_ASM_OPERANDS(J, A, B, C, D, E, F, G, H)                         \
  : [b] "+r"(B), [d] "+r"(D), [f] "+r"(F), [h] "+r"(H), [u] "+r"(eu),      \
    [r] "+r"(er), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3)           \
  : [a] "r"(A), [c] "r"(C), [e] "r"(E), [g] "r"(G), [w] "m"(sc.w[J]),      \
    [wp] "m"(sc.wp[J]), [tj] "i"(static_cast<std::int32_t>(kT[J]))         \
  : "cc"
#define SM3_ASM_ROUND(J, A, B, C, D, E, F, G, H)                            \
  do {                                                                      \
    u32 t1, t2, t3;                                                         \
    if constexpr ((J) < 16)                                                 \
      asm(SM3_ASM_SS1 SM3_ASM_GG_XOR SM3_ASM_TT2_P0 SM3_ASM_FF_XOR          \
              SM3_ASM_TAIL SM3_ASM_OPERANDS(J, A, B, C, D, E, F, G, H));    \
    else                                                                    \
      asm(SM3_ASM_SS1 SM3_ASM_GG_MUX SM3_ASM_TT2_P0 SM3_ASM_FF_MAJ          \
              SM3_ASM_TAIL SM3_ASM_OPERANDS(J, A, B, C, D, E, F, G, H));    \
  } while (0)
#define SM3_ANY_ROUND(J, FF, GG, A, B, C, D, E, F, G, H) \
  do {                                                  \
    if constexpr (kAsm)                                 \
      SM3_ASM_ROUND(J, A, B, C, D, E, F, G, H);         \
    else                                                \
      SM3_ROUND(J, FF, GG, A, B, C, D, E, F, G, H);     \
  } while (0)
#else
#define SM3_ANY_ROUND SM3_ROUND
#endif

#define SM3_ROUND4(J, FF, GG)                            \
  if ((J) + 16 < 68) sc.template Group<!kAsm>((J) + 16); \
  SM3_ANY_ROUND(J, FF, GG, a, b, c, d, e, f, g, h);      \
  SM3_ANY_ROUND(J + 1, FF, GG, d, a, b, c, h, e, f, g);  \
  SM3_ANY_ROUND(J + 2, FF, GG, c, d, a, b, g, h, e, f);  \
  SM3_ANY_ROUND(J + 3, FF, GG, b, c, d, a, f, g, h, e)

inline u32 XOR3(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

// kAsm: the rounds in assembly (x86-64 with BMI2; vector schedules only, as
// the scalar one would want the registers that the rounds hold).
template <class Schedule, bool kAsm = false>
__attribute__((always_inline)) inline void CompressBody(
    u32 state[8], const std::uint8_t* p, std::size_t blocks) {
  static_assert(!kAsm || !std::is_same_v<Schedule, ScalarSchedule>,
                "the assembly rounds make no words themselves");
  Schedule sc;
  for (; blocks > 0; --blocks, p += kSm3BlockSize) {
    sc.Init(p);
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    [[maybe_unused]] u32 eu = 0, er = 0;  // the halves of E (assembly)
    SM3_ROUND4(0, XOR3, XOR3);
    SM3_ROUND4(4, XOR3, XOR3);
    SM3_ROUND4(8, XOR3, XOR3);
    SM3_ROUND4(12, XOR3, XOR3);
    SM3_ROUND4(16, FF1, GG1);
    SM3_ROUND4(20, FF1, GG1);
    SM3_ROUND4(24, FF1, GG1);
    SM3_ROUND4(28, FF1, GG1);
    SM3_ROUND4(32, FF1, GG1);
    SM3_ROUND4(36, FF1, GG1);
    SM3_ROUND4(40, FF1, GG1);
    SM3_ROUND4(44, FF1, GG1);
    SM3_ROUND4(48, FF1, GG1);
    SM3_ROUND4(52, FF1, GG1);
    SM3_ROUND4(56, FF1, GG1);
    SM3_ROUND4(60, FF1, GG1);
    state[0] ^= a; state[1] ^= b; state[2] ^= c; state[3] ^= d;
    state[4] ^= e; state[5] ^= f; state[6] ^= g; state[7] ^= h;
  }
  zd::crypto::SecureWipe(&sc, sizeof sc);
}

#undef SM3_ROUND4
#undef SM3_ANY_ROUND
#undef SM3_ASM_ROUND
#undef SM3_ASM_OPERANDS
#undef SM3_ASM_TAIL
#undef SM3_ASM_FF_MAJ
#undef SM3_ASM_FF_XOR
#undef SM3_ASM_TT2_P0
#undef SM3_ASM_GG_MUX
#undef SM3_ASM_GG_XOR
#undef SM3_ASM_SS1
#undef SM3_ROUND

void CompressPortable(u32 state[8], const std::uint8_t* p, std::size_t blocks) {
  CompressBody<ScalarSchedule>(state, p, blocks);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The rounds with BMI2's three-operand rotate (rorx), which spares the
// register copies before each rotation, over the expansion in SSE registers
// (the fastest on the earlier AMD cores), over the scalar expansion, and
// over the vector expansion with AVX-512's rotate.
__attribute__((target("bmi2,ssse3"))) void CompressBmi2(
    u32 state[8], const std::uint8_t* p, std::size_t blocks) {
  CompressBody<SseSchedule>(state, p, blocks);
}
__attribute__((target("bmi2"))) void CompressBmi2Scalar(
    u32 state[8], const std::uint8_t* p, std::size_t blocks) {
  CompressBody<ScalarSchedule>(state, p, blocks);
}
ZD_AVX512 void CompressAvx512(u32 state[8], const std::uint8_t* p,
                              std::size_t blocks) {
  CompressBody<Avx512Schedule>(state, p, blocks);
}
// The assembly rounds over the AVX-512 expansion (over the SSE one they
// trail, as its rotations by shifts make its chain longer than the rounds').
ZD_AVX512 void CompressAsmAvx512(u32 state[8], const std::uint8_t* p,
                                 std::size_t blocks) {
  CompressBody<Avx512Schedule, true>(state, p, blocks);
}
#undef ZD_AVX512
#undef ZD_SSSE3
#endif

using CompressFn = void (*)(u32*, const std::uint8_t*, std::size_t);

struct Candidate {
  const char* name;
  CompressFn fn;
};

// The portable code first: it is the one forced and the one left when the
// CPU has nothing else.
constexpr Candidate kCandidates[] = {
    {"portable", &CompressPortable},
#if defined(__x86_64__) && defined(__GNUC__)
    {"bmi2", &CompressBmi2},
    {"bmi2-scalar", &CompressBmi2Scalar},
    {"avx512", &CompressAvx512},
    {"asm-avx512", &CompressAsmAvx512},
#endif
};
constexpr std::size_t kCandidateCount = std::size(kCandidates);

bool Runs(std::size_t i) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kCandidates[i].fn == &CompressBmi2 ||
      kCandidates[i].fn == &CompressBmi2Scalar)
    return zd::crypto::CpuHasBmi2();
  if (kCandidates[i].fn == &CompressAvx512 ||
      kCandidates[i].fn == &CompressAsmAvx512)
    return zd::crypto::CpuHasAvx512Vl();
#endif
  return i == 0;
}

// Which compression is fastest differs by CPU generation (the rorx rounds
// over the SSE expansion lead on earlier AMD cores and trail the portable
// ones on newer), so the candidates race once on a few blocks: the best of
// several alternating rounds, as load elsewhere slows all alike.
std::size_t Choose() {
#if defined(ZD_CRYPTO_PORTABLE)
  return 0;
#else
  constexpr std::size_t kBlocks = 16;
  constexpr int kRounds = 8;
  std::uint8_t data[kBlocks * kSm3BlockSize];
  for (std::size_t i = 0; i < sizeof data; ++i)
    data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::chrono::steady_clock::duration best[kCandidateCount];
  std::fill(std::begin(best), std::end(best),
            std::chrono::steady_clock::duration::max());
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < kCandidateCount; ++i) {
      if (!Runs(i)) continue;
      u32 state[8];
      std::memcpy(state, kIv.data(), sizeof state);
      const auto start = std::chrono::steady_clock::now();
      kCandidates[i].fn(state, data, kBlocks);
      // The state is used, so the work is not optimised away.
      asm volatile("" : : "r"(state) : "memory");
      best[i] = std::min(best[i], std::chrono::steady_clock::now() - start);
    }
  }
  // A near tie (within 5%) goes to the later, more specialised candidate:
  // on a loaded machine the race saw the last two that close although the
  // later one leads by about a tenth on a quiet core.
  std::size_t chosen = kCandidateCount;
  for (std::size_t i = kCandidateCount; i-- > 0;)
    if (Runs(i) &&
        (chosen == kCandidateCount || best[i] * 20 < best[chosen] * 19))
      chosen = i;
  return chosen;
#endif
}

std::size_t Chosen() {
  static const std::size_t chosen = Choose();
  return chosen;
}

void Compress(u32 state[8], const std::uint8_t* p, std::size_t blocks) {
  kCandidates[Chosen()].fn(state, p, blocks);
}

void Init(SM3_CTX* ctx) {
  std::memcpy(ctx->state, kIv.data(), sizeof ctx->state);
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->num = 0;
  ctx->bitsLow = 0;
  ctx->bitsHigh = 0;
}

void Update(SM3_CTX* ctx, const std::uint8_t* data, u32 len, CompressFn fn) {
  const u32 low = ctx->bitsLow + (len << 3);
  ctx->bitsHigh += (len >> 29) + (low < ctx->bitsLow ? 1 : 0);
  ctx->bitsLow = low;

  if (ctx->num > 0) {
    const u32 take = std::min(len, kSm3BlockSize - ctx->num);
    std::memcpy(ctx->block + ctx->num, data, take);
    ctx->num += take;
    data += take;
    len -= take;
    if (ctx->num < kSm3BlockSize) return;
    fn(ctx->state, ctx->block, 1);
    ctx->num = 0;
  }
  const u32 blocks = len / kSm3BlockSize;
  if (blocks > 0) fn(ctx->state, data, blocks);
  data += blocks * kSm3BlockSize;
  len -= blocks * kSm3BlockSize;
  if (len > 0) std::memcpy(ctx->block, data, len);
  ctx->num = len;
}

void Final(SM3_CTX* ctx, std::uint8_t digest[kSm3DigestSize], CompressFn fn) {
  std::uint8_t* b = ctx->block;
  b[ctx->num++] = 0x80;
  if (ctx->num > kSm3BlockSize - 8) {
    std::memset(b + ctx->num, 0, kSm3BlockSize - ctx->num);
    fn(ctx->state, b, 1);
    ctx->num = 0;
  }
  std::memset(b + ctx->num, 0, kSm3BlockSize - 8 - ctx->num);
  StoreBe(b + 56, ctx->bitsHigh);
  StoreBe(b + 60, ctx->bitsLow);
  fn(ctx->state, b, 1);
  for (int i = 0; i < 8; ++i) StoreBe(digest + 4 * i, ctx->state[i]);
  zd::crypto::SecureWipe(ctx, sizeof *ctx);
}

}  // namespace

void SM3_Init(SM3_CTX* ctx) { Init(ctx); }

void SM3_Update(SM3_CTX* ctx, const std::uint8_t* data, u32 len) {
  Update(ctx, data, len, &Compress);
}

void SM3_Final(SM3_CTX* ctx, std::uint8_t digest[kSm3DigestSize]) {
  Final(ctx, digest, &Compress);
}

void SM3_Digest(const std::uint8_t* data, u32 len,
                std::uint8_t digest[kSm3DigestSize]) {
  SM3_CTX ctx;
  SM3_Init(&ctx);
  SM3_Update(&ctx, data, len);
  SM3_Final(&ctx, digest);
}

namespace zd::crypto::sm3 {

std::size_t CompressCount() { return kCandidateCount; }

const char* CompressName(std::size_t i) { return kCandidates[i].name; }

bool CompressRuns(std::size_t i) { return i < kCandidateCount && Runs(i); }

std::size_t ChosenCompress() { return Chosen(); }

void DigestWith(std::size_t i, const std::uint8_t* data, std::uint32_t len,
                std::uint8_t digest[kSm3DigestSize]) {
  SM3_CTX ctx;
  Init(&ctx);
  Update(&ctx, data, len, kCandidates[i].fn);
  Final(&ctx, digest, kCandidates[i].fn);
}

}  // namespace zd::crypto::sm3
