// PKCS#11 objects: an attribute store under a handle of their own, the rules
// that say what a caller may store, and the binding of storage objects to a
// device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/Wipe.h"
#include "device/Devlib.h"
#include "cryptoki.h"

// Attribute rules: flags per attribute type (and object class), kept as one
// table in P11Object.cpp and applied by CP11Object::ApplyTemplate.
namespace attrrule {
enum : uint32_t {
    kReadOnly = 1u << 0,   // fixed once the object exists
    kSensitive = 1u << 1,  // hidden while the key is sensitive or not extractable
    kOnlyOn = 1u << 2,     // may change only from false to true (CKA_SENSITIVE)
    kOnlyOff = 1u << 3,    // may change only from true to false (CKA_EXTRACTABLE)
    kNeeded = 1u << 4,     // must be in the template of C_CreateObject
    kUlong = 1u << 5,      // a CK_ULONG value
    kBool = 1u << 6,       // a CK_BBOOL value
    kCopyOnly = 1u << 7,   // changes with C_CopyObject, not C_SetAttributeValue
    kInternal = 1u << 8,   // set by the module only, never by a caller
    kSoOnly = 1u << 9,     // true only from a security officer's session (CKA_TRUSTED)
    kRename = 1u << 10,    // changes even when CKA_MODIFIABLE is false (token keys)
    kDate = 1u << 11,      // a CK_DATE
};
// The flags of a type for objects of a class (0 for a type without rules).
uint32_t Flags(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type);
// The shape of a caller's value: CKR_ATTRIBUTE_VALUE_INVALID for a CK_ULONG
// that is not sizeof(CK_ULONG) bytes, a CK_BBOOL that is not one byte, a
// CK_DATE that is not 8 bytes, or a null pointer with a length.
CK_RV CheckValue(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE& attr);
// Sensitive for some class: a value that never reaches a log.
bool IsKeyMaterial(CK_ATTRIBUTE_TYPE type);
}  // namespace attrrule

// Template reading for callers that must look before an object exists. A
// CK_BBOOL is true when it is present and not zero, whatever non-zero byte.
const CK_ATTRIBUTE* FindAttr(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type);
bool TemplateBool(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, bool absent);
// CKR_ATTRIBUTE_TYPE_INVALID when absent, CKR_ATTRIBUTE_VALUE_INVALID when
// not a CK_ULONG.
CK_RV TemplateUlong(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_ULONG& out);

// Who stores a template, which decides the rules that apply.
enum class TemplateUse {
    Create,    // C_CreateObject: every rule but read-only; needed types checked
    Generate,  // C_GenerateKey(Pair): as Create, needed types not checked
    Copy,      // C_CopyObject: read-only refused, one-way flags kept
    Modify,    // C_SetAttributeValue: as Copy, copy-only types and CKA_MODIFIABLE false refused
    Load,      // the module itself (token descriptors, device values): no rules
};
struct TemplateContext {
    TemplateUse use;
    bool soSession = false;  // the caller's session is the security officer's
};

// May this session read or change this object? Change covers creating,
// changing and destroying. CKR_SESSION_READ_ONLY for a token object from a
// read-only session, CKR_USER_NOT_LOGGED_IN for a private object without the
// normal user, else CKR_OK.
enum class ObjectAccess { Read, Change };
CK_RV CheckObjectAccess(CK_STATE state, ObjectAccess access, bool isPrivate, bool isToken);

class CP11Object {
public:
    using Value = zd::SecureBytes;

    explicit CP11Object(CK_OBJECT_CLASS objectClass);
    virtual ~CP11Object() = default;
    CP11Object(const CP11Object&) = delete;
    CP11Object& operator=(const CP11Object&) = delete;

    CK_OBJECT_HANDLE Handle() const { return _Handle; }
    CK_SESSION_HANDLE _Owner = 0;  // 0 for a token object

