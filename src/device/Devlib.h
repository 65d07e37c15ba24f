// The device interface: everything the core asks of a token goes through a
// device library. The device layer implements it over the SKF library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cryptoki.h"

class CSlotTokenObj;

// Token states kept by a slot (other values are device error codes).
constexpr CK_ULONG CKS_T_ABSENT = 0;
constexpr CK_ULONG CKS_T_OPEN = 1;
constexpr CK_ULONG CKS_T_REOPEN = 3;
constexpr CK_ULONG CKS_T_EXIST = 4;

// A failure the device layer finds itself (a missing record, a bad length).
constexpr CK_RV DEV_ERR_SELF = 0xFFFFFFFFul;
// What a call on a device that has gone answers (SKF's SAR_DEVICE_REMOVED).
constexpr CK_RV DEV_ERR_REMOVED = 0x8A000023ul;

// Opaque handles: an open device (its device record), a hash, a cipher.
using DevHandle = void*;
using HashHandle = void*;
using CipherHandle = void*;

// The device object index (CKA_OBJECT_INDEX) that names an object on the device.
namespace objindex {
constexpr uint32_t kPublicKey = 1, kPrivateKey = 2, kCertificate = 3, kDataObject = 4;
constexpr uint32_t kEncPair = 1, kSignPair = 2;
constexpr uint32_t Make(uint32_t pair, uint32_t kind, uint32_t number)
{
    return (pair << 24) | (kind << 16) | (number & 0xFF);
}
constexpr uint32_t Number(uint32_t index) { return index & 0xFF; }
constexpr uint32_t Padding(uint32_t index) { return (index >> 8) & 0xFF; }
constexpr uint32_t Kind(uint32_t index) { return (index >> 16) & 0xFF; }
constexpr uint32_t Pair(uint32_t index) { return (index >> 24) & 0xFF; }
}  // namespace objindex

// One token object as the device describes it.
struct DevObjInfo {
    uint32_t ObjClass;
    uint32_t IDLen;
    uint8_t ID[130];  // a container's identifier (127 bytes at most) and "#1"
    uint32_t LabelLen;
    uint8_t Label[128];
    uint32_t Index;
    uint32_t Attr1;  // keys: IsEnc; data objects: IsPrivate
    uint32_t Attr2;  // keys: key type; data objects: IsModifyable
    uint32_t KeyBits;
    uint32_t FileIndex;
    char Name[64];   // the SKF name of its container or file, zero-terminated
};
constexpr size_t kMaxDevObjects = 128;

// A token object as this program knows it: its device object index and the
// SKF name of its container or file when it was listed or made. A call on it
// acts only while the token still holds that object there, else it answers
// CKR_OBJECT_HANDLE_INVALID (CKR_KEY_HANDLE_INVALID for a key's operation);
// an empty name trusts the number alone.
struct DevObjRef {
    DevObjRef(uint32_t i = 0) : index(i) {}  // NOLINT: the number alone
    DevObjRef(uint32_t i, std::string n) : index(i), name(std::move(n)) {}
    uint32_t index;
    std::string name;
};

#pragma pack(push, 1)
// The handle of a data object on the device.
struct UKDataObj {
    uint8_t reserved0;
    uint8_t Index;
    uint8_t IsPrivate;
    uint8_t IsModifyable;
    uint8_t reserved1[6];
    char Label[128];
    uint8_t ObjectID[128];
};
#pragma pack(pop)
static_assert(sizeof(UKDataObj) == 266);

class CDevLib;

class CDevLib {
public:
    virtual ~CDevLib() = default;

