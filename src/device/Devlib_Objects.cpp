// CESafeDev: token objects as the device describes them (the key halves and
// certificates of the containers, the data objects), and data objects, which
// are SKF files whose other attributes live in the attribute image.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device/Containers.h"
#include "device/DevTxn.h"
#include "device/ESafeDev.h"
#include "log/Log.h"

namespace {

constexpr size_t kPubBlobRoom = 4096;
constexpr size_t kMaxFileLabel = sizeof(FileAttr::Label) - 1;
constexpr size_t kMaxFileId = sizeof(FileAttr::ObjectID);
constexpr size_t kMaxContLabel = sizeof(ContAttr::Label) - 1;
constexpr size_t kMaxContId = sizeof(ContAttr::id);
constexpr int kNameAttempts = 4;
constexpr const char* kAttrFileName = "P11_Attr_V1";
// SKF names need a first character; a data object without a label gets this.
constexpr const char* kUnnamedFile = "data";
// Bound on a file the module reads into memory.
constexpr ULONG kMaxKeptFile = 1u << 20;
// The longest value a data object may take: below what the module reads
// back, so that everything written can be read again.
constexpr uint64_t kMaxFileSize = kMaxKeptFile - 1;
// The identifier a kind-1 file carries until its value is in: a listed name
// with an at sign in its identifier field is of no form a listing takes, so
// no program shows the file as an object before it is whole.
constexpr const char* kUnfilledId = "@";

static_assert(sizeof(DevObjInfo::ID) >= sizeof(ContAttr::id) + 2, "room for the identifier and \"#1\"");
static_assert(sizeof(DevObjInfo::Label) > kMaxContLabel);
static_assert(sizeof(UKDataObj::ObjectID) > kMaxFileId);

DevRecord& Rec(DevHandle h)
{
    return *static_cast<DevRecord*>(h);
}

std::string Bytes(const void* p, size_t n)
{
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

// A text up to its first zero byte.
std::string UpToZero(const void* p, size_t n)
{
    std::string s = Bytes(p, n);
    s.resize(strnlen(s.c_str(), s.size()));
    return s;
}

std::string FileId(const FileAttr& f)
{
    return Bytes(f.ObjectID, std::min<size_t>(f.idLen, sizeof f.ObjectID));
}

template <typename RecT>
bool OfToken(const RecT& r, const DevRecord& dev)
{
    return FieldText(r.app, sizeof r.app) == dev.appName;
}

// The attribute image for one operation; a failure is logged as the read
// of the table named.
CK_RV ReadImage(CTokenStore& store, DevRecord& dev, AttrImage& image, const char* fn, const char* what,
                const SrcLoc& loc = SrcLoc::current())
{
    CK_RV rv = store.ReadObjAttr(dev, image);
    if (rv == CKR_OK)
        return rv;
    P11_LOG(LOG_ERROR, "[%s] ---->%s Error . Code is : 0x%08lx (%s:%d)", fn, what, rv, P11_AT(loc));
    return rv;
}

// OpenApp's result for the operation fn, its failure logged.
CK_RV Opened(const OpenedApp& app, const char* fn, const SrcLoc& loc = SrcLoc::current())
{
    if (app.Result() != CKR_OK)
        P11_LOG(LOG_ERROR, "[%s] ---->OpenApp Error . Code is : 0x%08lx (%s:%d)", fn, app.Result(), P11_AT(loc));
    return app.Result();
}

// An SKF call that failed on the object named: logged, its code returned.
CK_RV SkfFailed(const char* fn, const char* call, const char* name, ULONG r, const SrcLoc& loc = SrcLoc::current())
{
    P11_LOG(LOG_ERROR, "[%s] ---->%s %s Error . Code is : 0x%08x (%s:%d)", fn, call, name, r, P11_AT(loc));
    return SkfRv(r);
}

// Rights of a data object's file: a private one is the user's alone.
ULONG FileRights(bool isPrivate)
{
    return isPrivate ? SECURE_USER_ACCOUNT : SECURE_ANYONE_ACCOUNT;
}

// A plain name in a zero-filled end: a kind-1 device looks past the terminator.
std::string PlainName(const std::string& name)
{
    return name + std::string(2, '\0');
}

// The SKF name of a file for reading, writing and deleting; unfilled: a
// kind-1 file made and not yet given its record's identifier.
std::string FileSkfName(const DevRecord& dev, const FileAttr& f, bool unfilled = false)
{
    std::string name = FieldText(f.name, sizeof f.name);
    return dev.objIdFlag ? OneAppObjectName(name, unfilled ? kUnfilledId : FileId(f), "") : PlainName(name);
}

// The SKF name that creates a file: on a kind-1 device it carries the flags
// and the unfilled identifier.
std::string FileCreateName(const DevRecord& dev, const std::string& name, bool isPrivate, bool isModifiable)
{
    return dev.objIdFlag ? OneAppObjectName(name, kUnfilledId, OneAppNumbers(isPrivate, isModifiable))
                         : PlainName(name);
}

// The label a kind-1 device lists a file by: its record's, or without one
// the name it shows.
std::string ListedLabel(const FileAttr& f)
{
    std::string label = FieldText(f.Label, sizeof f.Label);
    return label.empty() ? FieldText(f.name, sizeof f.name) : label;
}

// The name of a file's try number attempt at base: base, base1, base2, ...;
// empty for one no data object can have (the image's own file, a name its
// record cannot hold).
std::string TryName(const std::string& base, int attempt)
{
    std::string name = attempt ? base + std::to_string(attempt) : base;
    return name == kAttrFileName || name.size() >= sizeof(FileAttr::name) ? std::string() : name;
}

// Tells a kind-1 device a file's new label and identifier: a write naming
// the old attributes and then the new ones.
ULONG RenameOnDevice(const CSkfApi& api, HAPPLICATION hApp, const std::string& fromName, const std::string& fromId,
                     const std::string& toLabel, const std::string& toId, AttrImage& image)
{
    std::string newBlock = OneAppObjectName(toLabel, toId, "");
    newBlock.resize(newBlock.size() - 2);  // the blocks follow each other
    std::string name = OneAppObjectName(fromName, fromId, newBlock);
    return SKF(api, SKF_WriteFile, hApp, name.data(), 0, image.data(), static_cast<ULONG>(image.size()));
}

// Shows a filled kind-1 file, made under the name made, as the object of
// record f: the device lists it by f's label and identifier from then on.
// A file keeps the name it was made with, so a label may be free where that
// name is taken. f.name: the label it is listed by.
ULONG ShowKind1File(const CSkfApi& api, HAPPLICATION app, FileAttr& f, const std::string& made, AttrImage& image)
{
    const std::string listed = ListedLabel(f);
    ULONG r = RenameOnDevice(api, app, made, kUnfilledId, listed, FileId(f), image);
    if (r == SAR_OK)
        CopyField(f.name, sizeof f.name, listed);
    return r;
}

// Deletes the kind-1 files that were made and never shown (their program
// killed or the key pulled before the value was in); under the device lock
// no other program is writing one.
void DropUnfilledFiles(CTokenStore& store, HAPPLICATION app, const char* fn)
{
    std::string mark = "@";
    mark += static_cast<char>(strlen(kUnfilledId));
    mark += kUnfilledId;
    mark += "@OneApp@";
    std::vector<std::string> names;
    SKF(store.Api(), SKF_P11UseObjIDOn, app);
    if (store.dev_EnumFile(app, names) != SAR_OK)
        return;
    for (const std::string& listed : names) {
        const size_t at = listed.find('@');
        if (at == 0 || at == std::string::npos || listed.compare(at, mark.size(), mark) != 0)
            continue;
        std::string name = OneAppObjectName(listed.substr(0, at), kUnfilledId, "");
        ULONG r = SKF(store.Api(), SKF_DeleteFile, app, name.data());
        P11_LOG(r == SAR_OK ? LOG_DEBUG : LOG_ERROR, "[%s] unfilled file %s removed [%#x] (%s:%d)", fn,
                listed.substr(0, at).c_str(), r, P11_SRC);
    }
}

// Whether a kind-1 device can keep this label and identifier in a file's
// name, so that its listing gives them back unchanged; logged when not.
// Other devices keep them in the image.
bool FitsKind1Name(const DevRecord& dev, const std::string& label, const std::string& id, const char* fn)
{
    if (!dev.objIdFlag || cont::Kind1Name(label, id))
        return true;
    P11_LOG(LOG_ERROR, "[%s] ---->label or objID cannot be a kind-1 name (%s:%d)", fn, P11_SRC);
    return false;
}

// The SKF code of a file creation as this layer answers it.
CK_RV CreateRv(ULONG r)
{
    return r == SAR_NO_ROOM ? CKR_DEVICE_MEMORY : SkfRv(r);
}

// Frees the record of a file no longer being written.
void BlankFileRecord(CTokenStore& store, DevRecord& dev, AttrImage& image, size_t entry, const char* fn)
{
    if (CK_RV rv = store.PutFileRecord(dev, image, entry, FileAttr{}); rv != CKR_OK)
        P11_LOG(LOG_ERROR, "[%s] ---->entry %d kept its record [%#lx] (%s:%d)", fn, static_cast<int>(entry), rv,
                P11_SRC);
}

// Makes a data object's file of size bytes under the first free name of
// base, base1, ...; each name first goes into the free entry rec.Index, so
// that a file an interrupted write leaves is known to be no object's.
// rec.name: the name made.
CK_RV MakePendingFile(CTokenStore& store, DevRecord& dev, HAPPLICATION app, AttrImage& image, FileAttr& rec,
                      const std::string& base, ULONG size, const char* fn)
{
    const ULONG rights = FileRights(rec.IsPrivate);
    if (dev.objIdFlag)
        DropUnfilledFiles(store, app, fn);
    ULONG r = SAR_FILE_ALREADY_EXIST;
    for (int attempt = 0; attempt < kNameAttempts && r == SAR_FILE_ALREADY_EXIST; ++attempt) {
        std::string name = TryName(base, attempt);
        if (name.empty())
            continue;
        CopyField(rec.name, sizeof rec.name, name);
        const bool written = memcmp(image.data() + AttrImage::FileOffset(rec.Index), &rec, sizeof rec) == 0;
        if (CK_RV rv = written ? CKR_OK : store.PutFileRecord(dev, image, rec.Index, rec); rv != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->WriteObjAttr Error . Code is : 0x%08lx (%s:%d)", fn, rv, P11_SRC);
            return rv;
        }
        std::string skfName = FileCreateName(dev, name, rec.IsPrivate, rec.IsModifyable);
        r = SKF(store.Api(), SKF_CreateFile, app, skfName.data(), size, rights, rights);
        if (r != SAR_OK)
            P11_LOG(r == SAR_FILE_ALREADY_EXIST ? LOG_DEBUG : LOG_ERROR,
                    "[%s] ---->SKF_CreateFile %s Error . Code is : 0x%08x (%s:%d)", fn, name.c_str(), r, P11_SRC);
    }
    if (r != SAR_OK) {
        BlankFileRecord(store, dev, image, rec.Index, fn);
        return CreateRv(r);
    }
    return CKR_OK;
}

// The identifier of a data object record ends where the file's does, so
// that "a" never names the file of "ab" nor "ab" that of "a". The record
// holds no length: "a" and "a\0" both match it.
bool SameId(const FileAttr& f, const UKDataObj& obj)
{
    size_t n = std::min<size_t>(f.idLen, sizeof f.ObjectID);
    return memcmp(f.ObjectID, obj.ObjectID, n) == 0 && obj.ObjectID[n] == 0;
}

// The file record a data object record names: by label and identifier,
// the record's own entry first where several match (identifiers that differ
// only by trailing zero bytes); by number only when byIndex and the record
// names neither.
std::optional<FileAttr> FindFile(const AttrImage& image, const DevRecord& dev, const UKDataObj& obj, bool byIndex)
{
    std::string label = FieldText(obj.Label, sizeof obj.Label);
    bool unnamed = label.empty() && obj.ObjectID[0] == 0;
    std::optional<FileAttr> found;
    for (const FileAttr& f : image.UsedFiles()) {
        if (!OfToken(f, dev))
            continue;
        if (unnamed && byIndex) {
            if (f.Index == obj.Index)
                return f;
        } else if (FieldText(f.Label, sizeof f.Label) == label && SameId(f, obj)) {
            if (f.Index == obj.Index)
                return f;
            if (!found)
                found = f;
        }
    }
    return found;
}

std::optional<FileAttr> FileByNumber(const AttrImage& image, const DevRecord& dev, uint32_t index)
{
    for (const FileAttr& f : image.UsedFiles())
        if (OfToken(f, dev) && f.Index == objindex::Number(index))
            return f;
    return std::nullopt;
}

// The file number index this process made and has not filled yet: its
// entry is free and names the file.
std::optional<FileAttr> PendingByNumber(const AttrImage& image, const DevRecord& dev, uint32_t index)
{
    const size_t i = objindex::Number(index);
    if (i >= kFileCount || image.FileInUse(i) || !(dev.freshFiles & (1u << i)))
        return std::nullopt;
    FileAttr f = image.File(i);
    if (!OfToken(f, dev) || f.Index != i || !f.name[0])
        return std::nullopt;
    return f;
}

// Whether the record is that of the object this program knows by ref.
bool Names(const FileAttr& f, const DevObjRef& ref)
{
    return ref.name.empty() || FieldText(f.name, sizeof f.name) == ref.name;
}

// A file this program knew that is gone from the device: another program
// deleted the object (a kind-1 device knows files by their names alone).
CK_RV GoneAsHandle(const DevObjRef& ref, CK_RV rv)
{
    return !ref.name.empty() && rv == SkfRv(SAR_FILE_NOT_EXIST) ? CKR_OBJECT_HANDLE_INVALID : rv;
}

// The records of two entries in one write, so that no reading sees one
// changed without the other; what lies between goes back as it was.
CK_RV PutFileRecords(CTokenStore& store, DevRecord& dev, AttrImage& image, const FileAttr& a, const FileAttr& b)
{
    image.Patch(AttrImage::FileOffset(a.Index), reinterpret_cast<const uint8_t*>(&a), sizeof a);
    image.Patch(AttrImage::FileOffset(b.Index), reinterpret_cast<const uint8_t*>(&b), sizeof b);
    const size_t lo = AttrImage::FileOffset(std::min(a.Index, b.Index));
    const size_t hi = AttrImage::FileOffset(std::max(a.Index, b.Index)) + kFileRecSize;
    return store.WriteObjAttr(dev, lo, image.data() + lo, hi - lo);
}

// A free entry that names no file, for a new file while it is written: a
// blank one, or else one an unfinished write of another process left (a
// crash after the file went and before its entry was cleared); the file it
// names, if still there, goes first. This process's own pending files keep
// their entries.
std::optional<size_t> SpareEntry(CTokenStore& store, DevRecord& dev, HAPPLICATION app, AttrImage& image,
                                 const char* fn)
{
    if (std::optional<size_t> blank = image.BlankFreeFile())
        return blank;
    for (size_t i = 0; i < kFileCount; ++i) {
        const FileAttr f = image.File(i);
        if (image.FileInUse(i) || (dev.freshFiles & (1u << i)) || !OfToken(f, dev))
            continue;
        // A name an object took back since is that object's file.
        const std::string left = FieldText(f.name, sizeof f.name);
        ULONG r = SAR_OK;
        if (!image.FindFile(left.c_str(), dev.appName.c_str())) {
            std::string name = PlainName(left);
            r = SKF(store.Api(), SKF_DeleteFile, app, name.data());
        }
        if (r != SAR_OK && r != SAR_FILE_NOT_EXIST) {
            P11_LOG(LOG_ERROR, "[%s] leftover file %s kept [%#x] (%s:%d)", fn, left.c_str(), r, P11_SRC);
            continue;
        }
        BlankFileRecord(store, dev, image, i, fn);
        if (image.BlankFreeFile() == i)
            return i;
    }
    return std::nullopt;
}

// Shows a filled file as its object: the entry's flag, the last write.
CK_RV PublishFile(CTokenStore& store, DevRecord& dev, AttrImage& image, size_t entry)
{
    const uint8_t one = 1;
    image.Patch(AttrImage::FileFlagOffset(entry), &one, 1);
    return store.WriteObjAttr(dev, AttrImage::FileFlagOffset(entry), &one, 1);
}

void Put(uint8_t* field, uint32_t& len, const std::string& bytes)
{
    memcpy(field, bytes.data(), bytes.size());
    len = static_cast<uint32_t>(bytes.size());
}

// Key size in bits from an exported public-key blob.
ULONG BlobBits(ULONG contType, const std::vector<uint8_t>& blob, ULONG len)
{
    size_t at = contType == SKF_CONTAINER_RSA ? offsetof(RSAPUBLICKEYBLOB, BitLen) : offsetof(ECCPUBLICKEYBLOB, BitLen);
    ULONG bits = 0;
    if (len >= at + sizeof bits)
        memcpy(&bits, blob.data() + at, sizeof bits);
    return bits;
}

struct PairFound {
    uint32_t pair;
    BOOL sign;
    bool present = false;
};

// The descriptors of one container's key halves and certificates.
void ContainerObjects(const CSkfApi& api, const DevRecord& dev, HAPPLICATION hApp, const ContAttr& c, bool wantPrivate,
                      std::vector<DevObjInfo>& out)
{
    static const char* fn = "CESafeDev::EnumDevObj";
    std::string name = FieldText(c.name, sizeof c.name);
    std::string open = dev.objIdFlag ? OneAppObjectName(name, cont::ContId(c), std::string(10, '\0')) : PlainName(name);
    SkfContainer cont(api);
    ULONG rv = SKF(api, SKF_OpenContainer, hApp, open.data(), cont.out());
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_OpenContainer %s ERR[%#x] (%s:%d)", fn, name.c_str(), rv, P11_SRC);
        return;
    }
    ULONG type = 0;
    rv = SKF(api, SKF_GetContainerType, cont.get(), &type);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_GetContainerType %s ERR[%#x] (%s:%d)", fn, name.c_str(), rv, P11_SRC);
        return;
    }
    if (type != SKF_CONTAINER_RSA && type != SKF_CONTAINER_ECC) {
        P11_LOG(LOG_DEBUG, "[%s] %s Container is empty (%s:%d)", fn, name.c_str(), P11_SRC);
        return;
    }
    const uint32_t keyType = type == SKF_CONTAINER_RSA ? CKK_RSA : CKK_SM2;
    PairFound pairs[] = {{objindex::kEncPair, FALSE}, {objindex::kSignPair, TRUE}};
    std::vector<uint8_t> blob(kPubBlobRoom);
    ULONG bits = 0;
    bool haveBits = false;
    for (PairFound& p : pairs) {
        ULONG len = static_cast<ULONG>(blob.size());
        if (SKF(api, SKF_ExportPublicKey, cont.get(), p.sign, blob.data(), &len) != SAR_OK)
            continue;
        p.present = true;
        if (!haveBits) {
            bits = BlobBits(type, blob, std::min<ULONG>(len, static_cast<ULONG>(blob.size())));
            haveBits = true;
        }
    }
    auto add = [&](const PairFound& p, CK_OBJECT_CLASS cls, uint32_t kind) {
        DevObjInfo d{};
        d.ObjClass = static_cast<uint32_t>(cls);
        std::string id = cont::ContId(c);
        if (p.pair == objindex::kSignPair)
            id += "#1";
        Put(d.ID, d.IDLen, id);
        Put(d.Label, d.LabelLen, FieldText(c.Label, sizeof c.Label));
        CopyField(d.Name, sizeof d.Name, name);
        d.Index = objindex::Make(p.pair, kind, c.Index);
        d.Attr1 = p.pair == objindex::kEncPair ? 1 : 0;
        d.Attr2 = keyType;
        d.KeyBits = bits;
        out.push_back(d);
    };
    for (const PairFound& p : pairs) {
        if (!p.present)
            continue;
        if (wantPrivate)
            add(p, CKO_PRIVATE_KEY, objindex::kPrivateKey);
        else
            add(p, CKO_PUBLIC_KEY, objindex::kPublicKey);
    }
    if (wantPrivate)
        return;
    for (const PairFound& p : pairs) {
        ULONG len = 0;
        if (p.present && SKF(api, SKF_ExportCertificate, cont.get(), p.sign, nullptr, &len) == SAR_OK)
            add(p, CKO_CERTIFICATE, objindex::kCertificate);
    }
}

}  // namespace

CK_RV CESafeDev::EnumDevObj(DevHandle hDev, CK_BBOOL isPrivate, DevObjInfo* pObjs, CK_ULONG_PTR pulCount)
{
    static const char* fn = "CESafeDev::EnumDevObj";
    P11_LOG(LOG_DEBUG, "[%s] in IsPrivate=%d (%s:%d)", fn, isPrivate, P11_SRC);
    DevRecord& dev = Rec(hDev);
    const bool wantPrivate = isPrivate != CK_FALSE;
    const size_t room = std::min<size_t>(*pulCount, kMaxDevObjects);
    *pulCount = 0;
    if (dev.appName.empty()) {
        // A blank device holds no token and so no objects.
        P11_LOG(LOG_DEBUG, "[%s] no application, no objects (%s:%d)", fn, P11_SRC);
        return CKR_OK;
    }
    AttrImage image;
    CK_RV rv = ReadImage(_store, dev, image, fn, "p11_EnumCont");
    if (rv != CKR_OK)
        return rv;
    std::vector<DevObjInfo> found;
    std::vector<ContAttr> conts = image.UsedConts();
    P11_LOG(LOG_DEBUG, "[%s] ConCt(%d) (%s:%d)", fn, static_cast<int>(conts.size()), P11_SRC);
    {
        OpenedApp app(_store, dev);
        if (CK_RV arv = Opened(app, fn); arv != CKR_OK)
            return arv;
        for (const ContAttr& c : conts)
            if (OfToken(c, dev))
                ContainerObjects(_api, dev, app.get(), c, wantPrivate, found);
    }
    std::vector<FileAttr> files = image.UsedFiles();
    P11_LOG(LOG_DEBUG, "[%s] FileCt(%d) (%s:%d)", fn, static_cast<int>(files.size()), P11_SRC);
    for (const FileAttr& f : files) {
        if (!OfToken(f, dev))
            continue;
        P11_LOG(LOG_DEBUG, "[%s] %s %d Index=%d IsPrivate=%d IsModifyable=%d (%s:%d)", fn, f.Label, f.idLen,
                f.Index, f.IsPrivate, f.IsModifyable, P11_SRC);
        if ((f.IsPrivate != 0) != wantPrivate)
            continue;
        DevObjInfo d{};
        d.ObjClass = CKO_DATA;
        Put(d.ID, d.IDLen, FileId(f));
        Put(d.Label, d.LabelLen, FieldText(f.Label, sizeof f.Label));
        d.Index = objindex::Make(0, objindex::kDataObject, f.Index);
        d.Attr1 = f.IsPrivate;
        d.Attr2 = f.IsModifyable;
        d.FileIndex = f.Index;
        CopyField(d.Name, sizeof d.Name, FieldText(f.name, sizeof f.name));
        found.push_back(d);
    }
    if (found.size() > room) {
        P11_LOG(LOG_ERROR, "[%s] %d objects, room for %d (%s:%d)", fn, static_cast<int>(found.size()),
                static_cast<int>(room), P11_SRC);
        *pulCount = found.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(found.begin(), found.end(), pObjs);
    *pulCount = found.size();
    P11_RETURN(fn);
    return CKR_OK;
}

CK_RV CESafeDev::ModifyDevObj(DevHandle hDev, const DevObjRef& obj, const char* label, const CK_BYTE* pID,
                              CK_ULONG ulIDLen)
{
    static const char* fn = "CESafeDev::ModifyDevObj";
    P11_IN(fn);
    const uint32_t index = obj.index;
    DevRecord& dev = Rec(hDev);
    if (!pID && ulIDLen)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    DevTxn txn(_store, dev, fn);
    if (txn.Result() != CKR_OK)
        return txn.Result();
    AttrImage image;
    CK_RV rv = ReadImage(_store, dev, image, fn, "p11_EnumCont");
    if (rv != CKR_OK)
        return rv;
    std::optional<ContAttr> found = cont::FindByNumber(image, dev, obj);
    if (!found) {
        P11_LOG(LOG_ERROR, "[%s] Index=%d container not found (%s:%d)", fn, static_cast<int>(objindex::Number(index)),
                P11_SRC);
        return cont::NotThere(obj);
    }
    ContAttr rec = *found;
    std::string newLabel = label ? label : "";
    std::string id = Bytes(pID, ulIDLen);
    // The signature pair's objects carry the container's identifier and "#1".
    if (id.size() > 2 && id.compare(id.size() - 2, 2, "#1") == 0)
        id.resize(id.size() - 2);
    // Refused whole, never cut to the field.
    if (newLabel.size() > kMaxContLabel) {
        P11_LOG(LOG_ERROR, "[%s] label len %d too big (%s:%d)", fn, static_cast<int>(newLabel.size()), P11_SRC);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (id.size() > kMaxContId) {
        P11_LOG(LOG_ERROR, "[%s] objIDlen %d too big (%s:%d)", fn, static_cast<int>(id.size()), P11_SRC);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    bool labelChanged = newLabel != FieldText(rec.Label, sizeof rec.Label);
    bool idChanged = id != cont::ContId(rec);
    if (!labelChanged && !idChanged) {
        P11_RETURN(fn);
        return CKR_OK;
    }
    CopyField(rec.Label, sizeof rec.Label, newLabel);
    memset(rec.id, 0, sizeof rec.id);
    memcpy(rec.id, id.data(), id.size());
    rec.idLen = static_cast<uint8_t>(id.size());
    if (dev.objIdFlag) {
        // A kind-1 device learns new attributes from an opening that names
        // the container's number and 9, and lists it by its label from then
        // on: so do its record and this program's objects. Without a label
        // it keeps the name it shows.
        const std::string listed = newLabel.empty() ? FieldText(rec.name, sizeof rec.name) : newLabel;
        if (!cont::Kind1Name(listed, id)) {
            P11_LOG(LOG_ERROR, "[%s] ---->label or keyID cannot be a kind-1 name (%s:%d)", fn, P11_SRC);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        OpenedApp app(_store, dev);
        if (CK_RV arv = Opened(app, fn); arv != CKR_OK)
            return arv;
        if (ULONG r = cont::Rename(_api, app.get(), rec, listed, id); r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->write container attribute Error . Code is : 0x%08x (%s:%d)", fn, r,
                    P11_SRC);
            return SkfRv(r);
        }
        CopyField(rec.name, sizeof rec.name, listed);
    }
    rv = _store.OptCont(ATTR_UPDATE, dev, rec, image);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->p11_OptCont attribute Error . Code is : 0x%08lx (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    dev.madeConts[rec.Index] = FieldText(rec.name, sizeof rec.name);
    P11_RETURN(fn);
    return CKR_OK;
}

CK_RV CESafeDev::GetDataValAndMsg(DevHandle hDev, UKDataObj obj, CK_BYTE_PTR pValue, CK_ULONG_PTR pulValueLen,
                                  CK_BYTE_PTR pSecond, CK_ULONG_PTR pulSecondLen)
{
    static const char* fn = "CESafeDev::GetDataValAndMsg";
    P11_IN(fn);
    DevRecord& dev = Rec(hDev);
    if (!pulValueLen || (pSecond && !pulSecondLen))
        return CKR_ARGUMENTS_BAD;
    AttrImage image;
    CK_RV rv = ReadImage(_store, dev, image, fn, "p11_EnumFile");
    if (rv != CKR_OK)
        return rv;
    std::optional<FileAttr> f = FindFile(image, dev, obj, true);
    if (!f) {
        P11_LOG(LOG_ERROR, "[%s] file not found, label=%s Index=%d (%s:%d)", fn,
                FieldText(obj.Label, sizeof obj.Label).c_str(), obj.Index, P11_SRC);
        return DEV_ERR_SELF;
    }
    const CK_ULONG valueRoom = *pulValueLen, secondRoom = pulSecondLen ? *pulSecondLen : 0;
    OpenedApp app(_store, dev);
    if (CK_RV arv = Opened(app, fn); arv != CKR_OK)
        return arv;
    std::string name = FileSkfName(dev, *f);
    FILEATTRIBUTE info{};
    ULONG r = SKF(_api, SKF_GetFileInfo, app.get(), name.data(), &info);
    if (r != SAR_OK)
        return SkfFailed(fn, "SKF_GetFileInfo", f->name, r);
    const ULONG size = info.FileSize;
    // A claim past what the module holds in memory is the device's fault,
    // never an allocation of gigabytes by the caller.
    if (size > kMaxKeptFile) {
        P11_LOG(LOG_ERROR, "[%s] file %s claims %u bytes (%s:%d)", fn, f->name, size, P11_SRC);
        return DEV_ERR_SELF;
    }
    if ((pValue && valueRoom < size) || (pSecond && secondRoom < size)) {
        P11_LOG(LOG_ERROR, "[%s] file %s holds %u bytes, room %lu and %lu (%s:%d)", fn, f->name, size, valueRoom,
                secondRoom, P11_SRC);
        *pulValueLen = size;
        if (pulSecondLen)
            *pulSecondLen = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    ULONG got = 0;
    if (size) {
        // Without a buffer the device only reports the length.
        CK_BYTE_PTR into = pValue ? pValue : pSecond;
        got = size;
        r = SKF(_api, SKF_ReadFile, app.get(), name.data(), 0, size, into, &got);
        if (r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_ReadFile %s %u Error . Code is : 0x%08x (%s:%d)", fn, f->name, size, r,
                    P11_SRC);
            return SkfRv(r);
        }
        if (got > size) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_ReadFile %s read %u of %u (%s:%d)", fn, f->name, got, size, P11_SRC);
            return DEV_ERR_SELF;
        }
        if (pValue && pSecond)
            memcpy(pSecond, pValue, got);
    }
    *pulValueLen = got;
    if (pulSecondLen)
        *pulSecondLen = got;
    P11_RETURN(fn);
    return CKR_OK;
}

CK_RV CESafeDev::CreateDataObject(DevHandle hDev, const char* label, const CK_BYTE* pID, uint8_t idLen,
                                  CK_BBOOL isPrivate, CK_BBOOL isModifiable, CK_ULONG valueLen, uint32_t& index,
                                  UKDataObj& obj)
{
    static const char* fn = "CESafeDev::CreateDataObject";
    P11_LOG(LOG_DEBUG, "[%s] in datalen=%lu (%s:%d)", fn, valueLen, P11_SRC);
    DevRecord& dev = Rec(hDev);
    const bool priv = isPrivate != CK_FALSE, modifiable = isModifiable != CK_FALSE;
    std::string text = label ? std::string(label, strnlen(label, kMaxFileLabel + 1)) : std::string();
    // Every byte of the identifier counts, zeros too: the record keeps its length.
    std::string id = Bytes(pID, pID ? idLen : 0);
    if (static_cast<uint64_t>(valueLen) > kMaxFileSize) {
        P11_LOG(LOG_ERROR, "[%s] ---->datalen %lu too big (%s:%d)", fn, valueLen, P11_SRC);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Refused whole, never cut to the field.
    if (text.size() > kMaxFileLabel || id.size() > kMaxFileId) {
        P11_LOG(LOG_ERROR, "[%s] ---->label len %d or idlen %d too big (%s:%d)", fn, static_cast<int>(text.size()),
                static_cast<int>(id.size()), P11_SRC);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!FitsKind1Name(dev, text.empty() ? kUnnamedFile : text, id, fn))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    DevTxn txn(_store, dev, fn);
    if (txn.Result() != CKR_OK)
        return txn.Result();
    AttrImage image;
    CK_RV rv = ReadImage(_store, dev, image, fn, "p11_EnumFile");
    if (rv != CKR_OK)
        return rv;
    for (const FileAttr& f : image.UsedFiles()) {
        if (OfToken(f, dev) && FieldText(f.Label, sizeof f.Label) == text && FileId(f) == id) {
            P11_LOG(LOG_ERROR, "[%s] file already exist, label=%s idlen=%d (%s:%d)", fn, text.c_str(),
                    static_cast<int>(id.size()), P11_SRC);
            return DEV_ERR_SELF;
        }
    }
    std::optional<size_t> slot = image.FreeFile();
    if (!slot) {
        P11_LOG(LOG_ERROR, "[%s] file already full, max=%d (%s:%d)", fn, static_cast<int>(kFileCount), P11_SRC);
        return CKR_DEVICE_MEMORY;
    }
    FileAttr rec{};
    CopyField(rec.app, sizeof rec.app, dev.appName);
    rec.Index = static_cast<uint8_t>(*slot);
    rec.IsPrivate = priv;
    rec.IsModifyable = modifiable;
    CopyField(rec.Label, sizeof rec.Label, text);
    memcpy(rec.ObjectID, id.data(), id.size());
    rec.idLen = static_cast<uint8_t>(id.size());
    // The entry stays free until the first value is in the file. Its first
    // name goes in with the application closed: a first write of the image
    // file opens it itself.
    const std::string base = text.empty() ? kUnnamedFile : text;
    CopyField(rec.name, sizeof rec.name, base);
    if (base.size() < sizeof rec.name && (rv = _store.PutFileRecord(dev, image, rec.Index, rec)) != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->WriteObjAttr Error . Code is : 0x%08lx (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    {
        OpenedApp app(_store, dev);
        if (CK_RV arv = Opened(app, fn); arv != CKR_OK)
            return arv;
        rv = MakePendingFile(_store, dev, app.get(), image, rec, base, static_cast<ULONG>(valueLen), fn);
        if (rv != CKR_OK)
            return rv;
    }
    index = objindex::Make(0, objindex::kDataObject, rec.Index);
    obj = UKDataObj{};
    obj.Index = rec.Index;
    obj.IsPrivate = rec.IsPrivate;
    obj.IsModifyable = rec.IsModifyable;
    memcpy(obj.Label, text.data(), text.size());
    memcpy(obj.ObjectID, id.data(), id.size());
    dev.freshFiles |= static_cast<uint8_t>(1u << rec.Index);
    dev.madeFiles[rec.Index] = FieldText(rec.name, sizeof rec.name);
    P11_LOG(LOG_DEBUG, "[%s] return dataobj.Index=%d (%s:%d)", fn, rec.Index, P11_SRC);
    return CKR_OK;
}

// A value of another length goes whole into a new file, named in a spare
// entry while it is written; one write of both entries then gives the
// object the new file and names the old one as left over, which goes last.
// A crash anywhere leaves the old value or the new one, and at most a file
// the next listing removes.
static CK_RV ReplaceFile(CTokenStore& store, DevRecord& dev, HAPPLICATION app, FileAttr& f, size_t spare,
                         const uint8_t* value, CK_ULONG len, AttrImage& image, const std::string& base)
{
    static const char* fn = "CESafeDev::WriteDataObject";
    FileAttr next = f;
    next.Index = static_cast<uint8_t>(spare);
    CK_RV rv = MakePendingFile(store, dev, app, image, next, base, static_cast<ULONG>(len), fn);
    if (rv != CKR_OK)
        return rv;
    std::string name = FileSkfName(dev, next);
    ULONG r = len ? SKF(store.Api(), SKF_WriteFile, app, name.data(), 0, const_cast<uint8_t*>(value),
                        static_cast<ULONG>(len))
                  : ULONG(SAR_OK);
    FileAttr now = next, old = f;
    now.Index = f.Index;
    old.Index = static_cast<uint8_t>(spare);
    if (r != SAR_OK)
        rv = SkfFailed(fn, "SKF_WriteFile", next.name, r);
    else
        rv = PutFileRecords(store, dev, image, now, old);
    if (rv != CKR_OK) {
        // The old record stands; the new file goes, or the next listing takes it.
        P11_LOG(LOG_ERROR, "[%s] ---->value of %s not replaced [%#lx] (%s:%d)", fn, f.name, rv, P11_SRC);
        if (SKF(store.Api(), SKF_DeleteFile, app, name.data()) == SAR_OK)
            BlankFileRecord(store, dev, image, spare, fn);
        return rv;
    }
    f = now;
    name = FileSkfName(dev, old);
    r = SKF(store.Api(), SKF_DeleteFile, app, name.data());
    if (r != SAR_OK) {
        // Named by the spare entry: no object, and gone at the next listing.
        P11_LOG(LOG_ERROR, "[%s] ---->old file %s left [%#x] (%s:%d)", fn, old.name, r, P11_SRC);
        return CKR_OK;
    }
    BlankFileRecord(store, dev, image, spare, fn);
    return CKR_OK;
}

// A kind-1 value of another length goes whole into a new file under the
// unfilled identifier; the new file then takes the record's label and
// identifier, and the old one, found by the name it was made with, goes
// last. A crash before the new file is shown leaves the old object (and a
// file the next creation drops); after it, both files until the old one
// goes, and a listing shows one object, never none.
static CK_RV ReplaceKind1File(CTokenStore& store, DevRecord& dev, HAPPLICATION app, FileAttr& f,
                              const std::string& oldFile, const uint8_t* value, CK_ULONG len, AttrImage& image)
{
    static const char* fn = "CESafeDev::WriteDataObject";
    const CSkfApi& api = store.Api();
    DropUnfilledFiles(store, app, fn);
    const std::string base = FieldText(f.name, sizeof f.name);
    const ULONG rights = FileRights(f.IsPrivate);
    ULONG r = SAR_FILE_ALREADY_EXIST;
    std::string made;
    for (int attempt = 0; attempt < kNameAttempts && r == SAR_FILE_ALREADY_EXIST; ++attempt) {
        if ((made = TryName(base, attempt)).empty())
            continue;
        std::string create = FileCreateName(dev, made, f.IsPrivate, f.IsModifyable);
        r = SKF(api, SKF_CreateFile, app, create.data(), static_cast<ULONG>(len), rights, rights);
    }
    if (r != SAR_OK) {
        SkfFailed(fn, "SKF_CreateFile", base.c_str(), r);
        return CreateRv(r);
    }
    FileAttr next = f;
    CopyField(next.name, sizeof next.name, made);
    std::string name = FileSkfName(dev, next, true);
    r = len ? SKF(api, SKF_WriteFile, app, name.data(), 0, const_cast<uint8_t*>(value), static_cast<ULONG>(len))
            : ULONG(SAR_OK);
    bool shown = false;
    if (r == SAR_OK && (r = ShowKind1File(api, app, next, made, image)) == SAR_OK) {
        shown = true;
        std::string old = PlainName(oldFile);
        if ((r = SKF(api, SKF_DeleteFile, app, old.data())) == SAR_OK) {
            f = next;
            return CKR_OK;
        }
    }
    // The old file stands: the new one goes, by the name it was made with.
    CK_RV rv = shown ? SkfFailed(fn, "SKF_DeleteFile", oldFile.c_str(), r)
                     : SkfFailed(fn, "SKF_WriteFile", made.c_str(), r);
    name = PlainName(made);
    if (ULONG d = SKF(api, SKF_DeleteFile, app, name.data()); d != SAR_OK)
        P11_LOG(LOG_ERROR, "[%s] ---->new file %s left [%#x] (%s:%d)", fn, made.c_str(), d, P11_SRC);
    return rv;
}

// A file made for an object never shown, remade at another length: there
// is no value to keep.
static CK_RV RemakeUnfilled(const CSkfApi& api, HAPPLICATION app, const std::string& name, const FileAttr& f,
                            CK_ULONG len)
{
    static const char* fn = "CESafeDev::WriteDataObject";
    std::string skfName = PlainName(name);
    ULONG r = SKF(api, SKF_DeleteFile, app, skfName.data());
    if (r != SAR_OK)
        return SkfFailed(fn, "SKF_DeleteFile", name.c_str(), r);
    const ULONG rights = FileRights(f.IsPrivate);
    r = SKF(api, SKF_CreateFile, app, skfName.data(), static_cast<ULONG>(len), rights, rights);
    if (r != SAR_OK) {
        SkfFailed(fn, "SKF_CreateFile", name.c_str(), r);
        return CreateRv(r);
    }
    return CKR_OK;
}

// Writes a data object's value into its file; unfilled: a file just made
// and not shown yet, which a kind-1 device shows once the value is in.
static CK_RV WriteFileValue(CTokenStore& store, DevRecord& dev, FileAttr& f, const uint8_t* value, CK_ULONG len,
                            AttrImage& image, bool unfilled)
{
    static const char* fn = "CESafeDev::WriteDataObject";
    OpenedApp app(store, dev);
    if (CK_RV arv = Opened(app, fn); arv != CKR_OK)
        return arv;
    std::string name = FileSkfName(dev, f, unfilled);
    FILEATTRIBUTE info{};
    ULONG r = SKF(store.Api(), SKF_GetFileInfo, app.get(), name.data(), &info);
    if (r != SAR_OK)
        return SkfFailed(fn, "SKF_GetFileInfo", f.name, r);
    P11_LOG(LOG_DEBUG, "[%s] filesize=%u (%s:%d)", fn, info.FileSize, P11_SRC);
    if (info.FileSize != len && dev.objIdFlag) {
        // Found by its label and identifier; deleted by the name it was made with.
        const std::string made = FieldText(info.FileName, sizeof info.FileName);
        if (made.empty()) {
            P11_LOG(LOG_ERROR, "[%s] file %s has no name of its own (%s:%d)", fn, f.name, P11_SRC);
            return DEV_ERR_SELF;
        }
        return ReplaceKind1File(store, dev, app.get(), f, made, value, len, image);
    }
    if (info.FileSize != len && !image.FileInUse(f.Index)) {
        if (CK_RV rv = RemakeUnfilled(store.Api(), app.get(), FieldText(f.name, sizeof f.name), f, len); rv != CKR_OK)
            return rv;
        info.FileSize = static_cast<ULONG>(len);
    }
    if (info.FileSize == len) {
        r = len ? SKF(store.Api(), SKF_WriteFile, app.get(), name.data(), 0, const_cast<uint8_t*>(value),
                      static_cast<ULONG>(len))
                : ULONG(SAR_OK);
        if (r != SAR_OK)
            return SkfFailed(fn, "SKF_WriteFile", f.name, r);
        if (unfilled && dev.objIdFlag && (r = ShowKind1File(store.Api(), app.get(), f, FieldText(f.name, sizeof f.name),
                                                            image)) != SAR_OK)
            return SkfFailed(fn, "SKF_WriteFile", f.name, r);
        return CKR_OK;
    }
    // A file keeps the size it was made with: a value of another length
    // goes to a second name and then back to the first, which other
    // programs know the file by, each while a spare entry names the new
    // file. A free entry that names a leftover file is no spare: it keeps
    // that file from being listed. Without a spare the old file would have
    // to go before the new one is whole: refused.
    std::optional<size_t> spare = SpareEntry(store, dev, app.get(), image, fn);
    if (!spare) {
        P11_LOG(LOG_ERROR, "[%s] no free entry to replace file %s (%s:%d)", fn, f.name, P11_SRC);
        return CKR_DEVICE_MEMORY;
    }
    // The new file takes the label's own name when it is free (a file left
    // under a second name by an interruption gets it back), else it goes
    // back to the name it has.
    const std::string keep = FieldText(f.name, sizeof f.name), label = FieldText(f.Label, sizeof f.Label);
    CK_RV rv = ReplaceFile(store, dev, app.get(), f, *spare, value, len, image, label.empty() ? keep : label);
    const std::string now = FieldText(f.name, sizeof f.name);
    if (rv != CKR_OK || now == keep || now == label || !(spare = image.BlankFreeFile()))
        return rv;
    // The new value is the object's already; a failure here only leaves it
    // under the second name.
    if (CK_RV back = ReplaceFile(store, dev, app.get(), f, *spare, value, len, image, keep); back != CKR_OK)
        P11_LOG(LOG_ERROR, "[%s] ---->file %s not named back [%#lx] (%s:%d)", fn, f.name, back, P11_SRC);
    return CKR_OK;
}

CK_RV CESafeDev::WriteDataObject(DevHandle hDev, const DevObjRef& ref, const CK_ATTRIBUTE& attr, UKDataObj)
{
    const uint32_t index = ref.index;
    static const char* fn = "CESafeDev::WriteDataObject";
    // Type and length only: the value of a private object never reaches the log.
    P11_LOG(LOG_DEBUG, "[%s] in Index=%d type=0x%08lx len=%lu (%s:%d)", fn, static_cast<int>(objindex::Number(index)),
            attr.type, attr.ulValueLen, P11_SRC);
    DevRecord& dev = Rec(hDev);
    if ((!attr.pValue && attr.ulValueLen) || static_cast<uint64_t>(attr.ulValueLen) > kMaxFileSize) {
        P11_LOG(LOG_ERROR, "[%s] pTmp->pValue=%p len=%lu (%s:%d)", fn, attr.pValue, attr.ulValueLen, P11_SRC);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    DevTxn txn(_store, dev, fn);
    if (txn.Result() != CKR_OK)
        return txn.Result();
    AttrImage image;
    CK_RV rv = ReadImage(_store, dev, image, fn, "p11_EnumFile");
    if (rv != CKR_OK)
        return rv;
    std::optional<FileAttr> found = FileByNumber(image, dev, index);
    // A file just made shows as its object once its value is in.
    const bool pending = !found && (found = PendingByNumber(image, dev, index)).has_value();
    if (pending && attr.type != CKA_VALUE && attr.type != CKA_APPLICATION)
        found.reset();
    if (found && !Names(*found, ref))
        found.reset();
    if (!found) {
        P11_LOG(LOG_ERROR, "[%s] Index=%d file not found (%s:%d)", fn, static_cast<int>(objindex::Number(index)),
                P11_SRC);
        return cont::NotThere(ref);
    }
    const FileAttr old = *found;
    FileAttr f = old;
    const uint8_t bit = static_cast<uint8_t>(1u << f.Index);
    switch (attr.type) {
    case CKA_LABEL:
    case CKA_OBJECT_ID: {
        const bool isLabel = attr.type == CKA_LABEL;
        // A label is text; an identifier keeps every byte.
        std::string v = isLabel ? UpToZero(attr.pValue, attr.ulValueLen) : Bytes(attr.pValue, attr.ulValueLen);
        if (v == (isLabel ? FieldText(f.Label, sizeof f.Label) : FileId(f)))
            return CKR_OK;
        if (!f.IsModifyable) {
            P11_LOG(LOG_ERROR, "[%s] file %s is not modifiable (%s:%d)", fn, f.name, P11_SRC);
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        if (v.size() > (isLabel ? kMaxFileLabel : kMaxFileId)) {
            P11_LOG(LOG_ERROR, "[%s] %s len=%d too big (%s:%d)", fn, isLabel ? "CKA_LABEL" : "CKA_OBJECT_ID",
                    static_cast<int>(v.size()), P11_SRC);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (isLabel) {
            CopyField(f.Label, sizeof f.Label, v);
        } else {
            memset(f.ObjectID, 0, sizeof f.ObjectID);
            memcpy(f.ObjectID, v.data(), v.size());
            f.idLen = static_cast<uint8_t>(v.size());
        }
        break;
    }
    case CKA_APPLICATION:
        return CKR_OK;
    case CKA_VALUE: {
        // A file that may not change still takes the first value after its creation.
        const bool fresh = dev.freshFiles & bit;
        dev.freshFiles &= static_cast<uint8_t>(~bit);
        if (!f.IsModifyable && !fresh) {
            P11_LOG(LOG_ERROR, "[%s] file %s is not modifiable (%s:%d)", fn, f.name, P11_SRC);
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        rv = GoneAsHandle(ref, WriteFileValue(_store, dev, f, static_cast<const uint8_t*>(attr.pValue),
                                              attr.ulValueLen, image, pending));
        // The value may have left the object under another name; a kind-1
        // file just shown is listed by its label.
        if (rv == CKR_OK)
            dev.madeFiles[f.Index] = FieldText(f.name, sizeof f.name);
        if (rv == CKR_OK && dev.objIdFlag && memcmp(f.name, old.name, sizeof f.name) != 0)
            rv = _store.PutFileRecord(dev, image, f.Index, f);
        if (rv == CKR_OK && pending && (rv = PublishFile(_store, dev, image, f.Index)) != CKR_OK)
            P11_LOG(LOG_ERROR, "[%s] ---->file %s not shown [%#lx] (%s:%d)", fn, f.name, rv, P11_SRC);
        if (rv != CKR_OK && pending)
            dev.freshFiles |= bit;  // still to be removed by its creator
        if (rv == CKR_OK)
            P11_RETURN(fn);
        return rv;
    }
    default:
        P11_LOG(LOG_ERROR, "[%s] pTmp->type=0x%08lx not support (%s:%d)", fn, attr.type, P11_SRC);
        return CKR_DATA_INVALID;
    }
    if (dev.objIdFlag) {
        // The device lists the file by its new label from now on: so do its
        // record and this program's object. A file without a label keeps
        // the name it shows instead (a rename needs a label).
        const std::string listed = ListedLabel(f);
        if (!FitsKind1Name(dev, listed, FileId(f), fn))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        OpenedApp app(_store, dev);
        if (CK_RV arv = Opened(app, fn); arv != CKR_OK)
            return arv;
        ULONG r = RenameOnDevice(_api, app.get(), FieldText(old.name, sizeof old.name), FileId(old), listed,
                                 FileId(f), image);
        if (r != SAR_OK)
            return GoneAsHandle(ref, SkfFailed(fn, "SKF_WriteFile", old.name, r));
        CopyField(f.name, sizeof f.name, listed);
    }
    rv = _store.OptFile(ATTR_UPDATE, dev, f, image);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->p11_OptFile attribute Error . Code is : 0x%08lx (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    dev.madeFiles[f.Index] = FieldText(f.name, sizeof f.name);
    P11_RETURN(fn);
    return CKR_OK;
}

CK_RV CESafeDev::DeleteDataObject(DevHandle hDev, const DevObjRef& ref, UKDataObj obj)
{
    const uint32_t index = ref.index;
    static const char* fn = "CESafeDev::DeleteDataObject";
    P11_LOG(LOG_DEBUG, "[%s] in label=%s Index=%d (%s:%d)", fn, FieldText(obj.Label, sizeof obj.Label).c_str(),
            obj.Index, P11_SRC);
    DevRecord& dev = Rec(hDev);
    DevTxn txn(_store, dev, fn);
    if (txn.Result() != CKR_OK)
        return txn.Result();
    AttrImage image;
    CK_RV rv = ReadImage(_store, dev, image, fn, "p11_EnumFile");
    if (rv != CKR_OK)
        return rv;
    if (std::optional<FileAttr> p = PendingByNumber(image, dev, index); p && Names(*p, ref)) {
        // Never shown: the file and the entry naming it go; a file that stays
        // is taken by the next listing.
        OpenedApp app(_store, dev);
        if (CK_RV arv = Opened(app, fn); arv != CKR_OK)
            return arv;
        ULONG r = SKF(_api, SKF_DeleteFile, app.get(), FileSkfName(dev, *p, true).data());
        if (r != SAR_OK && r != SAR_FILE_NOT_EXIST)
            return SkfFailed(fn, "SKF_DeleteFile", p->name, r);
        dev.freshFiles &= static_cast<uint8_t>(~(1u << p->Index));
        BlankFileRecord(_store, dev, image, p->Index, fn);
        return CKR_OK;
    }
    // A named object is the file of that name in its entry; else the one of its label and identifier.
    std::optional<FileAttr> f = ref.name.empty() ? FindFile(image, dev, obj, false) : FileByNumber(image, dev, index);
    if (f && !Names(*f, ref))
        f.reset();
    if (!f) {
        P11_LOG(LOG_ERROR, "[%s] file not found, label=%s (%s:%d)", fn, FieldText(obj.Label, sizeof obj.Label).c_str(),
                P11_SRC);
        return cont::NotThere(ref);
    }
    {
        OpenedApp app(_store, dev);
        if (CK_RV arv = Opened(app, fn); arv != CKR_OK)
            return arv;
        ULONG r = SKF(_api, SKF_DeleteFile, app.get(), FileSkfName(dev, *f).data());
        if (r != SAR_OK)
            return GoneAsHandle(ref, SkfFailed(fn, "SKF_DeleteFile", f->name, r));
    }
    dev.freshFiles &= static_cast<uint8_t>(~(1u << f->Index));
    dev.madeFiles[f->Index].clear();
    FileAttr rec = *f;
    rv = _store.OptFile(ATTR_DELETE, dev, rec, image);
    // The object is gone with its file: a record left behind names no file
    // and goes at the next listing.
    if (rv != CKR_OK)
        P11_LOG(LOG_ERROR, "[%s] ---->p11_OptFile delete Error . Code is : 0x%08lx (%s:%d)", fn, rv, P11_SRC);
    P11_RETURN(fn);
    return CKR_OK;
}

CK_RV CESafeDev::BeginChange(DevHandle hDev)
{
    return _store.BeginTxn(Rec(hDev), "CESafeDev::BeginChange");
}

void CESafeDev::EndChange(DevHandle hDev)
{
    _store.EndTxn(Rec(hDev));
}

std::string CESafeDev::MadeName(DevHandle hDev, uint32_t index)
{
    const DevRecord& dev = Rec(hDev);
    const size_t i = objindex::Number(index);
    if (objindex::Kind(index) == objindex::kDataObject)
        return i < dev.madeFiles.size() ? dev.madeFiles[i] : std::string();
    return i < dev.madeConts.size() ? dev.madeConts[i] : std::string();
}
