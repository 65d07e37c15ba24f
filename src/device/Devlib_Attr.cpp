// CTokenStore: the attribute image in its three homes and its reconciliation
// with the containers and files present on the device.
#include <cstring>
#include <mutex>
#include <set>

#include "device/DevTxn.h"
#include "device/ESafeDev.h"
#include "device/TokenStore.h"
#include "common/NoDestructor.h"
#include "log/Log.h"
#include "platform/Platform.h"

namespace {

constexpr const char* kAttrFile = "P11_Attr_V1";
constexpr const char* kLocalName = "vrp11a_287f_0084_287e";

// Every load of an image from the token or the disk is checked.
void Sanitize(AttrImage& image, const char* fn)
{
    for (const std::string& line : image.DropBadEntries())
        P11_LOG(LOG_ERROR, "[%s] %s (%s:%d)", fn, line.c_str(), P11_SRC);
}

// A stored image of all zero bytes was never written (SKF_CreateFile made it
// so, and the write that was to follow never came): it stands for no image.
bool NoImageIn(const AttrImage& image, const std::string& where, const char* fn)
{
    if (!image.Unwritten())
        return false;
    P11_LOG(LOG_WARN, "[%s] %s holds only zero bytes, never written: no image yet (%s:%d)", fn, where.c_str(),
            P11_SRC);
    return true;
}

// The serial's bytes in hex: one file name per serial, whatever it holds.
std::string HexName(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The per-serial name of earlier versions: unsafe characters became '_',
// so it may stand for several serials. Only ever read, as a seed.
std::string OldSafeName(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return out;
}

// Serials of the open devices whose image is a local file: a second device
// with the same serial would share the file and delete the other's records.
struct LocalClaims {
    std::mutex m;
    std::set<std::string> serials;
};

LocalClaims& Claims()
{
    static NoDestructor<LocalClaims> claims;
    return *claims.get();
}

}  // namespace

CK_RV CTokenStore::ClaimLocalImage(DevRecord& dev)
{
    static const char* fn = "CESafeDev::ClaimLocalImage";
    DEVINFO info{};
    ULONG rv = SKF(_api, SKF_GetDevInfo, dev.hDev, &info);
    if (rv == SAR_OK)
        dev.serial = FieldText(info.SerialNumber, sizeof info.SerialNumber);
    if (dev.objIdFlag || dev.devFileFlag)
        return CKR_OK;  // the image does not depend on the serial
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_GetDevInfo[%#x]: no serial to name the local image (%s:%d)", fn, rv,
                P11_SRC);
        return CKR_DEVICE_ERROR;
    }
    if (dev.serial.empty()) {
        P11_LOG(LOG_ERROR, "[%s] ----->empty serial: the device has no local image of its own (%s:%d)", fn,
                P11_SRC);
        return CKR_DEVICE_ERROR;
    }
    LocalClaims& claims = Claims();
    std::lock_guard<std::mutex> hold(claims.m);
    if (!claims.serials.insert(dev.serial).second) {
        P11_LOG(LOG_ERROR, "[%s] ----->serial %s is that of another open device: local image refused (%s:%d)", fn,
                dev.serial.c_str(), P11_SRC);
        return CKR_DEVICE_ERROR;
    }
    // The claim goes with the device record.
    dev.localClaim = std::shared_ptr<const void>(nullptr, [serial = dev.serial](const void*) {
        LocalClaims& c = Claims();
        std::lock_guard<std::mutex> h(c.m);
        c.serials.erase(serial);
    });
    return CKR_OK;
}

std::string CTokenStore::LocalImagePath(const DevRecord& dev) const
{
    // One image per device, so that one device never rewrites another's.
    return plat::JoinPath(GetDevSettings().imageDir, std::string(kLocalName) + "_" + HexName(dev.serial) + ".ini");
}

