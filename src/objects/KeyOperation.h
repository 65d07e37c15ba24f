// One running operation with a key (encryption, decryption, signature,
// verification, with or without recovery). It holds its own state and a
// copy of what it needs from the key, so sessions sharing one key object
// never see each other's data; the session owns it.
#pragma once

#include <memory>

#include "common/Wipe.h"
#include "device/Devlib.h"
#include "objects/Digest.h"
#include "cryptoki.h"

// The device an operation runs on (the session's slot).
struct OpDevice {
    CDevLib* devlib = nullptr;
    DevHandle hDev = nullptr;
};

class CKeyOperation {
public:
    CKeyOperation(CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage) : _hKey(hKey), _usage(usage) {}
    virtual ~CKeyOperation();
    CKeyOperation(const CKeyOperation&) = delete;
    CKeyOperation& operator=(const CKeyOperation&) = delete;

    // The key the operation was started with, and the usage it was started
    // for (CKA_SIGN, CKA_SIGN_RECOVER, CKA_VERIFY, ...).
    CK_OBJECT_HANDLE KeyHandle() const { return _hKey; }
    CK_ATTRIBUTE_TYPE Usage() const { return _usage; }

    // Feeds data: hashed on the device or collected for the final.
    virtual CK_RV Update(const CK_BYTE* pData, CK_ULONG ulLen);
    // Ciphers: the most an update of inLen bytes gives, and the update
    // itself (the others collect or hash and give nothing).
    virtual CK_RV UpdateSize(CK_ULONG inLen, CK_ULONG& len) const;
    virtual CK_RV CipherUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR pulOutLen);
    // The length the final gives once pending more bytes are fed.
    virtual CK_RV OutSize(CK_ULONG pending, CK_ULONG& len) const;
    // Produces the result into out, which has room for OutSize(0, ...) bytes;
    // *pulLen the room in, the length written out.
    virtual CK_RV Final(CK_BYTE_PTR out, CK_ULONG_PTR pulLen);
    // Checks a signature against what was fed.
    virtual CK_RV VerifyFinal(const CK_BYTE* pSig, CK_ULONG ulSigLen);
    // Whether Final and VerifyFinal need neither the device nor anything
    // but the operation itself, so that they may run outside the library lock.
    virtual bool RunsInSoftware() const { return false; }

protected:
    // Collects data for the final, at most limit bytes in all.
    CK_RV Collect(const CK_BYTE* pData, CK_ULONG ulLen, CK_ULONG limit);
    // Starts a device hash of the mechanism for the digesting mechanisms.
    CK_RV StartDigest(CK_MECHANISM_TYPE hash, const OpDevice& dev);

    zd::SecureBytes _data;
    std::unique_ptr<CDigest> _pDigest;

private:
    const CK_OBJECT_HANDLE _hKey;
    const CK_ATTRIBUTE_TYPE _usage;
};
