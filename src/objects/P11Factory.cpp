/*
 * Turns object classes, key types, mechanisms and device descriptors into objects, and keeps the
 * list of device libraries. Key makers arrive in one table through static registrations;
 * GenKeyObject searches it, and the mechanism functions first translate a mechanism into a key
 * type and then go through it. FromDescriptor builds a template from a device record, has
 * GenP11Object make the object, loads the attributes, binds the device and lets the object read
 * the rest. Apart from FromDescriptor, the makers return objects that hold just what their
 * constructors set.
 */
#include "objects/P11Factory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/NoDestructor.h"
#include "device/ESafeDev.h"
#include "log/Log.h"
#include "log/P11Names.h"
#include "objects/CertObj.h"
#include "objects/DataObj.h"

namespace {

// The key classes the key files registered. Filled by static registrations
// before any call can reach the factory; read only afterwards.
std::vector<KeyClassRow>& KeyClasses()
{
    // Released when the module unloads: it holds plain rows that nothing
    // reads during its own unloading.
    static std::vector<KeyClassRow> rows;
    return rows;
}

// Mechanisms that make keys, and the key type they make.
struct MechRow {
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE keyType;
};
constexpr MechRow kKeyPairMechs[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA},
    {CKM_SM2_KEY_PAIR_GEN, CKK_SM2},
};
constexpr MechRow kSecretKeyMechs[] = {
    {CKM_DES_KEY_GEN, CKK_DES},   {CKM_DES2_KEY_GEN, CKK_DES2},    {CKM_DES3_KEY_GEN, CKK_DES3},
    {CKM_AES_KEY_GEN, CKK_AES},   {CKM_SSF33_KEY_GEN, CKK_SSF33},
};

// The returned row points into a constant table, so it stays valid. A null mechanism and an
// unlisted one both give nullptr, which the callers answer with CKR_MECHANISM_INVALID.
template <size_t N>
const MechRow* FindMech(const MechRow (&rows)[N], const CK_MECHANISM* pMechanism)
{
    if (!pMechanism)
        return nullptr;
    for (const MechRow& r : rows)
        if (r.mech == pMechanism->mechanism)
            return &r;
    return nullptr;
}