CK_RV CTokenStore::ReadLocalImage(const DevRecord& dev, AttrImage& out)
{
    static const char* fn = "ReadObjAttr";
    if (dev.serial.empty()) {
        P11_LOG(LOG_ERROR, "[%s] ----->no serial, no local image (%s:%d)", fn, P11_SRC);
        return DEV_ERR_SELF;
    }
    const std::string& dir = GetDevSettings().imageDir;
    // Read only from a folder the module would write to: an image planted
    // where others may write is none of ours.
    std::string why;
    if (plat::CheckPrivateDir(dir, why) == plat::PathTrust::Refused) {
        P11_LOG(LOG_ERROR, "[%s] ----->image folder %s refused: %s; no local image is read (%s:%d)", fn, dir.c_str(),
                why.c_str(), P11_SRC);
        out = AttrImage();
        return CKR_OK;
    }
    // This device's file; else, as a seed, the per-serial file and then the
    // single shared file of earlier versions. None: the default image.
    const std::string paths[] = {
        LocalImagePath(dev),
        plat::JoinPath(dir, std::string(kLocalName) + "_" + OldSafeName(dev.serial) + ".ini"),
        plat::JoinPath(dir, std::string(kLocalName) + ".ini"),
    };
    std::string bytes;
    for (const std::string& path : paths) {
        plat::FileRead r = plat::ReadWholeFile(path, bytes, kImageSize);
        if (r == plat::FileRead::Missing)
            continue;
        if (r != plat::FileRead::Ok) {
            P11_LOG(LOG_ERROR, "[%s] ----->fopen %s (%s:%d)", fn, path.c_str(), P11_SRC);
            return DEV_ERR_SELF;
        }
        out = AttrImage();
        memset(out.data(), 0, kImageSize);  // a short file reads as zeros past its end
        memcpy(out.data(), bytes.data(), bytes.size());
        if (NoImageIn(out, path, fn))
            continue;
        return CKR_OK;
    }
    out = AttrImage();
    return CKR_OK;
}

ImageFileLock::ImageFileLock(const std::string& path, const char* fn)
{
    const std::string& dir = GetDevSettings().imageDir;
    if (!plat::MakePrivateDirs(dir)) {
        P11_LOG(LOG_ERROR, "[%s] ----->image folder %s (%s:%d)", fn, dir.c_str(), P11_SRC);
        return;
    }
    _lock.emplace(path);
    if (!_lock->Held())
        P11_LOG(LOG_ERROR, "[%s] ----->lock %s (%s:%d)", fn, path.c_str(), P11_SRC);
}

namespace {

// The whole image into the local file, replaced at once: a kill leaves the
// old image or the new one. The caller holds the file's lock.
CK_RV PutLocalImage(const std::string& path, const AttrImage& image, const char* fn)
{
    if (!plat::WriteFileAtomic(path, image.data(), kImageSize)) {
        P11_LOG(LOG_ERROR, "[%s] ----->fwrite %d (%s:%d)", fn, static_cast<int>(kImageSize), P11_SRC);
        return DEV_ERR_SELF;
    }
    return CKR_OK;
}

}  // namespace

CK_RV CTokenStore::WriteLocalImage(DevRecord& dev, size_t offset, const uint8_t* data, size_t len)
{
    static const char* fn = "WriteObjAttr";
    std::string path = LocalImagePath(dev);
    ImageFileLock lock(path, fn);
    if (!lock.Held())
        return DEV_ERR_SELF;
    AttrImage image;
    CK_RV rv = ReadLocalImage(dev, image);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->Read P11 Attr (%s:%d)", fn, P11_SRC);
        return rv;
    }
    Sanitize(image, fn);
    if (!image.Patch(offset, data, len)) {
        P11_LOG(LOG_ERROR, "[%s] ----->range %d+%d outside the image (%s:%d)", fn, static_cast<int>(offset),
                static_cast<int>(len), P11_SRC);
        return DEV_ERR_SELF;
    }
    return PutLocalImage(path, image, fn);
}

