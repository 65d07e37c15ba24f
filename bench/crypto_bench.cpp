// Ours against OpenSSL's libcrypto, side by side in one run. Each figure is
// the best of several alternating rounds, so a burst of load elsewhere hurts
// both sides alike; the ratio is our rate over OpenSSL's.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "random.h"
#include "rsa.h"
#include "sm2.h"
#include "sm3.h"

namespace {

// Runs the same SM3, SM2 and RSA public-key work through the project's own functions and through
// libcrypto, and prints both rates with their ratio. Each benchmark function prepares its keys,
// messages and contexts once, outside the timing, and hands closures over them to a common timing
// function. That function clears a shared flag when a ratio misses its target, and main turns the
// flag into the exit status once all benchmarks have run. The deleters keep the OpenSSL objects
// alive as long as the closures that borrow them.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

using bench::Rate;

// Starts true and is only ever cleared, so one miss settles the exit status while the remaining
// figures are still measured and printed.
bool g_ok = true;

// The scale turns operations per second into the printed unit: with 8192 / 1e6, a rate of 50,000
// digests prints as 409.6 MB/s. The ratio and the target use the unscaled rates. Five rounds of
// two 0.2 s turns make about two seconds per figure.
void Figure(const char* name, const char* unit, double scale, double target,
            const std::function<void()>& ours, const std::function<void()>& theirs) {
  double best_ours = 0, best_theirs = 0;
  for (int round = 0; round < 5; ++round) {
    best_ours = std::max(best_ours, Rate(ours, 0.2));
    best_theirs = std::max(best_theirs, Rate(theirs, 0.2));
  }
  const double ratio = best_ours / best_theirs;
  if (target <= 0) {
    // For information: no target of its own.
    std::printf("%-28s ours %10.1f %-6s openssl %10.1f %-6s ratio %5.2f\n", name,
                best_ours * scale, unit, best_theirs * scale, unit, ratio);
    return;
  }
  std::printf("%-28s ours %10.1f %-6s openssl %10.1f %-6s ratio %5.2f (target %.1f) %s\n", name,
              best_ours * scale, unit, best_theirs * scale, unit, ratio, target,
              ratio >= target ? "ok" : "BELOW TARGET");
  if (ratio < target) g_ok = false;
}

std::vector<std::uint8_t> Random(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  SoftRandom(v.data(), static_cast<std::uint32_t>(n));
  return v;
}

void BenchSm3() {
  const auto msg = Random(8192);
  // Fetched once here, so the timed closure pays neither for the algorithm lookup nor for a new
  // context; it only initialises the same context again.
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SM3", nullptr));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::uint8_t out[32];
  unsigned int len = 0;
  const auto openssl = [&] {
    EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), msg.data(), 8192);
    EVP_DigestFinal_ex(ctx.get(), out, &len);
  };
  // The target holds on every CPU the project runs on; the best CPUs give
  // 1.3 and more, some no more than about 1.23 (the single-message limit).
  Figure("SM3 8 KiB", "MB/s", 8192 / 1e6, 1.2, [&] { SM3_Digest(msg.data(), 8192, out); },
         openssl);
  // Each compression on its own, to check the run-time choice.
  using namespace zd::crypto::sm3;
  std::printf("  SM3 compression chosen: %s\n", CompressName(ChosenCompress()));
  for (std::size_t i = 0; i < CompressCount(); ++i) {
    // Variants that CompressRuns refuses are skipped. The others go in with target 0, so a slow
    // one is shown but cannot fail the run.
    if (!CompressRuns(i)) continue;
    const std::string name = std::string("  SM3 8 KiB, ") + CompressName(i);
    Figure(name.c_str(), "MB/s", 8192 / 1e6, 0, [&] { DigestWith(i, msg.data(), 8192, out); },
           openssl);
  }
}