// The assignment happens after construction has succeeded, so when memory runs out the caller's
// pointer keeps what it held. ENOMEM appears just in the log.
template <class T>
CK_RV Make(std::unique_ptr<CStorageObject>& out, const char* what)
{
    try {
        out = std::make_unique<T>();
    } catch (const std::bad_alloc&) {
        P11_LOG(LOG_ERROR, "[%s] --->new %s err[%#x] (%s:%d)", "CP11Factory::GenP11Object", what, ENOMEM, P11_SRC);
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

}  // namespace

// Runs during static initialization, where the order between source files is not fixed. Going
// through KeyClasses() builds the table on first use, whichever file registers first. GenKeyObject
// takes the first matching row, so a second row for the same class and key type has no effect.
KeyClassRegistration::KeyClassRegistration(std::initializer_list<KeyClassRow> rows)
{
    for (const KeyClassRow& r : rows)
        KeyClasses().push_back(r);
}

CP11Factory* CP11Factory::GetInstance()
{
    // Built once even under concurrent callers; lives with the process.
    static NoDestructor<CP11Factory> factory;
    return factory.get();
}

CP11Factory::CP11Factory()
{
    WriteLog(LOG_TRACE, nullptr, nullptr, "[%s] in (%s:%d)", "CP11Factory::CP11Factory", P11_SRC);
    AddDevLib(std::make_unique<CESafeDev>());
    WriteLog(LOG_TRACE, nullptr, nullptr, "[%s] return (%s:%d)", "CP11Factory::CP11Factory", P11_SRC);
}

// With one library in the list, a call with restart true gives entry 0; the next with false moves
// _pos to 1 and gives nullptr, and further ones stay there. The position belongs to the shared
// factory, so a new walk starts by resetting it for everyone.
CDevLib* CP11Factory::GetSupportDev(bool restart)
{
    if (restart)
        _pos = 0;
    else if (_pos < _DevList.size())
        ++_pos;
    return _pos < _DevList.size() ? _DevList[_pos].get() : nullptr;
}

void CP11Factory::AddDevLib(std::unique_ptr<CDevLib> dev)
{
    if (dev)
        _DevList.push_back(std::move(dev));
}

// The template is read just to choose the class; none of it is stored here. A missing key or
// certificate type comes back as CKR_ATTRIBUTE_TYPE_INVALID, one of the wrong size as
// CKR_ATTRIBUTE_VALUE_INVALID, both from TemplateUlong.
CK_RV CP11Factory::GenP11Object(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                std::unique_ptr<CStorageObject>& out)
{
    static const char* fn = "CP11Factory::GenP11Object";
    P11_LOG(LOG_DEBUG, "[%s] objCls(%s) (%s:%d)", fn, ClassName(objectClass).c_str(), P11_SRC);
    switch (objectClass) {
    case CKO_DATA:
        return Make<CDataObject>(out, "CKO_DATA");
    case CKO_CERTIFICATE: {
        CK_ULONG certType = 0;
        CK_RV rv = TemplateUlong(pTemplate, ulCount, CKA_CERTIFICATE_TYPE, certType);
        if (rv != CKR_OK)
            return rv;
        if (certType != CKC_X_509)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        return Make<CX509CertObj>(out, "CKO_CERTIFICATE CKC_X_509");
    }
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
    case CKO_SECRET_KEY: {
        CK_KEY_TYPE keyType = 0;
        CK_RV rv = TemplateUlong(pTemplate, ulCount, CKA_KEY_TYPE, keyType);
        if (rv != CKR_OK)
            return rv;
        rv = GenKeyObject(objectClass, keyType, out);
        if (rv != CKR_OK)
            P11_LOG(LOG_ERROR, "[%s] CKO_SECRET_KEY GenKeyObject err[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    default:
        P11_LOG(LOG_ERROR, "[%s] --->OBJECT TYPE NO Support. (%s:%d)", fn, P11_SRC);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
}

CK_RV CP11Factory::GenKeyObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                                std::unique_ptr<CStorageObject>& out)
{
    static const char* fn = "CP11Factory::GenKeyObject";
    P11_LOG(LOG_DEBUG, "[%s] objCls:%d, KeyType:%d (%s:%d)", fn, static_cast<int>(objectClass),
            static_cast<int>(keyType), P11_SRC);
    if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY && objectClass != CKO_SECRET_KEY)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    for (const KeyClassRow& r : KeyClasses()) {
        if (r.objectClass != objectClass || r.keyType != keyType)
            continue;
        try {
            out = r.make(keyType);
        } catch (const std::bad_alloc&) {
            // Emptying out lets the test below treat a maker that threw and one that returned
            // nothing alike.
            out.reset();
        }
        if (!out) {
            P11_LOG(LOG_ERROR, "[%s] ---->CP11Factory::GenKeyObject err[%#x] (%s:%d)", fn, ENOMEM, P11_SRC);
            return CKR_HOST_MEMORY;
        }
        return CKR_OK;
    }
    return CKR_KEY_TYPE_INCONSISTENT;
}

CK_RV CP11Factory::GenKeyPairObject(const CK_MECHANISM* pMechanism, std::unique_ptr<CStorageObject>& pub,
                                    std::unique_ptr<CStorageObject>& pri)
{
    const MechRow* r = FindMech(kKeyPairMechs, pMechanism);
    if (!r) {
        P11_LOG(LOG_ERROR, "[%s] ---->Mech : 0x%08lx (%s:%d)", "CP11Factory::GenKeyPairObject",
                pMechanism ? pMechanism->mechanism : 0ul, P11_SRC);
        return CKR_MECHANISM_INVALID;
    }
    // Both halves are built in locals and moved out together, so a failure on the private half
    // leaves the caller's two pointers as they were.
    std::unique_ptr<CStorageObject> p, q;
    CK_RV rv = GenKeyObject(CKO_PUBLIC_KEY, r->keyType, p);
    if (rv == CKR_OK)
        rv = GenKeyObject(CKO_PRIVATE_KEY, r->keyType, q);
    if (rv == CKR_KEY_TYPE_INCONSISTENT)
        rv = CKR_MECHANISM_INVALID;  // a key type no key file serves yet
    if (rv != CKR_OK)
        return rv;
    pub = std::move(p);
    pri = std::move(q);
    return CKR_OK;
}

CK_RV CP11Factory::GenSecKeyObject(const CK_MECHANISM* pMechanism, std::unique_ptr<CStorageObject>& out)
{
    const MechRow* r = FindMech(kSecretKeyMechs, pMechanism);
    if (!r) {
        P11_LOG(LOG_ERROR, "[%s] ---->Mech : 0x%08lx (%s:%d)", "CP11Factory::GenSecKeyObject",
                pMechanism ? pMechanism->mechanism : 0ul, P11_SRC);
        return CKR_MECHANISM_INVALID;
    }
    CK_RV rv = GenKeyObject(CKO_SECRET_KEY, r->keyType, out);
    // The caller named a mechanism and no key type, so a key type without a maker is reported as a
    // mechanism problem.
    return rv == CKR_KEY_TYPE_INCONSISTENT ? CKR_MECHANISM_INVALID : rv;
}

CK_RV CP11Factory::FromDescriptor(const DevObjInfo& desc, CK_BBOOL isPrivate, CDevLib* devlib, DevHandle hDev,
                                  std::unique_ptr<CStorageObject>& out)
{
    // The descriptor's bytes, never past their fields.
    CK_ULONG idLen = std::min<CK_ULONG>(desc.IDLen, sizeof desc.ID);
    CK_ULONG labelLen = std::min<CK_ULONG>(desc.LabelLen, sizeof desc.Label);
    void* id = const_cast<uint8_t*>(desc.ID);
    void* label = const_cast<uint8_t*>(desc.Label);
    // Widened to CK_ULONG because TemplateUlong and GetUlong accept numbers of exactly that size.
    // Attr2 has two readings: the key type for keys, and the modifiable flag for data objects.
    CK_ULONG index = desc.Index, keyType = desc.Attr2, certType = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BBOOL attr1 = desc.Attr1 ? CK_TRUE : CK_FALSE, attr2 = desc.Attr2 ? CK_TRUE : CK_FALSE;
    CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> t;
    // Zeroed first, and the label copy below leaves the last byte alone, so the label always ends
    // in a zero. Data objects fill it; certificates and keys pass it on empty.
    UKDataObj locator{};
    switch (desc.ObjClass) {
    case CKO_DATA:
        t = {{CKA_OBJECT_ID, id, idLen},         {CKA_LABEL, label, labelLen},
             {CKA_OBJECT_INDEX, &index, sizeof index}, {CKA_TOKEN, &yes, 1},
             {CKA_PRIVATE, &attr1, 1},           {CKA_MODIFIABLE, &attr2, 1},
             {CKA_APPLICATION, id, idLen}};
        memcpy(locator.Label, desc.Label, std::min(sizeof locator.Label - 1, size_t{labelLen}));
        memcpy(locator.ObjectID, desc.ID, std::min(sizeof locator.ObjectID, size_t{idLen}));
        locator.Index = static_cast<uint8_t>(desc.FileIndex);
        break;
    case CKO_CERTIFICATE:
        t = {{CKA_ID, id, idLen}, {CKA_LABEL, label, labelLen}, {CKA_OBJECT_INDEX, &index, sizeof index},
             {CKA_TOKEN, &yes, 1}, {CKA_CERTIFICATE_TYPE, &certType, sizeof certType}};
        break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        // For a key, Attr1 says whether it encrypts or decrypts, and privacy comes from the
        // caller, not from the record as it does for data objects. CKA_MODIFIABLE is off, yet
        // label and ID can still change through kRename.
        t = {{CKA_ID, id, idLen},
             {CKA_LABEL, label, labelLen},
             {CKA_OBJECT_INDEX, &index, sizeof index},
             {CKA_TOKEN, &yes, 1},
             {desc.ObjClass == CKO_PUBLIC_KEY ? CKA_ENCRYPT : CKA_DECRYPT, &attr1, 1},
             {CKA_KEY_TYPE, &keyType, sizeof keyType},
             {CKA_PRIVATE, &priv, 1},
             {CKA_MODIFIABLE, &no, 1}};
        break;
    default:
        return CKR_OK;  // not a class the module lists
    }
    std::unique_ptr<CStorageObject> o;
    // The same template chooses the class and then fills the object. Loading skips the caller
    // rules but still fails with CKR_ATTRIBUTE_TYPE_INVALID if the class has not declared one of
    // these types.
    CK_RV rv = GenP11Object(desc.ObjClass, t.data(), t.size(), o);
    if (rv == CKR_OK)
        rv = o->SetAttribute(t.data(), t.size());
    if (rv != CKR_OK)
        return rv;
    // Has to come before InitPrivateAttr, which reads from the bound device and needs the index
    // loaded above.
    o->Bind(devlib, hDev);
    // The name may fill its field without a closing zero, so the search for its end stops at the
    // field's size.
    o->SetDevName(std::string(desc.Name, strnlen(desc.Name, sizeof desc.Name)));
    rv = o->InitPrivateAttr(locator);
    if (rv != CKR_OK)
        return rv;
    out = std::move(o);
    return CKR_OK;
}