CK_RV CTokenStore::ResetImage(DevRecord& dev)
{
    static const char* fn = "ResetImage";
    dev.memImage.reset();
    dev.fileImage.reset();
    // P11_Attr_V1 went with the applications.
    dev.attrApp.clear();
    const bool unusable = dev.imageFault != CKR_OK;
    dev.imageFault = CKR_OK;
    // A local image that reads keeps its records until the next opening
    // drops those of the objects gone; one that does not is replaced.
    if (dev.objIdFlag || dev.devFileFlag || !unusable)
        return CKR_OK;
    std::string path = LocalImagePath(dev);
    ImageFileLock lock(path, fn);
    if (!lock.Held())
        return DEV_ERR_SELF;
    return PutLocalImage(path, AttrImage(), fn);
}

// found: whether some application holds the file. Answers "not there" only
// when every application could be opened and listed; anything else is the
// SKF code, so that a failed search never passes for an empty token.
ULONG CTokenStore::FindP11AttrFile(DevRecord& dev, bool& found)
{
    static const char* fn = "FindP11AttrFile";
    found = false;
    std::vector<std::string> apps;
    ULONG rv = dev_EnumApp(dev.hDev, apps);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] SKF_EnumApplication 0x%08x (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    for (const std::string& app : apps) {
        SkfApp h(_api);
        rv = SKF(_api, SKF_OpenApplication, dev.hDev, const_cast<char*>(app.c_str()), h.out());
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] SKF_OpenApplication 0x%08x (%s:%d)", fn, rv, P11_SRC);
            return rv;
        }
        std::vector<std::string> files;
        rv = dev_EnumFile(h.get(), files);
        h.reset();
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] SKF_EnumFiles 0x%08x (%s:%d)", fn, rv, P11_SRC);
            return rv;
        }
        for (const std::string& f : files) {
            if (f == kAttrFile) {
                dev.attrApp = app;
                found = true;
                return SAR_OK;
            }
        }
    }
    P11_LOG(LOG_DEBUG, "[%s] not found %s (%s:%d)", fn, kAttrFile, P11_SRC);
    return SAR_OK;
}

// Opens the attribute application, runs io on it and closes it.
template <typename Io>
static ULONG OnAttrApp(const CSkfApi& api, DevRecord& dev, const char* fn, Io io)
{
    SkfApp h(api);
    ULONG rv = SKF(api, SKF_OpenApplication, dev.hDev, const_cast<char*>(dev.attrApp.c_str()), h.out());
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] SKF_OpenApplication %s 0x%08x (%s:%d)", fn, dev.attrApp.c_str(), rv,
                P11_SRC);
        return rv;
    }
    return io(h.get());
}

// The image from the token's file P11_Attr_V1, into the working copy. The
// default image stands only for a file known not to exist.
CK_RV CTokenStore::LoadFileImage(DevRecord& dev)
{
    static const char* fn = "ReadObjAttr";
    dev.fileImage.reset();
    auto image = std::make_unique<AttrImage>();
    ULONG got = kImageSize;
    auto read = [&](HAPPLICATION h) {
        ULONG r = SKF(_api, SKF_ReadFile, h, const_cast<char*>(kAttrFile), 0, kImageSize, image->data(), &got);
        if (r != SAR_OK)
            P11_LOG(LOG_ERROR, "[%s] SKF_ReadFile %s 0x%08x (%s:%d)", fn, kAttrFile, r, P11_SRC);
        return r;
    };
    // Where the file was found before it is read at once; a file gone from
    // there is looked for again.
    ULONG rv = dev.attrApp.empty() ? ULONG(SAR_FILE_NOT_EXIST) : OnAttrApp(_api, dev, fn, read);
    if (rv == SAR_FILE_NOT_EXIST || rv == SAR_APPLICATION_NOT_EXISTS) {
        dev.attrApp.clear();
        bool found = false;
        rv = FindP11AttrFile(dev, found);
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ----->Find P11 Attribute File [%#x] (%s:%d)", fn, rv, P11_SRC);
            return SkfRv(rv);
        }
        if (!found) {
            dev.fileImage = std::move(image);
            return CKR_OK;
        }
        P11_LOG(LOG_DEBUG, "[%s] found %s read length %d (%s:%d)", fn, kAttrFile, static_cast<int>(kImageSize),
                P11_SRC);
        got = kImageSize;
        rv = OnAttrApp(_api, dev, fn, read);
    }
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->Read P11 Attribute File [%#x] (%s:%d)", fn, rv, P11_SRC);
        return SkfRv(rv);
    }
    if (got > kImageSize)
        got = kImageSize;
    if (got < kImageSize)
        memset(image->data() + got, 0, kImageSize - got);
    // The file stays where it is: the next record written fills it.
    if (NoImageIn(*image, kAttrFile, fn))
        *image = AttrImage();
    Sanitize(*image, fn);
    dev.fileImage = std::move(image);
    return CKR_OK;
}

