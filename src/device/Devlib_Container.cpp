// CESafeDev: key pairs and certificates in containers.
// Not built yet: each refuses, and nothing reports a success it did not earn.
#include "device/ESafeDev.h"

CK_RV CESafeDev::GenKeyPair(DevHandle, CK_KEY_TYPE, CK_BBOOL, CK_ULONG, const char*, const CK_BYTE*, CK_ULONG, uint32_t&, uint32_t&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::GetPubKey(DevHandle, uint32_t, CK_BYTE_PTR, CK_ULONG_PTR, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::ImportPriKey(DevHandle, CK_KEY_TYPE, const char*, const CK_BYTE*, CK_ULONG, const void*, uint32_t&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::ImportPubKey(DevHandle, CK_KEY_TYPE, const char*, const CK_BYTE*, CK_ULONG, const void*, uint32_t&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::DeletePriKey(DevHandle, uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::ReadCert(DevHandle, uint32_t, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::WriteCert(DevHandle, const char*, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG, uint32_t&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::DeleteCert(DevHandle, uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
