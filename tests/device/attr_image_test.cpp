// The attribute image: its checks, kind-1 names, and its homes on real
// (simulated) devices, through the module.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/AttrImage.h"
#include "ModuleLoader.h"
#include "OuterLock.h"
#include "skf.h"
#include "skfsim_ext.h"
#include "store.h"

using testsupport::Module;

namespace {

// Direct SKF access to a simulated device, to set up and inspect it.
class SkfDev {
public:
    explicit SkfDev(const char* name)
    {
        EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(name), &_dev), SAR_OK);
    }
    ~SkfDev()
    {
        if (_app)
            SKF_CloseApplication(_app);
        if (_dev)
            SKF_DisConnectDev(_dev);
    }
    SkfDev(const SkfDev&) = delete;
    SkfDev& operator=(const SkfDev&) = delete;

    void OpenApp(const char* app, const char* userPin)
    {
        ASSERT_EQ(SKF_OpenApplication(_dev, const_cast<char*>(app), &_app), SAR_OK);
        ULONG retry = 0;
        ASSERT_EQ(SKF_VerifyPIN(_app, USER_TYPE, const_cast<char*>(userPin), &retry), SAR_OK);
    }
    void CreateContainer(const char* name)
    {
        HCONTAINER c = nullptr;
        ASSERT_EQ(SKF_CreateContainer(_app, const_cast<char*>(name), &c), SAR_OK);
        SKF_CloseContainer(c);
    }
    void CreateFile(const char* name, ULONG size)
    {
        ASSERT_EQ(SKF_CreateFile(_app, const_cast<char*>(name), size, 0xFF, 0xFF), SAR_OK);
    }
    void DeleteContainer(const char* name)
    {
        ASSERT_EQ(SKF_DeleteContainer(_app, const_cast<char*>(name)), SAR_OK);
    }
    void DeleteFile(const char* name) { ASSERT_EQ(SKF_DeleteFile(_app, const_cast<char*>(name)), SAR_OK); }
    void WriteFile(const char* name, const uint8_t* data, ULONG len)
    {
        ASSERT_EQ(SKF_WriteFile(_app, const_cast<char*>(name), 0, const_cast<uint8_t*>(data), len), SAR_OK);
    }
    // The file's bytes, or empty when it does not exist.
    std::string ReadFile(const char* name, ULONG len)
    {
        std::string out(len, '\0');
        ULONG got = len;
        if (SKF_ReadFile(_app, const_cast<char*>(name), 0, len, reinterpret_cast<BYTE*>(out.data()), &got) !=
            SAR_OK)
            return {};
        out.resize(got);
        return out;
    }

private:
    DEVHANDLE _dev = nullptr;
    HAPPLICATION _app = nullptr;
};

const char* const kApp = "ZEMO-Application";
const char* const kUserPin = "907153";

void InitTokenIn(Module& m, CK_SLOT_ID slot)
{
    std::string so = "12345678", label(32, ' ');
    ASSERT_EQ(m->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                             reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
              CKR_OK);
}

// A device with a token, one container and one file, the library initialised.
void PrepareToken(Module& m, const std::string& kind)
{
    ASSERT_EQ(m.Ctl("create key1 --serial SER-77 --kind " + kind), 0);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    InitTokenIn(m, 1);
    SkfDev d("key1");
    d.OpenApp(kApp, kUserPin);
    d.CreateContainer("cont-a");
    d.CreateFile("data-b", 16);
}

CK_RV OpenAndClose(Module& m)
{
    CK_SESSION_HANDLE h = 0;
    CK_RV rv = m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    if (rv == CKR_OK)
        m->C_CloseSession(h);
    return rv;
}

void ExpectRecords(const AttrImage& image)
{
    ASSERT_EQ(image.HeaderFaults(), 0);
    ASSERT_TRUE(image.ContInUse(0));
    ContAttr c = image.Cont(0);
    EXPECT_EQ(FieldText(c.name, sizeof c.name), "cont-a");
    EXPECT_EQ(FieldText(c.app, sizeof c.app), kApp);
    EXPECT_EQ(FieldText(c.Label, sizeof c.Label), "cont-a");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c.id), c.idLen), "cont-a");
    EXPECT_EQ(c.Index, 0);
    ASSERT_TRUE(image.FileInUse(0));
    FileAttr f = image.File(0);
    EXPECT_EQ(FieldText(f.name, sizeof f.name), "data-b");
    EXPECT_EQ(f.IsPrivate, 0);
    EXPECT_EQ(f.IsModifyable, 1);
    EXPECT_FALSE(image.FileInUse(1));  // the image's own file is no data object
}

AttrImage FromBytes(const std::string& bytes)
{
    AttrImage image;
    memcpy(image.data(), bytes.data(), bytes.size() < kImageSize ? bytes.size() : kImageSize);
    return image;
}

}  // namespace