void CTokenStore::ForgetImage(DevRecord& dev)
{
    dev.fileImage.reset();
}

CK_RV CTokenStore::ReadObjAttr(DevRecord& dev, AttrImage& out)
{
    static const char* fn = "ReadObjAttr";
    if (dev.objIdFlag) {
        if (!dev.memImage)
            dev.memImage = std::make_unique<AttrImage>();
        out = *dev.memImage;
        return CKR_OK;
    }
    if (!dev.devFileFlag) {
        CK_RV rv = ReadLocalImage(dev, out);
        if (rv == CKR_OK)
            Sanitize(out, fn);
        return rv;
    }
    if (!dev.fileImage || dev.lockDepth == 0) {
        CK_RV rv = LoadFileImage(dev);
        if (rv != CKR_OK)
            return rv;
    }
    out = *dev.fileImage;
    return CKR_OK;
}

CK_RV CTokenStore::WriteObjAttr(DevRecord& dev, size_t offset, const uint8_t* data, size_t len)
{
    static const char* fn = "WriteObjAttr";
    P11_LOG(LOG_DEBUG, "[%s] in offset=%d len=%d (%s:%d)", fn, static_cast<int>(offset),
            static_cast<int>(len), P11_SRC);
    if (!dev.objIdFlag && !dev.devFileFlag)
        return WriteLocalImage(dev, offset, data, len);
    AttrImage copy;
    CK_RV rv = ReadObjAttr(dev, copy);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->Read P11 Attr (%s:%d)", fn, P11_SRC);
        return rv;
    }
    if (!copy.Patch(offset, data, len)) {
        P11_LOG(LOG_ERROR, "[%s] ----->range %d+%d outside the image (%s:%d)", fn,
                static_cast<int>(offset), static_cast<int>(len), P11_SRC);
        return DEV_ERR_SELF;
    }
    if (dev.objIdFlag) {
        *dev.memImage = copy;
        return CKR_OK;
    }
    bool created = false;
    if (dev.attrApp.empty()) {
        // The first write creates the file in the token's application.
        CK_RV orv = OpenApp(dev);
        if (orv != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->OpenApp Error . Code is : 0x%08lx (%s:%d)", fn, orv, P11_SRC);
            return orv;
        }
        ULONG r = SKF(_api, SKF_CreateFile, dev.hApp, const_cast<char*>(kAttrFile), kImageSize, 0xFF, 0xFF);
        CloseApp(dev);
        if (r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] SKF_CreateFile %s 0x%08x (%s:%d)", fn, kAttrFile, r, P11_SRC);
            P11_LOG(LOG_ERROR, "[%s] ----->Create P11 Attr File (%s:%d)", fn, P11_SRC);
            // A file made since the search holds records this copy has never
            // seen: never write over it; the next read looks again.
            if (r == SAR_FILE_ALREADY_EXIST)
                dev.fileImage.reset();
            return SkfRv(r);
        }
        dev.attrApp = dev.appName;
        created = true;
        P11_LOG(LOG_DEBUG, "[%s] create p11 attrbute file ok (%s:%d)", fn, P11_SRC);
    }
    ULONG r = OnAttrApp(_api, dev, fn, [&](HAPPLICATION h) {
        ULONG w = SKF(_api, SKF_WriteFile, h, const_cast<char*>(kAttrFile), 0, copy.data(), kImageSize);
        if (w != SAR_OK)
            P11_LOG(LOG_ERROR, "[%s] SKF_WriteFile %s 0x%08x (%s:%d)", fn, kAttrFile, w, P11_SRC);
        return w;
    });
    if (r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->Write P11 Attr File (%s:%d)", fn, P11_SRC);
        // A file just made and never written holds no image: left behind,
        // its zeros would make every later opening fail.
        if (created && OnAttrApp(_api, dev, fn, [&](HAPPLICATION h) {
                return SKF(_api, SKF_DeleteFile, h, const_cast<char*>(kAttrFile));
            }) == SAR_OK)
            dev.attrApp.clear();
        return SkfRv(r);
    }
    // The working copy follows only once the token has taken the write.
    *dev.fileImage = copy;
    return CKR_OK;
}

