// CSessionObj: digests on the device. A digest ends when it fails, as every
// operation does, except on a short buffer and a length query, which change
// nothing; its length is known from the mechanism before any data is fed,
// so a retry never hashes the data twice.
#include "core/SessionObj.h"
#include "core/SlotTokenObj.h"
#include "log/Log.h"
#include "objects/Digest.h"
#include "objects/P11Object.h"

namespace {

// A length query (no buffer) or a short buffer: the length, and whether the
// caller may go on with the digest.
bool SizedOut(CK_ULONG need, CK_BYTE_PTR out, CK_ULONG_PTR pulLen, CK_RV& rv)
{
    if (out && *pulLen >= need)
        return true;
    rv = out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    *pulLen = need;
    return false;
}

}  // namespace

CK_RV CSessionObj::DigestInit(CK_MECHANISM_PTR pMechanism)
{
    static const char* fn = "CSessionObj::DigestInit";
    if (_pDigest)
        return CKR_OPERATION_ACTIVE;
    std::unique_ptr<CDigest> digest;
    CK_RV rv = GenDigestObj(pMechanism->mechanism, digest);
    if (rv != CKR_OK)
        return rv;
    rv = _pSlot->OpenSlotDev();
    if (rv == CKR_OK)
        rv = digest->Init(_pSlot->_pDevlib, _pSlot->_hDev);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>Init[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    _pDigest = std::move(digest);
    return CKR_OK;
}

CK_RV CSessionObj::Digest(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulLen)
{
    if (!_pDigest)
        return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = CKR_OK;
    if (!SizedOut(_pDigest->HashLength(), pDigest, pulLen, rv))
        return rv;
    rv = _pDigest->Digest(pData, ulDataLen, pDigest, pulLen);
    _pDigest.reset();
    return rv;
}

CK_RV CSessionObj::DigestUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    if (!_pDigest)
        return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = _pDigest->Update(pPart, ulPartLen);
    if (rv != CKR_OK)
        _pDigest.reset();
    return rv;
}

CK_RV CSessionObj::DigestKey(CK_OBJECT_HANDLE hKey)
{
    if (!_pDigest)
        return CKR_OPERATION_NOT_INITIALIZED;
    CP11Object* o = GetP11Object(hKey);
    const auto* value = o ? o->GetAttribute(CKA_VALUE) : nullptr;
    CK_RV rv = value && !value->empty() ? _pDigest->Update(value->data(), value->size()) : CKR_OBJECT_HANDLE_INVALID;
    if (rv != CKR_OK)
        _pDigest.reset();
    return rv;
}

CK_RV CSessionObj::DigestFinal(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulLen)
{
    if (!_pDigest)
        return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = CKR_OK;
    if (!SizedOut(_pDigest->HashLength(), pDigest, pulLen, rv))
        return rv;
    rv = _pDigest->Final(pDigest, pulLen);
    _pDigest.reset();
    return rv;
}
