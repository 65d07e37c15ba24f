/*
 * Stores an object's attributes as a map from type to bytes and decides what callers may store,
 * change and read. The map's keys are also the schema: constructors declare types through the Add
 * methods, and CheckTemplate refuses others. The rule table gives flags per type and class, which
 * CheckTemplate and IsSensitive consult. ApplyTemplate checks first, writes into a copy, swaps it
 * in and may run a commit step whose failure swaps the old values back. SetAttribute takes the
 * same path in Load mode, which keeps the schema check but skips the rules.
 */
#include "objects/P11Object.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/HandleCounter.h"
#include "log/Log.h"

namespace attrrule {
namespace {

// Object classes as bits, so one row can serve several classes.
enum : uint32_t {
    cData = 1u << 0,
    cCert = 1u << 1,
    cPub = 1u << 2,
    cPri = 1u << 3,
    cSec = 1u << 4,
    cKeys = cPub | cPri | cSec,
    cAll = cData | cCert | cKeys,
};

// A class not listed gives no bit, so no row matches it and Flags returns 0 for it.
uint32_t ClassBit(CK_OBJECT_CLASS c)
{
    switch (c) {
    case CKO_DATA: return cData;
    case CKO_CERTIFICATE: return cCert;
    case CKO_PUBLIC_KEY: return cPub;
    case CKO_PRIVATE_KEY: return cPri;
    case CKO_SECRET_KEY: return cSec;
    default: return 0;
    }
}

// A type may have several rows when its rules differ by class: CKA_VALUE is needed for a
// certificate, but sensitive for a secret key.
struct Row {
    CK_ATTRIBUTE_TYPE type;
    uint32_t classes;
    uint32_t flags;
};

// What a caller may store, per type and class. A type without a row has no
// rules beyond the class's schema.
constexpr Row kRules[] = {
    {CKA_CLASS, cAll, kUlong | kReadOnly | kNeeded},
    {CKA_TOKEN, cAll, kBool | kCopyOnly},
    {CKA_PRIVATE, cAll, kBool | kCopyOnly},
    {CKA_MODIFIABLE, cAll, kBool | kCopyOnly},
    {CKA_OBJECT_INDEX, cAll, kUlong | kInternal},
    // Token keys are listed unmodifiable, yet their containers can be renamed.
    {CKA_LABEL, cPub | cPri, kRename},
    {CKA_ID, cPub | cPri, kRename},
    {CKA_VALUE, cCert, kReadOnly | kNeeded},
    {CKA_CERTIFICATE_TYPE, cCert, kUlong | kReadOnly | kNeeded},
    {CKA_CERTIFICATE_CATEGORY, cCert, kUlong},
    {CKA_TRUSTED, cCert | cPub | cSec, kBool | kSoOnly},
    {CKA_SUBJECT, cCert, kReadOnly},
    {CKA_ISSUER, cCert, kReadOnly},
    {CKA_SERIAL_NUMBER, cCert, kReadOnly},
    {CKA_START_DATE, cCert | cKeys, kDate},
    {CKA_END_DATE, cCert | cKeys, kDate},
    {CKA_KEY_TYPE, cKeys, kUlong | kReadOnly | kNeeded},
    {CKA_LOCAL, cKeys, kBool | kReadOnly},
    {CKA_KEY_GEN_MECHANISM, cKeys, kUlong | kReadOnly},
    {CKA_ALWAYS_SENSITIVE, cPri | cSec, kBool | kReadOnly},
    {CKA_NEVER_EXTRACTABLE, cPri | cSec, kBool | kReadOnly},
    {CKA_SENSITIVE, cPri | cSec, kBool | kOnlyOn},
    {CKA_EXTRACTABLE, cPri | cSec, kBool | kOnlyOff},
    {CKA_WRAP_WITH_TRUSTED, cPri | cSec, kBool | kOnlyOn},
    {CKA_ALWAYS_AUTHENTICATE, cPri, kBool},
    {CKA_ENCRYPT, cPub | cSec, kBool},
    {CKA_VERIFY, cPub | cSec, kBool},
    {CKA_VERIFY_RECOVER, cPub, kBool},
    {CKA_WRAP, cPub | cSec, kBool},
    {CKA_DECRYPT, cPri | cSec, kBool},
    {CKA_SIGN, cPri | cSec, kBool},
    {CKA_SIGN_RECOVER, cPri, kBool},
    {CKA_UNWRAP, cPri | cSec, kBool},
    {CKA_DERIVE, cKeys, kBool},
    {CKA_VALUE, cSec, kReadOnly | kSensitive},
    {CKA_VALUE_LEN, cSec, kUlong | kReadOnly},
    {CKA_CHECK_VALUE, cSec, kReadOnly},
    {CKA_MODULUS, cPub | cPri, kReadOnly},
    {CKA_MODULUS_BITS, cPub, kUlong | kReadOnly},
    {CKA_PUBLIC_EXPONENT, cPub | cPri, kReadOnly},
    {CKA_PRIVATE_EXPONENT, cPri, kReadOnly | kSensitive},
    {CKA_PRIME_1, cPri, kReadOnly | kSensitive},
    {CKA_PRIME_2, cPri, kReadOnly | kSensitive},
    {CKA_EXPONENT_1, cPri, kReadOnly | kSensitive},
    {CKA_EXPONENT_2, cPri, kReadOnly | kSensitive},
    {CKA_COEFFICIENT, cPri, kReadOnly | kSensitive},
    {CKA_SM2_X, cPub | cPri, kReadOnly},
    {CKA_SM2_Y, cPub | cPri, kReadOnly},
    {CKA_SM2_D, cPri, kReadOnly | kSensitive},
    {CKA_SM2_BITS_LENGTH, cPub | cPri, kUlong | kReadOnly},
};

}  // namespace

// Joins the flags of all rows that fit. For CKA_VALUE a secret key gets kReadOnly and kSensitive,
// a certificate kReadOnly and kNeeded, and a data object 0.
uint32_t Flags(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type)
{
    uint32_t bit = ClassBit(objectClass), flags = 0;
    for (const Row& r : kRules)
        if (r.type == type && (r.classes & bit))
            flags |= r.flags;
    return flags;
}

// Asks without regard to class, so CKA_VALUE counts as key material even when the object at hand
// is a certificate. IsSensitive is the test that takes the class into account.
bool IsKeyMaterial(CK_ATTRIBUTE_TYPE type)
{
    for (const Row& r : kRules)
        if (r.type == type && (r.flags & kSensitive))
            return true;
    return false;
}

// Checks lengths, not contents. An empty value is refused for numbers and booleans, whose size is
// fixed, while a date may be empty or exactly one CK_DATE.
CK_RV CheckValue(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE& attr)
{
    if (!attr.pValue && attr.ulValueLen != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    uint32_t f = Flags(objectClass, attr.type);
    if ((f & kUlong) && attr.ulValueLen != sizeof(CK_ULONG))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if ((f & kBool) && attr.ulValueLen != sizeof(CK_BBOOL))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if ((f & kDate) && attr.ulValueLen != 0 && attr.ulValueLen != sizeof(CK_DATE))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

}  // namespace attrrule

// Returns the first entry of the type. A null template holds nothing, whatever the count says.
const CK_ATTRIBUTE* FindAttr(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type)
{
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i)
        if (pTemplate[i].type == type)
            return &pTemplate[i];
    return nullptr;
}

// An entry without a value counts as absent, so the caller's default applies to it too. Any
// nonzero first byte is true.
bool TemplateBool(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, bool absent)
{
    const CK_ATTRIBUTE* a = FindAttr(pTemplate, ulCount, type);
    if (!a || !a->pValue || a->ulValueLen == 0)
        return absent;
    return *static_cast<const CK_BBOOL*>(a->pValue) != 0;
}

CK_RV TemplateUlong(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_ULONG& out)
{
    const CK_ATTRIBUTE* a = FindAttr(pTemplate, ulCount, type);
    if (!a)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (!a->pValue || a->ulValueLen != sizeof(CK_ULONG))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // Copied bytewise because the caller's pointer need not be aligned for a CK_ULONG. On the
    // failures above, out is left unchanged.
    memcpy(&out, a->pValue, sizeof out);
    return CKR_OK;
}

CK_RV CheckObjectAccess(CK_STATE state, ObjectAccess access, bool isPrivate, bool isToken)
{
    bool readOnly = state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS;
    bool user = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
    // Tested before the login, so changing a private token object in a read-only public session
    // reports CKR_SESSION_READ_ONLY. Session objects may be changed in read-only sessions.
    if (access == ObjectAccess::Change && isToken && readOnly)
        return CKR_SESSION_READ_ONLY;
    // A security officer's session is not a user session, so private objects are refused there as
    // well.
    if (isPrivate && !user)
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

CP11Object::CP11Object(CK_OBJECT_CLASS objectClass) : _Handle(NextHandle<CP11Object>())
{
    AddUlong(CKA_CLASS, objectClass);
}

// Stores without any check and declares the type if it is new. A null value creates an empty
// entry, which is how a constructor announces an attribute that a template may fill later.
void CP11Object::AddAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len)
{
    auto& v = _AttrMap[type];
    const auto* p = static_cast<const uint8_t*>(value);
    v.assign(p, p ? p + len : p);
}

void CP11Object::AddBool(CK_ATTRIBUTE_TYPE type, bool value)
{
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    AddAttribute(type, &b, 1);
}

void CP11Object::AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    AddAttribute(type, &value, sizeof value);
}