CK_RV CTokenStore::CheckVersion(DevRecord& dev)
{
    static const char* fn = "CheckVersion";
    AttrImage image;
    CK_RV rv = ReadObjAttr(dev, image);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->ReadObjAttr ERR[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    P11_HEX(image.data(), 32, "[%s] %s(%d) (%s:%d)", fn, "recvbuf", 32, P11_SRC);
    if (image.HeaderFaults()) {
        P11_LOG(LOG_ERROR, "[%s] %s (%s:%d)", fn, image.HeaderProblem().c_str(), P11_SRC);
        dev.imageFault = DEV_ERR_SELF;
        return DEV_ERR_SELF;
    }
    // The clean-ups change the token: under the lock they only ever see
    // what a crash left, never another program's change in progress. The
    // lock itself brings a kind-1 image in line.
    {
        DevTxn txn(*this, dev, fn);
        rv = txn.Result() == CKR_OK && !dev.objIdFlag ? P11Attr_UpdateBelongTo(dev) : txn.Result();
    }
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR,
                "[%s] Update Container and File Belong To p11 attribute When Open Device err[%#lx]... (%s:%d)",
                fn, rv, P11_SRC);
        return rv;
    }
    return CKR_OK;
}

// CREATE, DELETE and UPDATE on one of the two tables.
template <typename Rec>
struct Table {
    size_t count, flags, recs, recSize;
    const char* what;
};

template <typename Rec, typename Find>
static CK_RV Opt(CTokenStore& store, int op, DevRecord& dev, Rec& rec, AttrImage& image,
                 const Table<Rec>& t, Find find)
{
    static const char* fn = "p11_Opt";
    // flagToo false: the entry stays in use, its record alone changes.
    auto write = [&](size_t i, bool inUse, bool flagToo) -> CK_RV {
        size_t recOff = t.recs + t.recSize * i;
        uint8_t flag = inUse ? 1 : 0;
        auto content = [&]() -> CK_RV {
            image.Patch(recOff, reinterpret_cast<const uint8_t*>(&rec), t.recSize);
            CK_RV rv = store.WriteObjAttr(dev, recOff, reinterpret_cast<const uint8_t*>(&rec), t.recSize);
            if (rv != CKR_OK) {
                P11_LOG(LOG_ERROR, "[%s] ----->WriteObjAttr[%#lx] content (%s:%d)", fn, rv, P11_SRC);
                return rv;
            }
            return CKR_OK;
        };
        auto existFlag = [&]() -> CK_RV {
            image.Patch(t.flags + i, &flag, 1);
            CK_RV rv = store.WriteObjAttr(dev, t.flags + i, &flag, 1);
            if (rv != CKR_OK) {
                P11_LOG(LOG_ERROR, "[%s] ----->WriteObjAttr[%#lx] exist flag (%s:%d)", fn, rv, P11_SRC);
                return rv;
            }
            return CKR_OK;
        };
        // An entry in use always holds its whole record, even between the
        // two writes: a record goes in before its flag, out after it.
        CK_RV rv = inUse ? content() : existFlag();
        if (rv == CKR_OK && flagToo)
            rv = inUse ? existFlag() : content();
        return rv;
    };
    const uint8_t* flags = image.data() + t.flags;
    switch (op) {
    case ATTR_CREATE:
        // A free entry naming a file being written is taken last.
        for (bool blankOnly : {true, false}) {
            for (size_t i = 0; i < t.count; ++i) {
                if (flags[i] == 0 && (!blankOnly || image.data()[t.recs + t.recSize * i] == 0)) {
                    rec.Index = static_cast<uint8_t>(i);
                    return write(i, true, true);
                }
            }
        }
        P11_LOG(LOG_ERROR, "[%s] ----->%s table full (%s:%d)", fn, t.what, P11_SRC);
        return DEV_ERR_SELF;
    case ATTR_DELETE: {
        std::optional<size_t> i = find(image, FieldText(rec.name, sizeof rec.name).c_str(),
                                       FieldText(rec.app, sizeof rec.app).c_str());
        if (!i) {
            P11_LOG(LOG_ERROR, "[%s] ----->%s %s not found (%s:%d)", fn, t.what, rec.name, P11_SRC);
            return DEV_ERR_SELF;
        }
        memset(&rec, 0, sizeof rec);
        return write(*i, false, true);
    }
    case ATTR_UPDATE:
        // The entry number decides where the record goes, never a stored value.
        if (rec.Index >= t.count || flags[rec.Index] != 1) {
            P11_LOG(LOG_ERROR, "[%s] ----->Index=%d not exist (%s:%d)", fn, rec.Index, P11_SRC);
            return DEV_ERR_SELF;
        }
        // One write: a failed update leaves the old record whole.
        return write(rec.Index, true, false);
    default:
        return DEV_ERR_SELF;
    }
}

