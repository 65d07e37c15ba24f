// Data objects (CKO_DATA): on the token, a file of the token's application.
#pragma once

#include "objects/P11Object.h"

class CDataObject : public CStorageObject {
public:
    CDataObject();

    std::unique_ptr<CStorageObject> NewObject() const override;
    // Reads the file's value into CKA_VALUE.
    CK_RV InitPrivateAttr(UKDataObj locator) override;
    // Writes what the template changed: value, application, object ID, label.
    CK_RV ModifyPrivateAttr() override;
    CK_RV DelFromToken() override;
    // Creates the file and writes it; a file left half written is deleted.
    CK_RV SaveObjToToken() override;
    CK_ULONG GetObjectSize() const override;

private:
    // The record by which the device finds this object's file.
    UKDataObj Locator() const;
    // One attribute into the object's file.
    CK_RV WriteToFile(const CK_ATTRIBUTE& attr, const UKDataObj& rec);
};
