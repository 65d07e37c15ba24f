/*
 * Computes hashes on the device and can put a DigestInfo prefix before the result. GenDigestObj
 * picks the table row of a mechanism and builds an idle object; Init starts the device hash,
 * Update feeds it, and Final, Digest or GetHashValueWithHeader end it through Finish. A null
 * _hHash means that no hash is running, and Init may then start one, also after an earlier one has
 * ended.
 */
#include "objects/Digest.h"

#include <cstring>
#include <new>

#include "log/Log.h"

namespace {

// DER DigestInfo prefixes of EMSA-PKCS1-v1_5 (RFC 8017).
constexpr uint8_t kMd5Header[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kSha1Header[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kSha256Header[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// A row with headerLen 0 has no prefix, so GetHashValueWithHeader yields the bare hash for it.
struct DigestRow {
    CK_MECHANISM_TYPE mech;
    CK_ULONG hashLen;
    const uint8_t* header;
    uint32_t headerLen;
};
constexpr DigestRow kDigests[] = {
    {CKM_MD5, 16, kMd5Header, sizeof kMd5Header},
    {CKM_SHA_1, 20, kSha1Header, sizeof kSha1Header},
    {CKM_SHA256, 32, kSha256Header, sizeof kSha256Header},
    {CKM_SM3, 32, nullptr, 0},
};

}  // namespace

// headerLen must not exceed the 128 bytes of _Header; the longest prefix in the table has 19.
CDigest::CDigest(CK_MECHANISM_TYPE mech, CK_ULONG hashLen, const uint8_t* header, uint32_t headerLen)
    : _mech(mech), _hashLen(hashLen), _HeaderLen(headerLen)
{
    if (headerLen)
        memcpy(_Header, header, headerLen);
}

CDigest::~CDigest()
{
    if (_hHash)
        _pDevlib->HashRelease(_hHash);
}

CK_RV CDigest::Init(CDevLib* devlib, DevHandle hDev)
{
    // A second start would overwrite the running handle, which could then no longer be released.
    if (!devlib || _hHash)
        return CKR_GENERAL_ERROR;
    _pDevlib = devlib;
    _hDev = hDev;
    return _pDevlib->HashInit(_hDev, _mech, _hHash);
}

CK_RV CDigest::Update(const CK_BYTE* pData, CK_ULONG ulLen)
{
    if (!_hHash)
        return CKR_OPERATION_NOT_INITIALIZED;
    return _pDevlib->HashUpdate(_hHash, const_cast<CK_BYTE_PTR>(pData), ulLen);
}

CK_RV CDigest::Final(CK_BYTE_PTR out, CK_ULONG_PTR pulLen)
{
    return Finish(nullptr, 0, false, out, pulLen);
}

CK_RV CDigest::Digest(const CK_BYTE* pData, CK_ULONG ulLen, CK_BYTE_PTR out, CK_ULONG_PTR pulLen)
{
    return Finish(pData, ulLen, true, out, pulLen);
}

// The caller's *pulLen is not read as a room size: out must hold _hashLen bytes. It is set only on
// success, and even a failed call uses up the hash.
CK_RV CDigest::Finish(const CK_BYTE* pData, CK_ULONG ulLen, bool withData, CK_BYTE_PTR out, CK_ULONG_PTR pulLen)
{
    if (!_hHash)
        return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG len = _hashLen;
    CK_RV rv = withData ? _pDevlib->HashAll(_hHash, const_cast<CK_BYTE_PTR>(pData), ulLen, out, &len)
                        : _pDevlib->HashFinal(_hHash, out, &len);
    // The device hash is over, whatever it answered.
    _pDevlib->HashRelease(_hHash);
    _hHash = nullptr;
    if (rv == CKR_OK)
        *pulLen = len;
    return rv;
}

// For SHA-256 the prefix takes 19 bytes and the hash 32, so *pulLen becomes 51. On failure the
// prefix is already in out, but *pulLen is unchanged.
CK_RV CDigest::GetHashValueWithHeader(CK_BYTE_PTR out, CK_ULONG_PTR pulLen)
{
    memcpy(out, _Header, _HeaderLen);
    CK_ULONG len = 0;
    CK_RV rv = Final(out + _HeaderLen, &len);
    if (rv == CKR_OK)
        *pulLen = _HeaderLen + len;
    return rv;
}

CK_RV GenDigestObj(CK_MECHANISM_TYPE mech, std::unique_ptr<CDigest>& out)
{
    for (const DigestRow& r : kDigests) {
        if (r.mech != mech)
            continue;
        try {
            out = std::make_unique<CDigest>(r.mech, r.hashLen, r.header, r.headerLen);
        } catch (const std::bad_alloc&) {
            return CKR_HOST_MEMORY;
        }
        return CKR_OK;
    }
    P11_LOG(LOG_ERROR, "[%s] ---->Mech : 0x%08lx (%s:%d)", "GenDigestObj", mech, P11_SRC);
    return CKR_MECHANISM_INVALID;
}
