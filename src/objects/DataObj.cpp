#include "objects/DataObj.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "log/Log.h"

namespace {

// The identifier a data object is filed under: its application, else its
// object ID.
CK_ATTRIBUTE_TYPE IdentifierType(const CP11Object& o)
{
    return o.HasValue(CKA_APPLICATION) ? CKA_APPLICATION : CKA_OBJECT_ID;
}

CK_ATTRIBUTE AsAttribute(CK_ATTRIBUTE_TYPE type, const CP11Object::Value* v)
{
    if (!v || v->empty())
        return {type, nullptr, 0};
    return {type, const_cast<uint8_t*>(v->data()), static_cast<CK_ULONG>(v->size())};
}

CK_ATTRIBUTE AsAttribute(const CP11Object& o, CK_ATTRIBUTE_TYPE type)
{
    return AsAttribute(type, o.GetAttribute(type));
}

}  // namespace

CDataObject::CDataObject() : CStorageObject(CKO_DATA)
{
    AddAttribute(CKA_APPLICATION);
    AddAttribute(CKA_OBJECT_ID);
    AddAttribute(CKA_VALUE);
}

std::unique_ptr<CStorageObject> CDataObject::NewObject() const
{
    return std::make_unique<CDataObject>();
}

CK_ULONG CDataObject::GetObjectSize() const
{
    const Value* v = GetAttribute(CKA_VALUE);
    return v ? v->size() : 0;
}

UKDataObj CDataObject::Locator() const
{
    UKDataObj rec{};
    const Value* label = GetAttribute(CKA_LABEL);
    const Value* id = GetAttribute(IdentifierType(*this));
    // An empty value has no bytes to copy (its data pointer may be null).
    if (label && !label->empty())
        memcpy(rec.Label, label->data(), std::min(label->size(), sizeof rec.Label - 1));
    if (id && !id->empty())
        memcpy(rec.ObjectID, id->data(), std::min(id->size(), sizeof rec.ObjectID));
    rec.Index = static_cast<uint8_t>(objindex::Number(DeviceIndex()));
    rec.IsPrivate = IsPrivate() ? 1 : 0;
    rec.IsModifyable = GetBool(CKA_MODIFIABLE) ? 1 : 0;
    return rec;
}

CK_RV CDataObject::InitPrivateAttr(UKDataObj locator)
{
    static const char* fn = "CDataObject::InitPrivateAttr";
    CK_ULONG valueLen = 0, secondLen = 0;
    CK_RV rv = _pDevlib->GetDataValAndMsg(_hDev, locator, nullptr, &valueLen, nullptr, &secondLen);
    if (rv != CKR_OK)
        return rv;
    P11_LOG(LOG_DEBUG, "[%s] vallen=%d applen=%d (%s:%d)", fn, static_cast<int>(valueLen),
            static_cast<int>(secondLen), P11_SRC);
    Value value, second;
    try {
        value.resize(valueLen);
        second.resize(secondLen);
    } catch (const std::bad_alloc&) {
        P11_LOG(LOG_ERROR, "[%s] malloc vallen=%d fail err=%d (%s:%d)", fn, static_cast<int>(valueLen), ENOMEM,
                P11_SRC);
        return CKR_HOST_MEMORY;
    }
    // Each buffer's room goes in; the device answers with what it wrote.
    CK_ULONG gotValue = valueLen, gotSecond = secondLen;
    rv = _pDevlib->GetDataValAndMsg(_hDev, locator, value.data(), &gotValue, second.data(), &gotSecond);
    if (rv != CKR_OK)
        return rv;
    if (gotValue > valueLen)
        return CKR_DEVICE_ERROR;
    return SetAttribute(CKA_VALUE, value.data(), gotValue);
}

