/*
 * Builds SM2 key objects and moves their key material between attributes and the device. Points
 * read from the device pass through StorePoint, which checks their size before either object takes
 * them. In the other direction SaveObjToToken has BuildRecord turn the attributes into an import
 * record and hands that to the container. Generation makes the pair on the device first and then
 * reads the public point back into both objects, so the private value isn't read into an
 * attribute.
 */
#include "objects/SM2Key.h"

#include <cstring>

#include "common/Wipe.h"
#include "log/Log.h"
#include "objects/P11Factory.h"

namespace {

const KeyClassRegistration kSm2Keys{{CKO_PUBLIC_KEY, CKK_SM2, &MakeKey<CSM2PubKeyObj>},
                                    {CKO_PRIVATE_KEY, CKK_SM2, &MakeKey<CSM2PriKeyObj>}};

constexpr char kCurveName[] = "ChinaSM2Curve";
constexpr size_t kCoord = 32;

void AddSm2Attributes(CP11Object& key)
{
    // sizeof counts the terminating zero, so the stored name is 14 bytes long, not 13.
    key.AddAttribute(CKA_SM2_CURVE_NAME, kCurveName, sizeof kCurveName);
    // The coordinates start without a value and are filled from a template or through StorePoint.
    key.AddAttribute(CKA_SM2_X);
    key.AddAttribute(CKA_SM2_Y);
    key.AddUlong(CKA_SM2_BITS_LENGTH, 256);
}

// The public point as the device gives it, into one object.
CK_RV StorePoint(CKeyObject& key, const std::vector<uint8_t>& x, const std::vector<uint8_t>& y, uint32_t index)
{
    // Both sizes are checked before either attribute is set, so a malformed answer from the device
    // leaves the object's point as it was.
    if (x.size() != kCoord || y.size() != kCoord) {
        P11_LOG(LOG_ERROR, "[%s] device gave a point of %d and %d bytes (%s:%d)", "SM2 StorePoint",
                static_cast<int>(x.size()), static_cast<int>(y.size()), P11_SRC);
        return CKR_DEVICE_ERROR;
    }
    CK_ATTRIBUTE t[] = {{CKA_SM2_X, const_cast<uint8_t*>(x.data()), x.size()},
                        {CKA_SM2_Y, const_cast<uint8_t*>(y.data()), y.size()}};
    CK_RV rv = key.SetAttribute(t, 2);
    // An index of 0 means the object's CKA_OBJECT_INDEX is left alone. Loading passes 0;
    // generation passes the index the device has just given.
    if (rv == CKR_OK && index)
        rv = key.SetUlong(CKA_OBJECT_INDEX, index);
    return rv;
}

}  // namespace

CSM2PubKeyObj::CSM2PubKeyObj() : CPublicKeyObj(CKK_SM2)
{
    AddSm2Attributes(*this);
}

CK_RV CSM2PubKeyObj::InitPrivateAttr(UKDataObj)
{
    return InitFromDevice([this](const auto& x, const auto& y) { return StorePoint(*this, x, y, 0); });
}

CK_RV CSM2PubKeyObj::BuildRecord(Sm2PubRecord& rec) const
{
    const Value* x = GetAttribute(CKA_SM2_X);
    const Value* y = GetAttribute(CKA_SM2_Y);
    // An absent or empty coordinate counts as an incomplete template, one of the wrong length as
    // invalid data.
    if (!x || x->empty() || !y || y->empty())
        return CKR_TEMPLATE_INCOMPLETE;
    if (x->size() != kCoord || y->size() != kCoord)
        return CKR_DATA_INVALID;
    rec.bits = 256;
    memcpy(rec.x, x->data(), kCoord);
    memcpy(rec.y, y->data(), kCoord);
    return CKR_OK;
}

CK_RV CSM2PubKeyObj::SaveObjToToken()
{
    Sm2PubRecord rec{};
    CK_RV rv = BuildRecord(rec);
    return rv == CKR_OK ? ImportToContainer(false, &rec) : rv;
}

CSM2PriKeyObj::CSM2PriKeyObj() : CPrivateKeyObj(CKK_SM2)
{
    AddSm2Attributes(*this);
    AddAttribute(CKA_SM2_D);
}

CK_RV CSM2PriKeyObj::InitPrivateAttr(UKDataObj)
{
    // The private object needs the public point as well: signing with CKM_SM2_SM3_SIGN_VERIFY
    // derives Z from it and can't start without both coordinates.
    return InitFromDevice([this](const auto& x, const auto& y) { return StorePoint(*this, x, y, 0); });
}

CK_RV CSM2PriKeyObj::BuildRecord(Sm2PriRecord& rec) const
{
    // Cleared so that a private value shorter than the field leaves zeros in front of it.
    rec = {};
    const Value* d = GetAttribute(CKA_SM2_D);
    if (!d || d->empty())
        return CKR_TEMPLATE_INCOMPLETE;
    if (!PutRightAligned(rec.d, sizeof rec.d, d->data(), d->size()))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    rec.bits = 256;
    return CKR_OK;
}

CK_RV CSM2PriKeyObj::SaveObjToToken()
{
    zd::Wiped<Sm2PriRecord> rec;
    CK_RV rv = BuildRecord(rec.v);
    if (rv == CKR_OK)
        rv = ImportToContainer(true, &rec.v);
    // If the import fails, the object keeps CKA_SM2_D, so the private value isn't lost.
    if (rv != CKR_OK)
        return rv;
    // The private value lives on the device now, not in memory.
    return SetAttribute(CKA_SM2_D, nullptr, 0);
}

CK_RV CSM2PriKeyObj::GenKeyFromDev(bool isEnc, const std::string& label, const std::vector<uint8_t>& id,
                                   CPublicKeyObj& pub)
{
    // Checked before anything is generated, so a public object of another type can't leave a new
    // pair behind on the device.
    if (!_pDevlib || !dynamic_cast<CSM2PubKeyObj*>(&pub))
        return CKR_FUNCTION_FAILED;
    uint32_t pubIndex = 0, priIndex = 0;
    CK_RV rv = _pDevlib->GenKeyPair(_hDev, CKK_SM2, isEnc ? CK_TRUE : CK_FALSE, 256, label.c_str(), id.data(),
                                    id.size(), pubIndex, priIndex);
    if (rv != CKR_OK)
        return rv;
    std::vector<uint8_t> x, y;
    // The point is read once and stored in both objects, each with the index of its own half.
    rv = ReadPubKey(pubIndex, x, y);
    if (rv == CKR_OK)
        rv = StorePoint(pub, x, y, pubIndex);
    if (rv == CKR_OK)
        rv = StorePoint(*this, x, y, priIndex);
    // The pair already exists on the device here, so a failure to read or store its point must
    // remove it again. The first error is what the caller gets.
    if (rv != CKR_OK)
        DropMadePair(isEnc, priIndex);
    return rv;
}
