/*
 * Moves RSA keys between attribute form and the fixed records or byte vectors the device works
 * with. Saving goes through BuildRecord and ImportToContainer; loading and generation fetch
 * modulus and exponent from the device and hand them to StorePublic. The size rules differ by
 * direction: keys sent to or made on the device have 1024 or 2048 bits, while keys read from it
 * may have other sizes. The private object gives up its private values once an import has
 * succeeded. Both classes keep the modulus length in bytes in _blen, set after the step that
 * supplies it has worked.
 */
#include "objects/RSAKey.h"

#include "common/Wipe.h"
#include "log/Log.h"
#include "objects/P11Factory.h"

namespace {

// Runs during static initialization, so both classes are registered without the factory having to
// name them.
const KeyClassRegistration kRsaKeys{{CKO_PUBLIC_KEY, CKK_RSA, &MakeKey<CRSAPubKeyObj>},
                                    {CKO_PRIVATE_KEY, CKK_RSA, &MakeKey<CRSAPriKeyObj>}};

// Shared by the constructor, which adds these types, and SaveObjToToken, which clears them after
// the import. A new private component listed here gets both.
constexpr CK_ATTRIBUTE_TYPE kPrivateParts[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,     CKA_PRIME_2,
                                               CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};

bool SupportedBits(CK_ULONG bits)
{
    return bits == 1024 || bits == 2048;
}

// A number's length without its leading zeros.
size_t Significant(const CP11Object::Value& v)
{
    // 00 01 00 01 gives 4 - 1 = 3: zeros after the first non-zero byte count. An empty or all-zero
    // value gives 0, which callers treat as missing.
    size_t i = 0;
    while (i < v.size() && v[i] == 0)
        ++i;
    return v.size() - i;
}

// Puts an attribute right-aligned into its record field; false when too long.
template <size_t N>
bool Put(const CP11Object& key, CK_ATTRIBUTE_TYPE type, uint8_t (&field)[N])
{
    // A type outside the object's schema also gives false, so a missing attribute and one that is
    // too long look the same to the caller.
    const CP11Object::Value* v = key.GetAttribute(type);
    return v && PutRightAligned(field, N, v->data(), v->size());
}

// Modulus and public exponent of both forms of record; the modulus decides the bits.
template <class R>
CK_RV PutPublic(const CP11Object& key, R& rec)
{
    const CP11Object::Value* n = key.GetAttribute(CKA_MODULUS);
    const CP11Object::Value* e = key.GetAttribute(CKA_PUBLIC_EXPONENT);
    if (!n || n->empty() || !e || Significant(*e) == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    // Leading zeros are dropped first, so a 257-byte modulus with one 00 in front counts as 256 *
    // 8 = 2048 bits and is accepted. Whole bytes are counted: 255 significant bytes give 2040 and
    // are refused.
    CK_ULONG bits = Significant(*n) * 8;
    if (!SupportedBits(bits)) {
        P11_LOG(LOG_ERROR, "[%s] bits(%d) invalid (%s:%d)", "RSA SaveObjToToken", static_cast<int>(bits), P11_SRC);
        return CKR_DATA_INVALID;
    }
    // The device keeps the public exponent in four bytes.
    if (Significant(*e) > 4)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    rec.bits = static_cast<uint32_t>(bits);
    Put(key, CKA_MODULUS, rec.modulus);
    Put(key, CKA_PUBLIC_EXPONENT, rec.publicExponent);
    return CKR_OK;
}

// Modulus, its bits and the exponent as the device gave them, into one object.
CK_RV StorePublic(CKeyObject& key, const std::vector<uint8_t>& n, const std::vector<uint8_t>& e, uint32_t index,
                  CK_ULONG& blen)
{
    // Keys made elsewhere may have other sizes; the records hold up to 2048 bits.
    CK_ULONG bits = n.size() * 8;
    // 64 to 256 bytes are 512 to 2048 bits. Unlike in PutPublic, leading zeros count here, because
    // the sizes are taken as the device gave them.
    if (n.size() < 64 || n.size() > 256 || e.empty() || e.size() > 4) {
        P11_LOG(LOG_ERROR, "[%s] device gave %d modulus bytes, %d exponent bytes (%s:%d)", "RSA StorePublic",
                static_cast<int>(n.size()), static_cast<int>(e.size()), P11_SRC);
        return CKR_DEVICE_ERROR;
    }
    // The order is relied on below: a public key takes all three entries, a private key the first
    // and then t[2] separately. Passing the bits to a private key would make SetAttribute refuse
    // the whole template, as that type is not in its schema.
    CK_ATTRIBUTE t[] = {{CKA_MODULUS, const_cast<uint8_t*>(n.data()), n.size()},
                        {CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(e.data()), e.size()}};
    // A private key has no CKA_MODULUS_BITS.
    CK_RV rv = key.SetAttribute(t, key.GetObjClass() == CKO_PUBLIC_KEY ? 3 : 1);
    if (rv == CKR_OK && key.GetObjClass() != CKO_PUBLIC_KEY)
        rv = key.SetAttribute(t[2]);
    // Index 0 means that the caller has none to set, and the object's present CKA_OBJECT_INDEX
    // stays.
    if (rv == CKR_OK && index)
        rv = key.SetUlong(CKA_OBJECT_INDEX, index);
    // Set last, so a failed store leaves the caller's length as it was.
    if (rv == CKR_OK)
        blen = n.size();
    return rv;
}

}  // namespace

CRSAPubKeyObj::CRSAPubKeyObj() : CPublicKeyObj(CKK_RSA)
{
    // StorePublic stores into these three types, so they must exist before the object is loaded
    // from the device.
    AddAttribute(CKA_MODULUS);
    AddAttribute(CKA_MODULUS_BITS);
    AddAttribute(CKA_PUBLIC_EXPONENT);
}

CK_RV CRSAPubKeyObj::InitPrivateAttr(UKDataObj)
{
    // Passes index 0 so that loading leaves CKA_OBJECT_INDEX alone.
    return InitFromDevice([this](const auto& n, const auto& e) { return StorePublic(*this, n, e, 0, _blen); });
}

CK_RV CRSAPubKeyObj::BuildRecord(RsaPubRecord& rec) const
{
    rec = {};
    return PutPublic(*this, rec);
}

CK_RV CRSAPubKeyObj::SaveObjToToken()
{
    RsaPubRecord rec;
    CK_RV rv = BuildRecord(rec);
    if (rv == CKR_OK)
        rv = ImportToContainer(false, &rec);
    if (rv != CKR_OK)
        return rv;
    // For 2048 bits this is 256 bytes. It comes after the import, so a failed save does not change
    // the length.
    _blen = rec.bits / 8;
    // Read back as the device lists it: the bits follow from the modulus.
    return SetUlong(CKA_MODULUS_BITS, rec.bits);
}

CRSAPriKeyObj::CRSAPriKeyObj() : CPrivateKeyObj(CKK_RSA)
{
    AddAttribute(CKA_MODULUS);
    AddAttribute(CKA_PUBLIC_EXPONENT);
    for (CK_ATTRIBUTE_TYPE t : kPrivateParts)
        AddAttribute(t);
}

CK_RV CRSAPriKeyObj::InitPrivateAttr(UKDataObj)
{
    return InitFromDevice([this](const auto& n, const auto& e) { return StorePublic(*this, n, e, 0, _blen); });
}

CK_RV CRSAPriKeyObj::BuildRecord(RsaPriRecord& rec) const
{
    // Zeroed first because CRT fields without a value are not written later and must read as zero.
    rec = {};
    CK_RV rv = PutPublic(*this, rec);
    if (rv != CKR_OK)
        return rv;
    // Nothing private has been written to the record yet, so the returns up to here need no wipe.
    const Value* d = GetAttribute(CKA_PRIVATE_EXPONENT);
    if (!d || Significant(*d) == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    // The CRT values are optional (zero when absent), but none may overflow its field.
    bool fits = Put(*this, CKA_PRIVATE_EXPONENT, rec.privateExponent) &&
                (!HasValue(CKA_PRIME_1) || Put(*this, CKA_PRIME_1, rec.prime1)) &&
                (!HasValue(CKA_PRIME_2) || Put(*this, CKA_PRIME_2, rec.prime2)) &&
                (!HasValue(CKA_EXPONENT_1) || Put(*this, CKA_EXPONENT_1, rec.exponent1)) &&
                (!HasValue(CKA_EXPONENT_2) || Put(*this, CKA_EXPONENT_2, rec.exponent2)) &&
                (!HasValue(CKA_COEFFICIENT) || Put(*this, CKA_COEFFICIENT, rec.coefficient));
    // The chain stops at the first value that does not fit, when earlier private values may
    // already be in the record; hence the wipe before returning.
    if (!fits) {
        zd::SecureWipe(&rec, sizeof rec);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV CRSAPriKeyObj::SaveObjToToken()
{
    zd::Wiped<RsaPriRecord> rec;
    CK_RV rv = BuildRecord(rec.v);
    if (rv == CKR_OK)
        rv = ImportToContainer(true, &rec.v);
    if (rv != CKR_OK)
        return rv;
    _blen = rec.v.bits / 8;
    // The private values live on the device now, not in memory.
    for (CK_ATTRIBUTE_TYPE t : kPrivateParts)
        SetAttribute(t, nullptr, 0);
    return CKR_OK;
}

CK_RV CRSAPriKeyObj::GenKeyFromDev(bool isEnc, const std::string& label, const std::vector<uint8_t>& id,
                                   CPublicKeyObj& pub)
{
    static const char* fn = "CRSAPriKeyObj::GenKeyFromDev";
    // The requested size comes from the public object's template, which must be stored before this
    // call.
    CK_ULONG bits = pub.GetUlong(CKA_MODULUS_BITS);
    if (!SupportedBits(bits)) {
        P11_LOG(LOG_ERROR, "[%s] CKA_MODULUS_BITS %d not 1024 or 2048 (%s:%d)", fn, static_cast<int>(bits), P11_SRC);
        return CKR_ARGUMENTS_BAD;
    }
    // The concrete class is needed to set the public object's _blen. This is tested before
    // generation, so a wrong object or a missing device leaves nothing to remove.
    auto* rsaPub = dynamic_cast<CRSAPubKeyObj*>(&pub);
    if (!_pDevlib || !rsaPub)
        return CKR_FUNCTION_FAILED;
    uint32_t pubIndex = 0, priIndex = 0;
    CK_RV rv = _pDevlib->GenKeyPair(_hDev, CKK_RSA, isEnc ? CK_TRUE : CK_FALSE, bits, label.c_str(), id.data(),
                                    id.size(), pubIndex, priIndex);
    if (rv != CKR_OK)
        return rv;
    std::vector<uint8_t> n, e;
    // Modulus and exponent are read once, through the public index, and stored in both objects, so
    // the two halves agree. Each object gets its own device index.
    rv = ReadPubKey(pubIndex, n, e);
    if (rv == CKR_OK) {
        P11_LOG(LOG_DEBUG, "[%s] _blen=%d (%s:%d)", fn, static_cast<int>(n.size()), P11_SRC);
        rv = StorePublic(pub, n, e, pubIndex, rsaPub->_blen);
    }
    if (rv == CKR_OK)
        rv = StorePublic(*this, n, e, priIndex, _blen);
    // From here on the pair exists on the device. If reading it or filling either object fails, it
    // is dropped again, so a failed call is not meant to leave a pair behind.
    if (rv != CKR_OK)
        DropMadePair(isEnc, priIndex);
    return rv;
}
