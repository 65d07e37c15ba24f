// The SKF library as the device layer sees it: a table of the functions it
// binds by name. Every entry is optional; a missing one answers
// SAR_NOTSUPPORTYETERR.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Platform.h"
#include "skf.h"

// The one list of bound names, expanded with a different X to declare the pointers, bind them and
// clear them, so a function added here reaches all three. Each name must be declared at global
// scope in skf.h, which supplies its type, and must match the exported symbol letter for letter,
// since its text is also the lookup key.
#define ZD_SKF_FUNCTIONS(X) \
    X(SKF_WaitForDevEvent) \
    X(SKF_CancelWaitForDevEvent) \
    X(SKF_EnumDev) \
    X(SKF_ConnectDev) \
    X(SKF_DisConnectDev) \
    X(SKF_GetDevState) \
    X(SKF_SetLabel) \
    X(SKF_GetDevInfo) \
    X(SKF_LockDev) \
    X(SKF_UnlockDev) \
    X(SKF_Transmit) \
    X(SKF_ChangeDevAuthKey) \
    X(SKF_DevAuth) \
    X(SKF_ChangePIN) \
    X(SKF_GetPINInfo) \
    X(SKF_VerifyPIN) \
    X(SKF_UnblockPIN) \
    X(SKF_ClearSecureState) \
    X(SKF_CreateApplication) \
    X(SKF_EnumApplication) \
    X(SKF_DeleteApplication) \
    X(SKF_OpenApplication) \
    X(SKF_CloseApplication) \
    X(SKF_CreateFile) \
    X(SKF_DeleteFile) \
    X(SKF_EnumFiles) \
    X(SKF_GetFileInfo) \
    X(SKF_ReadFile) \
    X(SKF_WriteFile) \
    X(SKF_CreateContainer) \
    X(SKF_DeleteContainer) \
    X(SKF_OpenContainer) \
    X(SKF_CloseContainer) \
    X(SKF_EnumContainer) \
    X(SKF_GetContainerType) \
    X(SKF_ImportCertificate) \
    X(SKF_ExportCertificate) \
    X(SKF_GenRandom) \
    X(SKF_GenExtRSAKey) \
    X(SKF_GenRSAKeyPair) \
    X(SKF_ImportRSAKeyPair) \
    X(SKF_RSASignData) \
    X(SKF_RSAVerify) \
    X(SKF_RSAExportSessionKey) \
    X(SKF_ExtRSAPubKeyOperation) \
    X(SKF_ExtRSAPriKeyOperation) \
    X(SKF_GenECCKeyPair) \
    X(SKF_ImportECCKeyPair) \
    X(SKF_ECCSignData) \
    X(SKF_ECCVerify) \
    X(SKF_ECCExportSessionKey) \
    X(SKF_ExtECCEncrypt) \
    X(SKF_ExtECCDecrypt) \
    X(SKF_ExtECCSign) \
    X(SKF_ExtECCVerify) \
    X(SKF_GenerateAgreementDataWithECC) \
    X(SKF_GenerateAgreementDataAndKeyWithECC) \
    X(SKF_GenerateKeyWithECC) \
    X(SKF_ExportPublicKey) \
    X(SKF_ImportSessionKey) \
    X(SKF_SetSymmKey) \
    X(SKF_EncryptInit) \
    X(SKF_Encrypt) \
    X(SKF_EncryptUpdate) \
    X(SKF_EncryptFinal) \
    X(SKF_DecryptInit) \
    X(SKF_Decrypt) \
    X(SKF_DecryptUpdate) \
    X(SKF_DecryptFinal) \
    X(SKF_DigestInit) \
    X(SKF_Digest) \
    X(SKF_DigestUpdate) \
    X(SKF_DigestFinal) \
    X(SKF_MacInit) \
    X(SKF_Mac) \
    X(SKF_MacUpdate) \
    X(SKF_MacFinal) \
    X(SKF_CloseHandle) \
    X(SKFEX_RSADecrypt) \
    X(SKFEX_ECCDecrypt) \
    X(SKF_ImportSignKeyPairOn) \
    X(SKF_P11UseObjIDOn) \
    X(SKF_GetDOviInfo) \
    X(SKF_GenExtECCKey) \
    X(SKF_ECCDecrypt) \
    X(SKF_RSADecrypt) \
    X(SKF_PrvKeyDecrypt) \
    X(SKF_ECCSignRawData) \
    X(SKF_RSASignRawData)

class CSkfApi {
public:
    // Loads the library and binds every name; false when it does not load,
    // with the reason in why when the file was refused unrun.
    bool Load(const char* path, std::string& why);
    bool Load(const char* path)
    {
        std::string why;
        return Load(path, why);
    }
    void Unload();
    bool IsLoaded() const { return _lib.IsOpen(); }

#define ZD_SKF_MEMBER(name) decltype(&::name) p_##name = nullptr;
    ZD_SKF_FUNCTIONS(ZD_SKF_MEMBER)
#undef ZD_SKF_MEMBER

private:
    // Closing it ends the validity of every bound pointer.
    plat::Library _lib;
};

// Calls a bound SKF function, or answers SAR_NOTSUPPORTYETERR when the
// library does not export it.
#define SKF(api, name, ...) ((api).p_##name ? (api).p_##name(__VA_ARGS__) : ULONG(SAR_NOTSUPPORTYETERR))