    // Checks the whole template against the rules for its use, then stores
    // it; on any failure nothing has changed. Only types the object holds.
    // Every store replaces the values: pointers into them do not outlive it.
    CK_RV ApplyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, const TemplateContext& ctx);
    // The same, then commit() (the write to the token; may be empty): when it
    // fails the object gets its previous values back, so memory and token
    // agree. During commit() ChangedByTemplate tells what changed.
    CK_RV ApplyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, const TemplateContext& ctx,
                        const std::function<CK_RV()>& commit);
    // True while a commit runs for a type whose value the template changed.
    bool ChangedByTemplate(CK_ATTRIBUTE_TYPE type) const;
    // While a commit runs: the value before the template (null when absent).
    const Value* ValueBeforeTemplate(CK_ATTRIBUTE_TYPE type) const;

    // The module's own store, without rules (TemplateUse::Load).
    CK_RV SetAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV SetAttribute(const CK_ATTRIBUTE& attr) { return SetAttribute(&attr, 1); }
    CK_RV SetAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);
    CK_RV SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return SetAttribute(type, &value, sizeof value); }
    CK_RV SetBool(CK_ATTRIBUTE_TYPE type, bool value);
    // Adds a type to the schema (constructors), empty unless a value is given.
    void AddAttribute(CK_ATTRIBUTE_TYPE type, const void* value = nullptr, CK_ULONG len = 0);
    void AddBool(CK_ATTRIBUTE_TYPE type, bool value);
    void AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    // nullptr when the object does not hold the type.
    const Value* GetAttribute(CK_ATTRIBUTE_TYPE type) const;
    // A stored CK_BBOOL: any non-zero byte is true; absent or empty is false.
    bool GetBool(CK_ATTRIBUTE_TYPE type) const;
    // A stored CK_ULONG, or fallback when absent or not a CK_ULONG.
    CK_ULONG GetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG fallback = 0) const;
    bool HasValue(CK_ATTRIBUTE_TYPE type) const;

    bool MatchTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const;
    bool HasSameAttributes(const CP11Object& other) const;
    bool IsPrivate() const { return GetBool(CKA_PRIVATE); }
    bool IsTokenObject() const { return GetBool(CKA_TOKEN); }
    CK_OBJECT_CLASS GetObjClass() const;
    // The attribute's value may not leave the object (key material of a
    // sensitive or unextractable key).
    bool IsSensitive(CK_ATTRIBUTE_TYPE type) const;

    // C_GetAttributeValue on this object.
    CK_RV GetAttributeValue(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) const;

protected:
    // Every type and value, in ascending type order.
    const std::map<CK_ATTRIBUTE_TYPE, Value>& Attributes() const { return _AttrMap; }

private:
    CK_RV CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, const TemplateContext& ctx) const;
    const CK_OBJECT_HANDLE _Handle;
    std::map<CK_ATTRIBUTE_TYPE, Value> _AttrMap;
    // The values before the template, while its commit runs.
    const std::map<CK_ATTRIBUTE_TYPE, Value>* _pBefore = nullptr;
};

// An object that lives on a device (or may be saved to one).
class CStorageObject : public CP11Object {
public:
    explicit CStorageObject(CK_OBJECT_CLASS objectClass);

    // A default object of the same class, without a device binding.
    virtual std::unique_ptr<CStorageObject> NewObject() const = 0;
    // Fills what lives on the device, for an object built from a descriptor.
    virtual CK_RV InitPrivateAttr(UKDataObj locator) = 0;
    // Writes the changed attributes to the token (ChangedByTemplate says which).
    virtual CK_RV ModifyPrivateAttr() = 0;
    virtual CK_RV DelFromToken() = 0;
    // Writes a new object to the token and stores its CKA_OBJECT_INDEX.
    virtual CK_RV SaveObjToToken() = 0;
    virtual CK_ULONG GetObjectSize() const = 0;
    // Completes an object made from a caller's template (C_CreateObject),
    // before it is saved; may refuse the template.
    virtual CK_RV FinishCreate() { return CKR_OK; }

    // NewObject with every attribute of this one; nullptr when out of memory.
    // The copy is owned by a session and never reaches this object's file or
    // container: IsCopy() is true and CKA_TOKEN reads false.
    std::unique_ptr<CStorageObject> CopyObjectSelf() const;
    bool IsCopy() const { return _bCopy; }

    // The device object index, or 0 for an object that is not on the token.
    uint32_t DeviceIndex() const;
    // The object on the device as this program knows it: its index and the
    // SKF name of its container or file (from the listing, or what this
    // program made), so that no call acts on another program's object.
    DevObjRef DevRef() const { return DevObjRef(DeviceIndex(), _devName); }
    const std::string& DevName() const { return _devName; }
    void SetDevName(std::string name) { _devName = std::move(name); }
    // After a change that may have renamed the container or file on the
    // device: the name this program now knows it by.
    void FollowDevName();
    void Bind(CDevLib* devlib, DevHandle hDev)
    {
        _pDevlib = devlib;
        _hDev = hDev;
    }

    CDevLib* _pDevlib = nullptr;
    DevHandle _hDev = nullptr;

private:
    bool _bCopy = false;
    std::string _devName;
};