    // Devices and slots.
    virtual CK_RV InitDevEnv() = 0;
    virtual CK_RV FinalDevEnv() = 0;
    // Makes the slot objects of this device library (at most room of them).
    virtual CK_RV EnumDevSlot(std::vector<std::unique_ptr<CSlotTokenObj>>& slots, size_t room) = 0;
    virtual CK_ULONG IsSelfDev(const char* devName) = 0;
    // The state of the device named in name (256 bytes); may write the name
    // of a newly inserted device into an empty buffer.
    virtual CK_ULONG CheckDevState(char* name) = 0;
    virtual CK_RV GetSlotInfo(const char* devName, CK_SLOT_INFO_PTR pInfo) = 0;
    virtual CK_RV GetDevType(DevHandle hDev) = 0;
    virtual CK_RV OpenDev(const char* devName, DevHandle& hDev) = 0;
    // Whether an opened token can serve sessions: CKR_OK, or why not (what
    // it stores cannot be read). Such a token still gives its information
    // and can be initialised.
    virtual CK_RV TokenUsable(DevHandle) { return CKR_OK; }
    virtual CK_RV CloseDev(DevHandle hDev) = 0;
    // In a forked child, of a device its parent opened: its cached PINs,
    // logins and staged key halves are wiped without a word to the device,
    // whose handles stay the parent's. The record itself is left alone.
    virtual void ForgetAfterFork(DevHandle) {}
    virtual CK_RV GetTokenInfo(DevHandle hDev, CK_TOKEN_INFO_PTR pInfo) = 0;
    virtual CK_RV GetMechList(DevHandle hDev, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) = 0;
    virtual CK_RV GetMechInfo(DevHandle hDev, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) = 0;

    // Token initialisation and PINs.
    virtual CK_RV InitTokenDev(DevHandle hDev, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                               CK_UTF8CHAR_PTR pLabel) = 0;
    virtual CK_RV SetUserPIN(DevHandle hDev, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) = 0;
    virtual CK_RV ModifyPIN(DevHandle hDev, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pOldPin,
                            CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) = 0;
    virtual CK_RV Login(DevHandle hDev, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                        CK_ULONG ulPinLen) = 0;
    virtual CK_RV Logout(DevHandle hDev, CK_USER_TYPE userType) = 0;
    // Who the device record holds logged in: 0 nobody, 1 the user, 2 the
    // security officer. A login ends here when its PIN stops verifying.
    virtual CK_ULONG DevLoginState(DevHandle hDev) = 0;
    // The same as this program last knew it, without asking whether another
    // program's change ended it: for what only reports the state.
    virtual CK_ULONG KnownLoginState(DevHandle hDev) { return DevLoginState(hDev); }
    // Changes the token's label (the security officer's C_ModifyTokenLabel).
    virtual CK_RV SetTokenLabel(DevHandle hDev, const CK_UTF8CHAR* pLabel) = 0;

    // Random numbers and digests.
    virtual CK_RV SeedRandom(DevHandle hDev, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) = 0;
    virtual CK_RV GenRandom(DevHandle hDev, CK_BYTE_PTR pBuf, CK_ULONG ulLen) = 0;
    virtual CK_RV HashInit(DevHandle hDev, CK_MECHANISM_TYPE type, HashHandle& hHash) = 0;
    virtual CK_RV HashUpdate(HashHandle hHash, CK_BYTE_PTR pData, CK_ULONG ulLen) = 0;
    virtual CK_RV HashFinal(HashHandle hHash, CK_BYTE_PTR pOut, CK_ULONG_PTR pulLen) = 0;
    // A whole hash at once (a single-part digest): one device command where
    // the device has one.
    virtual CK_RV HashAll(HashHandle hHash, CK_BYTE_PTR pData, CK_ULONG ulLen, CK_BYTE_PTR pOut,
                          CK_ULONG_PTR pulLen)
    {
        CK_RV rv = HashUpdate(hHash, pData, ulLen);
        return rv == CKR_OK ? HashFinal(hHash, pOut, pulLen) : rv;
    }
    // Closes a hash handle on the device, finished or not.
    virtual void HashRelease(HashHandle hHash) = 0;

    // Holds the token for several calls that make one change, so that no
    // other program works on it in between (the SKF device lock, bounded
    // wait). CKR_OK or why not; every successful BeginChange has its
    // EndChange. Device calls that change the token take it themselves.
    virtual CK_RV BeginChange(DevHandle) { return CKR_OK; }
    virtual void EndChange(DevHandle) {}
    // The SKF name of the container or file this program last made for the
    // object of that index; empty when it made none there.
    virtual std::string MadeName(DevHandle, uint32_t) { return std::string(); }