CK_RV CDataObject::SaveObjToToken()
{
    static const char* fn = "CDataObject::SaveObjToToken";
    const Value* label = GetAttribute(CKA_LABEL);
    const Value* id = GetAttribute(IdentifierType(*this));
    // The device's fields: a zero-terminated label and a one-byte identifier length.
    char labelText[128] = {};
    if ((label && label->size() >= sizeof labelText) || (id && id->size() > 128))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (label && !label->empty())
        memcpy(labelText, label->data(), label->size());
    uint8_t idLen = id ? static_cast<uint8_t>(id->size()) : 0;
    uint32_t index = 0;
    UKDataObj rec{};
    CK_RV rv = _pDevlib->CreateDataObject(_hDev, labelText, id && idLen ? id->data() : nullptr, idLen,
                                          IsPrivate() ? CK_TRUE : CK_FALSE,
                                          GetBool(CKA_MODIFIABLE) ? CK_TRUE : CK_FALSE, GetObjectSize(), index, rec);
    if (rv != CKR_OK)
        return rv;
    P11_LOG(LOG_DEBUG, "[%s] CreateDataObject ok (%s:%d)", fn, P11_SRC);
    rv = SetUlong(CKA_OBJECT_INDEX, index);
    SetDevName(_pDevlib->MadeName(_hDev, index));
    if (rv == CKR_OK)
        rv = WriteToFile(AsAttribute(*this, CKA_APPLICATION), rec);
    if (rv == CKR_OK)
        rv = WriteToFile(AsAttribute(*this, CKA_VALUE), rec);
    if (rv != CKR_OK) {
        // No half-written file stays behind.
        P11_LOG(LOG_ERROR, "[%s] write after create[%#lx] (%s:%d)", fn, rv, P11_SRC);
        _pDevlib->DeleteDataObject(_hDev, DevRef(), Locator());
        SetAttribute(CKA_OBJECT_INDEX, nullptr, 0);
        return rv;
    }
    return CKR_OK;
}

CK_RV CDataObject::WriteToFile(const CK_ATTRIBUTE& attr, const UKDataObj& rec)
{
    CK_RV rv = _pDevlib->WriteDataObject(_hDev, DevRef(), attr, rec);
    // A new value or label may have left the file under another name.
    if (rv == CKR_OK)
        FollowDevName();
    return rv;
}

CK_RV CDataObject::ModifyPrivateAttr()
{
    static const char* fn = "CDataObject::ModifyPrivateAttr";
    UKDataObj rec{};
    const uint32_t index = DeviceIndex();
    rec.Index = static_cast<uint8_t>(objindex::Number(index));
    P11_LOG(LOG_DEBUG, "[%s] hDataObj=%d (%s:%d)", fn, static_cast<int>(rec.Index), P11_SRC);
    // The file keeps one identifier, the object ID; the application it was
    // filed under cannot change on its own.
    if (ChangedByTemplate(CKA_APPLICATION))
        return CKR_ATTRIBUTE_READ_ONLY;
    // Only what the template changed reaches the token, and only when all
    // of it can: the device cannot empty a file's value or names.
    static constexpr CK_ATTRIBUTE_TYPE kStored[] = {CKA_VALUE, CKA_OBJECT_ID, CKA_LABEL};
    for (CK_ATTRIBUTE_TYPE type : kStored)
        if (ChangedByTemplate(type) && !HasValue(type))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<CK_ATTRIBUTE_TYPE> written;
    for (CK_ATTRIBUTE_TYPE type : kStored) {
        if (!ChangedByTemplate(type))
            continue;
        CK_RV rv = WriteToFile(AsAttribute(*this, type), rec);
        if (rv != CKR_OK) {
            // The object gets its old values back: so does the token, or
            // the file would no longer be found by them.
            for (auto it = written.rbegin(); it != written.rend(); ++it) {
                CK_ATTRIBUTE old = AsAttribute(*it, ValueBeforeTemplate(*it));
                if (CK_RV back = WriteToFile(old, rec); back != CKR_OK)
                    P11_LOG(LOG_ERROR, "[%s] old value not restored[%#lx] (%s:%d)", fn, back, P11_SRC);
            }
            return rv;
        }
        written.push_back(type);
    }
    // The next reading shows the identifier as both.
    if (ChangedByTemplate(CKA_OBJECT_ID)) {
        const Value* id = GetAttribute(CKA_OBJECT_ID);
        return SetAttribute(CKA_APPLICATION, id->data(), id->size());
    }
    return CKR_OK;
}

CK_RV CDataObject::DelFromToken()
{
    return _pDevlib->DeleteDataObject(_hDev, DevRef(), Locator());
}
