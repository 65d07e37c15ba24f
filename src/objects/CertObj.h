// X.509 certificate objects: on the token, the certificate of a container.
#pragma once

#include "objects/P11Object.h"

// The longest certificate a container takes.
constexpr CK_ULONG kMaxCertLen = 2000;

class CCertObject : public CStorageObject {
public:
    CCertObject();
};

class CX509CertObj : public CCertObject {
public:
    CX509CertObj();

    std::unique_ptr<CStorageObject> NewObject() const override;
    // Reads the body from the token and derives subject, issuer, serial
    // number and dates from it.
    CK_RV InitPrivateAttr(UKDataObj locator) override;
    // Writes label and ID to the container's attribute record.
    CK_RV ModifyPrivateAttr() override;
    CK_RV DelFromToken() override;
    // Writes the certificate into the container that matches its ID or label.
    CK_RV SaveObjToToken() override;
    CK_ULONG GetObjectSize() const override { return 0; }
    // Needs a body that parses; fills subject, issuer, serial number and
    // dates the template left out.
    CK_RV FinishCreate() override;

    // Stores the fields of the DER body in CKA_VALUE (keepGiven: only those
    // without a value); CKR_DATA_INVALID when it is no certificate.
    CK_RV DeriveFields(bool keepGiven);

private:
    uint32_t _CertIndex = 0;
};