CK_RV CP11Object::SetAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    return ApplyTemplate(pTemplate, ulCount, {TemplateUse::Load});
}

// The const_cast only fits the pointer into CK_ATTRIBUTE; the value is read, never written.
CK_RV CP11Object::SetAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len)
{
    CK_ATTRIBUTE a{type, const_cast<void*>(value), len};
    return SetAttribute(&a, 1);
}

CK_RV CP11Object::SetBool(CK_ATTRIBUTE_TYPE type, bool value)
{
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return SetAttribute(type, &b, 1);
}

namespace {

// A null pointer or zero length means empty, so it equals an empty stored value. This also keeps
// null away from memcmp.
bool SameValue(const CP11Object::Value& stored, const CK_ATTRIBUTE& a)
{
    if (!a.pValue || a.ulValueLen == 0)
        return stored.empty();
    return stored.size() == a.ulValueLen && memcmp(stored.data(), a.pValue, stored.size()) == 0;
}

// One type given twice with different values: the last would be stored
// while the checks and the object's class went by the first.
// (Sorted by type, so that a template of any length costs n log n.)
bool HasConflict(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    if (ulCount < 2)
        return false;
    std::vector<const CK_ATTRIBUTE*> byType(ulCount);
    for (CK_ULONG i = 0; i < ulCount; ++i)
        byType[i] = &pTemplate[i];
    std::stable_sort(byType.begin(), byType.end(),
                     [](const CK_ATTRIBUTE* a, const CK_ATTRIBUTE* b) { return a->type < b->type; });
    // Equal types are now neighbours, and comparing neighbours is enough: if all of them match
    // pairwise, the whole run is equal. Label "a" given twice passes, while "a" and "b" conflict.
    for (size_t i = 1; i < byType.size(); ++i) {
        const CK_ATTRIBUTE& a = *byType[i - 1];
        const CK_ATTRIBUTE& b = *byType[i];
        if (a.type != b.type)
            continue;
        const bool aEmpty = !a.pValue || a.ulValueLen == 0, bEmpty = !b.pValue || b.ulValueLen == 0;
        if (aEmpty != bEmpty ||
            (!aEmpty && (a.ulValueLen != b.ulValueLen || memcmp(a.pValue, b.pValue, a.ulValueLen) != 0)))
            return true;
    }
    return false;
}

bool FirstByteOn(const void* p, CK_ULONG len)
{
    return p && len > 0 && *static_cast<const CK_BBOOL*>(p) != 0;
}

}  // namespace