TEST(AttrImageFormat, DefaultImage)
{
    AttrImage image;
    const uint8_t header[] = {0x01, 0x28, 0x7E, 0x04, 0x01, 0x63, 0x08, 0x00, 0x83, 0x04, 0x00, 0x00,
                              0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(image.data(), header, sizeof header), 0);
    EXPECT_EQ(image.HeaderFaults(), 0);
    EXPECT_TRUE(image.UsedConts().empty());
    EXPECT_EQ(image.FreeCont(), 0u);
    EXPECT_FALSE(image.Patch(kImageSize - 1, header, 2));  // never past the end
    EXPECT_TRUE(image.Patch(kImageSize - 2, header, 2));
}

TEST(AttrImageFormat, BadEntriesAreDropped)
{
    struct Case {
        const char* what;
        void (*spoil)(uint8_t* image);
    } cases[] = {
        {"exist flag 2", [](uint8_t* im) { im[kContFlags + 1] = 2; }},
        {"index not its entry", [](uint8_t* im) { im[AttrImage::ContOffset(1) + 96] = 3; }},
        {"identifier too long", [](uint8_t* im) { im[AttrImage::ContOffset(1) + 227] = 200; }},
        {"name without terminator", [](uint8_t* im) { memset(im + AttrImage::ContOffset(1), 'x', 64); }},
        {"label without terminator", [](uint8_t* im) { memset(im + AttrImage::ContOffset(1) + 99, 'x', 128); }},
    };
    for (const Case& c : cases) {
        AttrImage image;
        uint8_t* im = image.data();
        // A good entry 0 and the spoilt entry 1.
        for (size_t i = 0; i < 2; ++i) {
            im[kContFlags + i] = 1;
            im[AttrImage::ContOffset(i) + 96] = static_cast<uint8_t>(i);
            memcpy(im + AttrImage::ContOffset(i), "c", 2);
        }
        c.spoil(im);
        EXPECT_EQ(image.DropBadEntries().size(), 1u) << c.what;
        EXPECT_TRUE(image.ContInUse(0)) << c.what;
        EXPECT_FALSE(image.ContInUse(1)) << c.what;
    }
    AttrImage files;
    files.data()[kFileFlags + 7] = 1;
    files.data()[AttrImage::FileOffset(7) + 64] = 7;
    files.data()[AttrImage::FileOffset(7) + 65] = 5;  // IsPrivate neither 0 nor 1
    EXPECT_EQ(files.DropBadEntries().size(), 1u);
    EXPECT_FALSE(files.FileInUse(7));
}

TEST(AttrImageFormat, KindOneNames)
{
    std::string id5 = std::string(1, '\x05') + "ab#12";
    struct {
        std::string listed;
        bool ok;
        std::string label, id;
        int first, second;
    } cases[] = {
        {"Key@" + id5 + "@OneApp@1@0", true, "Key", "ab#12", 1, 0},
        {"Plain@@OneApp@0@1", true, "Plain", "", 0, 1},
        {"Key@" + id5 + "@OneApp@1", false, "", "", 0, 0},           // a field missing
        {"Key@" + id5 + "@Other@1@0", false, "", "", 0, 0},          // no marker
        {"Key@\x07" "ab@OneApp@1@0", false, "", "", 0, 0},           // length byte wrong
        {"Key@\x02\x01x@OneApp@1@0", false, "", "", 0, 0},           // not printable
        {"Key@" + id5 + "@OneApp@12@0", false, "", "", 0, 0},        // not one digit
        {"Key@" + id5 + "@OneApp@1@0@extra", false, "", "", 0, 0},
        {"plain-name", false, "", "", 0, 0},
    };
    for (const auto& c : cases) {
        auto n = ParseOneAppName(c.listed);
        ASSERT_EQ(n.has_value(), c.ok) << c.listed;
        if (!c.ok)
            continue;
        EXPECT_EQ(n->label, c.label);
        EXPECT_EQ(n->id, c.id);
        EXPECT_EQ(n->first, c.first);
        EXPECT_EQ(n->second, c.second);
    }
    EXPECT_EQ(OneAppMultiString("a@b@OneApp@1@0"), std::string("a\0b\0OneApp\0" "1\0" "0\0", 15));
}

TEST(AttrImageOnDevice, DeviceFileGetsARecordPerContainerAndFile)
{
    Module m;
    PrepareToken(m, "0x11");
    {
        SkfDev d("key1");
        d.OpenApp(kApp, kUserPin);
        EXPECT_EQ(d.ReadFile("P11_Attr_V1", kImageSize), "");  // not yet
    }
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    SkfDev d("key1");
    d.OpenApp(kApp, kUserPin);
    std::string bytes = d.ReadFile("P11_Attr_V1", kImageSize);
    ASSERT_EQ(bytes.size(), kImageSize);
    ExpectRecords(FromBytes(bytes));
}

