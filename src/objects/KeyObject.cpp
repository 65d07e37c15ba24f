/*
 * Gives key objects their default attributes and ties them to the device container that holds the
 * key. Both ways of creating a key, import and generation, follow one path: SettleKeyNames fixes a
 * label and a bare ID, PairId adds the mark of the chosen pair, the device call makes or takes the
 * key, and StoreKeyNames and ReportPairUsage make the object agree with the result. A container
 * can hold a signature pair and an encryption pair, told apart by a trailing "#1" on the signature
 * pair's ID. The functions at the end match objects to containers by number.
 */
#include "objects/KeyObject.h"

#include <cstdio>
#include <cstring>

#include "log/Log.h"

CKeyObject::CKeyObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType) : CStorageObject(objectClass)
{
    AddUlong(CKA_KEY_TYPE, keyType);
    AddAttribute(CKA_ID);
    AddAttribute(CKA_START_DATE);
    AddAttribute(CKA_END_DATE);
    AddBool(CKA_DERIVE, false);
    // GenKeyPair turns this on for a pair made on the device; ImportToContainer leaves it as it
    // is.
    AddBool(CKA_LOCAL, false);
    AddAttribute(CKA_KEY_GEN_MECHANISM);
    AddAttribute(CKA_ALLOWED_MECHANISMS);
}

// Returns a copy, so the result outlives a later change of the attribute. A missing attribute and
// an empty one both give an empty vector.
std::vector<uint8_t> CKeyObject::Bytes(CK_ATTRIBUTE_TYPE type) const
{
    const Value* v = GetAttribute(type);
    return v ? std::vector<uint8_t>(v->begin(), v->end()) : std::vector<uint8_t>();
}

// Narrows the signing flags to what the pair can do. The use flag is combined with its present
// value, so this can clear it but not set it: a key with CKA_SIGN false stays false even in the
// signature pair, and a call with false is not undone by a later one with true.
void CKeyObject::ReportPairUsage(bool signPair)
{
    bool pub = GetObjClass() == CKO_PUBLIC_KEY;
    CK_ATTRIBUTE_TYPE use = pub ? CKA_VERIFY : CKA_SIGN;
    CK_ATTRIBUTE_TYPE recover = pub ? CKA_VERIFY_RECOVER : CKA_SIGN_RECOVER;
    SetBool(use, signPair && GetBool(use));
    SetBool(recover, false);
}

// The refusal for a key without operations of its own; the output pointer is left untouched.
CK_RV CKeyObject::NewOperation(CK_ATTRIBUTE_TYPE, const CK_MECHANISM&, const OpDevice&,
                               std::unique_ptr<CKeyOperation>&) const
{
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

// Sends a changed label or ID to the container. The device call takes both names, so a change of
// one sends the other along, and the unchanged one must fit as well. An empty ID passes the check,
// an empty label does not.
CK_RV CKeyObject::PushKeyNames()
{
    if (!ChangedByTemplate(CKA_LABEL) && !ChangedByTemplate(CKA_ID))
        return CKR_OK;
    // Without a container behind the object the change concerns the object alone, which counts as
    // success.
    if (IsCopy() || !_pDevlib || DeviceIndex() == 0)
        return CKR_OK;
    const Value* label = GetAttribute(CKA_LABEL);
    const Value* id = GetAttribute(CKA_ID);
    // A container keeps a non-empty label as text.
    if (!label || !id || label->empty() || label->size() > kMaxKeyLabel || id->size() > kMaxKeyId ||
        memchr(label->data(), 0, label->size()))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // Attribute values carry no terminator, which the device call needs. The check above has ruled
    // out zero bytes, so the text cannot end early.
    std::string text(label->begin(), label->end());
    CK_RV rv = _pDevlib->ModifyDevObj(_hDev, DevRef(), text.c_str(), id->data(), id->size());
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->ModifyDevObj[%#lx] (%s:%d)", "CKeyObject::PushKeyNames", rv, P11_SRC);
        return rv;
    }
    FollowDevName();
    return CKR_OK;
}

// Decryption (or encryption) is switched on for either pair; signing is then cut back by the pair
// bits of the device index.
void CKeyObject::TakeDeviceUsage()
{
    SetBool(GetObjClass() == CKO_PUBLIC_KEY ? CKA_ENCRYPT : CKA_DECRYPT, true);
    ReportPairUsage(objindex::Pair(DeviceIndex()) == objindex::kSignPair);
}

// Reads the two parts of the public key. The caller's vectors are swapped in at the very end, so
// they keep their contents on failure.
CK_RV CKeyObject::ReadPubKey(const DevObjRef& index, std::vector<uint8_t>& first, std::vector<uint8_t>& second) const
{
    if (!_pDevlib || index.index == 0)
        return CKR_KEY_HANDLE_INVALID;
    std::vector<uint8_t> a(512), b(512);
    CK_ULONG aLen = a.size(), bLen = b.size();
    CK_RV rv = _pDevlib->GetPubKey(_hDev, index, a.data(), &aLen, b.data(), &bLen);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->_pDevlib->GetPubKey ERR[%#lx] (%s:%d)", "CKeyObject::ReadPubKey", rv,
                P11_SRC);
        return rv;
    }
    // A length beyond the room offered cannot describe bytes in these buffers; resizing to it
    // would pad the key with zeros.
    if (aLen > a.size() || bLen > b.size())
        return CKR_DEVICE_ERROR;
    a.resize(aLen);
    b.resize(bLen);
    first.swap(a);
    second.swap(b);
    return CKR_OK;
}

