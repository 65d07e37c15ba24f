/*
 * Supplies the defaults of a running key operation, which refuse or give no output until a kind of
 * operation overrides them, and the helpers that collect input or start a hash.
 */
#include "objects/KeyOperation.h"

#include "objects/Digest.h"

CKeyOperation::~CKeyOperation() = default;

CK_RV CKeyOperation::Update(const CK_BYTE*, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CKeyOperation::UpdateSize(CK_ULONG, CK_ULONG& len) const
{
    len = 0;
    return CKR_OK;
}

CK_RV CKeyOperation::CipherUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE_PTR, CK_ULONG_PTR pulOutLen)
{
    // An operation without output per step needs to override only Update.
    CK_RV rv = Update(in, inLen);
    if (rv == CKR_OK)
        *pulOutLen = 0;
    return rv;
}

CK_RV CKeyOperation::OutSize(CK_ULONG, CK_ULONG& len) const
{
    len = 0;
    return CKR_OK;
}

CK_RV CKeyOperation::Final(CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV CKeyOperation::VerifyFinal(const CK_BYTE*, CK_ULONG)
{
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV CKeyOperation::Collect(const CK_BYTE* pData, CK_ULONG ulLen, CK_ULONG limit)
{
    // Tested in two steps so that nothing can wrap: with limit 16 and 10 bytes held, 6 more fit
    // and 7 are refused.
    if (ulLen > limit || _data.size() > limit - ulLen)
        return CKR_DATA_LEN_RANGE;
    _data.insert(_data.end(), pData, pData + ulLen);
    return CKR_OK;
}

CK_RV CKeyOperation::StartDigest(CK_MECHANISM_TYPE hash, const OpDevice& dev)
{
    std::unique_ptr<CDigest> digest;
    CK_RV rv = GenDigestObj(hash, digest);
    if (rv == CKR_OK)
        rv = digest->Init(dev.devlib, dev.hDev);
    // The member changes only after Init succeeded.
    if (rv == CKR_OK)
        _pDigest = std::move(digest);
    return rv;
}
