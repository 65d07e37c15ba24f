#include "objects/CertObj.h"

#include <cstring>
#include <vector>

#include "log/Log.h"
#include "objects/Der.h"
#include "objects/KeyObject.h"

namespace {

// The container's attribute record holds label and ID of at most this many bytes.
constexpr size_t kMaxNameLen = 200;

}  // namespace

CCertObject::CCertObject() : CStorageObject(CKO_CERTIFICATE)
{
    AddUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    // Trust is granted only by the security officer.
    AddBool(CKA_TRUSTED, false);
    AddUlong(CKA_CERTIFICATE_CATEGORY, 0);
    AddAttribute(CKA_CHECK_VALUE);
    AddAttribute(CKA_START_DATE);
    AddAttribute(CKA_END_DATE);
}

CX509CertObj::CX509CertObj()
{
    for (CK_ATTRIBUTE_TYPE t : {CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE, CKA_URL,
                                CKA_HASH_OF_SUBJECT_PUBLIC_KEY, CKA_HASH_OF_ISSUER_PUBLIC_KEY,
                                CKA_JAVA_MIDP_SECURITY_DOMAIN})
        AddAttribute(t);
}

std::unique_ptr<CStorageObject> CX509CertObj::NewObject() const
{
    return std::make_unique<CX509CertObj>();
}

CK_RV CX509CertObj::DeriveFields(bool keepGiven)
{
    const Value* body = GetAttribute(CKA_VALUE);
    der::CertFields f;
    if (!body || !der::ParseCertificate(body->data(), body->size(), f))
        return CKR_DATA_INVALID;
    CK_ATTRIBUTE derived[] = {
        {CKA_SUBJECT, const_cast<uint8_t*>(f.subject.data), f.subject.size},
        {CKA_ISSUER, const_cast<uint8_t*>(f.issuer.data), f.issuer.size},
        {CKA_SERIAL_NUMBER, const_cast<uint8_t*>(f.serial.data), f.serial.size},
        {CKA_START_DATE, &f.notBefore, sizeof f.notBefore},
        {CKA_END_DATE, &f.notAfter, sizeof f.notAfter},
    };
    // One store: the fields point into the body, which a store replaces.
    std::vector<CK_ATTRIBUTE> t;
    for (const CK_ATTRIBUTE& d : derived)
        if (!keepGiven || !HasValue(d.type))
            t.push_back(d);
    return SetAttribute(t.data(), t.size());
}

CK_RV CX509CertObj::FinishCreate()
{
    // A caller's certificate reads like one from the token: the fields it
    // leaves out come from its body.
    if (!HasValue(CKA_VALUE))
        return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv = DeriveFields(true);
    return rv == CKR_DATA_INVALID ? CKR_ATTRIBUTE_VALUE_INVALID : rv;
}

CK_RV CX509CertObj::InitPrivateAttr(UKDataObj)
{
    _CertIndex = DeviceIndex();
    if (_CertIndex == 0)
        return HasValue(CKA_VALUE) ? CKR_OK : DeriveFields(false);
    // Room for more than a container takes, so a longer body is seen as such.
    zd::SecureBytes body(2048);
    CK_ULONG len = body.size();
    CK_RV rv = _pDevlib->ReadCert(_hDev, DevRef(), body.data(), &len);
    if (rv != CKR_OK)
        return rv;
    if (len > body.size())
        return CKR_DEVICE_ERROR;
    rv = SetAttribute(CKA_VALUE, body.data(), len);
    return rv == CKR_OK ? DeriveFields(false) : rv;
}

namespace {

// Label and ID as the device takes them; false when one is over its field.
bool Names(const CP11Object& o, char (&label)[256], const CP11Object::Value*& id)
{
    const CP11Object::Value* l = o.GetAttribute(CKA_LABEL);
    id = o.GetAttribute(CKA_ID);
    if ((l && l->size() > kMaxNameLen) || (id && id->size() > kMaxNameLen))
        return false;
    memset(label, 0, sizeof label);
    if (l && !l->empty())
        memcpy(label, l->data(), l->size());
    return true;
}

}  // namespace

CK_RV CX509CertObj::SaveObjToToken()
{
    char label[256];
    const Value* id = nullptr;
    const Value* body = GetAttribute(CKA_VALUE);
    // Never cut: what does not fit is refused.
    if (!Names(*this, label, id) || !body || body->empty() || body->size() > kMaxCertLen)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    uint32_t index = 0;
    CK_RV rv = _pDevlib->WriteCert(_hDev, label, id && !id->empty() ? id->data() : nullptr, id ? id->size() : 0,
                                   body->data(), body->size(), index);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->WriteCert (%s:%d)", "CX509CertObj::SaveObjToToken", P11_SRC);
        return rv;
    }
    _CertIndex = index;
    // A container holding only its signature pair takes the certificate
    // there: the object reads back the ID it will be listed with.
    std::vector<uint8_t> given = id ? std::vector<uint8_t>(id->begin(), id->end()) : std::vector<uint8_t>();
    if (objindex::Pair(index) == objindex::kSignPair && !given.empty() && !EndsWithPairMark(given)) {
        std::vector<uint8_t> listed = PairId(given, true);
        CK_ATTRIBUTE t{CKA_ID, listed.data(), listed.size()};
        if (CK_RV srv = SetAttribute(&t, 1); srv != CKR_OK)
            return srv;
    }
    SetDevName(_pDevlib->MadeName(_hDev, index));
    return SetUlong(CKA_OBJECT_INDEX, index);
}

CK_RV CX509CertObj::ModifyPrivateAttr()
{
    if (!ChangedByTemplate(CKA_LABEL) && !ChangedByTemplate(CKA_ID))
        return CKR_OK;
    char label[256];
    const Value* id = nullptr;
    if (!Names(*this, label, id))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    _CertIndex = DeviceIndex();
    CK_RV rv = _pDevlib->ModifyDevObj(_hDev, DevRef(), label, id && !id->empty() ? id->data() : nullptr,
                                      id ? id->size() : 0);
    if (rv == CKR_OK)
        FollowDevName();
    return rv;
}

CK_RV CX509CertObj::DelFromToken()
{
    _CertIndex = DeviceIndex();
    if (_CertIndex == 0)
        return CKR_OK;  // never written to the token
    return _pDevlib->DeleteCert(_hDev, DevRef());
}