// Changes nothing, so a refusal at any entry leaves the object as it was. The order of the tests
// decides which code a template with several problems gets.
CK_RV CP11Object::CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, const TemplateContext& ctx) const
{
    using namespace attrrule;
    if (ulCount != 0 && !pTemplate)
        return CKR_ARGUMENTS_BAD;
    CK_OBJECT_CLASS cls = GetObjClass();
    if (ctx.use != TemplateUse::Load && HasConflict(pTemplate, ulCount))
        return CKR_TEMPLATE_INCONSISTENT;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& a = pTemplate[i];
        auto it = _AttrMap.find(a.type);
        if (it == _AttrMap.end())
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if (ctx.use == TemplateUse::Load)
            continue;
        CK_RV rv = CheckValue(cls, a);
        if (rv != CKR_OK)
            return rv;
        uint32_t f = Flags(cls, a.type);
        bool same = SameValue(it->second, a);
        // Even at creation a caller may not choose such a value, but naming the one already stored
        // is accepted.
        if ((f & kInternal) && !same)
            return CKR_ATTRIBUTE_READ_ONLY;
        // Only turning the flag on needs the security officer; a template that gives it as false
        // passes in any session.
        if ((f & kSoOnly) && FirstByteOn(a.pValue, a.ulValueLen) && !ctx.soSession)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // Creation and generation give first values, so read-only does not bind them yet. An entry
        // equal to the stored value changes nothing and passes even when read-only.
        if (ctx.use == TemplateUse::Create || ctx.use == TemplateUse::Generate || same)
            continue;
        // Copy and Modify change an existing object.
        if (f & kReadOnly)
            return CKR_ATTRIBUTE_READ_ONLY;
        // These flags move one way: CKA_SENSITIVE can go from 0 to 1 but not back, CKA_EXTRACTABLE
        // from 1 to 0 but not back. An empty stored value counts as 0, so an empty CKA_EXTRACTABLE
        // cannot be turned on here.
        bool was = !it->second.empty() && it->second[0] != 0, now = FirstByteOn(a.pValue, a.ulValueLen);
        if ((f & kOnlyOn) && was && !now)
            return CKR_ATTRIBUTE_READ_ONLY;
        if ((f & kOnlyOff) && !was && now)
            return CKR_ATTRIBUTE_READ_ONLY;
        if (ctx.use == TemplateUse::Modify) {
            if (f & kCopyOnly)
                return CKR_ATTRIBUTE_READ_ONLY;
            // Looks at the stored CKA_MODIFIABLE. Label and ID of public and private keys are
            // exempt through kRename.
            if (!(f & kRename) && !GetBool(CKA_MODIFIABLE))
                return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    // Goes through the declared types, so a class is asked only for what it has. CKA_CLASS is
    // exempt because the constructor sets it. Generation skips this, since there the mechanism
    // supplies the key type.
    if (ctx.use == TemplateUse::Create) {
        for (const auto& [type, value] : _AttrMap) {
            (void)value;
            if ((Flags(cls, type) & kNeeded) && type != CKA_CLASS && !FindAttr(pTemplate, ulCount, type))
                return CKR_TEMPLATE_INCOMPLETE;
        }
    }
    return CKR_OK;
}

CK_RV CP11Object::ApplyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, const TemplateContext& ctx)
{
    return ApplyTemplate(pTemplate, ulCount, ctx, nullptr);
}

