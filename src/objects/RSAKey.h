// RSA public and private key objects: their halves live in a container.
#pragma once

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

    CK_ULONG _blen = 0;  // modulus length in bytes
};

class CRSAPriKeyObj : public CPrivateKeyObj {
public:
    CRSAPriKeyObj();
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<CRSAPriKeyObj>(); }
    CK_RV InitPrivateAttr(UKDataObj) override;
    // Imports the private key; its private values leave the object then.
    CK_RV SaveObjToToken() override;
    CK_RV BuildRecord(RsaPriRecord& rec) const;
    CK_RV GenKeyFromDev(bool isEnc, const std::string& label, const std::vector<uint8_t>& id,
                        CPublicKeyObj& pub) override;

    CK_ULONG _blen = 0;
};
