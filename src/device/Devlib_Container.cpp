// CESafeDev: key pairs and certificates in containers. Each container has a
// record in the attribute image that gives it its label, identifier and
// number; the import of keys is in Devlib_Import.cpp.
#include <algorithm>
#include <cstring>

#include "common/Wipe.h"
#include "device/Containers.h"
#include "device/DevTxn.h"
#include "log/Log.h"

namespace cont {

namespace {

// One byte less than the field, so a name of this length still leaves a zero byte behind it for
// FieldText to stop at.
constexpr size_t kNameField = sizeof(ContAttr::name) - 1;    // SKF names live here
constexpr size_t kLabelField = sizeof(ContAttr::Label) - 1;
// The identifier may fill its whole field: idLen gives its length, so no closing zero is needed.
constexpr size_t kIdField = sizeof(ContAttr::id);
constexpr size_t kKind1Id = 30;  // a kind-1 name's identifier field: length byte and id, below 32
constexpr ULONG kBlobRoom = 2048;
// Counts the first, unnumbered attempt too: ContainerFor tries the plain name once and then the
// suffixes 1 to 3.
constexpr int kNameAttempts = 4;

// The label cut to the name field, never inside a UTF-8 sequence.
std::string CutName(const std::string& label)
{
    if (label.size() <= kNameField)
        return label;
    size_t n = kNameField;
    // label[n] is the first byte to be cut off. If it is a continuation byte (10xxxxxx), the cut
    // would split a character, so n moves back to that character's lead byte, which is then left
    // out as well. A three-byte character starting at kNameField - 1 is dropped whole, and the
    // name ends one byte short of the limit.
    while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80)
        --n;
    return label.substr(0, n);
}

// What a kind-1 name can carry without being misread when listed.
bool Kind1Text(const std::string& s, uint8_t last)
{
    // Control bytes, 0x7F and '@' are refused in every text. The upper bound is the caller's:
    // Kind1Name passes 0xFF for labels, which lets UTF-8 bytes through, and 0x7E for identifiers,
    // which keeps them to printable ASCII.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F || c > last || c == '@')
            return false;
    return true;
}

// The image also holds records of containers in other applications, since P11Attr_UpdateBelongTo
// lists every application. The functions here open the token's own application, so a record of
// another one must not be matched, even if its name or identifier is the same.
bool InTokenApp(const DevRecord& dev, const ContAttr& c)
{
    return FieldText(c.app, sizeof c.app) == dev.appName;
}

ULONG ExportPub(const CSkfApi& api, HCONTAINER h, bool sign, std::vector<uint8_t>& out)
{
    out.assign(kBlobRoom, 0);
    ULONG len = kBlobRoom;
    ULONG rv = SKF(api, SKF_ExportPublicKey, h, sign ? TRUE : FALSE, out.data(), &len);
    // The blob is cut to the length the device reported, so that HeldPairs and ContainerFor can
    // compare two blobs byte for byte. On failure, or when the reported length exceeds the buffer,
    // it comes back empty.
    out.resize(rv == SAR_OK && len <= kBlobRoom ? len : 0);
    return rv;
}

// The number a kind-1 device gave the container it lists by the record's
// name and identifier: what a rename names it by.
ULONG LearnKind1Number(CTokenStore& store, HAPPLICATION app, ContAttr& rec)
{
    std::vector<std::string> listed;
    // Switched on directly before the listing, as ListContFile does before each of its listings,
    // so that the names come back in the form ParseOneAppName splits into label, identifier and
    // numbers.
    ULONG r = SKF(store.Api(), SKF_P11UseObjIDOn, app);
    if (r == SAR_OK)
        r = store.dev_EnumCont(app, listed);
    if (r != SAR_OK)
        return r;
    const std::string name = FieldText(rec.name, sizeof rec.name), id = ContId(rec);
    for (const std::string& l : listed) {
        // Label and identifier must both match, since two containers may share a label. A listed
        // name that does not parse is passed over. With no match firstNum stays as it was and the
        // caller gets SAR_FILE_NOT_EXIST.
        if (std::optional<OneAppName> n = ParseOneAppName(l); n && n->label == name && n->id == id) {
            rec.firstNum = n->first;
            return SAR_OK;
        }
    }
    return SAR_FILE_NOT_EXIST;
}

}  // namespace