    // Token objects, key pairs and certificates. EnumDevObj: *pulCount is
    // the room of pObjs in (at most kMaxDevObjects), the count written out.
    virtual CK_RV EnumDevObj(DevHandle hDev, CK_BBOOL isPrivate, DevObjInfo* pObjs,
                             CK_ULONG_PTR pulCount) = 0;
    virtual CK_RV ModifyDevObj(DevHandle hDev, const DevObjRef& obj, const char* label,
                               const CK_BYTE* pID, CK_ULONG ulIDLen) = 0;
    // Key pairs and certificates live in containers, found by ID (an ID of
    // more than two bytes ending in "#1" names the signature pair; the
    // suffix is not stored), else by label; empty ones match nothing. Labels
    // over 127 bytes and IDs over 127 are CKR_ATTRIBUTE_VALUE_INVALID. A
    // pair that exists is 0x8000020D; an encryption pair needs its
    // container's signature pair (else SAR_KEYNOTFOUNTERR | 0x80000000, and
    // no container is made). GetPubKey writes at most 256 and 4 bytes (RSA
    // modulus, whole exponent) or 32 and 32 (SM2 X, Y). DeletePriKey of an
    // encryption half and DeleteCert of a certificate that stays on the
    // token are CKR_FUNCTION_FAILED (SKF deletes whole containers only);
    // deleting what is gone already is CKR_OK.
    virtual CK_RV GenKeyPair(DevHandle hDev, CK_KEY_TYPE keyType, CK_BBOOL isEnc, CK_ULONG bits,
                             const char* label, const CK_BYTE* pID, CK_ULONG ulIDLen,
                             uint32_t& pubIndex, uint32_t& priIndex) = 0;
    virtual CK_RV GetPubKey(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pFirst, CK_ULONG_PTR pulFirst,
                            CK_BYTE_PTR pSecond, CK_ULONG_PTR pulSecond) = 0;
    virtual CK_RV ImportPriKey(DevHandle hDev, CK_KEY_TYPE keyType, const char* label,
                               const CK_BYTE* pID, CK_ULONG ulIDLen, const void* record,
                               uint32_t& index) = 0;
    virtual CK_RV ImportPubKey(DevHandle hDev, CK_KEY_TYPE keyType, const char* label,
                               const CK_BYTE* pID, CK_ULONG ulIDLen, const void* record,
                               uint32_t& index) = 0;
    virtual CK_RV DeletePriKey(DevHandle hDev, const DevObjRef& obj) = 0;
    virtual CK_RV ReadCert(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pOut, CK_ULONG_PTR pulLen) = 0;
    virtual CK_RV WriteCert(DevHandle hDev, const char* label, const CK_BYTE* pID, CK_ULONG ulIDLen,
                            const CK_BYTE* pCert, CK_ULONG ulCertLen, uint32_t& index) = 0;
    virtual CK_RV DeleteCert(DevHandle hDev, const DevObjRef& obj) = 0;

