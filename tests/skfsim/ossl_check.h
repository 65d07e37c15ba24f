// Independent OpenSSL checks for the tests: keys rebuilt from the SKF
// blobs, signatures and cipher texts verified or produced without the
// simulator's code.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include <skf.h>

namespace skfsim::test {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Buf = std::vector<unsigned char>;

Key Sm2Public(const ECCPUBLICKEYBLOB& blob);
Key RsaPublic(const RSAPUBLICKEYBLOB& blob);
Key NewSm2();
Key NewRsa(int bits);
ECCPUBLICKEYBLOB Sm2Blob(EVP_PKEY* key);
// The 64-byte PrivateKey field of an SM2 key (scalar right-aligned).
Buf Sm2PrivateField(EVP_PKEY* key);

bool VerifySm2Digest(EVP_PKEY* key, const Buf& e, const ECCSIGNATUREBLOB& sig);
// Signs msg with SM3 and the SM2 preprocessing (Z from id) in OpenSSL.
ECCSIGNATUREBLOB SignSm2Message(EVP_PKEY* key, const std::string& id, const Buf& msg);
bool VerifyRsaPkcs1(EVP_PKEY* key, const Buf& data, const Buf& sig);
// SM2 encryption by OpenSSL, as an ECCCIPHERBLOB image (164 + n bytes).
Buf Sm2EncryptToBlob(EVP_PKEY* key, const Buf& msg);
Buf Sm2DecryptBlob(EVP_PKEY* key, const ECCCIPHERBLOB& blob);
Buf RsaEncrypt(EVP_PKEY* key, const Buf& msg);
Buf RsaDer(EVP_PKEY* key);
Buf Digest(const char* name, const Buf& data);
Buf Cipher(const char* name, bool enc, const Buf& key, const Buf& iv, const Buf& in, bool pad);

}  // namespace skfsim::test