CK_RV CTokenStore::OptCont(int op, DevRecord& dev, ContAttr& rec, AttrImage& image)
{
    static const Table<ContAttr> t{kContCount, kContFlags, kContRecs, kContRecSize, "container"};
    return Opt(*this, op, dev, rec, image, t,
               [](const AttrImage& im, const char* n, const char* a) { return im.FindCont(n, a); });
}

CK_RV CTokenStore::OptFile(int op, DevRecord& dev, FileAttr& rec, AttrImage& image)
{
    static const Table<FileAttr> t{kFileCount, kFileFlags, kFileRecs, kFileRecSize, "file"};
    return Opt(*this, op, dev, rec, image, t,
               [](const AttrImage& im, const char* n, const char* a) { return im.FindFile(n, a); });
}

namespace {

struct DevObject {
    std::string name, app;
};

// Splits a listed kind-1 name into the record's name, label and identifier.
template <typename Rec>
bool FillNamed(Rec& rec, const std::string& listed, bool kind1, uint8_t& first, uint8_t& second)
{
    std::string name = listed, label = listed;
    first = second = 0;
    if (kind1) {
        std::optional<OneAppName> n = ParseOneAppName(listed);
        if (!n)
            return false;
        name = label = n->label;
        first = n->first;
        second = n->second;
    }
    return CopyField(rec.name, sizeof rec.name, name) && CopyField(rec.Label, sizeof rec.Label, label);
}

}  // namespace

// Every container and file of every application, as the device lists them.
struct DevListing {
    std::vector<DevObject> conts, files;
    // Whether every application listed without error: only then may records
    // of objects that were not listed be deleted.
    bool complete = true;
};

ULONG CTokenStore::ListContFile(DevRecord& dev, DevListing& out)
{
    std::vector<std::string> apps;
    ULONG rv = dev_EnumApp(dev.hDev, apps);
    if (rv != SAR_OK)
        return rv;
    for (const std::string& app : apps) {
        SkfApp h(_api);
        if (SKF(_api, SKF_OpenApplication, dev.hDev, const_cast<char*>(app.c_str()), h.out()) != SAR_OK) {
            out.complete = false;
            continue;
        }
        std::vector<std::string> names;
        if (dev.objIdFlag)
            SKF(_api, SKF_P11UseObjIDOn, h.get());
        if (dev_EnumCont(h.get(), names) == SAR_OK)
            for (auto& n : names)
                out.conts.push_back({n, app});
        else
            out.complete = false;
        if (dev.objIdFlag)
            SKF(_api, SKF_P11UseObjIDOn, h.get());
        if (dev_EnumFile(h.get(), names) == SAR_OK) {
            for (auto& n : names)
                if (n != "P11_Attr_V1")
                    out.files.push_back({n, app});
        } else {
            out.complete = false;
        }
    }
    return SAR_OK;
}