TEST(AttrImageOnDevice, LocalImageIsPrivateAndPerDevice)
{
    Module m;
    PrepareToken(m, "7");
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    std::string path = m.imageDir() + "/vrp11a_287f_0084_287e_5345522d3737.ini";  // "SER-77" in hex
#ifndef _WIN32
    // Windows has no mode bits: the file is private by its access list.
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(path, ec), kImageSize) << ec.message();
    ExpectRecords(FromBytes(testsupport::ReadFile(path)));
    // A second opening changes nothing: the records are stable.
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    ExpectRecords(FromBytes(testsupport::ReadFile(path)));
}

TEST(AttrImageOnDevice, CorruptedHeaderMakesTheDeviceUnopenable)
{
    for (size_t byte : {size_t(0), size_t(1), size_t(5)}) {
        Module m;
        PrepareToken(m, "0x11");
        AttrImage bad;
        bad.data()[byte] ^= 0x40;
        {
            SkfDev d("key1");
            d.OpenApp(kApp, kUserPin);
            d.CreateFile("P11_Attr_V1", kImageSize);
            d.WriteFile("P11_Attr_V1", bad.data(), kImageSize);
        }
        EXPECT_EQ(OpenAndClose(m), CKR_TOKEN_NOT_RECOGNIZED) << byte;
    }
}

// The table sizes of the header are not its version: the log says which.
TEST(AttrImageOnDevice, BadTableSizesAreLoggedAsSuch)
{
    struct {
        size_t byte;
        uint8_t value;
        const char* line;
    } cases[] = {
        {3, 5, "bad table sizes: containers 5 x 355 (4 flags), files 8 x 131 (8 flags); supported 4 x 355, 8 x 131"},
        {8, 0x84, "bad table sizes: containers 4 x 355 (4 flags), files 8 x 132 (8 flags); supported 4 x 355, 8 x 131"},
        {14, 9, "bad table sizes: containers 4 x 355 (4 flags), files 8 x 131 (9 flags); supported 4 x 355, 8 x 131"},
        {0, 2, "p11 attribute version support 0x01 read is 0x02"},
    };
    for (const auto& c : cases) {
        Module m;
        PrepareToken(m, "0x11");
        AttrImage bad;
        bad.data()[c.byte] = c.value;
        {
            SkfDev d("key1");
            d.OpenApp(kApp, kUserPin);
            d.CreateFile("P11_Attr_V1", kImageSize);
            d.WriteFile("P11_Attr_V1", bad.data(), kImageSize);
        }
        EXPECT_EQ(OpenAndClose(m), CKR_TOKEN_NOT_RECOGNIZED) << c.byte;
        std::string lib = m.logs("ZEMO_DOVI_P11_");
        EXPECT_NE(lib.find(std::string("[CheckVersion] ") + c.line + " ("), std::string::npos) << c.byte;
        if (c.byte != 0) {
            EXPECT_EQ(lib.find("version support"), std::string::npos) << c.byte;
        }
    }
}

// Deleting a record clears its entry in two writes; no state in between
// looks like a damaged entry to the next read.
TEST(AttrImageOnDevice, DeletedRecordsLeaveNoDamagedEntryBehind)
{
    Module m;
    PrepareToken(m, "7");
    {
        SkfDev d("key1");
        d.OpenApp(kApp, kUserPin);
        d.CreateContainer("cont-c");
        d.CreateFile("data-d", 16);
    }
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    std::string path = m.imageDir() + "/vrp11a_287f_0084_287e_5345522d3737.ini";  // "SER-77" in hex
    AttrImage before = FromBytes(testsupport::ReadFile(path));
    ASSERT_EQ(before.UsedConts().size(), 2u);
    ASSERT_EQ(before.UsedFiles().size(), 2u);
    {
        // Another program removes them all, entries past 0 among them.
        SkfDev d("key1");
        d.OpenApp(kApp, kUserPin);
        for (const char* cont : {"cont-a", "cont-c"})
            d.DeleteContainer(cont);
        for (const char* file : {"data-b", "data-d"})
            d.DeleteFile(file);
    }
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    AttrImage after = FromBytes(testsupport::ReadFile(path));
    EXPECT_TRUE(after.UsedConts().empty());
    EXPECT_TRUE(after.UsedFiles().empty());
    std::string lib = m.logs("ZEMO_DOVI_P11_");
    EXPECT_NE(lib.find("[P11Attr_UpdateBelongTo] Container Delete cont-c of App "), std::string::npos);
    EXPECT_EQ(lib.find("dropped"), std::string::npos);
}

