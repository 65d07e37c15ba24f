// CESafeDev: the operations on token objects, keys, certificates and the
// device's cryptography are built with the object and cryptography layers;
// until then they refuse, and nothing reports a success it did not earn.
#include "ESafeDev.h"

// The HashHandle reference is not assigned, so the caller's variable keeps whatever it held. Check
// the return value before handing it to HashUpdate or HashFinal.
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

// The count is left unwritten. A refusal therefore must not be read as a device with zero objects.
CK_RV CESafeDev::EnumDevObj(DevHandle, CK_BBOOL, DevObjInfo*, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::ModifyDevObj(DevHandle, uint32_t, const char*, const CK_BYTE*, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Both uint32_t results stay as the caller set them; neither may be used as an identifier after
// this return.
CK_RV CESafeDev::GenKeyPair(DevHandle, CK_KEY_TYPE, CK_BBOOL, CK_ULONG, const char*, const CK_BYTE*, CK_ULONG, uint32_t&, uint32_t&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// A call made only to learn the lengths is refused as well, so a caller that asks for sizes first
// and allocates afterwards has to stop at the first call.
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

// The certificate is not stored and the uint32_t result is not set, so there is nothing to pass on
// to ReadCert or DeleteCert.
CK_RV CESafeDev::WriteCert(DevHandle, const char*, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG, uint32_t&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::DeleteCert(DevHandle, uint32_t)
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

// This code says nothing about the signature. Callers must keep it apart from
// CKR_SIGNATURE_INVALID, which would mean a check was made and failed.
CK_RV CESafeDev::PubKeyVerify(DevHandle, uint32_t, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Two overloads share this name. This one takes a byte pointer with its length where the next
// takes a single void*, so the number of arguments, eight against seven, picks between them.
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

// Split into the same two forms as SymKeyEncInit; a change to one signature usually needs the
// matching change in the other three.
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

CK_RV CESafeDev::GetDataValAndMsg(DevHandle, UKDataObj, CK_BYTE_PTR, CK_ULONG_PTR, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Neither output, the uint32_t nor the UKDataObj, is filled in, so WriteDataObject and
// DeleteDataObject have no values to take from here.
CK_RV CESafeDev::CreateDataObject(DevHandle, const char*, const CK_BYTE*, uint8_t, CK_BBOOL, CK_BBOOL, CK_ULONG, uint32_t&, UKDataObj&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::WriteDataObject(DevHandle, uint32_t, const CK_ATTRIBUTE&, UKDataObj)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Nothing is removed from the device, so a caller should drop its own record of the object only on
// CKR_OK.
CK_RV CESafeDev::DeleteDataObject(DevHandle, uint32_t, UKDataObj)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
