// The attribute image: its checks, kind-1 names, and its homes on real
// (simulated) devices, through the module.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "AttrImage.h"
#include "ModuleLoader.h"
#include "skf.h"

using testsupport::Module;

namespace {

// Direct SKF access to a simulated device, to set up and inspect it.
class SkfDev {
public:
    // A constructor returns no value and cannot use the ASSERT macros, so a failed connect is
    // recorded and the test runs on. OpenApp has to succeed before the container and file methods,
    // which all work through _app.
    explicit SkfDev(const char* name)
    {
        EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(name), &_dev), SAR_OK);
    }
    // Handles go back in the reverse order of opening, the application before its device. A handle
    // still null was never obtained and is skipped, so a partly set up object can be destroyed
    // too.
    ~SkfDev()
    {
        if (_app)
            SKF_CloseApplication(_app);
        if (_dev)
            SKF_DisConnectDev(_dev);
    }
    // A copy would close the same two handles a second time.
    SkfDev(const SkfDev&) = delete;
    SkfDev& operator=(const SkfDev&) = delete;

    void OpenApp(const char* app, const char* userPin)
    {
        ASSERT_EQ(SKF_OpenApplication(_dev, const_cast<char*>(app), &_app), SAR_OK);
        ULONG retry = 0;
        // The application handle is stored before the PIN is checked, so the destructor closes it
        // even when the PIN is refused.
        ASSERT_EQ(SKF_VerifyPIN(_app, USER_TYPE, const_cast<char*>(userPin), &retry), SAR_OK);
    }
    void CreateContainer(const char* name)
    {
        HCONTAINER c = nullptr;
        ASSERT_EQ(SKF_CreateContainer(_app, const_cast<char*>(name), &c), SAR_OK);
        // The container stays on the device after its handle is closed; the tests need it to
        // exist, not to be open.
        SKF_CloseContainer(c);
    }
    void CreateFile(const char* name, ULONG size)
    {
        ASSERT_EQ(SKF_CreateFile(_app, const_cast<char*>(name), size, 0xFF, 0xFF), SAR_OK);
    }
    void WriteFile(const char* name, const uint8_t* data, ULONG len)
    {
        ASSERT_EQ(SKF_WriteFile(_app, const_cast<char*>(name), 0, const_cast<uint8_t*>(data), len), SAR_OK);
    }
    // The file's bytes, or empty when it does not exist.
    std::string ReadFile(const char* name, ULONG len)
    {
        std::string out(len, '\0');
        ULONG got = len;
        // Every failure gives the empty string, not just a missing file, so callers that need
        // content check the size or the records as well.
        if (SKF_ReadFile(_app, const_cast<char*>(name), 0, len, reinterpret_cast<BYTE*>(out.data()), &got) !=
            SAR_OK)
            return {};
        // A short read shrinks the string to the bytes delivered, which lets a size check notice a
        // file smaller than asked for.
        out.resize(got);
        return out;
    }

private:
    DEVHANDLE _dev = nullptr;
    HAPPLICATION _app = nullptr;
};

const char* const kApp = "ZEMO-Application";
const char* const kUserPin = "907153";

// A device with a token, one container and one file, the library initialised.
void PrepareToken(Module& m, const std::string& kind)
{
    // The order matters: the device must exist before the library is initialised, and the token
    // must be initialised before the application is opened with the user PIN below.
    ASSERT_EQ(m.Ctl("create key1 --serial SER-77 --kind " + kind), 0);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    // A PKCS#11 token label is exactly 32 bytes, padded with blanks and not terminated, hence the
    // string of 32 spaces.
    std::string so = "12345678", label(32, ' ');
    ASSERT_EQ(m->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                             reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
              CKR_OK);
    // This direct connection ends with the function, before the caller opens its first session
    // through the module.
    SkfDev d("key1");
    d.OpenApp(kApp, kUserPin);
    d.CreateContainer("cont-a");
    d.CreateFile("data-b", 16);
}

// Opening a session is what makes the module check, build or rebuild the attribute image, so the
// tests use this as their trigger. The result is that of the opening; a handle is closed only if
// one was given.
CK_RV OpenAndClose(Module& m)
{
    CK_SESSION_HANDLE h = 0;
    CK_RV rv = m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    if (rv == CKR_OK)
        m->C_CloseSession(h);
    return rv;
}

// Expects the state PrepareToken leaves behind: one container and one data file, each in entry 0.
// The container's plain name carries no separate label or identifier, so both are expected to
// equal the name. The identifier is compared through idLen, the text fields up to their
// terminator.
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

// Input longer than an image is cut, and shorter input leaves the rest at its defaults. Empty
// input therefore yields the default image, which has no container in use and fails ExpectRecords.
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
    // The bytes are spelled out rather than built from constants, so a change of the stored layout
    // fails here even if the code stays consistent with itself.
    const uint8_t header[] = {0x01, 0x28, 0x7E, 0x04, 0x01, 0x63, 0x08, 0x00, 0x83, 0x04, 0x00, 0x00,
                              0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(image.data(), header, sizeof header), 0);
    EXPECT_EQ(image.HeaderFaults(), 0);
    EXPECT_TRUE(image.UsedConts().empty());
    EXPECT_EQ(image.FreeCont(), 0u);
    // Two bytes from kImageSize - 1 would end one past the image and are refused; from kImageSize
    // - 2 they end exactly on its last byte and are accepted.
    EXPECT_FALSE(image.Patch(kImageSize - 1, header, 2));  // never past the end
    EXPECT_TRUE(image.Patch(kImageSize - 2, header, 2));
}

