// The attribute image as read from the token's file, a local file or kept in
// memory (kind 1), its checks and its reconciliation with the containers and
// files the device lists.
//
// Input: mode byte (home: token file, local file, memory; bit 2: the token
// has no image file), the lengths of the container and file lists, the two
// lists as the device writes them, then the image bytes.
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "FakeSkf.h"
#include "common/ModuleSettings.h"
#include "device/AttrImage.h"
#include "device/ESafeDev.h"
#include "device/TokenStore.h"

using fuzz::Check;

namespace {

namespace fs = std::filesystem;

fs::path g_work;     // this run's folder beside the program
fs::path g_local;    // the local image of the device "FUZZ"

void RemoveWork()
{
    std::error_code ec;
    fs::remove_all(g_work, ec);
}

std::string Bytes(const AttrImage& im)
{
    return std::string(reinterpret_cast<const char*>(im.data()), kImageSize);
}

AttrImage FromBytes(const std::string& b)
{
    AttrImage im;
    memset(im.data(), 0, kImageSize);
    memcpy(im.data(), b.data(), std::min(b.size(), kImageSize));
    return im;
}

// What every load must leave: only sound entries, the good ones unchanged.
void CheckSanitized(const AttrImage& raw)
{
    AttrImage im = raw;
    std::vector<std::string> dropped = im.DropBadEntries();
    size_t gone = 0;
    // One table: its entries, where their flags and records lie.
    auto table = [&](size_t count, size_t flags, size_t (*recOffset)(size_t), size_t recSize) {
        for (size_t i = 0; i < count; ++i) {
            bool was = raw.data()[flags + i] != 0;
            bool is = im.data()[flags + i] != 0;
            Check(!is || was, "an entry came into use");
            size_t off = recOffset(i);
            if (is)
                Check(im.data()[flags + i] == 1 && memcmp(im.data() + off, raw.data() + off, recSize) == 0,
                      "a kept entry changed");
            if (was && !is) {
                ++gone;
                for (size_t k = 0; k < recSize; ++k)
                    Check(im.data()[off + k] == 0, "a dropped entry left bytes behind");
            }
        }
    };
    table(kContCount, kContFlags, AttrImage::ContOffset, kContRecSize);
    table(kFileCount, kFileFlags, AttrImage::FileOffset, kFileRecSize);
    Check(gone == dropped.size(), "dropped entries and log lines differ");
    Check(memcmp(im.data(), raw.data(), kContFlags) == 0 && im.data()[kContFlags + kContCount] ==
                                                               raw.data()[kContFlags + kContCount],
          "the header changed");
    Check(im.DropBadEntries().empty(), "a second check dropped more");
    Check(im.HeaderProblem().empty() == (im.HeaderFaults() == 0), "header faults without a text");
    for (const ContAttr& c : im.UsedConts()) {
        std::optional<size_t> at = im.FindCont(FieldText(c.name, sizeof c.name).c_str(),
                                               FieldText(c.app, sizeof c.app).c_str());
        Check(at && *at <= c.Index && c.idLen <= sizeof c.id, "a container entry is not found");
    }
    for (const FileAttr& f : im.UsedFiles()) {
        std::optional<size_t> at = im.FindFile(FieldText(f.name, sizeof f.name).c_str(),
                                               FieldText(f.app, sizeof f.app).c_str());
        Check(at && *at <= f.Index && f.idLen <= sizeof f.ObjectID, "a file entry is not found");
    }
}

// The record name a listed object gets, or nothing when it gets none.
std::optional<std::string> RecordName(const std::string& listed, bool kind1, size_t field)
{
    std::string name = listed;
    if (kind1) {
        std::optional<OneAppName> n = ParseOneAppName(listed);
        if (!n)
            return std::nullopt;
        name = n->label;
    }
    if (name.size() >= field)
        return std::nullopt;
    return name;
}

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The local images live in a folder of this run beside the program.
    g_work = fs::read_symlink("/proc/self/exe").parent_path() / ("fuzz-work-" + std::to_string(getpid()));
    // Private, as the module wants the folder of its images.
    fs::create_directories(g_work / "images");
    fs::permissions(g_work, fs::perms::owner_all);
    fs::permissions(g_work / "images", fs::perms::owner_all);
    atexit(RemoveWork);
    std::ofstream(g_work / "config.ini") << "[exe_config]\nimagedir=" << (g_work / "images").string() << "\n";
    std::string cfg = (g_work / "config.ini").string();
    snprintf(g_configPath, sizeof g_configPath, "%s", cfg.c_str());
    // The file name of the serial "FUZZ", its bytes in hex.
    g_local = g_work / "images" / "vrp11a_287f_0084_287e_46555a5a.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int home = data[0] % 3;
    const bool noFile = data[0] & 4;
    size_t nc = data[1], nf = data[2];
    data += 3;
    size -= 3;
    nc = std::min(nc, size);
    nf = std::min(nf, size - nc);
    std::string contList(reinterpret_cast<const char*>(data), nc);
    std::string fileList(reinterpret_cast<const char*>(data + nc), nf);
    std::string image(reinterpret_cast<const char*>(data + nc + nf), std::min(size - nc - nf, kImageSize));

    AttrImage raw = FromBytes(image);
    CheckSanitized(raw);