// The caller's store function decides which attributes the two parts become. The usage flags are
// touched after it succeeds, and its error is returned unchanged.
CK_RV CKeyObject::InitFromDevice(const PublicStore& store)
{
    std::vector<uint8_t> first, second;
    CK_RV rv = ReadPubKey(DevRef(), first, second);
    if (rv == CKR_OK)
        rv = store(first, second);
    if (rv == CKR_OK)
        TakeDeviceUsage();
    return rv;
}

CK_RV CKeyObject::ImportToContainer(bool isPrivate, const void* record)
{
    static const char* fn = "CKeyObject::ImportToContainer";
    if (!_pDevlib)
        return CKR_FUNCTION_FAILED;
    // A token key reaches a container by its label or its ID.
    if (!HasValue(CKA_LABEL) && !HasValue(CKA_ID)) {
        P11_LOG(LOG_ERROR, "[%s] neither CKA_LABEL nor CKA_ID (%s:%d)", fn, P11_SRC);
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // With an ID but no label, a random label is made here.
    KeyNames names;
    CK_RV rv = SettleKeyNames(*this, names);
    if (rv != CKR_OK)
        return rv;
    // The pair as generation chooses it: the encryption pair is sealed under
    // its container's signature pair, so a key that signs (or whose ID does
    // not say) starts as the signature pair, and becomes the encryption pair
    // only where that exists.
    bool decrypts = GetBool(isPrivate ? CKA_DECRYPT : CKA_ENCRYPT);
    bool signs = GetBool(isPrivate ? CKA_SIGN : CKA_VERIFY);
    // Decrypting without signing, under an unmarked ID, goes straight to the encryption pair.
    // Decrypting and signing tries the signature pair first. An ID given as "AB#1" asks for the
    // signature pair, and the retry below then does not apply.
    bool signPair = names.signPair || !decrypts || signs;
    uint32_t index = 0;
    CK_KEY_TYPE type = KeyType();
    // The ID follows the pair tried: a bare "AB" is sent as "AB#1" for the signature pair and as
    // "AB" for the encryption pair.
    auto import = [&](bool toSignPair) {
        std::vector<uint8_t> pairId = PairId(names.id, toSignPair);
        return isPrivate ? _pDevlib->ImportPriKey(_hDev, type, names.label.c_str(), pairId.data(), pairId.size(),
                                                  record, index)
                         : _pDevlib->ImportPubKey(_hDev, type, names.label.c_str(), pairId.data(), pairId.size(),
                                                  record, index);
    };
    rv = import(signPair);
    if (rv == kDevPairExists && signPair && !names.signPair && decrypts) {
        P11_LOG(LOG_DEBUG, "[%s] signature pair exists, importing the encryption pair (%s:%d)", fn, P11_SRC);
        signPair = false;
        rv = import(signPair);
    }
    // Worked out after the retry, so that the object keeps the ID of the pair that was really
    // written.
    std::vector<uint8_t> id = PairId(names.id, signPair);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->%s[%#lx] (%s:%d)", fn, isPrivate ? "ImportPriKey" : "ImportPubKey", rv,
                P11_SRC);
        return rv;
    }
    rv = StoreKeyNames(*this, names.label, id);
    if (rv == CKR_OK)
        rv = SetUlong(CKA_OBJECT_INDEX, index);
    if (rv != CKR_OK)
        return rv;
    SetDevName(_pDevlib->MadeName(_hDev, index));
    ReportPairUsage(signPair);
    return CKR_OK;
}

CPublicKeyObj::CPublicKeyObj(CK_KEY_TYPE keyType) : CKeyObject(CKO_PUBLIC_KEY, keyType)
{
    AddAttribute(CKA_SUBJECT);
    AddBool(CKA_ENCRYPT, true);
    // Usage flags start on because ReportPairUsage can later clear them but not raise them.
    AddBool(CKA_VERIFY, true);
    AddBool(CKA_VERIFY_RECOVER, true);
    AddBool(CKA_WRAP, true);
    AddBool(CKA_TRUSTED, false);
    AddAttribute(CKA_WRAP_TEMPLATE);
}