TEST(AttrImageOnDevice, HostileEntriesAreDroppedAndRebuilt)
{
    Module m;
    PrepareToken(m, "0x11");
    AttrImage hostile;
    uint8_t* im = hostile.data();
    for (size_t i = 0; i < kContCount; ++i) {
        im[kContFlags + i] = 1;
        memset(im + AttrImage::ContOffset(i), 0xFF, kContRecSize);  // indices, lengths, no terminators
    }
    for (size_t i = 0; i < kFileCount; ++i) {
        im[kFileFlags + i] = 0xEE;
        memset(im + AttrImage::FileOffset(i), 0x41, kFileRecSize);
    }
    {
        SkfDev d("key1");
        d.OpenApp(kApp, kUserPin);
        d.CreateFile("P11_Attr_V1", kImageSize);
        d.WriteFile("P11_Attr_V1", hostile.data(), kImageSize);
    }
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    SkfDev d("key1");
    d.OpenApp(kApp, kUserPin);
    ExpectRecords(FromBytes(d.ReadFile("P11_Attr_V1", kImageSize)));
}

// Random images, as a hostile token or disk might hand them over: the
// checks never let an entry through that does not hold together.
TEST(AttrImageFormat, RandomImagesLeaveOnlySoundEntries)
{
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int survivors = 0;
    for (int round = 0; round < 2000; ++round) {
        AttrImage image;
        uint8_t* im = image.data();
        // Mostly plausible bytes, so that some entries survive the checks.
        for (size_t i = kContFlags; i < kImageSize; ++i)
            im[i] = (next() % 4 == 0) ? static_cast<uint8_t>(next()) : 0;
        for (size_t i = 0; i < kContCount; ++i) {
            im[kContFlags + i] = static_cast<uint8_t>(next() % 3);
            if (next() % 2)
                im[AttrImage::ContOffset(i) + 96] = static_cast<uint8_t>(i);
        }
        for (size_t i = 0; i < kFileCount; ++i) {
            im[kFileFlags + i] = static_cast<uint8_t>(next() % 3);
            if (next() % 2)
                im[AttrImage::FileOffset(i) + 64] = static_cast<uint8_t>(i);
        }
        image.DropBadEntries();
        for (size_t i = 0; i < kContCount; ++i) {
            ASSERT_LE(im[kContFlags + i], 1);
            if (!image.ContInUse(i))
                continue;
            ContAttr c = image.Cont(i);
            ++survivors;
            EXPECT_EQ(c.Index, i);
            EXPECT_LE(c.idLen, sizeof c.id);
            EXPECT_LT(FieldText(c.name, sizeof c.name).size(), sizeof c.name);
            EXPECT_LT(FieldText(c.Label, sizeof c.Label).size(), sizeof c.Label);
        }
        for (size_t i = 0; i < kFileCount; ++i) {
            ASSERT_LE(im[kFileFlags + i], 1);
            if (!image.FileInUse(i))
                continue;
            FileAttr f = image.File(i);
            EXPECT_EQ(f.Index, i);
            EXPECT_LE(f.idLen, sizeof f.ObjectID);
            EXPECT_LE(f.IsPrivate, 1);
            EXPECT_LE(f.IsModifyable, 1);
        }
        // A second pass finds nothing more to drop.
        EXPECT_TRUE(image.DropBadEntries().empty());
    }
    EXPECT_GT(survivors, 100);  // the checks were put to work, not only to refuse
}

