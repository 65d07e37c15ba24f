// The process-wide factory: owns the device libraries the system supports
// and makes the objects of the object model.
#pragma once

#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

#include "device/Devlib.h"
#include "objects/P11Object.h"

// A key class plugs into the factory with one registration in its own file:
//   static const KeyClassRegistration reg{{CKO_PUBLIC_KEY, CKK_RSA, &MakeKey<CRSAPubKeyObj>}};
// The maker receives the key type (CKK_DES2 and CKK_DES3 share a class).
struct KeyClassRow {
    CK_OBJECT_CLASS objectClass;
    CK_KEY_TYPE keyType;
    std::unique_ptr<CStorageObject> (*make)(CK_KEY_TYPE keyType);
};
struct KeyClassRegistration {
    KeyClassRegistration(std::initializer_list<KeyClassRow> rows);
};
template <class T>
std::unique_ptr<CStorageObject> MakeKey(CK_KEY_TYPE keyType)
{
    if constexpr (std::is_constructible_v<T, CK_KEY_TYPE>)
        return std::make_unique<T>(keyType);
    else
        return std::make_unique<T>();
}

class CP11Factory {
public:
    // Created on first use, never destroyed: it outlives every library object.
    static CP11Factory* GetInstance();

    // Walks the device libraries: the first call of a walk (restart true)
    // returns the first one; nullptr at the end of the list.
    CDevLib* GetSupportDev(bool restart);

    // At unload: lets the device libraries go (and with them the SKF library).
    void ReleaseDevLibs()
    {
        std::vector<std::unique_ptr<CDevLib>>().swap(_DevList);
        _pos = 0;
    }

    // Adds a device library to the list; the factory owns it.
    void AddDevLib(std::unique_ptr<CDevLib> dev);

    CP11Factory();

    // Objects. The factory only constructs: callers store templates with
    // ApplyTemplate. On failure nothing is handed out.

    // An empty object of the class the template describes (CKA_KEY_TYPE for
    // keys, CKA_CERTIFICATE_TYPE for certificates read from the template).
    static CK_RV GenP11Object(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                              std::unique_ptr<CStorageObject>& out);
    // A key object of a registered class; CKR_KEY_TYPE_INCONSISTENT for a key
    // type without one, CKR_ATTRIBUTE_TYPE_INVALID for a class that is no key.
    static CK_RV GenKeyObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, std::unique_ptr<CStorageObject>& out);
    // The two objects of a key-pair mechanism, public first.
    static CK_RV GenKeyPairObject(const CK_MECHANISM* pMechanism, std::unique_ptr<CStorageObject>& pub,
                                  std::unique_ptr<CStorageObject>& pri);
    // The secret key of a key-generation mechanism.
    static CK_RV GenSecKeyObject(const CK_MECHANISM* pMechanism, std::unique_ptr<CStorageObject>& out);
    // A token object from the device's descriptor: made, given the
    // descriptor's attributes, bound to the device and filled from it
    // (InitPrivateAttr). CKR_OK with nothing handed out for a class that
    // the module does not list.
    static CK_RV FromDescriptor(const DevObjInfo& desc, CK_BBOOL isPrivate, CDevLib* devlib, DevHandle hDev,
                                std::unique_ptr<CStorageObject>& out);

private:
    std::vector<std::unique_ptr<CDevLib>> _DevList;
    size_t _pos = 0;
};