CK_RV CPublicKeyObj::DelFromToken()
{
    P11_LOG(LOG_ERROR, "[%s] a public key goes only with its container: destroy the private key (%s:%d)",
            "CPublicKeyObj::DelFromToken", P11_SRC);
    return CKR_FUNCTION_FAILED;
}

CK_RV CPublicKeyObj::ModifyPrivateAttr()
{
    return PushKeyNames();
}

CPrivateKeyObj::CPrivateKeyObj(CK_KEY_TYPE keyType) : CKeyObject(CKO_PRIVATE_KEY, keyType)
{
    // Visible only to the user unless the template says otherwise.
    AddBool(CKA_PRIVATE, true);
    AddAttribute(CKA_SUBJECT);
    AddBool(CKA_SENSITIVE, true);
    AddBool(CKA_DECRYPT, true);
    AddBool(CKA_SIGN, true);
    AddBool(CKA_SIGN_RECOVER, true);
    AddBool(CKA_UNWRAP, true);
    AddBool(CKA_EXTRACTABLE, false);
    // These two agree with the defaults above: sensitive on, extractable off.
    AddBool(CKA_ALWAYS_SENSITIVE, true);
    AddBool(CKA_NEVER_EXTRACTABLE, true);
    AddBool(CKA_WRAP_WITH_TRUSTED, false);
    AddAttribute(CKA_UNWRAP_TEMPLATE);
    AddBool(CKA_ALWAYS_AUTHENTICATE, false);
}

CK_RV CPrivateKeyObj::ModifyPrivateAttr()
{
    return PushKeyNames();
}

CK_RV CPrivateKeyObj::DelFromToken()
{
    if (!_pDevlib)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = _pDevlib->DeletePriKey(_hDev, DevRef());
    if (rv != CKR_OK)
        P11_LOG(LOG_ERROR, "[%s] ---->DeletePriKey[%#lx] (%s:%d)", "CPrivateKeyObj::DelFromToken", rv, P11_SRC);
    return rv;
}

// The mark needs at least one byte before it: "AB#1" is marked, while a bare "#1" is an ordinary
// ID, since stripping it would leave nothing.
bool EndsWithPairMark(const std::vector<uint8_t>& id)
{
    return id.size() > 2 && id[id.size() - 2] == '#' && id.back() == '1';
}

// Appends without looking for a mark already there: "AB#1" would become "AB#1#1". Callers pass a
// bare ID or test EndsWithPairMark first.
std::vector<uint8_t> PairId(const std::vector<uint8_t>& id, bool signPair)
{
    std::vector<uint8_t> out = id;
    if (signPair)
        out.insert(out.end(), {'#', '1'});
    return out;
}

