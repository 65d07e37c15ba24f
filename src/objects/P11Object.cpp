#include "objects/P11Object.h"

#include <cstring>

#include "core/HandleCounter.h"
#include "objects/KeyMaterial.h"

CP11Object::CP11Object(CK_OBJECT_CLASS objectClass) : _Handle(NextHandle<CP11Object>())
{
    AddUlong(CKA_CLASS, objectClass);
}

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
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        auto it = _AttrMap.find(pTemplate[i].type);
        if (it == _AttrMap.end())
            return CKR_ATTRIBUTE_TYPE_INVALID;
        const auto* p = static_cast<const uint8_t*>(pTemplate[i].pValue);
        if (p && pTemplate[i].ulValueLen > 0)
            it->second.assign(p, p + pTemplate[i].ulValueLen);
        else
            it->second.clear();
    }
    return CKR_OK;
}

const std::vector<uint8_t>* CP11Object::GetAttribute(CK_ATTRIBUTE_TYPE type) const
{
    auto it = _AttrMap.find(type);
    return it == _AttrMap.end() ? nullptr : &it->second;
}

bool CP11Object::MatchTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const
{
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const std::vector<uint8_t>* v = GetAttribute(pTemplate[i].type);
        // An entry without a value matches nothing, not even an empty attribute.
        if (!v || v->empty() || !pTemplate[i].pValue || pTemplate[i].ulValueLen != v->size() ||
            memcmp(v->data(), pTemplate[i].pValue, v->size()) != 0)
            return false;
    }
    return true;
}

bool CP11Object::HasSameAttributes(const CP11Object& other) const
{
    if (other._AttrMap.empty())
        return false;
    for (const auto& [type, value] : _AttrMap) {
        const std::vector<uint8_t>* o = other.GetAttribute(type);
        if (!o || *o != value)
            return false;
    }
    return true;
}

bool CP11Object::FirstByte(CK_ATTRIBUTE_TYPE type) const
{
    const std::vector<uint8_t>* v = GetAttribute(type);
    return v && !v->empty() && (*v)[0] != 0;
}

CK_OBJECT_CLASS CP11Object::GetObjClass() const
{
    const std::vector<uint8_t>* v = GetAttribute(CKA_CLASS);
    CK_OBJECT_CLASS c = CKO_VENDOR_DEFINED;
    if (v && v->size() == sizeof c)
        memcpy(&c, v->data(), sizeof c);
    return c;
}

bool CP11Object::IsSensitive(CK_ATTRIBUTE_TYPE type) const
{
    if (!IsKeyMaterialAttribute(type))
        return false;
    CK_OBJECT_CLASS c = GetObjClass();
    if (c != CKO_PRIVATE_KEY && c != CKO_SECRET_KEY)
        return false;
    const std::vector<uint8_t>* extractable = GetAttribute(CKA_EXTRACTABLE);
    bool notExtractable = extractable && !extractable->empty() && (*extractable)[0] == 0;
    return FirstByte(CKA_SENSITIVE) || notExtractable;
}

CK_RV CP11Object::GetAttributeValue(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) const
{
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& a = pTemplate[i];
        const std::vector<uint8_t>* v = GetAttribute(a.type);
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

CStorageObject::CStorageObject(CK_OBJECT_CLASS objectClass) : CP11Object(objectClass)
{
    AddBool(CKA_TOKEN, false);
    AddBool(CKA_PRIVATE, false);
    AddBool(CKA_MODIFIABLE, true);
    AddAttribute(CKA_LABEL);
    AddAttribute(CKA_OBJECT_INDEX);
}

uint32_t CStorageObject::DeviceIndex() const
{
    const std::vector<uint8_t>* v = GetAttribute(CKA_OBJECT_INDEX);
    CK_ULONG index = 0;
    if (v && v->size() == sizeof index)
        memcpy(&index, v->data(), sizeof index);
    return static_cast<uint32_t>(index);
}
