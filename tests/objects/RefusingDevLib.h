// A device library that refuses everything: tests derive from it and
// answer the few calls they exercise.
#pragma once

#include <memory>
#include <vector>

#include "device/Devlib.h"

class RefusingDevLib : public CDevLib {
public:
    CK_RV InitDevEnv() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV FinalDevEnv() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV EnumDevSlot(std::vector<std::unique_ptr<CSlotTokenObj>>&, size_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_ULONG IsSelfDev(const char*) override { return 0; }
    CK_ULONG CheckDevState(char*) override { return 0; }
    CK_RV GetSlotInfo(const char*, CK_SLOT_INFO_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetDevType(DevHandle) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV OpenDev(const char*, DevHandle&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV CloseDev(DevHandle) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetTokenInfo(DevHandle, CK_TOKEN_INFO_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetMechList(DevHandle, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetMechInfo(DevHandle, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV InitTokenDev(DevHandle, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SetUserPIN(DevHandle, CK_UTF8CHAR_PTR, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV ModifyPIN(DevHandle, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV Login(DevHandle, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV Logout(DevHandle, CK_USER_TYPE) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_ULONG DevLoginState(DevHandle) override { return 0; }
    CK_RV SetTokenLabel(DevHandle, const CK_UTF8CHAR*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SeedRandom(DevHandle, CK_BYTE_PTR, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GenRandom(DevHandle, CK_BYTE_PTR, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV HashInit(DevHandle, CK_MECHANISM_TYPE, HashHandle&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV HashUpdate(HashHandle, CK_BYTE_PTR, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV HashFinal(HashHandle, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    void HashRelease(HashHandle) override {}
    CK_RV EnumDevObj(DevHandle, CK_BBOOL, DevObjInfo*, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV ModifyDevObj(DevHandle, const DevObjRef&, const char*, const CK_BYTE*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GenKeyPair(DevHandle, CK_KEY_TYPE, CK_BBOOL, CK_ULONG, const char*, const CK_BYTE*, CK_ULONG, uint32_t&, uint32_t&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetPubKey(DevHandle, const DevObjRef&, CK_BYTE_PTR, CK_ULONG_PTR, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV ImportPriKey(DevHandle, CK_KEY_TYPE, const char*, const CK_BYTE*, CK_ULONG, const void*, uint32_t&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV ImportPubKey(DevHandle, CK_KEY_TYPE, const char*, const CK_BYTE*, CK_ULONG, const void*, uint32_t&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV DeletePriKey(DevHandle, const DevObjRef&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV ReadCert(DevHandle, const DevObjRef&, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV WriteCert(DevHandle, const char*, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG, uint32_t&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV DeleteCert(DevHandle, const DevObjRef&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV PriKeySign(DevHandle, const DevObjRef&, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV PriKeyDec(DevHandle, const DevObjRef&, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV PubKeyEnc(DevHandle, uint32_t, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV PubKeyVerify(DevHandle, uint32_t, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SymKeyEncInit(DevHandle, CK_KEY_TYPE, CK_ULONG, CK_ULONG, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CipherHandle&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SymKeyEncInit(DevHandle, CK_KEY_TYPE, CK_ULONG, CK_ULONG, void*, const CK_BYTE*, CipherHandle&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SymKeyEncUpdate(CipherHandle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SymKeyEncFinal(CipherHandle, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SymKeyDecInit(DevHandle, CK_KEY_TYPE, CK_ULONG, CK_ULONG, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CipherHandle&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SymKeyDecInit(DevHandle, CK_KEY_TYPE, CK_ULONG, CK_ULONG, void*, const CK_BYTE*, CipherHandle&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SymKeyDecUpdate(CipherHandle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SymKeyDecFinal(CipherHandle, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetDataValAndMsg(DevHandle, UKDataObj, CK_BYTE_PTR, CK_ULONG_PTR, CK_BYTE_PTR, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV CreateDataObject(DevHandle, const char*, const CK_BYTE*, uint8_t, CK_BBOOL, CK_BBOOL, CK_ULONG, uint32_t&, UKDataObj&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV WriteDataObject(DevHandle, const DevObjRef&, const CK_ATTRIBUTE&, UKDataObj) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV DeleteDataObject(DevHandle, const DevObjRef&, UKDataObj) override { return CKR_FUNCTION_NOT_SUPPORTED; }
};