TEST(AttrImageFormat, BadEntriesAreDropped)
{
    // Each case breaks one rule of an otherwise good container entry. Within a record the name
    // takes bytes 0 to 63, the index is at 96, the label takes 99 to 226 and the identifier length
    // follows at 227. Filling a whole text field with 'x' leaves no room for its terminator.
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
            // Two bytes are copied so that the terminator goes along with the letter.
            memcpy(im + AttrImage::ContOffset(i), "c", 2);
        }
        c.spoil(im);
        // Exactly one drop is expected: the spoilt entry must go without taking its good neighbour
        // with it. A flag of 2 counts as a dropped entry, not as an unused one.
        EXPECT_EQ(image.DropBadEntries().size(), 1u) << c.what;
        EXPECT_TRUE(image.ContInUse(0)) << c.what;
        EXPECT_FALSE(image.ContInUse(1)) << c.what;
    }
    AttrImage files;
    files.data()[kFileFlags + 7] = 1;
    // The index is set correctly to 7, so that the bad IsPrivate value is the only reason to drop
    // the entry.
    files.data()[AttrImage::FileOffset(7) + 64] = 7;
    files.data()[AttrImage::FileOffset(7) + 65] = 5;  // IsPrivate neither 0 nor 1
    EXPECT_EQ(files.DropBadEntries().size(), 1u);
    EXPECT_FALSE(files.FileInUse(7));
}

TEST(AttrImageFormat, KindOneNames)
{
    // The identifier field starts with a byte holding its length: \x05 stands before the five
    // characters of "ab#12". An empty identifier has no length byte at all, as the "Plain@@" case
    // shows.
    std::string id5 = std::string(1, '\x05') + "ab#12";
    struct {
        std::string listed;
        bool ok;
        std::string label, id;
        // In the length case the literal is split after \x07, because a and b are hex digits and
        // would be read as part of the escape. In the next case the length 2 is right and only the
        // control character \x01 is at fault.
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
    // Each @ becomes a zero byte and one more ends the last field: 2 + 2 + 7 + 2 + 2 = 15 bytes.
    // The length is given explicitly because a string built from the bare literal would stop at
    // the first zero.
    EXPECT_EQ(OneAppMultiString("a@b@OneApp@1@0"), std::string("a\0b\0OneApp\0" "1\0" "0\0", 15));
}

TEST(AttrImageOnDevice, DeviceFileGetsARecordPerContainerAndFile)
{
    Module m;
    PrepareToken(m, "0x11");
    {
        // The block closes this connection before the module opens the device. The empty read
        // shows that the file found later comes from opening the session and not from the
        // preparation.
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
    // This kind keeps its image in a local file, where 0x11 in the other device tests keeps it in
    // a file on the device. The file name ends in the serial number, so devices with different
    // serials do not share an image.
    PrepareToken(m, "7");
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    std::string path = m.imageDir() + "/vrp11a_287f_0084_287e_SER-77.ini";
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kImageSize));
    ExpectRecords(FromBytes(testsupport::ReadFile(path)));
    // A second opening changes nothing: the records are stable.
    ASSERT_EQ(OpenAndClose(m), CKR_OK);
    // The containers and files are matched to the records already there; a second set of entries
    // for data-b would put entry 1 in use and fail.
    ExpectRecords(FromBytes(testsupport::ReadFile(path)));
}

TEST(AttrImageOnDevice, CorruptedHeaderMakesTheDeviceUnopenable)
{
    // Flipping one bit with 0x40 is certain to change the byte, for example 0x01 to 0x41 at offset
    // 0. Each round gets a fresh module and device, so no image from an earlier round is met.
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
        // A damaged header refuses the whole device, unlike a damaged entry, which is merely
        // dropped and rebuilt.
        EXPECT_EQ(OpenAndClose(m), 0xFFFFFFFFul) << byte;
    }
}

TEST(AttrImageOnDevice, HostileEntriesAreDroppedAndRebuilt)
{
    Module m;
    PrepareToken(m, "0x11");
    AttrImage hostile;
    uint8_t* im = hostile.data();
    for (size_t i = 0; i < kContCount; ++i) {
        // The container flags are valid, so these entries can be refused only for what their
        // records hold. The file flags below are 0xEE, neither 0 nor 1, and fail already as flags.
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
    // Entry 0 must be usable again with the right contents, which shows that the dropped entries
    // were freed and then filled from what is really on the device.
    ExpectRecords(FromBytes(d.ReadFile("P11_Attr_V1", kImageSize)));
}

// Random images, as a hostile token or disk might hand them over: the
// checks never let an entry through that does not hold together.
TEST(AttrImageFormat, RandomImagesLeaveOnlySoundEntries)
{
    // A fixed seed gives the same images on each run, so a failure can be repeated. The seed must
    // not be zero: shifts and exclusive-ors would then yield zero for ever.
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
            // The flags take the values 0, 1 and 2, so unused, used and invalid entries all occur.
            // The index is set right about half the time; left to chance it would seldom match the
            // entry.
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
            // The pointer still looks into the same image, so this sees the flags as the checks
            // rewrote them: an invalid 2 must have been cleared, not just skipped.
            ASSERT_LE(im[kContFlags + i], 1);
            if (!image.ContInUse(i))
                continue;
            ContAttr c = image.Cont(i);
            // Container entries alone are counted; file entries do not add to the total tested at
            // the end.
            ++survivors;
            EXPECT_EQ(c.Index, i);
            EXPECT_LE(c.idLen, sizeof c.id);
            // A text shorter than its field proves that a terminator was found inside it; equal
            // sizes would mean the field is full.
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
    // Without this bound the test would also pass if the checks dropped every container, as the
    // expectations above would then never run.
    EXPECT_GT(survivors, 100);  // the checks were put to work, not only to refuse
}
