// The exchanged structures must have the packed GM/T 0016 layout exactly.
#include <cstddef>

#include "skf_export.h"

// The offsets below count on 4-byte words; a ULONG made from a 64-bit long would shift them.
static_assert(sizeof(ULONG) == 4 && sizeof(BOOL) == 4 && sizeof(DWORD) == 4);
static_assert(sizeof(VERSION) == 2);
static_assert(sizeof(DEVINFO) == 294);
static_assert(offsetof(DEVINFO, Label) == 130);
static_assert(offsetof(DEVINFO, SerialNumber) == 162);
static_assert(offsetof(DEVINFO, HWVersion) == 194);
// 198 is no multiple of 4, so this holds only with packing: natural alignment would move a 4-byte
// field to 200.
static_assert(offsetof(DEVINFO, AlgSymCap) == 198);
static_assert(offsetof(DEVINFO, DevAuthAlgId) == 210);
static_assert(offsetof(DEVINFO, MaxBufferSize) == 226);
static_assert(offsetof(DEVINFO, Reserved) == 230);
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268);
static_assert(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264);
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036);
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132);
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68);
// The size counts one byte of Cipher: 164 + 1 = 165, with no padding after it.
static_assert(sizeof(ECCCIPHERBLOB) == 165);
static_assert(offsetof(ECCCIPHERBLOB, CipherLen) == 160);
static_assert(offsetof(ECCCIPHERBLOB, Cipher) == 164);
static_assert(sizeof(ECCSIGNATUREBLOB) == 128);
static_assert(sizeof(BLOCKCIPHERPARAM) == 44);
static_assert(offsetof(BLOCKCIPHERPARAM, PaddingType) == 36);
// The nested blobs fill the end without gaps: PubKey takes 76 + 132 = 208, and ECCCipherBlob 208 +
// 165 = 373.
static_assert(sizeof(ENVELOPEDKEYBLOB) == 373);
static_assert(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12);
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76);
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208);
static_assert(sizeof(FILEATTRIBUTE) == 44);