void BenchSm2() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  SM2PublicKeyRecord pub{256, {}, {}};
  std::uint8_t pt[65];
  size_t ptLen = 0;
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &ptLen);
  // The exported point is one format byte followed by 32 bytes of X and 32 of Y, hence the 65-byte
  // buffer and the offsets 1 and 33.
  std::copy(pt + 1, pt + 33, pub.x);
  std::copy(pt + 33, pt + 65, pub.y);

  // One signature by OpenSSL, in both encodings.
  const auto e = Random(32);
  PkeyCtx sctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  EVP_PKEY_sign_init(sctx.get());
  std::vector<std::uint8_t> der(128);
  size_t derLen = der.size();
  EVP_PKEY_sign(sctx.get(), der.data(), &derLen, e.data(), e.size());
  der.resize(derLen);
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
  const std::uint8_t* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
  std::uint8_t rs[64];
  // Padding to 32 bytes keeps s at offset 32 even when r or s has leading zero bytes. The numbers
  // still belong to sig, which is therefore freed only after both copies.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
  ECDSA_SIG_free(sig);
  // Zero means accepted. The result is looked at here because the timed closure below ignores it.
  if (VR_SM2_Verify(&pub, e.data(), 32, rs, 64) != 0) {
    std::printf("our verification rejects OpenSSL's signature\n");
    g_ok = false;
  }
  PkeyCtx vctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  EVP_PKEY_verify_init(vctx.get());
  Figure("SM2 verify (digest)", "op/s", 1, 4.0,
         [&] { VR_SM2_Verify(&pub, e.data(), 32, rs, 64); },
         [&] { EVP_PKEY_verify(vctx.get(), der.data(), der.size(), e.data(), e.size()); });

  const auto msg = Random(32);
  std::uint8_t out[256];
  PkeyCtx ectx(EVP_PKEY_CTX_new(key.get(), nullptr));
  EVP_PKEY_encrypt_init(ectx.get());
  Figure("SM2 encrypt 32 bytes", "op/s", 1, 4.0,
         [&] {
           std::uint32_t outLen = sizeof out;
           VR_SM2_Encrypt(&pub, msg.data(), 32, out, &outLen);
         },
         [&] {
           size_t outLen = sizeof out;
           EVP_PKEY_encrypt(ectx.get(), out, &outLen, msg.data(), msg.size());
         });

  PkeyCtx gctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY_keygen_init(gctx.get());
  Figure("SM2 key generation", "op/s", 1, 4.0,
         [&] {
           SM2PrivateKeyRecord pri;
           SM2PublicKeyRecord pk;
           VR_SM2_GenKey(&pri, &pk);
         },
         [&] {
           // Must be null on entry so that a new key is allocated; freeing it is part of the timed
           // operation.
           EVP_PKEY* k = nullptr;
           EVP_PKEY_generate(gctx.get(), &k);
           EVP_PKEY_free(k);
         });
}

void BenchRsa(int bits) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  RsaPublicKeyRecord rec{};
  rec.bits = static_cast<std::uint32_t>(bits);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  // Writes the number right-aligned with zeros in front, filling the whole field whatever the key
  // size.
  BN_bn2binpad(n, rec.modulus, sizeof rec.modulus);
  BN_bn2binpad(e, rec.exponent, sizeof rec.exponent);
  BN_free(n);
  BN_free(e);
  const std::uint32_t k = static_cast<std::uint32_t>(bits / 8);
  auto in = Random(k);
  // Without padding the block is taken as a number that must be smaller than the modulus. The
  // modulus has its top bit set, so a zero first byte is enough.
  in[0] = 0;  // below n
  std::uint8_t out[512];
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
  const std::string name = "RSA-" + std::to_string(bits) + " public op";
  Figure(name.c_str(), "op/s", 1, 0.6,
         [&] {
           std::uint32_t outLen = 0;
           RSA_PublicBlock(out, &outLen, in.data(), k, &rec);
         },
         [&] {
           size_t outLen = sizeof out;
           EVP_PKEY_encrypt(ctx.get(), out, &outLen, in.data(), k);
         });
}

}  // namespace

int main() {
  std::printf("ours / OpenSSL %s, best of 5 alternating rounds\n", OpenSSL_version(OPENSSL_VERSION));
  BenchSm3();
  BenchSm2();
  BenchRsa(2048);
  BenchRsa(1024);
  return g_ok ? 0 : 1;
}