namespace {

// Whether the device lists an object of this record name in this application.
bool OnDevice(const DevRecord& dev, const std::vector<DevObject>& list, const std::string& name,
              const std::string& app)
{
    for (const DevObject& o : list) {
        if (o.app != app)
            continue;
        std::string n = o.name;
        if (dev.objIdFlag) {
            std::optional<OneAppName> p = ParseOneAppName(o.name);
            n = p ? p->label : o.name;
        }
        if (n == name)
            return true;
    }
    return false;
}

// Deletes the records whose container or file the device no longer holds.
CK_RV DropGoneRecords(CTokenStore& store, DevRecord& dev, const DevListing& listing, AttrImage& image,
                      const char* fn)
{
    for (ContAttr c : image.UsedConts()) {
        std::string name = FieldText(c.name, sizeof c.name), app = FieldText(c.app, sizeof c.app);
        if (OnDevice(dev, listing.conts, name, app))
            continue;
        P11_LOG(LOG_DEBUG, "[%s] Container Delete %s of App %s (%s:%d)", fn, name.c_str(), app.c_str(), P11_SRC);
        // The entry no longer holds what this program made there.
        dev.madeConts[c.Index].clear();
        CK_RV crv = store.OptCont(ATTR_DELETE, dev, c, image);
        if (crv != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->p11_OptCont DELETE Error . Code is : 0x%08lx (%s:%d)", fn, crv, P11_SRC);
            return crv;
        }
    }
    for (FileAttr f : image.UsedFiles()) {
        std::string name = FieldText(f.name, sizeof f.name), app = FieldText(f.app, sizeof f.app);
        if (OnDevice(dev, listing.files, name, app))
            continue;
        P11_LOG(LOG_DEBUG, "[%s] File Delete %s of App %s (%s:%d)", fn, name.c_str(), app.c_str(), P11_SRC);
        dev.madeFiles[f.Index].clear();
        CK_RV crv = store.OptFile(ATTR_DELETE, dev, f, image);
        if (crv != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->p11_OptFile DELETE Error . Code is : 0x%08lx (%s:%d)", fn, crv, P11_SRC);
            return crv;
        }
    }
    return CKR_OK;
}

// The record of a listed object that has none: named after the object, its
// identifier the name (kind 1: the identifier its name carries).
template <typename Rec, size_t N>
bool NewRecord(const DevRecord& dev, const DevObject& o, Rec& rec, uint8_t (&id)[N], uint8_t& first, uint8_t& second)
{
    if (!FillNamed(rec, o.name, dev.objIdFlag, first, second) || !CopyField(rec.app, sizeof rec.app, o.app))
        return false;
    std::string text = dev.objIdFlag ? ParseOneAppName(o.name)->id : std::string(rec.name);
    if (text.size() > sizeof id)
        text.resize(sizeof id);
    rec.idLen = static_cast<uint8_t>(text.size());
    memcpy(id, text.data(), text.size());
    return true;
}

// Removes a file an unfinished write left, and the free entry's record
// that names it.
void DropLeftoverFile(CTokenStore& store, DevRecord& dev, const std::string& app, const std::string& name,
                      size_t entry, AttrImage& image, const char* fn)
{
    SkfApp h(store.Api());
    ULONG r = SKF(store.Api(), SKF_OpenApplication, dev.hDev, const_cast<char*>(app.c_str()), h.out());
    if (r == SAR_OK) {
        std::string skfName = name + std::string(2, '\0');
        r = SKF(store.Api(), SKF_DeleteFile, h.get(), skfName.data());
    }
    if (r != SAR_OK && r != SAR_FILE_NOT_EXIST) {
        P11_LOG(LOG_ERROR, "[%s] leftover file %s kept [%#x] (%s:%d)", fn, name.c_str(), r, P11_SRC);
        return;
    }
    P11_LOG(LOG_DEBUG, "[%s] leftover file %s removed (%s:%d)", fn, name.c_str(), P11_SRC);
    if (CK_RV crv = store.PutFileRecord(dev, image, entry, FileAttr{}); crv != CKR_OK)
        P11_LOG(LOG_ERROR, "[%s] ---->WriteObjAttr Error . Code is : 0x%08lx (%s:%d)", fn, crv, P11_SRC);
}

// Gives every listed container and file without a record one of its own.
void AddMissingRecords(CTokenStore& store, DevRecord& dev, const DevListing& listing, AttrImage& image,
                       const char* fn)
{
    for (const DevObject& o : listing.conts) {
        ContAttr c{};
        uint8_t first = 0, second = 0;
        if (!NewRecord(dev, o, c, c.id, first, second)) {
            P11_LOG(LOG_ERROR, "[%s] container %s skipped: name does not fit (%s:%d)", fn, o.name.c_str(), P11_SRC);
            continue;
        }
        if (image.FindCont(c.name, c.app))
            continue;
        c.firstNum = first;
        P11_LOG(LOG_DEBUG, "[%s] Container Create %s of App %s (%s:%d)", fn, c.name, c.app, P11_SRC);
        if (CK_RV crv = store.OptCont(ATTR_CREATE, dev, c, image); crv != CKR_OK)
            P11_LOG(LOG_ERROR, "[%s] ---->p11_OptCont CREATE Error . Code is : 0x%08lx (%s:%d)", fn, crv, P11_SRC);
    }
    for (const DevObject& o : listing.files) {
        FileAttr f{};
        uint8_t first = 0, second = 0;
        if (!NewRecord(dev, o, f, f.ObjectID, first, second)) {
            P11_LOG(LOG_ERROR, "[%s] file %s skipped: name does not fit (%s:%d)", fn, o.name.c_str(), P11_SRC);
            continue;
        }
        if (image.FindFile(f.name, f.app))
            continue;
        // Named by a free entry: an unfinished write's file, never an object.
        if (std::optional<size_t> p = image.PendingFile(f.name, f.app)) {
            if (!dev.objIdFlag && !(dev.freshFiles & (1u << *p)))
                DropLeftoverFile(store, dev, o.app, f.name, *p, image, fn);
            continue;
        }
        f.IsPrivate = dev.objIdFlag ? (first != 0) : 0;
        f.IsModifyable = dev.objIdFlag ? (second != 0) : 1;
        P11_LOG(LOG_DEBUG, "[%s] File Create %s of App %s (%s:%d)", fn, f.name, f.app, P11_SRC);
        if (CK_RV crv = store.OptFile(ATTR_CREATE, dev, f, image); crv != CKR_OK)
            P11_LOG(LOG_ERROR, "[%s] ---->p11_OptFile CREATE Error . Code is : 0x%08lx (%s:%d)", fn, crv, P11_SRC);
    }
}

}  // namespace