// While commit runs, the getters show the new values and ValueBeforeTemplate the old ones, so it
// can work out what to send to the device. If it fails, the whole old map returns, including
// anything commit stored itself through SetAttribute.
CK_RV CP11Object::ApplyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, const TemplateContext& ctx,
                                const std::function<CK_RV()>& commit)
{
    CK_RV rv = CheckTemplate(pTemplate, ulCount, ctx);
    if (rv != CKR_OK)
        return rv;
    // The template goes into a copy, which replaces the store only as a whole.
    std::map<CK_ATTRIBUTE_TYPE, Value> next;
    try {
        next = _AttrMap;
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            const CK_ATTRIBUTE& a = pTemplate[i];
            // Never adds an entry, because CheckTemplate has found every type in the map already.
            Value& v = next[a.type];
            const auto* p = static_cast<const uint8_t*>(a.pValue);
            if (p && a.ulValueLen > 0)
                v.assign(p, p + a.ulValueLen);
            else
                v.clear();
        }
    } catch (const std::bad_alloc&) {
        P11_LOG(LOG_ERROR, "[%s] ------>tds_malloc error (%s:%d)", "CP11Object::SetAttribute", P11_SRC);
        return CKR_HOST_MEMORY;
    }
    _AttrMap.swap(next);
    if (!commit)
        return CKR_OK;
    // After the swap next holds the old values. It is a local, so _pBefore may point at it only
    // around the commit.
    _pBefore = &next;
    rv = commit();
    _pBefore = nullptr;
    if (rv != CKR_OK)
        _AttrMap.swap(next);
    return rv;
}