    // The image in its home, and what the module should load.
    fuzz::Reset();
    fuzz::FakeToken& tok = fuzz::Token();
    tok.apps = fuzz::HonestList(fuzz::SkfList({"APP"}));
    tok.conts = fuzz::HonestList(contList + std::string(2, '\0'));
    tok.files = fuzz::HonestList(std::string("P11_Attr_V1\0", 12) + fileList + std::string(2, '\0'));
    DevRecord dev;
    dev.hDev = &tok;
    dev.appName = "APP";
    dev.serial = "FUZZ";
    AttrImage loaded = raw;
    std::error_code ec;
    fs::remove(g_local, ec);
    if (home == 0) {
        dev.devFileFlag = 1;
        tok.hasImage = !noFile;
        tok.image = image;
        if (noFile) {
            loaded = AttrImage();
            tok.files = fuzz::HonestList(fileList + std::string(2, '\0'));
        }
    } else if (home == 1) {
        if (!noFile)
            std::ofstream(g_local, std::ios::binary) << image;
        else
            loaded = AttrImage();
    } else {
        dev.objIdFlag = 1;
        loaded = AttrImage();
    }
    // An image never written (zero bytes only, as a kill after the file's
    // creation leaves it) is none: the default image stands.
    if (loaded.Unwritten())
        loaded = AttrImage();
    loaded.DropBadEntries();

    CSkfApi api;
    fuzz::InstallFakeSkf(api);
    CTokenStore store(api);
    // A device that lists the image file and then cannot read it: the
    // opening must fail, and write nothing.
    std::vector<std::string> listed;
    const bool unreadable = home == 0 && noFile && store.dev_EnumFile(&tok, listed) == SAR_OK &&
                            std::find(listed.begin(), listed.end(), "P11_Attr_V1") != listed.end();
    CK_RV rv = store.CheckVersion(dev);
    if (unreadable) {
        Check(rv != CKR_OK && tok.writes == 0 && !tok.hasImage, "an unreadable image file was passed over");
        return 0;
    }
    auto stored = [&]() -> AttrImage {
        if (home == 0) {
            // The token's file as a later read finds it: no copy outlives a change.
            AttrImage im;
            if (store.ReadObjAttr(dev, im) != CKR_OK)
                fuzz::Fail("the token's image file cannot be read again");
            return im;
        }
        if (home == 1) {
            // What every load of the file sees: left as it was when nothing
            // changed, its bad entries are dropped again on each load.
            AttrImage im = fs::exists(g_local) ? FromBytes(ReadAll(g_local)) : AttrImage();
            if (im.Unwritten())
                im = AttrImage();  // as the module reads a file never written
            im.DropBadEntries();
            return im;
        }
        return *dev.memImage;
    };
    if (loaded.HeaderFaults()) {
        Check(rv != CKR_OK, "an image with a bad header was taken");
        Check(tok.writes == 0 && (home != 1 || noFile || ReadAll(g_local) == image),
              "an image with a bad header was written");
        return 0;
    }
    if (rv != CKR_OK) {
        char what[64];
        snprintf(what, sizeof what, "a sound image was refused: 0x%lx", static_cast<unsigned long>(rv));
        fuzz::Fail(what);
    }
    AttrImage now = stored();
    if (home == 0 && tok.writes)
        Check(tok.written == Bytes(now), "the token's file and the working copy differ");
    for (const std::string& line : AttrImage(now).DropBadEntries())
        fuzz::Fail(("the reconciled image holds bad entries: " + line).c_str());
    Check(memcmp(now.data(), loaded.data(), kContFlags) == 0, "the reconciled header changed");

    // Records only of listed objects; a record for every listed object that
    // fits, while the table has room.
    std::vector<std::string> conts, files;
    Check(store.dev_EnumCont(&tok, conts) == SAR_OK && store.dev_EnumFile(&tok, files) == SAR_OK,
          "the lists no longer read");
    const bool kind1 = home == 2;
    std::set<std::string> contNames, fileNames;
    for (const std::string& c : conts)
        if (auto n = RecordName(c, kind1, sizeof ContAttr{}.name))
            contNames.insert(*n);
    for (const std::string& f : files)
        if (f != "P11_Attr_V1")
            if (auto n = RecordName(f, kind1, sizeof FileAttr{}.name))
                fileNames.insert(*n);
    for (const ContAttr& c : now.UsedConts())
        Check(contNames.count(FieldText(c.name, sizeof c.name)) && FieldText(c.app, sizeof c.app) == "APP",
              "a container record of nothing listed");
    for (const FileAttr& f : now.UsedFiles())
        Check(fileNames.count(FieldText(f.name, sizeof f.name)) && FieldText(f.app, sizeof f.app) == "APP",
              "a file record of nothing listed");
    if (now.FreeCont())
        for (const std::string& n : contNames)
            Check(now.FindCont(n.c_str(), "APP").has_value(), "a listed container has no record");
    if (now.FreeFile())
        for (const std::string& n : fileNames)
            Check(now.FindFile(n.c_str(), "APP").has_value(), "a listed file has no record");

    // Once in line, a second opening changes nothing.
    int writes = tok.writes;
    std::string before = Bytes(now);
    Check(store.CheckVersion(dev) == CKR_OK, "a reconciled image was refused");
    Check(tok.writes == writes && Bytes(stored()) == before, "a second reconciliation changed the image");
    return 0;
}