CK_RV CTokenStore::PutFileRecord(DevRecord& dev, AttrImage& image, size_t entry, const FileAttr& rec)
{
    const size_t off = AttrImage::FileOffset(entry);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&rec);
    image.Patch(off, bytes, sizeof rec);
    return WriteObjAttr(dev, off, bytes, sizeof rec);
}

CK_RV CTokenStore::P11Attr_UpdateBelongTo(DevRecord& dev)
{
    static const char* fn = "P11Attr_UpdateBelongTo";
    DevListing listing;
    ULONG rv = ListContFile(dev, listing);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->dev_EnumContFile Error . Code is : 0x%08x (%s:%d)", fn, rv, P11_SRC);
        return SkfRv(rv);
    }
    P11_LOG(LOG_DEBUG, "[%s] ctCont=%d ctFile=%d (%s:%d)", fn, static_cast<int>(listing.conts.size()),
            static_cast<int>(listing.files.size()), P11_SRC);
    AttrImage image;
    CK_RV crv = ReadObjAttr(dev, image);
    if (crv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->p11_EnumCont Error . Code is : 0x%08lx (%s:%d)", fn, crv, P11_SRC);
        return crv;
    }
    if (listing.complete && (crv = DropGoneRecords(*this, dev, listing, image, fn)) != CKR_OK)
        return crv;
    AddMissingRecords(*this, dev, listing, image, fn);
    return CKR_OK;
}