    // Cryptography with keys on the device. PriKeySign and PriKeyDec: a
    // null output asks for the length; too little room is
    // CKR_BUFFER_TOO_SMALL with the length. An SM2 key signs a 32-byte
    // value (r then s, 64 bytes) and decrypts 0x04 x y C2 C3; only a
    // signature pair signs. PubKeyEnc and PubKeyVerify are not offered
    // (public-key work runs in software): CKR_FUNCTION_NOT_SUPPORTED.
    virtual CK_RV PriKeySign(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pData, CK_ULONG ulLen,
                             CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen) = 0;
    virtual CK_RV PriKeyDec(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                            CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) = 0;
    // The same for a key whose type the caller holds (CKK_RSA, CKK_SM2),
    // so the device is not asked for it again: each device command costs.
    // The caller has checked the input against the key's size; the device's
    // own refusal still ends a key of another type.
    virtual CK_RV PriKeySignAs(CK_KEY_TYPE keyType, DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pData,
                               CK_ULONG ulLen, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen)
    {
        (void)keyType;
        return PriKeySign(hDev, obj, pData, ulLen, pSig, pulSigLen);
    }
    virtual CK_RV PriKeyDecAs(CK_KEY_TYPE keyType, DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pIn,
                              CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
    {
        (void)keyType;
        return PriKeyDec(hDev, obj, pIn, ulInLen, pOut, pulOutLen);
    }
    virtual CK_RV PubKeyEnc(DevHandle hDev, uint32_t index, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                            CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) = 0;
    virtual CK_RV PubKeyVerify(DevHandle hDev, uint32_t index, CK_BYTE_PTR pFirst, CK_ULONG ulFirst,
                               CK_BYTE_PTR pSecond, CK_ULONG_PTR pulSecond) = 0;
    virtual CK_RV SymKeyEncInit(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                                const CK_BYTE* pKey, CK_ULONG ulKeyLen, const CK_BYTE* pIV,
                                CipherHandle& hCipher) = 0;
    virtual CK_RV SymKeyEncInit(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                                void* hDevKey, const CK_BYTE* pIV, CipherHandle& hCipher) = 0;
    virtual CK_RV SymKeyEncUpdate(CipherHandle hCipher, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                                  CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) = 0;
    virtual CK_RV SymKeyEncFinal(CipherHandle hCipher, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) = 0;
    virtual CK_RV SymKeyDecInit(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                                const CK_BYTE* pKey, CK_ULONG ulKeyLen, const CK_BYTE* pIV,
                                CipherHandle& hCipher) = 0;
    virtual CK_RV SymKeyDecInit(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                                void* hDevKey, const CK_BYTE* pIV, CipherHandle& hCipher) = 0;
    virtual CK_RV SymKeyDecUpdate(CipherHandle hCipher, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                                  CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) = 0;
    virtual CK_RV SymKeyDecFinal(CipherHandle hCipher, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) = 0;
    // A cipher handle lives from its init to the end of its operation: a
    // final that wrote its output (not a length query) and every result of
    // an update or final other than CKR_OK and CKR_BUFFER_TOO_SMALL close it
    // on the device. An operation its owner abandons before then is closed
    // here; a closed handle is never passed again.
    virtual void SymKeyRelease(CipherHandle) {}
    // The key-value inits with the IV's length: CBC takes exactly one block
    // (else CKR_MECHANISM_PARAM_INVALID), ECB reads no IV. The forms above
    // read a whole block from pIV in CBC mode.
    virtual CK_RV SymKeyEncInitIV(DevHandle, CK_KEY_TYPE, CK_ULONG, CK_ULONG, const CK_BYTE*, CK_ULONG,
                                  const CK_BYTE*, CK_ULONG, CipherHandle&)
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    virtual CK_RV SymKeyDecInitIV(DevHandle, CK_KEY_TYPE, CK_ULONG, CK_ULONG, const CK_BYTE*, CK_ULONG,
                                  const CK_BYTE*, CK_ULONG, CipherHandle&)
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }

    // Data objects. GetDataValAndMsg: *pulValueLen and *pulSecondLen hold
    // the room of pValue and pSecond in (either buffer may be null: a length
    // query), the value's length out; too little room is CKR_BUFFER_TOO_SMALL.
    virtual CK_RV GetDataValAndMsg(DevHandle hDev, UKDataObj obj, CK_BYTE_PTR pValue,
                                   CK_ULONG_PTR pulValueLen, CK_BYTE_PTR pSecond,
                                   CK_ULONG_PTR pulSecondLen) = 0;
    virtual CK_RV CreateDataObject(DevHandle hDev, const char* label, const CK_BYTE* pID,
                                   uint8_t idLen, CK_BBOOL isPrivate, CK_BBOOL isModifiable,
                                   CK_ULONG valueLen, uint32_t& index, UKDataObj& obj) = 0;
    virtual CK_RV WriteDataObject(DevHandle hDev, const DevObjRef& ref, const CK_ATTRIBUTE& attr,
                                  UKDataObj obj) = 0;
    virtual CK_RV DeleteDataObject(DevHandle hDev, const DevObjRef& ref, UKDataObj obj) = 0;
};
