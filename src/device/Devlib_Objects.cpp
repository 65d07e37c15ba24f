// CESafeDev: token objects as the device describes them, and data objects
// (SKF files).
// Not built yet: each refuses, and nothing reports a success it did not earn.
#include "device/ESafeDev.h"

CK_RV CESafeDev::EnumDevObj(DevHandle, CK_BBOOL, DevObjInfo*, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::ModifyDevObj(DevHandle, uint32_t, const char*, const CK_BYTE*, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::GetDataValAndMsg(DevHandle, UKDataObj, CK_BYTE_PTR, CK_ULONG_PTR, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::CreateDataObject(DevHandle, const char*, const CK_BYTE*, uint8_t, CK_BBOOL, CK_BBOOL, CK_ULONG, uint32_t&, UKDataObj&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::WriteDataObject(DevHandle, uint32_t, const CK_ATTRIBUTE&, UKDataObj)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::DeleteDataObject(DevHandle, uint32_t, UKDataObj)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