// Works out the names without changing the key itself. A usable label is taken as given; without
// one, eight random bytes from the device supply it, so that path needs a device.
CK_RV SettleKeyNames(const CStorageObject& key, KeyNames& names)
{
    static const char* fn = "SettleKeyNames";
    const CP11Object::Value* label = key.GetAttribute(CKA_LABEL);
    if (label && !label->empty()) {
        // The device takes the label as text.
        if (label->size() > kMaxKeyLabel || memchr(label->data(), 0, label->size())) {
            P11_LOG(LOG_ERROR, "[%s] label of %d bytes does not fit a container (%s:%d)", fn,
                    static_cast<int>(label->size()), P11_SRC);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        names.label.assign(label->begin(), label->end());
    } else {
        uint8_t r[8];
        if (!key._pDevlib)
            return CKR_FUNCTION_FAILED;
        CK_RV rv = key._pDevlib->GenRandom(key._hDev, r, sizeof r);
        if (rv != CKR_OK)
            return rv;
        // Sixteen hex digits, three dashes and the terminator fill the 20 bytes exactly.
        char text[20];
        snprintf(text, sizeof text, "%02X%02X-%02X%02X-%02X%02X-%02X%02X", r[0], r[1], r[2], r[3], r[4], r[5], r[6],
                 r[7]);
        names.label = text;
    }
    const CP11Object::Value* id = key.GetAttribute(CKA_ID);
    if (id && !id->empty())
        names.id.assign(id->begin(), id->end());
    else
        names.id.assign(names.label.begin(), names.label.end());
    // An ID borrowed from the label is tested too, so a label "AB#1" without an ID also asks for
    // the signature pair.
    names.signPair = EndsWithPairMark(names.id);
    if (names.signPair)
        names.id.resize(names.id.size() - 2);
    // Room for the mark is kept whichever pair is meant, as the choice falls later. A marked ID of
    // kMaxKeyId bytes still fits, because its mark is already off.
    if (names.id.size() + 2 > kMaxKeyId) {
        P11_LOG(LOG_ERROR, "[%s] ID of %d bytes does not fit a container (%s:%d)", fn,
                static_cast<int>(names.id.size()), P11_SRC);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV StoreKeyNames(CP11Object& key, const std::string& label, const std::vector<uint8_t>& id)
{
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}};
    return key.SetAttribute(t, 2);
}

// The private key's names count for both halves; a label or ID on the public key is overwritten.
CK_RV CPrivateKeyObj::GenKeyPair(CPublicKeyObj& pub, bool tokenPair)
{
    static const char* fn = "CPrivateKeyObj::GenKeyPair";
    KeyNames names;
    CK_RV rv = SettleKeyNames(*this, names);
    if (rv != CKR_OK)
        return rv;
    bool decrypt = GetBool(CKA_DECRYPT), sign = GetBool(CKA_SIGN);
    // An encryption pair is sealed under its container's signature pair, so
    // it cannot come first: a pair that signs as well starts as the
    // signature pair, and becomes the encryption pair only where that exists.
    // A session pair always gets a container of its own, which goes with it.
    bool isEnc = tokenPair && !names.signPair && decrypt && !sign;
    rv = GenKeyFromDev(isEnc, names.label, PairId(names.id, !isEnc), pub);
    if (rv == kDevPairExists && !isEnc && !names.signPair && decrypt && tokenPair) {
        P11_LOG(LOG_DEBUG, "[%s] signature pair exists, making the encryption pair (%s:%d)", fn, P11_SRC);
        isEnc = true;
        rv = GenKeyFromDev(isEnc, names.label, names.id, pub);
    }
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->GenKeyFromDev[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    // The retry may have changed isEnc, so the ID is formed again before both halves store it.
    std::vector<uint8_t> id = PairId(names.id, !isEnc);
    for (CKeyObject* k : {static_cast<CKeyObject*>(this), static_cast<CKeyObject*>(&pub)}) {
        rv = StoreKeyNames(*k, names.label, id);
        if (rv != CKR_OK)
            return rv;
        k->ReportPairUsage(!isEnc);
        k->SetBool(CKA_LOCAL, true);
        // No index is stored here: the lookup relies on GenKeyFromDev having given each half its
        // own.
        k->SetDevName(_pDevlib->MadeName(_hDev, k->DeviceIndex()));
    }
    return CKR_OK;
}

// Removes a signature pair that was just made. An encryption pair is left alone, as it joined a
// container that already had a signature pair. A failed deletion is logged, since there is no
// result to return.
void CPrivateKeyObj::DropMadePair(bool isEnc, uint32_t priIndex)
{
    if (isEnc || !_pDevlib)
        return;
    CK_RV rv = _pDevlib->DeletePriKey(_hDev, priIndex);
    if (rv != CKR_OK)
        P11_LOG(LOG_ERROR, "[%s] pair %#x left on the device[%#lx] (%s:%d)", "CPrivateKeyObj::DropMadePair",
                static_cast<unsigned>(priIndex), rv, P11_SRC);
}

bool InContainer(const CP11Object& o, uint32_t number)
{
    // A data object's number counts files, not containers, so an equal number would mean nothing.
    // The cast of a null pointer gives null, and one test covers both cases.
    auto* so = dynamic_cast<const CStorageObject*>(o.GetObjClass() == CKO_DATA ? nullptr : &o);
    if (!so || !so->IsTokenObject() || so->IsCopy())
        return false;
    uint32_t index = so->DeviceIndex();
    uint32_t kind = objindex::Kind(index);
    return index != 0 && objindex::Number(index) == number &&
           (kind == objindex::kPublicKey || kind == objindex::kPrivateKey || kind == objindex::kCertificate);
}

// Gives the container that goes with this key: deleting a token's private signature key takes the
// whole container. An encryption key, a session key or a copy gives no number.
std::optional<uint32_t> DeletedContainer(const CStorageObject& o)
{
    uint32_t index = o.DeviceIndex();
    if (o.GetObjClass() != CKO_PRIVATE_KEY || !o.IsTokenObject() || o.IsCopy() ||
        objindex::Pair(index) != objindex::kSignPair)
        return std::nullopt;
    return objindex::Number(index);
}

// Handles, not pointers, are collected, so the result does not dangle when the caller removes
// objects from the list.
std::vector<CK_OBJECT_HANDLE> ContainerObjects(const std::vector<std::unique_ptr<CP11Object>>& list,
                                               uint32_t number)
{
    std::vector<CK_OBJECT_HANDLE> out;
    for (const auto& o : list)
        if (InContainer(*o, number))
            out.push_back(o->Handle());
    return out;
}
