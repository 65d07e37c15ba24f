// CESafeDev: cryptography on the device: random numbers, digests,
// private-key operations and symmetric ciphers.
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

CK_RV CESafeDev::HashInit(DevHandle, CK_MECHANISM_TYPE, HashHandle&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::HashUpdate(HashHandle, CK_BYTE_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::HashFinal(HashHandle, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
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