namespace {

// A simulated device with this serial and kind. The simulator makes new
// devices with serials of their own only; the serial is set afterwards, so
// that empty and repeated serials, as other keys may report them, can be had.
void MakeDevice(Module& m, const std::string& name, const std::string& serial, uint32_t kind)
{
    skfsim::DeviceRec d = skfsim::NewDevice(name);
    d.kind = {kind, 0, 0};
    ASSERT_EQ(skfsim::CreateDevice(m.skfRoot(), d), "");
    ASSERT_EQ(skfsim::UpdateDevice(m.skfRoot(), name,
                                   [&](skfsim::DeviceRec& rec) {
                                       rec.serial = serial;
                                       return std::string();
                                   }),
              "");
}

// A new library object, so that the next session opens the device afresh.
void Reopen(Module& m)
{
    ASSERT_EQ(m->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
}

std::string Bytes(const AttrImage& image)
{
    return std::string(reinterpret_cast<const char*>(image.data()), kImageSize);
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Container entry i of the image with another label and identifier.
void Relabel(AttrImage& image, size_t i, const std::string& label, const std::string& id)
{
    ContAttr c = image.Cont(i);
    ASSERT_TRUE(CopyField(c.Label, sizeof c.Label, label));
    c.idLen = static_cast<uint8_t>(id.size());
    memset(c.id, 0, sizeof c.id);
    memcpy(c.id, id.data(), id.size());
    ASSERT_TRUE(image.Patch(AttrImage::ContOffset(i), reinterpret_cast<const uint8_t*>(&c), sizeof c));
}

std::string ContId(const ContAttr& c)
{
    return std::string(reinterpret_cast<const char*>(c.id), c.idLen);
}

CK_RV TokenInfo(Module& m, CK_SLOT_ID slot)
{
    CK_TOKEN_INFO ti;
    return m->C_GetTokenInfo(slot, &ti);
}

}  // namespace

// A search or a read of P11_Attr_V1 that fails is an error: the device does
// not open, and the token's labels and identifiers stay as they are.
TEST(AttrImageOnDevice, AFailedSearchOrReadNeverReplacesTheImage)
{
    Module m;
    PrepareToken(m, "0x11");
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    std::string custom;
    {
        SkfDev d("key1");
        d.OpenApp(kApp, kUserPin);
        AttrImage image = FromBytes(d.ReadFile("P11_Attr_V1", kImageSize));
        ASSERT_TRUE(image.ContInUse(0));
        Relabel(image, 0, "MyCustomLabel", "ID-42");
        custom = Bytes(image);
        d.WriteFile("P11_Attr_V1", image.data(), kImageSize);
    }
    struct {
        const char* function;
        ULONG code;
    } faults[] = {
        {"SKF_EnumFiles", SAR_FAIL},  // the listing that searches for the file
        {"SKF_ReadFile", SAR_FAIL},
        {"SKF_ReadFile", SAR_DEVICE_REMOVED},
    };
    for (const auto& f : faults) {
        Reopen(m);
        // A removal is answered as one; other codes as the device gave them.
        const CK_RV expected = f.code == SAR_DEVICE_REMOVED ? CKR_DEVICE_REMOVED : f.code | 0x80000000u;
        // What pkcs11-tool -L asks for, and then a session.
        ASSERT_EQ(SKFEX_SimSetFault(f.function, f.code, 1), SAR_OK);
        EXPECT_EQ(TokenInfo(m, 1), expected) << f.function;
        ASSERT_EQ(SKFEX_SimSetFault(f.function, f.code, 1), SAR_OK);
        EXPECT_EQ(OpenAndClose(m), expected) << f.function;
        SKFEX_SimClearFaults();
        SkfDev d("key1");
        d.OpenApp(kApp, kUserPin);
        EXPECT_TRUE(d.ReadFile("P11_Attr_V1", kImageSize) == custom) << f.function << ": the file changed";
    }
    // Without the fault the device opens with its records intact.
    Reopen(m);
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    SkfDev d("key1");
    d.OpenApp(kApp, kUserPin);
    AttrImage image = FromBytes(d.ReadFile("P11_Attr_V1", kImageSize));
    ASSERT_TRUE(image.ContInUse(0));
    EXPECT_EQ(FieldText(image.Cont(0).Label, sizeof image.Cont(0).Label), "MyCustomLabel");
    EXPECT_EQ(ContId(image.Cont(0)), "ID-42");
}

// The first record write creates P11_Attr_V1. When the creation finds the
// file already there (made since the search), nothing is written into it
// on the strength of a search that did not see it: the write fails, and
// the next one searches again before it creates anything.
TEST(AttrImageOnDevice, AFileMadeSinceTheSearchIsNotWrittenOver)
{
    Module m;
    PrepareToken(m, "0x11");
    ASSERT_EQ(SKFEX_SimSetFault("SKF_CreateFile", SAR_FILE_ALREADY_EXIST, 1), SAR_OK);
    ASSERT_EQ(OpenAndClose(m), CKR_OK);  // the reconciliation logs the failed record and goes on
    SKFEX_SimClearFaults();
    {
        // The container's record was refused; the file's, written after a
        // new search, made the file.
        SkfDev d("key1");
        d.OpenApp(kApp, kUserPin);
        std::string bytes = d.ReadFile("P11_Attr_V1", kImageSize);
        ASSERT_EQ(bytes.size(), kImageSize);
        AttrImage image = FromBytes(bytes);
        EXPECT_FALSE(image.FindCont("cont-a", kApp));
        EXPECT_TRUE(image.FindFile("data-b", kApp));
    }
    Reopen(m);
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    SkfDev d("key1");
    d.OpenApp(kApp, kUserPin);
    ExpectRecords(FromBytes(d.ReadFile("P11_Attr_V1", kImageSize)));
}

// Serials that the old file names folded together ("SER/1" and "SER:1" both
// gave "SER_1") keep two images, each with its own device's records.
TEST(AttrImageOnDevice, LocalImagesOfSimilarSerialsAreSeparate)
{
    Module m;
    MakeDevice(m, "key1", "SER/1", 7);
    MakeDevice(m, "key2", "SER:1", 7);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    const char* conts[] = {"cont-1", "cont-2"};
    for (CK_SLOT_ID slot : {1, 2}) {
        InitTokenIn(m, slot);
        SkfDev d(slot == 1 ? "key1" : "key2");
        d.OpenApp(kApp, kUserPin);
        d.CreateContainer(conts[slot - 1]);
    }
    const std::string paths[] = {m.imageDir() + "/vrp11a_287f_0084_287e_5345522f31.ini",
                                 m.imageDir() + "/vrp11a_287f_0084_287e_5345523a31.ini"};
    // Twice: each opening reconciles one image with its own device only.
    for (int round = 0; round < 2; ++round) {
        Reopen(m);
        CK_SESSION_HANDLE h[2] = {};
        for (CK_SLOT_ID slot : {1, 2})
            ASSERT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h[slot - 1]), CKR_OK);
        for (int i = 0; i < 2; ++i) {
            AttrImage image = FromBytes(testsupport::ReadFile(paths[i]));
            ASSERT_EQ(image.HeaderFaults(), 0) << paths[i];
            std::vector<ContAttr> used = image.UsedConts();
            ASSERT_EQ(used.size(), 1u) << paths[i];
            EXPECT_EQ(FieldText(used[0].name, sizeof used[0].name), conts[i]);
        }
        for (CK_SESSION_HANDLE s : h)
            m->C_CloseSession(s);
    }
}