// Meaningful during a commit; at other times it is false. A type present on just one side counts
// as changed, and storing the same bytes again does not.
bool CP11Object::ChangedByTemplate(CK_ATTRIBUTE_TYPE type) const
{
    if (!_pBefore)
        return false;
    auto before = _pBefore->find(type);
    const Value* now = GetAttribute(type);
    if (before == _pBefore->end() || !now)
        return (before == _pBefore->end()) != (now == nullptr);
    return before->second != *now;
}

// nullptr means either that no commit is running or that the type was not declared. The pointer
// must not be kept beyond the commit.
const CP11Object::Value* CP11Object::ValueBeforeTemplate(CK_ATTRIBUTE_TYPE type) const
{
    if (!_pBefore)
        return nullptr;
    auto before = _pBefore->find(type);
    return before == _pBefore->end() ? nullptr : &before->second;
}

// The pointer leads into the current map, which the next successful ApplyTemplate replaces, so use
// it before storing anything. A declared but unset attribute gives an empty value, not nullptr.
const CP11Object::Value* CP11Object::GetAttribute(CK_ATTRIBUTE_TYPE type) const
{
    auto it = _AttrMap.find(type);
    return it == _AttrMap.end() ? nullptr : &it->second;
}

bool CP11Object::GetBool(CK_ATTRIBUTE_TYPE type) const
{
    const Value* v = GetAttribute(type);
    return v && !v->empty() && (*v)[0] != 0;
}

// The size test makes an empty or odd-sized value yield the fallback instead of a read past its
// end.
CK_ULONG CP11Object::GetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) const
{
    const Value* v = GetAttribute(type);
    if (!v || v->size() != sizeof(CK_ULONG))
        return fallback;
    CK_ULONG u;
    memcpy(&u, v->data(), sizeof u);
    return u;
}

bool CP11Object::HasValue(CK_ATTRIBUTE_TYPE type) const
{
    const Value* v = GetAttribute(type);
    return v && !v->empty();
}

// Every entry must match byte for byte, so a template with no entries matches any object.
bool CP11Object::MatchTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const
{
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const Value* v = GetAttribute(pTemplate[i].type);
        // An entry without a value matches nothing, not even an empty attribute.
        if (!v || v->empty() || !pTemplate[i].pValue || pTemplate[i].ulValueLen != v->size() ||
            memcmp(v->data(), pTemplate[i].pValue, v->size()) != 0)
            return false;
    }
    return true;
}

