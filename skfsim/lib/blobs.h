// Conversions between the GM/T 0016 key and cipher structures and the
// values of the cryptographic back-end, with the checks a device makes on what it is given.
#pragma once

#include "crypto.h"
#include "error.h"
#include "model.h"

namespace skfsim {

inline constexpr std::size_t kCipherBlobHeader = 164;  // ECCCIPHERBLOB without Cipher

// Key lengths a device generates and takes.
void RequireRsaBits(ULONG bits);

RSAPUBLICKEYBLOB RsaPubBlob(const crypto::RsaKey& key);
crypto::RsaKey RsaFromPubBlob(const RSAPUBLICKEYBLOB& blob);
void FillRsaPrivBlob(const crypto::RsaKey& key, RSAPRIVATEKEYBLOB& blob);
crypto::RsaKey RsaFromPrivBlob(const RSAPRIVATEKEYBLOB& blob);
// PKCS#1 RSAPrivateKey read leniently: integers as unsigned magnitudes,
// leading zeros allowed, bytes after the structure ignored.
crypto::RsaKey RsaFromLenientDer(const std::uint8_t* p, std::size_t n);

ECCPUBLICKEYBLOB EccPubBlob(const crypto::Sm2Pub& pub);
crypto::Sm2Pub PubFromBlob(const ECCPUBLICKEYBLOB& blob);  // checks the point
// The 32-byte scalar of an ECCPRIVATEKEYBLOB (SAR_INVALIDPARAMERR if out of range).
SecureBytes ScalarFromBlob(const ECCPRIVATEKEYBLOB& blob);

void FillCipherBlob(const crypto::Sm2Cipher& c, ECCCIPHERBLOB& blob);
crypto::Sm2Cipher CipherFromBlob(const ECCCIPHERBLOB& blob);

void FillSigBlob(const crypto::Sm2Sig& s, ECCSIGNATUREBLOB& blob);
crypto::Sm2Sig SigFromBlob(const ECCSIGNATUREBLOB& blob);

// e of at most 32 bytes, left-padded to the 32 bytes SM2 works on.
std::array<std::uint8_t, 32> DigestValue(const BYTE* data, ULONG len);

// Key pair records as stored in a container.
KeyPairRec RsaPair(const crypto::RsaKey& key);
KeyPairRec Sm2Pair(const SecureBytes& d, const crypto::Sm2Pub& pub);
crypto::RsaKey RsaOfPair(const KeyPairRec& pair);

}  // namespace skfsim
