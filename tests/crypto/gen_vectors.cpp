// Writes SM2 verification vectors made by OpenSSL: x y e r s per line.
// Run once; its output is kept in data/sm2_verify.txt.
#include <cstdio>

#include "sm2_ossl.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 16;
  zdtest::Rng rng(20240601);
  std::printf("# x y e r s, signatures by OpenSSL %s\n", OPENSSL_VERSION_TEXT);
  for (int i = 0; i < count; ++i) {
    const zdtest::Sm2Key key = zdtest::NewSm2Key();
    const zdtest::Bytes e = rng.RandomBytes(32);
    const zdtest::Bytes sig = zdtest::SignDigest(key, e);
    if (sig.size() != 64) return 1;
    std::printf("%s %s %s %s %s\n", zdtest::ToHex(key.pub.x, 32).c_str(),
                zdtest::ToHex(key.pub.y, 32).c_str(), zdtest::ToHex(e).c_str(),
                zdtest::ToHex(sig.data(), 32).c_str(),
                zdtest::ToHex(sig.data() + 32, 32).c_str());
  }
  return 0;
}
