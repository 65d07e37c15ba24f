// SM2 public and private key objects: their halves live in a container.
#pragma once

#include "device/KeyRecords.h"
#include "objects/KeyObject.h"

class CSM2PubKeyObj : public CPublicKeyObj {
public:
    CSM2PubKeyObj();
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<CSM2PubKeyObj>(); }
    // Reads the public point from the device.
    CK_RV InitPrivateAttr(UKDataObj) override;
    CK_RV SaveObjToToken() override;
    CK_RV BuildRecord(Sm2PubRecord& rec) const;
    // Encryption (CKM_SM2_CRYPT, C1 C2 C3) and verification in software.
    CK_RV NewOperation(CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM& mech, const OpDevice& dev,
                       std::unique_ptr<CKeyOperation>& op) const override;
};

class CSM2PriKeyObj : public CPrivateKeyObj {
public:
    CSM2PriKeyObj();
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<CSM2PriKeyObj>(); }
    CK_RV InitPrivateAttr(UKDataObj) override;
    // Imports the private value; it leaves the object then.
    CK_RV SaveObjToToken() override;
    CK_RV BuildRecord(Sm2PriRecord& rec) const;
    // Signing and decryption on the device.
    CK_RV NewOperation(CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM& mech, const OpDevice& dev,
                       std::unique_ptr<CKeyOperation>& op) const override;
    CK_RV GenKeyFromDev(bool isEnc, const std::string& label, const std::vector<uint8_t>& id,
                        CPublicKeyObj& pub) override;
};