// The caller gets a copy of the image. Changes to it reach the store through OptCont, which
// patches the copy and writes the store; a copy taken before someone else's change, such as one
// made by Drop, has to be read again.
CK_RV ReadImage(CTokenStore& store, DevRecord& dev, AttrImage& image, const char* fn)
{
    CK_RV rv = store.ReadObjAttr(dev, image);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->p11_EnumCont Error . Code is : 0x%08lx (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    return CKR_OK;
}

bool RsaBitsOk(uint32_t bits)
{
    // A multiple of 8 makes bits / 8 the exact modulus length: 1024 gives 128 bytes, 2048 gives
    // 256. GetPubKey relies on this bound when it steps back from the end of the modulus field.
    return bits >= 1024 && bits <= 2048 && bits % 8 == 0;
}

bool HasSignSuffix(const CK_BYTE* id, CK_ULONG idLen)
{
    // More than two bytes are required, so an ID that is just "#1" is taken as an ordinary ID, and
    // cutting the suffix never leaves an empty one. "ab#1" has the suffix and becomes "ab".
    return id && idLen > 2 && id[idLen - 2] == '#' && id[idLen - 1] == '1';
}

// Identifiers may hold arbitrary bytes, so the log shows them as two hex digits each: the bytes 4a
// 07 become "4a07".
std::string IdText(const std::vector<uint8_t>& id)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : id) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Checks a caller's label and ID and turns them into the form that records are searched and made
// by. With dropSuffix an ID ending in "#1" selects the signature pair and loses the ending, so
// both pairs of a container share one stored ID. GenKeyPair passes false for an encryption pair,
// whose ID is then kept exactly as given.
CK_RV ParseKeyName(const DevRecord& dev, const char* label, const CK_BYTE* id, CK_ULONG idLen, bool dropSuffix,
                   KeyName& name, const char* fn)
{
    // Looks one byte past the limit at most: enough to tell that a label is too long without
    // reading all of it.
    size_t labelLen = label ? strnlen(label, kLabelField + 1) : 0;
    // A null ID counts as empty whatever length came with it; the copy into name.id below then
    // covers no bytes.
    if (!id)
        idLen = 0;
    name.signPair = dropSuffix && HasSignSuffix(id, idLen);
    if (name.signPair)
        idLen -= 2;
    // The ID is measured after the suffix went, so a signature pair's ID may be two bytes longer
    // than the field when the caller passes it.
    if (labelLen > kLabelField || idLen > kIdField) {
        P11_LOG(LOG_ERROR, "[%s] ---->label len %d or keyIDlen %d too big (%s:%d)", fn, static_cast<int>(labelLen),
                static_cast<int>(idLen), P11_SRC);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    name.label.assign(label ? label : "", labelLen);
    name.id.assign(id, id + idLen);
    if (dev.objIdFlag && !Kind1Name(name.label, std::string(name.id.begin(), name.id.end()))) {
        // A kind-1 device keeps them in the container's name: never store
        // what would come back cut or misread.
        P11_LOG(LOG_ERROR, "[%s] ---->label or keyID cannot be a kind-1 name (%s:%d)", fn, P11_SRC);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

std::string ContId(const ContAttr& c)
{
    // idLen comes from the stored image and may exceed the field, so it is capped before it
    // selects bytes. The length is passed explicitly because an identifier may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(c.id), std::min<size_t>(c.idLen, sizeof c.id));
}

bool Kind1Name(const std::string& label, const std::string& id)
{
    // The label is the record's name; the identifier's bytes must be ones
    // the device takes as an identifier.
    return label.size() <= kNameField && id.size() <= kKind1Id && Kind1Text(label, 0xFF) && Kind1Text(id, 0x7E);
}

// The rename happens through the name given to SKF_OpenContainer: firstNum tells the device which
// container is meant, while label and id are what it is to be called from now on. The record's
// firstNum must therefore be the device's own number, which LearnKind1Number finds for a new
// container. The attribute record is not changed here; that is left to the caller.
ULONG Rename(const CSkfApi& api, HAPPLICATION app, const ContAttr& rec, const std::string& label,
             const std::string& id)
{
    std::string name = OneAppObjectName(label, id, OneAppNumbers(rec.firstNum, 9));
    SkfContainer h(api);
    return SKF(api, SKF_OpenContainer, app, name.data(), h.out());
}

// The ID takes precedence over the label across the whole table: a record matching the ID wins
// even if an earlier one matches the label. If no record has the ID, the label decides, so the
// result may carry a different ID from the one asked for. An empty ID or label matches nothing,
// and among equal matches the first used entry is returned.
std::optional<ContAttr> FindByName(const AttrImage& image, const DevRecord& dev, const KeyName& name)
{
    std::vector<ContAttr> used = image.UsedConts();
    if (!name.id.empty())
        for (const ContAttr& c : used)
            if (InTokenApp(dev, c) && c.idLen == name.id.size() && memcmp(c.id, name.id.data(), c.idLen) == 0)
                return c;
    if (!name.label.empty())
        for (const ContAttr& c : used)
            if (InTokenApp(dev, c) && FieldText(c.Label, sizeof c.Label) == name.label)
                return c;
    return std::nullopt;
}

// An object's number is a table entry, and entries are reused. The remembered name guards against
// that: if entry 3 held "A" when the object was listed and holds "B" now, the object is reported
// as gone instead of standing for "B". Without a remembered name the number alone decides.
std::optional<ContAttr> FindByNumber(const AttrImage& image, const DevRecord& dev, const DevObjRef& obj)
{
    for (const ContAttr& c : image.UsedConts()) {
        if (!InTokenApp(dev, c) || c.Index != objindex::Number(obj.index))
            continue;
        if (!obj.name.empty() && FieldText(c.name, sizeof c.name) != obj.name)
            return std::nullopt;  // another container took the entry
        return c;
    }
    return std::nullopt;
}

CK_RV NotThere(const DevObjRef& obj)
{
    // A remembered name means the object was known and has since vanished, so its handle is no
    // longer valid. Without one the entry was simply not found, which is a plain device error.
    return obj.name.empty() ? DEV_ERR_SELF : CKR_OBJECT_HANDLE_INVALID;
}

// Builds the name that SKF calls find an existing or new container by. On kind 1 it is composed of
// the record's name and identifier, with ten zero bytes in the place where Rename puts its
// numbers. The zeros are part of the string, so callers pass data() of a local std::string and do
// not shorten it.
std::string SkfName(const DevRecord& dev, const ContAttr& rec)
{
    std::string name = FieldText(rec.name, sizeof rec.name);
    if (dev.objIdFlag)
        return OneAppObjectName(name, ContId(rec), std::string(10, '\0'));
    // Zero-filled after the name, as a kind-1 device would read past it.
    name.append(10, '\0');
    return name;
}

// The handle goes into out, which the caller owns. Callers declare the application before the
// container, so that on leaving the scope the container is released first.
ULONG Open(const CSkfApi& api, HAPPLICATION app, const DevRecord& dev, const ContAttr& rec, SkfContainer& out,
           const char* fn)
{
    std::string n = SkfName(dev, rec);
    ULONG rv = SKF(api, SKF_OpenContainer, app, n.data(), out.out());
    if (rv != SAR_OK)
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_OpenContainer %s ERR[%#x] (%s:%d)", fn, rec.name, rv, P11_SRC);
    return rv;
}

ULONG HeldPairs(const CSkfApi& api, HCONTAINER h, Pairs& pairs)
{
    // Both halves are asked for separately. SAR_KEYNOTFOUNTERR means only that this half is
    // absent; any other failure ends the query with pairs half filled, so callers must check the
    // result before they look at the flags.
    for (bool sign : {false, true}) {
        std::vector<uint8_t>& blob = sign ? pairs.signPub : pairs.encPub;
        ULONG rv = ExportPub(api, h, sign, blob);
        if (rv != SAR_OK && rv != SAR_KEYNOTFOUNTERR)
            return rv;
        (sign ? pairs.sign : pairs.enc) = rv == SAR_OK;
    }
    // A device that answers the encryption query with the signature key
    // has no encryption pair.
    if (pairs.enc && pairs.sign && pairs.encPub == pairs.signPub) {
        pairs.enc = false;
        pairs.encPub.clear();
    }
    return SAR_OK;
}

// A container that holds no key pair and no certificate: what a generation
// cut off between the container's creation and its keys leaves.
static bool HoldsNothing(CTokenStore& store, HAPPLICATION app, const DevRecord& dev, const ContAttr& c, const char* fn)
{
    // A true answer gets the container deleted by ReclaimEmptyContainers. Every doubt, from a
    // failed open to an unexpected code, therefore answers false and the container stays.
    SkfContainer h(store.Api());
    if (Open(store.Api(), app, dev, c, h, fn) != SAR_OK)
        return false;
    ULONG type = 0;
    if (SKF(store.Api(), SKF_GetContainerType, h.get(), &type) != SAR_OK)
        return false;
    // A container may report an algorithm and still hold no key, so for any type but empty the
    // pairs themselves are asked for.
    if (type != SKF_CONTAINER_EMPTY) {
        Pairs pairs;
        if (HeldPairs(store.Api(), h.get(), pairs) != SAR_OK || pairs.enc || pairs.sign)
            return false;
    }
    for (BOOL sign : {FALSE, TRUE}) {
        ULONG len = 0;
        ULONG r = SKF(store.Api(), SKF_ExportCertificate, h.get(), sign, nullptr, &len);
        // The null buffer asks just whether a certificate exists. The three codes listed are the
        // ones taken as "none there"; success means there is one, and any other failure leaves the
        // question open, which also keeps the container.
        if (r == SAR_OK || (r != SAR_CERTNOTFOUNTERR && r != SAR_KEYNOTFOUNTERR && r != SAR_FILE_NOT_EXIST))
            return false;
    }
    return true;
}

// With every container place taken, those left empty by interrupted
// generations give theirs back; one holding anything stays. True when one went.
static bool ReclaimEmptyContainers(CTokenStore& store, DevRecord& dev, AttrImage& image, const char* fn)
{
    // The candidates are collected first and deleted after the application is closed again,
    // because Drop opens the application itself.
    std::vector<ContAttr> empty;
    {
        OpenedApp app(store, dev);
        if (app.Result() != CKR_OK)
            return false;
        for (const ContAttr& c : image.UsedConts()) {
            // Halves staged for an import are on their way into it.
            const bool staged = FieldText(dev.staged.cont.name, sizeof dev.staged.cont.name) ==
                                FieldText(c.name, sizeof c.name);
            if (InTokenApp(dev, c) && !staged && HoldsNothing(store, app.get(), dev, c, fn))
                empty.push_back(c);
        }
    }
    bool dropped = false;
    for (const ContAttr& c : empty) {
        P11_LOG(LOG_DEBUG, "[%s] empty container %s removed (%s:%d)", fn, c.name, P11_SRC);
        // The |= runs Drop for every candidate, where a short-circuit || would stop at the first
        // success. One container that cannot be deleted does not keep the others from going.
        dropped |= Drop(store, dev, c, fn) == CKR_OK;
    }
    // Drop works on its own copy of the image, so the caller's copy still shows the freed entries
    // as used. It is read again here, and without a fresh copy the reclaim counts as failed.
    return dropped && ReadImage(store, dev, image, fn) == CKR_OK;
}

// Finds or makes the container that a pair is to be put into. An existing one is returned in
// out.rec if the wanted half is still free, and with present set if that half already holds the
// key in samePub. With no samePub any pair already there is refused, so a generation never
// replaces a key. A new container comes back with created set and its record written; the caller
// must Drop it if the key does not get in. GenKeyPair calls this inside its DevTxn, so that
// search, creation and key generation form one transaction.
CK_RV ContainerFor(CTokenStore& store, DevRecord& dev, const KeyName& name, CK_KEY_TYPE keyType, bool isEnc,
                   const std::vector<uint8_t>* samePub, Target& out, const char* fn)
{
    AttrImage image;
    CK_RV rv = ReadImage(store, dev, image, fn);
    if (rv != CKR_OK)
        return rv;
    std::optional<ContAttr> found = FindByName(image, dev, name);
    P11_LOG(LOG_DEBUG, "[%s] contExist=%d (%s:%d)", fn, found ? 1 : 0, P11_SRC);
    const ULONG wanted = keyType == CKK_RSA ? SKF_CONTAINER_RSA : SKF_CONTAINER_ECC;
    out = Target{};
    if (found) {
        OpenedApp app(store, dev);
        if (app.Result() != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->OpenApp Error . Code is : 0x%08lx (%s:%d)", fn, app.Result(), P11_SRC);
            return app.Result();
        }
        SkfContainer h(store.Api());
        if (ULONG r = Open(store.Api(), app.get(), dev, *found, h, fn); r != SAR_OK)
            return SkfRv(r);
        ULONG type = 0;
        if (ULONG r = SKF(store.Api(), SKF_GetContainerType, h.get(), &type); r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ----->SKF_GetContainerType %s ERR[%#x] (%s:%d)", fn, found->name, r, P11_SRC);
            return SkfRv(r);
        }
        // An empty container takes either algorithm; one that already has a type takes only keys
        // of that type. Adding an SM2 pair to an RSA container ends here.
        if (type != SKF_CONTAINER_EMPTY && type != wanted) {
            P11_LOG(LOG_ERROR, "[%s] alg type and key err (%s:%d)", fn, P11_SRC);
            return kRvOtherAlgorithm;
        }
        Pairs pairs;
        if (ULONG r = HeldPairs(store.Api(), h.get(), pairs); r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ----->SKF_ExportPublicKey ERR[%#x] (%s:%d)", fn, r, P11_SRC);
            return SkfRv(r);
        }
        out.rec = *found;
        if (isEnc ? pairs.enc : pairs.sign) {
            if (samePub && *samePub == (isEnc ? pairs.encPub : pairs.signPub)) {
                out.present = true;  // the same public key: nothing to write
                return CKR_OK;
            }
            P11_LOG(LOG_ERROR, "[%s] ---->param err, IsEnc:%d, keyEnc:%d, keySign:%d (%s:%d)", fn, isEnc ? 1 : 0,
                    pairs.enc ? 1 : 0, pairs.sign ? 1 : 0, P11_SRC);
            return kRvPairExists;
        }
        // Reached when the wanted half is free. A container with a signature pair only accepts the
        // encryption pair; one with no pair at all refuses it.
        if (isEnc && !pairs.sign) {
            P11_LOG(LOG_ERROR, "[%s] ---->no sign pair to seal the enc pair (%s:%d)", fn, P11_SRC);
            return SkfRv(SAR_KEYNOTFOUNTERR);
        }
        return CKR_OK;
    }
    if (isEnc) {
        // Its envelope would be sealed under a signature pair that is not there.
        P11_LOG(LOG_ERROR, "[%s] ---->no container with a sign pair to seal the enc pair (%s:%d)", fn, P11_SRC);
        return SkfRv(SAR_KEYNOTFOUNTERR);
    }
    std::optional<size_t> free = image.FreeCont();
    // The search for leftovers opens and queries containers one by one, so it is made only once
    // the table is full.
    if (!free && ReclaimEmptyContainers(store, dev, image, fn))
        free = image.FreeCont();
    if (!free) {
        P11_LOG(LOG_ERROR, "[%s] ---->container table full (%s:%d)", fn, P11_SRC);
        return CKR_DEVICE_MEMORY;
    }
    ContAttr rec{};
    // Without a label the name comes from the free entry, such as "Container3" for entry 3. A
    // label too long for the name field is cut for the name but kept whole in the Label field,
    // which is what FindByName compares.
    std::string cname = name.label.empty() ? "Container" + std::to_string(*free) : CutName(name.label);
    CopyField(rec.name, sizeof rec.name, cname);
    CopyField(rec.app, sizeof rec.app, dev.appName);
    CopyField(rec.Label, sizeof rec.Label, name.label);
    // ParseKeyName has limited the ID to the size of the field, so the copy below fits.
    rec.idLen = static_cast<uint8_t>(name.id.size());
    if (!name.id.empty())
        memcpy(rec.id, name.id.data(), name.id.size());
    {
        OpenedApp app(store, dev);
        if (app.Result() != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->OpenApp Error . Code is : 0x%08lx (%s:%d)", fn, app.Result(), P11_SRC);
            return app.Result();
        }
        std::string n = SkfName(dev, rec);
        SkfContainer h(store.Api());
        ULONG r = SKF(store.Api(), SKF_CreateContainer, app.get(), n.data(), h.out());
        // A kind-1 container keeps the name it was made with after a relabel:
        // one that wants that name as its label is made under a number and
        // then takes its label, which the device lists it by.
        for (int attempt = 1; dev.objIdFlag && r == SAR_FILE_ALREADY_EXIST && attempt < kNameAttempts; ++attempt) {
            // For the label "Key" the names tried are "Key1", "Key2" and "Key3". If the number no
            // longer fits in the field the search ends, and the SAR_FILE_ALREADY_EXIST of the last
            // attempt is reported.
            if (!CopyField(rec.name, sizeof rec.name, cname + std::to_string(attempt)))
                break;
            // The name has to be rebuilt from the changed record. From here on n stays the name
            // the container was really made under, which the deletion after a failed rename still
            // needs.
            n = SkfName(dev, rec);
            r = SKF(store.Api(), SKF_CreateContainer, app.get(), n.data(), h.out());
        }
        if (r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ----->SKF_CreateContainer %s ERR[%#x] (%s:%d)", fn, rec.name, r, P11_SRC);
            return SkfRv(r);
        }
        if (dev.objIdFlag) {
            // Renames name it by the number the device gave it.
            r = LearnKind1Number(store, app.get(), rec);
            if (r == SAR_OK && FieldText(rec.name, sizeof rec.name) != cname &&
                (r = Rename(store.Api(), app.get(), rec, cname, ContId(rec))) == SAR_OK)
                CopyField(rec.name, sizeof rec.name, cname);
            if (r != SAR_OK) {
                P11_LOG(LOG_ERROR, "[%s] ----->container %s not named ERR[%#x] (%s:%d)", fn, rec.name, r, P11_SRC);
                // The handle is released before the container is deleted. Nothing has been
                // recorded yet: left on the device, the container would get a record of its own
                // from AddMissingRecords at a later reconciliation and appear as an object.
                h.reset();
                SKF(store.Api(), SKF_DeleteContainer, app.get(), n.data());
                return SkfRv(r);
            }
        }
    }
    // The record is written with the application closed: a first write of
    // the image file opens it itself.
    rv = store.OptCont(ATTR_CREATE, dev, rec, image);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->p11_OptCont CREATE Error . Code is : 0x%08lx (%s:%d)", fn, rv, P11_SRC);
        // Without a record the container cannot be found by label or ID, so it is taken back. The
        // result of the deletion is not looked at: the caller gets the error of the failed record.
        OpenedApp app(store, dev);
        if (app.Result() == CKR_OK) {
            std::string n = SkfName(dev, rec);
            SKF(store.Api(), SKF_DeleteContainer, app.get(), n.data());
        }
        return rv;
    }
    // OptCont has put the entry it took into rec.Index, which callers build their object numbers
    // from.
    out.rec = rec;
    out.created = true;
    return CKR_OK;
}

// Deletes the container first and its record second. If the device refuses, the record still
// describes what is there; if only the record fails, a second call finds the container gone and
// goes on to the record. The application is opened here, so callers close theirs beforehand, and
// image copies they hold are out of date afterwards.
CK_RV Drop(CTokenStore& store, DevRecord& dev, const ContAttr& rec, const char* fn)
{
    {
        OpenedApp app(store, dev);
        if (app.Result() != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->OpenApp Error . Code is : 0x%08lx (%s:%d)", fn, app.Result(), P11_SRC);
            return app.Result();
        }
        std::string n = SkfName(dev, rec);
        ULONG r = SKF(store.Api(), SKF_DeleteContainer, app.get(), n.data());
        // One already gone needs only its record removed.
        if (r != SAR_OK && r != SAR_FILE_NOT_EXIST) {
            P11_LOG(LOG_ERROR, "[%s] ----->SKF_DeleteContainer %s ERR[%#x] (%s:%d)", fn, rec.name, r, P11_SRC);
            return SkfRv(r);
        }
    }
    // Halves staged for it have nowhere to go.
    if (FieldText(dev.staged.cont.name, sizeof dev.staged.cont.name) == FieldText(rec.name, sizeof rec.name))
        dev.staged.Clear();
    AttrImage image;
    CK_RV rv = store.ReadObjAttr(dev, image);
    // OptCont zeroes the record it is given on a delete, so it gets a copy. GenKeyPair and
    // DeletePriKey still hold the original, and DeletePriKey reads its Index afterwards.
    ContAttr gone = rec;
    if (rv == CKR_OK)
        rv = store.OptCont(ATTR_DELETE, dev, gone, image);
    if (rv != CKR_OK)
        P11_LOG(LOG_ERROR, "[%s] ---->p11_OptCont DELETE Error . Code is : 0x%08lx (%s:%d)", fn, rv, P11_SRC);
    return rv;
}

// Opens the container an object number stands for and leaves it open in oc, with the application,
// for as long as the caller keeps oc. NoRecord is kept apart from Error so that the delete calls
// can treat a missing container as work already done. In both cases rv holds the code for callers
// that make no such difference.
Found OpenByNumber(CTokenStore& store, DevRecord& dev, const DevObjRef& obj, OpenedCont& oc, CK_RV& rv,
                   const char* fn)
{
    std::optional<ContAttr> rec;
    // With a remembered name the image need not be read, because outside kind 1 the name alone
    // opens the container. A kind-1 name also contains the identifier, which only the record has.
    if (!obj.name.empty() && !dev.objIdFlag) {
        // The container of that name is the object; one that is gone fails to open.
        ContAttr byName{};
        if (CopyField(byName.name, sizeof byName.name, obj.name) &&
            CopyField(byName.app, sizeof byName.app, dev.appName)) {
            // This record holds just the name, the application and the number. Label and
            // identifier stay empty, so callers must not take them from oc.rec.
            byName.Index = static_cast<uint8_t>(objindex::Number(obj.index));
            rec = byName;
        }
    } else {
        AttrImage image;
        rv = cont::ReadImage(store, dev, image, fn);
        if (rv != CKR_OK)
            return Found::Error;
        rec = cont::FindByNumber(image, dev, obj);
    }
    if (!rec) {
        P11_LOG(LOG_ERROR, "[%s] Index=%d container not found (%s:%d)", fn,
                static_cast<int>(objindex::Number(obj.index)), P11_SRC);
        rv = NotThere(obj);
        return Found::NoRecord;
    }
    oc.rec = *rec;
    if (oc.app.Result() != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->OpenApp Error . Code is : 0x%08lx (%s:%d)", fn, oc.app.Result(), P11_SRC);
        rv = oc.app.Result();
        return Found::Error;
    }
    ULONG r = cont::Open(store.Api(), oc.app.get(), dev, oc.rec, oc.h, fn);
    if (r == SAR_FILE_NOT_EXIST) {
        // The record or the remembered name was there but the container is not. This too counts as
        // NoRecord; only a caller that knew the object by name is told that its handle is invalid.
        rv = obj.name.empty() ? SkfRv(r) : CKR_OBJECT_HANDLE_INVALID;
        return Found::NoRecord;
    }
    if (r != SAR_OK) {
        rv = SkfRv(r);
        return Found::Error;
    }
    rv = CKR_OK;
    return Found::Yes;
}

}  // namespace cont

namespace {

uint32_t PairOf(bool isEnc)
{
    return isEnc ? objindex::kEncPair : objindex::kSignPair;
}

bool IsSignIndex(uint32_t index)
{
    return objindex::Pair(index) == objindex::kSignPair;
}

void PutField(CK_BYTE_PTR out, CK_ULONG_PTR outLen, const uint8_t* p, size_t n)
{
    memcpy(out, p, n);
    *outLen = n;
}

}  // namespace

// A signature pair is generated by the device inside its container. An encryption pair is
// generated outside any container and brought in through dev_ImportKeyPair, sealed under the
// container's signature pair, so the signature pair has to be made first. The two index outputs
// are set only on success.
CK_RV CESafeDev::GenKeyPair(DevHandle hDev, CK_KEY_TYPE keyType, CK_BBOOL isEnc, CK_ULONG bits, const char* label,
                            const CK_BYTE* pID, CK_ULONG ulIDLen, uint32_t& pubIndex, uint32_t& priIndex)
{
    static const char* fn = "CESafeDev::GenKeyPair";
    P11_IN(fn);
    auto& dev = *static_cast<DevRecord*>(hDev);
    const bool enc = isEnc != CK_FALSE;
    cont::KeyName name;
    // The caller names the pair; a signature pair's ID carries "#1".
    CK_RV rv = cont::ParseKeyName(dev, label, pID, ulIDLen, !enc, name, fn);
    if (rv != CKR_OK)
        return rv;
    if (keyType != CKK_RSA && keyType != CKK_SM2)
        return cont::kRvBadKeyType;
    // The size is checked for RSA alone; for SM2 the bits argument is not used.
    if (keyType == CKK_RSA && !cont::RsaBitsOk(static_cast<uint32_t>(bits))) {
        P11_LOG(LOG_ERROR, "[%s] ---->rsa bits %lu (%s:%d)", fn, bits, P11_SRC);
        return CKR_KEY_SIZE_RANGE;
    }
    P11_LOG(LOG_INFO, "[%s] label=%s keyID=%s %s IsEnc=%d (%s:%d)", fn, name.label.c_str(),
            cont::IdText(name.id).c_str(), keyType == CKK_RSA ? "RSA" : "SM2", enc ? 1 : 0, P11_SRC);

    // The transaction starts after the arguments have been checked, so a bad request never takes
    // the device lock. It stays open to the end, covering the clean-up after a failure as well.
    DevTxn txn(_store, dev, fn);
    if (txn.Result() != CKR_OK)
        return txn.Result();
    cont::Target target;
    rv = cont::ContainerFor(_store, dev, name, keyType, enc, nullptr, target, fn);
    if (rv != CKR_OK)
        return rv;
    if (!enc) {
        OpenedApp app(_store, dev);
        SkfContainer h(_api);
        // If the application did not open, r is only a placeholder; the application's own result
        // is tested first, below.
        ULONG r = app.Result() == CKR_OK ? cont::Open(_api, app.get(), dev, target.rec, h, fn) : SAR_OK;
        if (app.Result() != CKR_OK)
            rv = app.Result();
        else if (r != SAR_OK)
            rv = SkfRv(r);
        else if (keyType == CKK_RSA) {
            RSAPUBLICKEYBLOB pub{};
            r = SKF(_api, SKF_GenRSAKeyPair, h.get(), static_cast<ULONG>(bits), &pub);
            if (r != SAR_OK)
                P11_LOG(LOG_ERROR, "[%s] ----->SKF_GenRSAKeyPair ERR[%#x] (%s:%d)", fn, r, P11_SRC);
            else
                P11_LOG(LOG_DEBUG, "[%s] gen rsa sign ok (%s:%d)", fn, P11_SRC);
            rv = SkfRv(r);
        } else {
            ECCPUBLICKEYBLOB pub{};
            r = SKF(_api, SKF_GenECCKeyPair, h.get(), SGD_SM2_1, &pub);
            if (r != SAR_OK)
                P11_LOG(LOG_ERROR, "[%s] ----->SKF_GenECCKeyPair ERR[%#x] (%s:%d)", fn, r, P11_SRC);
            else
                P11_LOG(LOG_DEBUG, "[%s] gen sm2 sign ok (%s:%d)", fn, P11_SRC);
            rv = SkfRv(r);
        }
    } else if (keyType == CKK_RSA) {
        // The private key is in this program's memory from its generation to its import, so its
        // holder lives no longer than this branch.
        zd::Wiped<RSAPRIVATEKEYBLOB> pri;
        ULONG r = SKF(_api, SKF_GenExtRSAKey, dev.hDev, static_cast<ULONG>(bits), &pri.v);
        if (r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_GenExtRSAKey enc Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
            rv = SkfRv(r);
        } else if (pri.v.BitLen != bits) {
            // The device must return the size asked for, the one that passed RsaBitsOk. A request
            // for 2048 bits answered with 1024 ends here, before anything is imported.
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_GenExtRSAKey gave %u bits (%s:%d)", fn, pri.v.BitLen, P11_SRC);
            rv = DEV_ERR_SELF;
        } else {
            rv = dev_ImportKeyPair(dev, target.rec, CKK_RSA, true, nullptr, 0,
                                   reinterpret_cast<const uint8_t*>(&pri.v), sizeof pri.v);
            if (rv != CKR_OK)
                P11_LOG(LOG_ERROR, "[%s] ---->dev_ImportKeyPair rsa enc Error . Code is : 0x%08lx (%s:%d)", fn, rv,
                        P11_SRC);
            else
                P11_LOG(LOG_DEBUG, "[%s] gen rsa enc ok (%s:%d)", fn, P11_SRC);
        }
    } else {
        zd::Wiped<ECCPRIVATEKEYBLOB> pri;
        ECCPUBLICKEYBLOB pub{};
        rv = cont::DF_GenExtECCKey(pri.v, pub);
        if (rv != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->DF_GenExtECCKey enc Error . Code is : 0x%08lx (%s:%d)", fn, rv, P11_SRC);
        } else {
            // SM2 hands over the public and the private blob, where RSA passes only the private
            // one.
            rv = dev_ImportKeyPair(dev, target.rec, CKK_SM2, true, reinterpret_cast<const uint8_t*>(&pub), sizeof pub,
                                   reinterpret_cast<const uint8_t*>(&pri.v), sizeof pri.v);
            if (rv != CKR_OK)
                P11_LOG(LOG_ERROR, "[%s] ---->dev_ImportKeyPair sm2 enc Error . Code is : 0x%08lx (%s:%d)", fn, rv,
                        P11_SRC);
            else
                P11_LOG(LOG_DEBUG, "[%s] gen sm2 enc ok (%s:%d)", fn, P11_SRC);
        }
    }
    // ContainerFor refuses an encryption pair without an existing container, so created can be set
    // only for a signature pair. A failed encryption import thus leaves the container and its
    // signature pair in place. The first error is returned, whatever becomes of the clean-up.
    if (rv != CKR_OK) {
        // A container made for this pair goes with it.
        if (target.created)
            cont::Drop(_store, dev, target.rec, fn);
        return rv;
    }
    // Noted only once the key is in. DropGoneRecords clears the note when it removes the entry's
    // record, so the name stands for what this program put there.
    dev.madeConts[target.rec.Index] = FieldText(target.rec.name, sizeof target.rec.name);
    // Both numbers name the same pair and entry and differ only in the object class.
    pubIndex = objindex::Make(PairOf(enc), objindex::kPublicKey, target.rec.Index);
    priIndex = objindex::Make(PairOf(enc), objindex::kPrivateKey, target.rec.Index);
    P11_RETURN(fn);
    return CKR_OK;
}

// Returns the two halves of a public key: modulus and exponent for RSA, the X and Y coordinates
// for SM2. The pair part of the object number chooses between signature and encryption key.
CK_RV CESafeDev::GetPubKey(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pFirst, CK_ULONG_PTR pulFirst,
                           CK_BYTE_PTR pSecond, CK_ULONG_PTR pulSecond)
{
    const uint32_t index = obj.index;
    static const char* fn = "CESafeDev::GetPubKey";
    P11_IN(fn);
    auto& dev = *static_cast<DevRecord*>(hDev);
    cont::OpenedCont oc(_store, dev);
    CK_RV rv = CKR_OK;
    if (cont::OpenByNumber(_store, dev, obj, oc, rv, fn) != cont::Found::Yes)
        return rv;
    ULONG type = 0;
    if (ULONG r = SKF(_api, SKF_GetContainerType, oc.h.get(), &type); r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_GetContainerType %s ERR[%#x] (%s:%d)", fn, oc.rec.name, r, P11_SRC);
        return SkfRv(r);
    }
    P11_LOG(LOG_DEBUG, "[%s] contType:[%#x] (%s:%d)", fn, type, P11_SRC);
    if (type != SKF_CONTAINER_RSA && type != SKF_CONTAINER_ECC) {
        P11_LOG(LOG_ERROR, "[%s] Container Type is empty %d (%s:%d)", fn, static_cast<int>(type), P11_SRC);
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    const bool sign = IsSignIndex(index);
    uint8_t blob[2048] = {};
    ULONG len = sizeof blob;
    if (ULONG r = SKF(_api, SKF_ExportPublicKey, oc.h.get(), sign ? TRUE : FALSE, blob, &len); r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_ExportPublicKey %s ERR[%#x] (%s:%d)", fn, sign ? "Sign" : "Enc", r, P11_SRC);
        return SkfRv(r);
    }
    // Sizes come from the device: checked before they select any bytes.
    if (type == SKF_CONTAINER_RSA) {
        RSAPUBLICKEYBLOB pub;
        if (len != sizeof pub) {
            P11_LOG(LOG_ERROR, "[%s] rsa blob of %u bytes (%s:%d)", fn, len, P11_SRC);
            return DEV_ERR_SELF;
        }
        // Copied instead of cast, because a byte array need not be aligned for the blob's type.
        memcpy(&pub, blob, sizeof pub);
        if (!cont::RsaBitsOk(pub.BitLen)) {
            P11_LOG(LOG_ERROR, "[%s] rsa BitLen %u (%s:%d)", fn, pub.BitLen, P11_SRC);
            return DEV_ERR_SELF;
        }
        // The modulus sits at the end of its field, so a shorter key starts further in: for 1024
        // bits k is 128 and the last 128 bytes are taken.
        size_t k = pub.BitLen / 8;
        PutField(pFirst, pulFirst, pub.Modulus + sizeof pub.Modulus - k, k);
        // The exponent as the device holds it, without its leading zeros.
        size_t z = 0;
        // Stops before the last byte, so at least one byte is always returned, even if all are
        // zero. For 00 01 00 01 z ends at 1 and the result is the three bytes 01 00 01.
        while (z + 1 < sizeof pub.PublicExponent && pub.PublicExponent[z] == 0)
            ++z;
        PutField(pSecond, pulSecond, pub.PublicExponent + z, sizeof pub.PublicExponent - z);
        P11_LOG(LOG_DEBUG, "[%s] keylen=%d (%s:%d)", fn, static_cast<int>(k), P11_SRC);
    } else {
        ECCPUBLICKEYBLOB pub;
        if (len != sizeof pub) {
            P11_LOG(LOG_ERROR, "[%s] ecc blob of %u bytes (%s:%d)", fn, len, P11_SRC);
            return DEV_ERR_SELF;
        }
        memcpy(&pub, blob, sizeof pub);
        if (pub.BitLen != cont::kEccBits) {
            P11_LOG(LOG_ERROR, "[%s] ecc BitLen %u (%s:%d)", fn, pub.BitLen, P11_SRC);
            return DEV_ERR_SELF;
        }
        // Each coordinate field is wider than the curve needs: the value is the 32 bytes that
        // follow the first 32.
        PutField(pFirst, pulFirst, pub.XCoordinate + 32, 32);
        PutField(pSecond, pulSecond, pub.YCoordinate + 32, 32);
    }
    P11_RETURN(fn);
    return CKR_OK;
}

// Deleting the signature key removes the container with everything in it; a request for the
// encryption key never deletes anything. After the signature key is gone, deleting the encryption
// key gives CKR_OK if the object carries no remembered name, and CKR_OBJECT_HANDLE_INVALID if it
// does.
CK_RV CESafeDev::DeletePriKey(DevHandle hDev, const DevObjRef& obj)
{
    static const char* fn = "CESafeDev::DeletePriKey";
    P11_IN(fn);
    auto& dev = *static_cast<DevRecord*>(hDev);
    DevTxn txn(_store, dev, fn);
    if (txn.Result() != CKR_OK)
        return txn.Result();
    if (!IsSignIndex(obj.index)) {
        // SKF deletes whole containers only: the encryption half goes with
        // its signature half, never alone. Nothing left: nothing to refuse,
        // unless this program knew it there (another program took it).
        cont::OpenedCont oc(_store, dev);
        CK_RV rv = CKR_OK;
        cont::Found f = cont::OpenByNumber(_store, dev, obj, oc, rv, fn);
        if (f == cont::Found::NoRecord)
            return obj.name.empty() ? CKR_OK : rv;
        if (f == cont::Found::Error)
            return rv;
        cont::Pairs pairs;
        if (ULONG r = cont::HeldPairs(_api, oc.h.get(), pairs); r != SAR_OK)
            return SkfRv(r);
        // The container is there without an encryption pair, so what the caller wants is already
        // the case.
        if (!pairs.enc)
            return CKR_OK;
        P11_LOG(LOG_ERROR, "[%s] an enc key goes only with its container (%s:%d)", fn, P11_SRC);
        return CKR_FUNCTION_FAILED;
    }
    AttrImage image;
    CK_RV rv = cont::ReadImage(_store, dev, image, fn);
    if (rv != CKR_OK)
        return rv;
    // The signature path looks up the full record instead of opening the container, as Drop needs
    // the record and opens the application itself.
    std::optional<ContAttr> rec = cont::FindByNumber(image, dev, obj);
    if (!rec) {
        P11_LOG(LOG_ERROR, "[%s] Index=%d container not found (%s:%d)", fn,
                static_cast<int>(objindex::Number(obj.index)), P11_SRC);
        return cont::NotThere(obj);
    }
    // The whole container goes, both pairs and their certificates.
    rv = cont::Drop(_store, dev, *rec, fn);
    if (rv != CKR_OK)
        return rv;
    dev.madeConts[rec->Index].clear();
    P11_RETURN(fn);
    return CKR_OK;
}

CK_RV CESafeDev::ReadCert(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pOut, CK_ULONG_PTR pulLen)
{
    const uint32_t index = obj.index;
    static const char* fn = "CESafeDev::ReadCert";
    P11_IN(fn);
    auto& dev = *static_cast<DevRecord*>(hDev);
    cont::OpenedCont oc(_store, dev);
    CK_RV rv = CKR_OK;
    if (cont::OpenByNumber(_store, dev, obj, oc, rv, fn) != cont::Found::Yes)
        return rv;
    const bool sign = IsSignIndex(index);
    // CK_ULONG may be 64 bits wide while the SKF length has 32. A plain cast would turn a capacity
    // of 0x100000000 into 0; capped, it stays the largest length SKF can express.
    ULONG len = *pulLen > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(*pulLen);
    ULONG r = SKF(_api, SKF_ExportCertificate, oc.h.get(), sign ? TRUE : FALSE, pOut, &len);
    if (r == SAR_BUFFER_TOO_SMALL) {
        *pulLen = len;
        // The length the device asks for is passed back, so the caller can repeat the call with a
        // larger buffer.
        return CKR_BUFFER_TOO_SMALL;
    }
    if (r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_ExportCertificate bSign=%d. Error Code : 0x%08x (%s:%d)", fn, sign ? 1 : 0, r,
                P11_SRC);
        return SkfRv(r);
    }
    *pulLen = len;
    P11_RETURN(fn);
    return CKR_OK;
}

// Puts a certificate beside an existing key pair, found by ID and then by label; no container is
// made for it. An ID ending in "#1" aims at the signature pair, one without it at the encryption
// pair, unless the container has no such pair and the fallback below applies.
CK_RV CESafeDev::WriteCert(DevHandle hDev, const char* label, const CK_BYTE* pID, CK_ULONG ulIDLen,
                           const CK_BYTE* pCert, CK_ULONG ulCertLen, uint32_t& index)
{
    static const char* fn = "CESafeDev::WriteCert";
    P11_IN(fn);
    auto& dev = *static_cast<DevRecord*>(hDev);
    // What the certificate objects read back in one go.
    constexpr CK_ULONG kMaxCert = 2000;
    if (!pCert || ulCertLen == 0 || ulCertLen > kMaxCert) {
        P11_LOG(LOG_ERROR, "[%s] ---->certificate of %lu bytes (%s:%d)", fn, ulCertLen, P11_SRC);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    cont::KeyName name;
    CK_RV rv = cont::ParseKeyName(dev, label, pID, ulIDLen, true, name, fn);
    if (rv != CKR_OK)
        return rv;
    DevTxn txn(_store, dev, fn);
    if (txn.Result() != CKR_OK)
        return txn.Result();
    AttrImage image;
    rv = cont::ReadImage(_store, dev, image, fn);
    if (rv != CKR_OK)
        return rv;
    std::optional<ContAttr> rec = cont::FindByName(image, dev, name);
    if (!rec) {
        // A certificate lives in the container of its key pair; with no pair
        // of that ID there is nowhere to keep it.
        P11_LOG(LOG_ERROR, "[%s] container not found (%s:%d)", fn, P11_SRC);
        return CKR_TEMPLATE_INCONSISTENT;
    }
    {
        OpenedApp app(_store, dev);
        if (app.Result() != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->OpenApp Error . Code is : 0x%08lx (%s:%d)", fn, app.Result(), P11_SRC);
            return app.Result();
        }
        SkfContainer h(_api);
        if (ULONG r = cont::Open(_api, app.get(), dev, *rec, h, fn); r != SAR_OK)
            return SkfRv(r);
        // The ID without "#1" names the encryption pair. A container that has
        // only its signature pair, still without a certificate, takes it
        // there, where it lists again: as the certificate of a missing pair
        // it would never be seen.
        if (!name.signPair) {
            cont::Pairs pairs;
            ULONG certLen = 0;
            // The certificate moves to the signature pair only when every condition is clearly
            // met. If the pairs cannot be read, it stays with the encryption half; and since only
            // SAR_CERTNOTFOUNTERR counts as "no certificate", this fallback does not replace a
            // signature certificate that is already there.
            if (cont::HeldPairs(_api, h.get(), pairs) == SAR_OK && !pairs.enc && pairs.sign &&
                SKF(_api, SKF_ExportCertificate, h.get(), TRUE, nullptr, &certLen) == SAR_CERTNOTFOUNTERR)
                name.signPair = true;
        }
        ULONG r = SKF(_api, SKF_ImportCertificate, h.get(), name.signPair ? TRUE : FALSE, const_cast<CK_BYTE*>(pCert),
                      static_cast<ULONG>(ulCertLen));
        if (r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_ImportCertificate bSign=%d. Error Code : 0x%08x (%s:%d)", fn,
                    name.signPair ? 1 : 0, r, P11_SRC);
            return SkfRv(r);
        }
    }
    dev.madeConts[rec->Index] = FieldText(rec->name, sizeof rec->name);
    // signPair may have been changed by the fallback above, so the number returned names the half
    // that really took the certificate, not the one the ID asked for.
    index = objindex::Make(PairOf(!name.signPair), objindex::kCertificate, rec->Index);
    P11_RETURN(fn);
    return CKR_OK;
}

// Succeeds only when there is nothing left to delete. A certificate still on the device is
// refused; it disappears when DeletePriKey removes the container through the signature key.
CK_RV CESafeDev::DeleteCert(DevHandle hDev, const DevObjRef& obj)
{
    static const char* fn = "CESafeDev::DeleteCert";
    P11_IN(fn);
    const uint32_t index = obj.index;
    auto& dev = *static_cast<DevRecord*>(hDev);
    cont::OpenedCont oc(_store, dev);
    CK_RV rv = CKR_OK;
    cont::Found f = cont::OpenByNumber(_store, dev, obj, oc, rv, fn);
    if (f == cont::Found::NoRecord)
        return obj.name.empty() ? CKR_OK : rv;  // its container is gone, and the certificate with it
    if (f == cont::Found::Error)
        return rv;
    ULONG len = 0;
    // The null buffer asks only whether the certificate exists; its length is not used.
    ULONG r = SKF(_api, SKF_ExportCertificate, oc.h.get(), IsSignIndex(index) ? TRUE : FALSE, nullptr, &len);
    if (r == SAR_CERTNOTFOUNTERR)
        return CKR_OK;
    if (r != SAR_OK)
        return SkfRv(r);
    // SKF has no way to remove a certificate: it goes only with its container.
    P11_LOG(LOG_ERROR, "[%s] a certificate goes only with its container (%s:%d)", fn, P11_SRC);
    return CKR_FUNCTION_FAILED;
}
