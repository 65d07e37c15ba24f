// PKCS#11 objects: an attribute store under a handle of their own, and the
// binding of storage objects to a device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "device/Devlib.h"
#include "cryptoki.h"

class CP11Object {
public:
    explicit CP11Object(CK_OBJECT_CLASS objectClass);
    virtual ~CP11Object() = default;
    CP11Object(const CP11Object&) = delete;
    CP11Object& operator=(const CP11Object&) = delete;

    CK_OBJECT_HANDLE Handle() const { return _Handle; }
    CK_SESSION_HANDLE _Owner = 0;  // 0 for a token object

    // Stores a template; only types the object already holds may change.
    CK_RV SetAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV SetAttribute(const CK_ATTRIBUTE& attr) { return SetAttribute(&attr, 1); }
    // Adds a type to the schema (constructors), empty unless a value is given.
    void AddAttribute(CK_ATTRIBUTE_TYPE type, const void* value = nullptr, CK_ULONG len = 0);
    void AddBool(CK_ATTRIBUTE_TYPE type, bool value);
    void AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    // nullptr when the object does not hold the type.
    const std::vector<uint8_t>* GetAttribute(CK_ATTRIBUTE_TYPE type) const;

    bool MatchTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const;
    bool HasSameAttributes(const CP11Object& other) const;
    bool IsPrivate() const { return FirstByte(CKA_PRIVATE); }
    bool IsTokenObject() const { return FirstByte(CKA_TOKEN); }
    CK_OBJECT_CLASS GetObjClass() const;
    // The attribute's value may not leave the object (key material).
    bool IsSensitive(CK_ATTRIBUTE_TYPE type) const;

    // C_GetAttributeValue on this object.
    CK_RV GetAttributeValue(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) const;

private:
    bool FirstByte(CK_ATTRIBUTE_TYPE type) const;
    const CK_OBJECT_HANDLE _Handle;
    std::map<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>> _AttrMap;
};

// An object that lives on a device (or may be saved to one).
class CStorageObject : public CP11Object {
public:
    explicit CStorageObject(CK_OBJECT_CLASS objectClass);

    virtual std::unique_ptr<CStorageObject> NewObject() const = 0;
    virtual CK_RV InitPrivateAttr(UKDataObj locator) = 0;
    virtual CK_RV ModifyPrivateAttr() = 0;
    virtual CK_RV DelFromToken() = 0;
    virtual CK_RV SaveObjToToken() = 0;
    virtual CK_ULONG GetObjectSize() const = 0;

    // The device object index, or 0 for an object that is not on the token.
    uint32_t DeviceIndex() const;

    CDevLib* _pDevlib = nullptr;
    DevHandle _hDev = nullptr;
};
