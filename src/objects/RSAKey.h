// RSA public and private key objects: their halves live in a container.
#pragma once

#include <memory>
#include <mutex>

#include "crypto/rsa.h"
#include "device/KeyRecords.h"
#include "objects/KeyObject.h"

class CRSAPubKeyObj : public CPublicKeyObj {
public:
    CRSAPubKeyObj();
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<CRSAPubKeyObj>(); }
    // Reads modulus and exponent from the device.
    CK_RV InitPrivateAttr(UKDataObj) override;
    // Imports the public key into the container its label or ID names.
    CK_RV SaveObjToToken() override;
    // The import record of the stored values.
    CK_RV BuildRecord(RsaPubRecord& rec) const;
    // Encryption (CKM_RSA_PKCS, raw CKM_RSA_X_509), verification and
    // verification with recovery in software.
    CK_RV NewOperation(CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM& mech, const OpDevice& dev,
                       std::unique_ptr<CKeyOperation>& op) const override;

    // The key prepared for the software operations (its Montgomery
    // constants made once, not at every start), made again when the record
    // differs from the one it was made from. Operations keep their own
    // reference, so a change never reaches one already running. Null, with
    // the record's check code in error, when the record does not prepare.
    std::shared_ptr<const RsaPublicKey> Prepared(const RsaPublicKeyRecord& rec, uint32_t& error) const;

    CK_ULONG _blen = 0;  // modulus length in bytes

private:
    mutable std::mutex _preparedLock;
    mutable std::shared_ptr<const RsaPublicKey> _prepared;
};

class CRSAPriKeyObj : public CPrivateKeyObj {
public:
    CRSAPriKeyObj();
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<CRSAPriKeyObj>(); }
    CK_RV InitPrivateAttr(UKDataObj) override;
    // Imports the private key; its private values leave the object then.
    CK_RV SaveObjToToken() override;
    CK_RV BuildRecord(RsaPriRecord& rec) const;
    // Signing (CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS) and
    // decryption (CKM_RSA_PKCS) on the device.
    CK_RV NewOperation(CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM& mech, const OpDevice& dev,
                       std::unique_ptr<CKeyOperation>& op) const override;
    CK_RV GenKeyFromDev(bool isEnc, const std::string& label, const std::vector<uint8_t>& id,
                        CPublicKeyObj& pub) override;

    CK_ULONG _blen = 0;
};
