// Conversions between the GM/T 0016 key and cipher structures and the
// OpenSSL-side values, with the checks a device makes on what it is given.
#pragma once

#include "model.h"
#include "ossl.h"

namespace skfsim {

inline constexpr std::size_t kCipherBlobHeader = 164;  // ECCCIPHERBLOB without Cipher

// Key lengths a device generates and takes.
void RequireRsaBits(ULONG bits);

RSAPUBLICKEYBLOB RsaPubBlob(EVP_PKEY* key);
ossl::Pkey RsaFromPubBlob(const RSAPUBLICKEYBLOB& blob);
void FillRsaPrivBlob(EVP_PKEY* key, RSAPRIVATEKEYBLOB& blob);
ossl::Pkey RsaFromPrivBlob(const RSAPRIVATEKEYBLOB& blob);
// PKCS#1 RSAPrivateKey read leniently: integers as unsigned magnitudes,
// leading zeros allowed, bytes after the structure ignored.
ossl::Pkey RsaFromLenientDer(const std::uint8_t* p, std::size_t n);

ECCPUBLICKEYBLOB EccPubBlob(const ossl::Sm2Pub& pub);
ossl::Sm2Pub PubFromBlob(const ECCPUBLICKEYBLOB& blob);  // checks the point
// The 32-byte scalar of an ECCPRIVATEKEYBLOB (SAR_INVALIDPARAMERR if out of range).
SecureBytes ScalarFromBlob(const ECCPRIVATEKEYBLOB& blob);

void FillCipherBlob(const ossl::Sm2Cipher& c, ECCCIPHERBLOB& blob);
ossl::Sm2Cipher CipherFromBlob(const ECCCIPHERBLOB& blob);

void FillSigBlob(const ossl::Sm2Sig& s, ECCSIGNATUREBLOB& blob);
ossl::Sm2Sig SigFromBlob(const ECCSIGNATUREBLOB& blob);

// e of at most 32 bytes, left-padded to the 32 bytes SM2 works on.
std::array<std::uint8_t, 32> DigestValue(const BYTE* data, ULONG len);

// Key pair records as stored in a container.
KeyPairRec RsaPair(EVP_PKEY* key);
KeyPairRec Sm2Pair(const SecureBytes& d, const ossl::Sm2Pub& pub);
ossl::Pkey RsaOfPair(const KeyPairRec& pair);

}  // namespace skfsim
