// Secret keys: DES, triple DES, AES and SSF33. They live in the slot's list
// only; their values come from the device's random generator.
#pragma once

#include "objects/KeyObject.h"

class CSecretKeyObj : public CKeyObject {
public:
    explicit CSecretKeyObj(CK_KEY_TYPE keyType);

    // Nothing of a secret key reaches the token.
    CK_RV InitPrivateAttr(UKDataObj) override { return CKR_OK; }
    CK_RV ModifyPrivateAttr() override { return CKR_OK; }
    CK_RV DelFromToken() override { return CKR_OK; }
    // A template that asks for a token key keeps the key in the session, and
    // the key says so: CKA_TOKEN reads false.
    CK_RV SaveObjToToken() override;
    CK_ULONG GetObjectSize() const override { return 0; }

    // C_GenerateKey after the template is stored: a fresh value from the
    // device as CKA_VALUE and its length as CKA_VALUE_LEN.
    CK_RV GenKey();
    // The value length GenKey makes, or 0 with a result when the template's
    // CKA_VALUE_LEN does not suit the key type.
    virtual CK_RV KeyLength(CK_ULONG& len) const = 0;
    virtual CK_ULONG GetBlockLen() const = 0;
    // Encryption and decryption on the device with the key's value (ECB,
    // CBC with a one-block IV, and the padded forms).
    CK_RV NewOperation(CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM& mech, const OpDevice& dev,
                       std::unique_ptr<CKeyOperation>& op) const override;
};

class CDESKeyObj : public CSecretKeyObj {
public:
    CDESKeyObj() : CSecretKeyObj(CKK_DES) {}
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<CDESKeyObj>(); }
    CK_RV KeyLength(CK_ULONG& len) const override;
    CK_ULONG GetBlockLen() const override { return 8; }
};

// Two-key (CKK_DES2) or three-key (CKK_DES3) triple DES.
class CDES3KeyObj : public CSecretKeyObj {
public:
    explicit CDES3KeyObj(CK_KEY_TYPE keyType = CKK_DES3) : CSecretKeyObj(keyType) {}
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<CDES3KeyObj>(KeyType()); }
    CK_RV KeyLength(CK_ULONG& len) const override;
    CK_ULONG GetBlockLen() const override { return 8; }
};

class CAESKeyObj : public CSecretKeyObj {
public:
    CAESKeyObj() : CSecretKeyObj(CKK_AES) {}
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<CAESKeyObj>(); }
    CK_RV KeyLength(CK_ULONG& len) const override;
    CK_ULONG GetBlockLen() const override { return 16; }
};

class CSSF33KeyObj : public CSecretKeyObj {
public:
    CSSF33KeyObj() : CSecretKeyObj(CKK_SSF33) {}
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<CSSF33KeyObj>(); }
    CK_RV KeyLength(CK_ULONG& len) const override;
    CK_ULONG GetBlockLen() const override { return 16; }
};