// A local-image device whose serial is empty or cannot be read has no image
// of its own to open; neither has a second device with the serial of one
// already open. Other kinds do not name anything after the serial.
TEST(AttrImageOnDevice, NoLocalImageWithoutASerialOfItsOwn)
{
    struct {
        const char* what;
        std::string serial;
        uint32_t kind;
        const char* failing;  // an SKF function made to fail once, or null
        CK_RV rv;
    } cases[] = {
        {"empty serial", "", 7, nullptr, CKR_DEVICE_ERROR},
        {"serial not readable", "SER-9", 7, "SKF_GetDevInfo", CKR_DEVICE_ERROR},
        {"empty serial, device file", "", 0x11, nullptr, CKR_OK},
        {"empty serial, object-ID kind", "", 1, nullptr, CKR_OK},
    };
    for (const auto& c : cases) {
        Module m;
        MakeDevice(m, "key1", c.serial, c.kind);
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        // What pkcs11-tool -L asks for, and then a session.
        for (CK_RV (*call)(Module&) : {+[](Module& mm) { return TokenInfo(mm, 1); }, &OpenAndClose}) {
            if (c.failing) {
                ASSERT_EQ(SKFEX_SimSetFault(c.failing, SAR_FAIL, 1), SAR_OK);
            }
            EXPECT_EQ(call(m), c.rv) << c.what;
            SKFEX_SimClearFaults();
        }
        if (c.rv != CKR_OK) {
            std::error_code ec;
            EXPECT_TRUE(std::filesystem::is_empty(m.imageDir(), ec) || ec) << c.what;  // nothing written
            EXPECT_NE(m.logs("ZEMO_DOVI_P11_").find("[CESafeDev::ClaimLocalImage] ----->"), std::string::npos)
                << c.what;
        }
    }
}

TEST(AttrImageOnDevice, TwoOpenDevicesNeverShareALocalImage)
{
    Module m;
    MakeDevice(m, "key1", "SAME", 7);
    MakeDevice(m, "key2", "SAME", 7);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(TokenInfo(m, 1), CKR_OK);
    EXPECT_EQ(TokenInfo(m, 2), CKR_DEVICE_ERROR);
    // Once the first has gone, the second may have the image.
    ASSERT_EQ(m.Ctl("remove key1"), 0);
    CK_ULONG n = 0;
    ASSERT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(TokenInfo(m, 2), CKR_OK);
}

