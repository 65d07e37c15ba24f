// Digest objects: one running hash on the device, its mechanism and the
// DigestInfo prefix that PKCS#1 v1.5 signatures put before the hash.
#pragma once

#include <cstdint>
#include <memory>

#include "device/Devlib.h"

class CDigest {
public:
    CDigest(CK_MECHANISM_TYPE mech, CK_ULONG hashLen, const uint8_t* header, uint32_t headerLen);
    // A hash that was started and not finished is closed on the device.
    ~CDigest();
    CDigest(const CDigest&) = delete;
    CDigest& operator=(const CDigest&) = delete;

    // Binds the digest to its owner's device and starts the hash there.
    CK_RV Init(CDevLib* devlib, DevHandle hDev);
    CK_MECHANISM_TYPE GetMech() const { return _mech; }
    // The hash's length, known before any data is fed.
    CK_ULONG HashLength() const { return _hashLen; }
    uint32_t HeaderLength() const { return _HeaderLen; }

    CK_RV Update(const CK_BYTE* pData, CK_ULONG ulLen);
    // Ends the hash into out (at least HashLength() bytes); *pulLen the length.
    CK_RV Final(CK_BYTE_PTR out, CK_ULONG_PTR pulLen);
    // Update and Final in one device call, for a single-part digest.
    CK_RV Digest(const CK_BYTE* pData, CK_ULONG ulLen, CK_BYTE_PTR out, CK_ULONG_PTR pulLen);
    // The DigestInfo prefix followed by the hash (out: at least 128 bytes).
    CK_RV GetHashValueWithHeader(CK_BYTE_PTR out, CK_ULONG_PTR pulLen);

private:
    // The end of the hash, with the last data (withData) or without.
    CK_RV Finish(const CK_BYTE* pData, CK_ULONG ulLen, bool withData, CK_BYTE_PTR out, CK_ULONG_PTR pulLen);

    CK_MECHANISM_TYPE _mech;
    CK_ULONG _hashLen;
    CDevLib* _pDevlib = nullptr;
    DevHandle _hDev = nullptr;
    HashHandle _hHash = nullptr;
    uint8_t _Header[128] = {};
    uint32_t _HeaderLen = 0;
};

// The digest of a mechanism (CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SM3), not
// started; CKR_MECHANISM_INVALID for any other.
CK_RV GenDigestObj(CK_MECHANISM_TYPE mech, std::unique_ptr<CDigest>& out);