// Compares one way: each attribute here must be equal in other, while extra attributes in other
// are ignored. As CKA_CLASS is among them, objects of different classes differ.
bool CP11Object::HasSameAttributes(const CP11Object& other) const
{
    if (other._AttrMap.empty())
        return false;
    for (const auto& [type, value] : _AttrMap) {
        const Value* o = other.GetAttribute(type);
        if (!o || *o != value)
            return false;
    }
    return true;
}

// The fallback has no class bit, so no rule row applies to it.
CK_OBJECT_CLASS CP11Object::GetObjClass() const
{
    return GetUlong(CKA_CLASS, CKO_VENDOR_DEFINED);
}

// Key material is hidden when CKA_SENSITIVE is on or CKA_EXTRACTABLE is explicitly 0. A missing or
// empty CKA_EXTRACTABLE hides nothing by itself, and types such as the modulus are readable either
// way.
bool CP11Object::IsSensitive(CK_ATTRIBUTE_TYPE type) const
{
    if (!(attrrule::Flags(GetObjClass(), type) & attrrule::kSensitive))
        return false;
    const Value* extractable = GetAttribute(CKA_EXTRACTABLE);
    bool notExtractable = extractable && !extractable->empty() && (*extractable)[0] == 0;
    return GetBool(CKA_SENSITIVE) || notExtractable;
}

// Goes through all entries even after a failure, so the readable ones are still filled; with
// several failures the last one's code is returned. A 16-byte value asked into 8 bytes writes
// nothing and marks the length unavailable. Sensitivity is tested before the length query, so not
// even the size is told.
CK_RV CP11Object::GetAttributeValue(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) const
{
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& a = pTemplate[i];
        const Value* v = GetAttribute(a.type);
        if (!v) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (IsSensitive(a.type)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_SENSITIVE;
        } else if (!a.pValue) {
            a.ulValueLen = v->size();
        } else if (a.ulValueLen >= v->size()) {
            if (!v->empty())
                memcpy(a.pValue, v->data(), v->size());
            a.ulValueLen = v->size();
        } else {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        }
    }
    return result;
}

// Every stored object starts as a public, modifiable session object. Label and device index are
// declared but empty until a template or the device sets them.
CStorageObject::CStorageObject(CK_OBJECT_CLASS objectClass) : CP11Object(objectClass)
{
    AddBool(CKA_TOKEN, false);
    AddBool(CKA_PRIVATE, false);
    AddBool(CKA_MODIFIABLE, true);
    AddAttribute(CKA_LABEL);
    AddAttribute(CKA_OBJECT_INDEX);
}

// Loads the attributes into a fresh object from NewObject, so read-only and sensitive values come
// along too. The copy becomes a session object whatever the source was. Running out of memory and
// a refused attribute both give nullptr.
std::unique_ptr<CStorageObject> CStorageObject::CopyObjectSelf() const
{
    std::unique_ptr<CStorageObject> copy;
    try {
        copy = NewObject();
        if (!copy)
            return nullptr;
        std::vector<CK_ATTRIBUTE> all;
        all.reserve(Attributes().size());
        for (const auto& [type, value] : Attributes())
            all.push_back({type, const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())});
        if (copy->SetAttribute(all.data(), all.size()) != CKR_OK || copy->SetBool(CKA_TOKEN, false) != CKR_OK)
            return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    copy->_bCopy = true;
    return copy;
}

uint32_t CStorageObject::DeviceIndex() const
{
    // An object without a stored index also gives 0, so 0 alone does not show that the device
    // holds it.
    return static_cast<uint32_t>(GetUlong(CKA_OBJECT_INDEX, 0));
}

void CStorageObject::FollowDevName()
{
    if (!_pDevlib)
        return;
    // An empty answer keeps the name the object already has.
    if (std::string name = _pDevlib->MadeName(_hDev, DeviceIndex()); !name.empty())
        SetDevName(std::move(name));
}
