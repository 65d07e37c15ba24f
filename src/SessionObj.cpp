/*
 * Represents one session on a slot and keeps its public PKCS#11 description: slot, flags and
 * state. The constructor derives the starting state from the flags, SetSessionState derives it
 * again when the user type changes, and the destructor tells the slot that the session is going
 * away. The PKCS#11 operations themselves refuse at once without touching their arguments or the
 * session, so no Init call here leaves an operation active for a later Update or Final.
 */
#include "SessionObj.h"

#include "SlotTokenObj.h"

// slot must not be null, as it is read at once. It is kept as a plain pointer and used again in
// the destructor, so the slot has to outlive its sessions. A new session starts in a public state
// whatever the flags: 6 (read-write and serial) gives CKS_RW_PUBLIC_SESSION, 4 (serial only) gives
// CKS_RO_PUBLIC_SESSION.
CSessionObj::CSessionObj(CSlotTokenObj* slot, CK_FLAGS flags) : _pSlot(slot)
{
    _SessionInfo.slotID = slot->_SlotID;
    _SessionInfo.flags = flags;
    _SessionInfo.state = (flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

CSessionObj::~CSessionObj()
{
    // The slot receives a pointer to an object already being destroyed. It can unlink the session
    // by that pointer, but deleting it there would run this destructor a second time.
    _pSlot->CloseSession(this);
}

// Computes the state from the user type and the flags fixed at construction, never from the
// previous state, so calls may come in any order. Any value other than CKU_SO or CKU_USER means
// nobody is logged in. The SO case ignores rw because PKCS#11 defines no read-only SO state.
void CSessionObj::SetSessionState(CK_USER_TYPE userType)
{
    bool rw = (_SessionInfo.flags & CKF_RW_SESSION) != 0;
    if (userType == CKU_SO)
        _SessionInfo.state = CKS_RW_SO_FUNCTIONS;
    else if (userType == CKU_USER)
        _SessionInfo.state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else
        _SessionInfo.state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

// The operations below are built with the session, object and cryptography
// layers; no session can be opened before the device layer exists.
CK_RV CSessionObj::Login(CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG)
{
    // SetSessionState is not reached, so a refused login leaves the session's state as it was.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::Logout()
{
    // The state is not reset to public here either.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::InitPIN(CK_UTF8CHAR_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::ModifyPIN(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::CreateObject(CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::CopyObject(CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::DeleteObject(CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::GetObjectSize(CK_OBJECT_HANDLE, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The lengths in the template stay as the caller set them, so a call that asks only for sizes
// learns nothing from them.
CK_RV CSessionObj::GetAttributeValue(CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::SetAttributeValue(CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::FindObjectInit(CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The found count is not written. A loop that ends on a count of zero must test the return value
// first.
CK_RV CSessionObj::FindObjects(CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::FindObjectsFinal()
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::EncryptInit(CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::Encrypt(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::EncryptUpdate(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::EncryptFinal(CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::DecryptInit(CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::Decrypt(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::DecryptUpdate(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::DecryptFinal(CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::DigestInit(CK_MECHANISM_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::Digest(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::DigestUpdate(CK_BYTE_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::DigestKey(CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::DigestFinal(CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::SignInit(CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::Sign(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::SignUpdate(CK_BYTE_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::SignFinal(CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::SignRecoverInit(CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::SignRecover(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::VerifyInit(CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Means that no check took place, unlike CKR_SIGNATURE_INVALID, which reports a signature that was
// checked and rejected.
CK_RV CSessionObj::Verify(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::VerifyUpdate(CK_BYTE_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::VerifyFinal(CK_BYTE_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::VerifyRecoverInit(CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::VerifyRecover(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::GenerateKey(CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Neither the public nor the private key handle is written, so both are meaningless after this
// return.
CK_RV CSessionObj::GenerateKeyPair(CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::WrapKey(CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::UnwrapKey(CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSessionObj::SeedRandom(CK_BYTE_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The buffer is left unfilled; its contents must not be used as random bytes unless the call
// returns CKR_OK.
CK_RV CSessionObj::GenerateRandom(CK_BYTE_PTR, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