// Images of earlier versions seed the new one: this serial's old file first,
// then the single shared file. They are read, never changed or removed.
TEST(AttrImageOnDevice, OldLocalImagesSeedTheNewOne)
{
    struct {
        bool perSerial, single;
        const char* label;
    } cases[] = {
        {true, true, "Seeded"},
        {false, true, "Single"},
        {false, false, "cont-a"},
    };
    for (const auto& c : cases) {
        Module m;
        PrepareToken(m, "7");
        std::filesystem::create_directories(m.imageDir());
        std::filesystem::permissions(m.imageDir(), std::filesystem::perms::owner_all);
        // Old images holding a record of cont-a with their own label.
        auto old = [](const char* label) {
            AttrImage image;
            ContAttr rec{};
            EXPECT_TRUE(CopyField(rec.name, sizeof rec.name, "cont-a"));
            EXPECT_TRUE(CopyField(rec.app, sizeof rec.app, kApp));
            EXPECT_TRUE(CopyField(rec.Label, sizeof rec.Label, label));
            image.Patch(AttrImage::ContOffset(0), reinterpret_cast<const uint8_t*>(&rec), sizeof rec);
            uint8_t one = 1;
            image.Patch(AttrImage::ContFlagOffset(0), &one, 1);
            return Bytes(image);
        };
        const std::string perSerial = m.imageDir() + "/vrp11a_287f_0084_287e_SER-77.ini";
        const std::string single = m.imageDir() + "/vrp11a_287f_0084_287e.ini";
        if (c.perSerial)
            WriteBytes(perSerial, old("Seeded"));
        if (c.single)
            WriteBytes(single, old("Single"));
        ASSERT_EQ(OpenAndClose(m), CKR_OK) << c.label;
        AttrImage image = FromBytes(testsupport::ReadFile(m.imageDir() + "/vrp11a_287f_0084_287e_5345522d3737.ini"));
        std::optional<size_t> cont = image.FindCont("cont-a", kApp);
        ASSERT_TRUE(cont) << c.label;
        EXPECT_EQ(FieldText(image.Cont(*cont).Label, sizeof image.Cont(*cont).Label), c.label);
        EXPECT_TRUE(image.FindFile("data-b", kApp)) << c.label;  // the reconciliation's write made the file
        if (c.perSerial) {
            EXPECT_TRUE(testsupport::ReadFile(perSerial) == old("Seeded")) << "the old per-serial file changed";
        }
        if (c.single) {
            EXPECT_TRUE(testsupport::ReadFile(single) == old("Single")) << "the old single file changed";
        }
    }
}

namespace {

#ifdef _WIN32
size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Whether the module waits for the lock the test holds: Windows shows no one
// waiting for a byte-range lock, so the module has logged the start of a
// record write (one more than before) and some time on has not finished it.
// A module that took no lock would be done by then; one slower than that
// only makes the test pass without proving anything, never fail.
bool ModuleWaits(const Module& m, size_t writesBefore, const std::atomic<bool>& done)
{
    while (!done && Occurrences(m.logs(), "[WriteObjAttr] in") == writesBefore)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return !done;
}
#else
// Whether some thread or process waits for a flock on the file.
bool SomeoneWaitsFor(const std::string& path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return false;
    std::ifstream locks("/proc/locks");
    std::string line, inode = ":" + std::to_string(st.st_ino) + " ";
    while (std::getline(locks, line))
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}
#endif

}  // namespace

