// CESafeDev: cryptography on the device: random numbers, digests,
// private-key operations and symmetric ciphers.
#include <algorithm>

#include "device/ESafeDev.h"
#include "log/Log.h"

CK_RV CESafeDev::GenRandom(DevHandle hDev, CK_BYTE_PTR pBuf, CK_ULONG ulLen)
{
    auto& dev = *static_cast<DevRecord*>(hDev);
    // In pieces a device takes in one command.
    constexpr CK_ULONG kPiece = 1024;
    for (CK_ULONG done = 0; done < ulLen;) {
        ULONG n = static_cast<ULONG>(ulLen - done < kPiece ? ulLen - done : kPiece);
        ULONG rv = SKF(_api, SKF_GenRandom, dev.hDev, pBuf + done, n);
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ------>SKF_GenRandom Err Code : 0x%08x (%s:%d)", "CESafeDev::GenRandom", rv,
                    P11_SRC);
            return SkfRv(rv);
        }
        done += n;
    }
    return CKR_OK;
}

CK_RV CESafeDev::SeedRandom(DevHandle, CK_BYTE_PTR, CK_ULONG)
{
    // The device's generator seeds itself; an application's seed adds nothing.
    return CKR_OK;
}

// Not built yet: each refuses, and nothing reports a success it did not earn.

namespace {

// SKF's digest algorithms; the device hash knows no MD5.
bool HashAlgorithm(CK_MECHANISM_TYPE type, ULONG& alg)
{
    switch (type) {
    case CKM_SHA_1: alg = SGD_SHA1; return true;
    case CKM_SHA256: alg = SGD_SHA256; return true;
    case CKM_SM3: alg = SGD_SM3; return true;
    default: return false;
    }
}

}  // namespace

CK_RV CESafeDev::HashInit(DevHandle hDev, CK_MECHANISM_TYPE type, HashHandle& hHash)
{
    static const char* fn = "CESafeDev::HashInit";
    ULONG alg = 0;
    if (!HashAlgorithm(type, alg)) {
        P11_LOG(LOG_ERROR, "[%s] ---->mechanism 0x%08lx has no device hash (%s:%d)", fn, type, P11_SRC);
        return CKR_MECHANISM_INVALID;
    }
    auto& dev = *static_cast<DevRecord*>(hDev);
    // The plain hash: no public key, no ID, so SM3 without the SM2 Z value.
    SkfKey h(_api);
    ULONG rv = SKF(_api, SKF_DigestInit, dev.hDev, alg, nullptr, nullptr, 0, h.out());
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_DigestInit. Error Code : 0x%08x (%s:%d)", fn, rv, P11_SRC);
        return SkfRv(rv);
    }
    hHash = h.release();
    return CKR_OK;
}

CK_RV CESafeDev::HashUpdate(HashHandle hHash, CK_BYTE_PTR pData, CK_ULONG ulLen)
{
    // SKF lengths are 32 bits.
    for (CK_ULONG done = 0; done < ulLen;) {
        ULONG n = static_cast<ULONG>(ulLen - done < 0x10000000ul ? ulLen - done : 0x10000000ul);
        ULONG rv = SKF(_api, SKF_DigestUpdate, hHash, pData + done, n);
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_DigestUpdate. Error Code : 0x%08x (%s:%d)", "CESafeDev::HashUpdate",
                    rv, P11_SRC);
            return SkfRv(rv);
        }
        done += n;
    }
    return CKR_OK;
}

CK_RV CESafeDev::HashFinal(HashHandle hHash, CK_BYTE_PTR pOut, CK_ULONG_PTR pulLen)
{
    ULONG len = static_cast<ULONG>(std::min<CK_ULONG>(*pulLen, 0xFFFFFFFFu));
    ULONG rv = SKF(_api, SKF_DigestFinal, hHash, pOut, &len);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_DigestFinal. Error Code : 0x%08x (%s:%d)", "CESafeDev::HashFinal", rv,
                P11_SRC);
        return SkfRv(rv);
    }
    *pulLen = len;
    return CKR_OK;
}

void CESafeDev::HashRelease(HashHandle hHash)
{
    if (hHash)
        SKF(_api, SKF_CloseHandle, hHash);
}


CK_RV CESafeDev::PriKeySign(DevHandle, uint32_t, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::PriKeyDec(DevHandle, uint32_t, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::PubKeyEnc(DevHandle, uint32_t, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::PubKeyVerify(DevHandle, uint32_t, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::SymKeyEncInit(DevHandle, CK_KEY_TYPE, CK_ULONG, CK_ULONG, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CipherHandle&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::SymKeyEncInit(DevHandle, CK_KEY_TYPE, CK_ULONG, CK_ULONG, void*, const CK_BYTE*, CipherHandle&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::SymKeyEncUpdate(CipherHandle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::SymKeyEncFinal(CipherHandle, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::SymKeyDecInit(DevHandle, CK_KEY_TYPE, CK_ULONG, CK_ULONG, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CipherHandle&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::SymKeyDecInit(DevHandle, CK_KEY_TYPE, CK_ULONG, CK_ULONG, void*, const CK_BYTE*, CipherHandle&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::SymKeyDecUpdate(CipherHandle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::SymKeyDecFinal(CipherHandle, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