// A record written while another writer holds the local image's lock lands
// on what that writer left: the whole read-modify-write waits for the lock,
// so neither loses the other's change.
TEST(AttrImageOnDevice, LocalImageUpdatesWaitForEachOther)
{
#ifndef _WIN32
    if (!std::ifstream("/proc/locks"))
        GTEST_SKIP() << "no /proc/locks to see a waiting lock";
#endif
    Module m;
    PrepareToken(m, "7");
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    const std::string path = m.imageDir() + "/vrp11a_287f_0084_287e_5345522d3737.ini";
    {
        SkfDev d("key1");
        d.OpenApp(kApp, kUserPin);
        d.CreateFile("data-c", 16);  // the next opening writes its record
    }
    Reopen(m);

    // Another writer takes the lock ...
    OuterLock lock(path + ".lock");
    ASSERT_TRUE(lock.Held());
#ifdef _WIN32
    const size_t writesBefore = Occurrences(m.logs(), "[WriteObjAttr] in");
#endif
    CK_RV opened = CKR_GENERAL_ERROR;
    std::atomic<bool> done{false};
    std::thread t([&] {
        opened = OpenAndClose(m);
        done = true;
    });
#ifdef _WIN32
    bool waited = ModuleWaits(m, writesBefore, done);
#else
    bool waited = false;
    for (int i = 0; i < 60000 && !done && !(waited = SomeoneWaitsFor(path + ".lock")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
    // ... and, while the module waits, relabels data-b in place.
    AttrImage image = FromBytes(testsupport::ReadFile(path));
    std::optional<size_t> b = image.FindFile("data-b", kApp);
    if (waited && b) {
        FileAttr f = image.File(*b);
        EXPECT_TRUE(CopyField(f.Label, sizeof f.Label, "Edited elsewhere"));
        image.Patch(AttrImage::FileOffset(*b), reinterpret_cast<const uint8_t*>(&f), sizeof f);
        WriteBytes(path, Bytes(image));
    }
    lock.Release();
    t.join();
    ASSERT_TRUE(waited) << "the module never waited for the lock";
    ASSERT_TRUE(b);
    EXPECT_EQ(opened, CKR_OK);
    AttrImage after = FromBytes(testsupport::ReadFile(path));
    EXPECT_TRUE(after.FindFile("data-c", kApp));
    b = after.FindFile("data-b", kApp);
    ASSERT_TRUE(b);
    EXPECT_EQ(FieldText(after.File(*b).Label, sizeof after.File(*b).Label), "Edited elsewhere");
}

namespace {

const char* const kLocalImage = "/vrp11a_287f_0084_287e_5345522d3737.ini";  // serial "SER-77"

// Puts these bytes where the token keeps its image: P11_Attr_V1 of the
// token's application (kind 0x11) or the local file (kind 7).
void PlantImage(Module& m, const std::string& kind, const std::string& bytes)
{
    if (kind == "7") {
        std::filesystem::create_directories(m.imageDir());
        std::filesystem::permissions(m.imageDir(), std::filesystem::perms::owner_all);
        WriteBytes(m.imageDir() + kLocalImage, bytes);
        return;
    }
    SkfDev d("key1");
    d.OpenApp(kApp, kUserPin);
    d.CreateFile("P11_Attr_V1", kImageSize);  // made as zeros, as by the first write's SKF_CreateFile
    if (bytes != std::string(kImageSize, '\0'))
        d.WriteFile("P11_Attr_V1", reinterpret_cast<const uint8_t*>(bytes.data()), kImageSize);
}

// The image as the token keeps it now; empty when there is none.
std::string StoredImage(Module& m, const std::string& kind)
{
    if (kind == "7")
        return testsupport::ReadFile(m.imageDir() + kLocalImage);
    SkfDev d("key1");
    d.OpenApp(kApp, kUserPin);
    return d.ReadFile("P11_Attr_V1", kImageSize);
}

}  // namespace

// A stored image of zero bytes only is one whose first write never came
// (a kill or a pull between SKF_CreateFile and SKF_WriteFile): it holds no
// record, so it counts as no image, the token opens and the records are
// written over it.
TEST(AttrImageOnDevice, AnImageNeverWrittenCountsAsNone)
{
    struct {
        const char* kind;
        size_t size;
    } cases[] = {{"0x11", kImageSize}, {"7", kImageSize}, {"7", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ", " + std::to_string(c.size) + " zero bytes");
        Module m;
        PrepareToken(m, c.kind);
        PlantImage(m, c.kind, std::string(c.size, '\0'));
        ASSERT_EQ(TokenInfo(m, 1), CKR_OK);
        ASSERT_EQ(OpenAndClose(m), CKR_OK);
        ExpectRecords(FromBytes(StoredImage(m, c.kind)));
    }
}

// An image with content this layout cannot read is no crash's doing: it is
// kept as it is and serves no session, but the token gives its information
// and C_InitToken makes a new one, which opens.
TEST(AttrImageOnDevice, ATokenWithAnUnreadableImageIsInitialisedAgain)
{
    AttrImage badVersion;
    badVersion.data()[0] = 0x02;
    // Records, but the header and the flags in it all zero.
    AttrImage zeroHeader;
    ContAttr rec{};
    ASSERT_TRUE(CopyField(rec.name, sizeof rec.name, "cont-a"));
    ASSERT_TRUE(CopyField(rec.app, sizeof rec.app, kApp));
    ASSERT_TRUE(zeroHeader.Patch(AttrImage::ContOffset(0), reinterpret_cast<const uint8_t*>(&rec), sizeof rec));
    memset(zeroHeader.data(), 0, kHeaderSize);
    struct {
        const char* kind;
        const AttrImage& image;
        const char* what;
    } cases[] = {
        {"0x11", badVersion, "version 2"},
        {"0x11", zeroHeader, "zero header"},
        {"7", badVersion, "version 2"},
        {"7", zeroHeader, "zero header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ", " + c.what);
        Module m;
        PrepareToken(m, c.kind);
        PlantImage(m, c.kind, Bytes(c.image));
        Reopen(m);
        EXPECT_EQ(OpenAndClose(m), CKR_TOKEN_NOT_RECOGNIZED);
        EXPECT_EQ(TokenInfo(m, 1), CKR_OK);
        EXPECT_EQ(OpenAndClose(m), CKR_TOKEN_NOT_RECOGNIZED) << "a second try finds it the same";
        EXPECT_TRUE(StoredImage(m, c.kind) == Bytes(c.image)) << "the image changed before C_InitToken";
        ASSERT_NO_FATAL_FAILURE(InitTokenIn(m, 1));
        ASSERT_EQ(OpenAndClose(m), CKR_OK);
        std::string now = StoredImage(m, c.kind);
        if (!now.empty()) {
            EXPECT_EQ(FromBytes(now).HeaderFaults(), 0);
        }
        // A new program finds the new token as it is.
        Reopen(m);
        EXPECT_EQ(OpenAndClose(m), CKR_OK);
    }
}
