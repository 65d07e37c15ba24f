// A process killed while it writes through the module (PIN changes, data
// objects, key pairs) leaves a token that opens, each change made or not,
// and a local attribute image that parses. POSIX only: the writer is a
// forked child killed with SIGKILL.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/AttrImage.h"
#include "KillLoop.h"
#include "ScopedModule.h"
#include "skf.h"


namespace {

const char* const kPins[2] = {"907153", "135792"};
const char* const kSerialHexImage = "vrp11a_287f_0084_287e_5345522d3737.ini";  // serial "SER-77"
const char* const kImagePrefix = "vrp11a_";
CK_BBOOL kYes = CK_TRUE;

std::string ValueOf(const std::string& label)
{
    std::string v;
    while (v.size() < 200)
        v += label + ";";
    return v;
}

// The value a data object of that label takes next: of another length.
std::string NewValueOf(const std::string& label)
{
    return ValueOf(label) + "+" + label;
}

CK_RV Login(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, int& which)
{
    CK_RV rv = CKR_PIN_INCORRECT;
    for (which = 0; which < 2; ++which) {
        std::string pin = kPins[which];
        rv = f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        if (rv == CKR_OK)
            return rv;
    }
    return rv;
}

std::vector<CK_OBJECT_HANDLE> AllObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s)
{
    return testsupport::FindAll(f, s, nullptr, 0);
}

// An attribute's bytes; nullopt when it cannot be read.
std::optional<std::string> Attr(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h,
                                CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f->C_GetAttributeValue(s, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return std::nullopt;
    std::string v(a.ulValueLen, '\0');
    a.pValue = v.data();
    if (f->C_GetAttributeValue(s, h, &a, 1) != CKR_OK)
        return std::nullopt;
    v.resize(a.ulValueLen);
    return v;
}

// SKF names in a list ("a\0b\0\0").
template <class H, class F>
std::vector<std::string> SkfNames(H h, F list)
{
    ULONG size = 0;
    if (list(h, nullptr, &size) != SAR_OK)
        return {};
    std::vector<char> buf(size + 2, '\0');
    if (list(h, buf.data(), &size) != SAR_OK)
        return {};
    std::vector<std::string> out;
    for (const char* p = buf.data(); *p; p += strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

// Deletes, through SKF, every container and file of the token's
// application, those the module cannot see among them.
void SweepThroughSkf()
{
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    if (SKF_ConnectDev(const_cast<char*>("key1"), &dev) != SAR_OK)
        _exit(20);
    if (SKF_OpenApplication(dev, const_cast<char*>("ZEMO-Application"), &app) == SAR_OK) {
        for (const char* pin : kPins) {
            ULONG retry = 0;
            if (SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(pin), &retry) == SAR_OK)
                break;
        }
        for (std::string& c : SkfNames(app, SKF_EnumContainer))
            SKF_DeleteContainer(app, c.data());
        for (std::string& f : SkfNames(app, SKF_EnumFiles))
            SKF_DeleteFile(app, f.data());
        SKF_CloseApplication(app);
    }
    SKF_DisConnectDev(dev);
}

// A writer's session, logged in (pin: which of the PINs), with what
// earlier rounds left removed.
CK_SESSION_HANDLE StartWriting(CK_FUNCTION_LIST* f, int& pin)
{
    if (f->C_Initialize(nullptr) != CKR_OK)
        _exit(10);
    CK_SESSION_HANDLE s = 0;
    if (f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
        _exit(11);
    if (Login(f, s, pin) != CKR_OK)
        _exit(12);
    for (CK_OBJECT_HANDLE h : AllObjects(f, s))
        f->C_DestroyObject(s, h);
    return s;
}

// The writer: removes what earlier rounds left, then changes the PIN,
// stores a data object (withData) and makes an SM2 key pair, dropping the
// previous ones, until it is killed. Each failure has its own exit status.
void Writer(CK_FUNCTION_LIST* f, int round, bool withData, const std::function<void()>& ready)
{
    int pin = 0;
    CK_SESSION_HANDLE s = StartWriting(f, pin);
    std::vector<CK_OBJECT_HANDLE> previous;
    ready();
    for (int i = 0;; ++i) {
        std::string from = kPins[pin], to = kPins[1 - pin];
        if (f->C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(from.data()), from.size(),
                        reinterpret_cast<CK_UTF8CHAR_PTR>(to.data()), to.size()) != CKR_OK)
            _exit(13);
        pin = 1 - pin;
        const std::string n = std::to_string(round) + "-" + std::to_string(i);
        std::string data = "d" + n, key = "k" + n, value = ValueOf(data);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kYes, 1},
                            {CKA_LABEL, data.data(), data.size()},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE, pub = 0, pri = 0;
        if (withData && f->C_CreateObject(s, t, 4, &obj) != CKR_OK)
            _exit(14);
        CK_MECHANISM mech{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &kYes, 1}, {CKA_LABEL, key.data(), key.size()}};
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kYes, 1}, {CKA_SIGN, &kYes, 1}, {CKA_LABEL, key.data(), key.size()}};
        if (f->C_GenerateKeyPair(s, &mech, pubT, 2, priT, 3, &pub, &pri) != CKR_OK)
            _exit(15);
        // The pair goes with its container: the second key may be gone with the first.
        for (CK_OBJECT_HANDLE h : previous) {
            CK_RV rv = h == CK_INVALID_HANDLE ? CKR_OK : f->C_DestroyObject(s, h);
            if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) {
                _exit(16);
            }
        }
        previous = {obj, pri, pub};
    }
}

// The data-object writer: stores a data object, gives it a value of
// another length and destroys the one of the turn before, until it is
// killed. Each failure has its own exit status.
void DataWriter(CK_FUNCTION_LIST* f, int round, const std::function<void()>& ready)
{
    int pin = 0;
    const CK_SESSION_HANDLE s = StartWriting(f, pin);
    ready();
    CK_OBJECT_HANDLE previous = CK_INVALID_HANDLE;
    for (int i = 0;; ++i) {
        // Built by appends: GCC 12's -Wrestrict misreads "d" + a temporary in a Release build.
        std::string label = "d";
        label += std::to_string(round) + "-" + std::to_string(i);
        std::string value = ValueOf(label), next = NewValueOf(label);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kYes, 1},
                            {CKA_LABEL, label.data(), label.size()},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
        if (f->C_CreateObject(s, t, 4, &obj) != CKR_OK)
            _exit(14);
        CK_ATTRIBUTE v{CKA_VALUE, next.data(), next.size()};
        if (f->C_SetAttributeValue(s, obj, &v, 1) != CKR_OK)
            _exit(17);
        if (previous != CK_INVALID_HANDLE && f->C_DestroyObject(s, previous) != CKR_OK)
            _exit(16);
        previous = obj;
    }
}

// What a kill may leave of an object: absent, or whole with its value (or,
// replaced, with its next value). Its label, to tell which round made it.
std::string CheckObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, bool replaced)
{
    auto cls = Attr(f, s, h, CKA_CLASS);
    auto label = Attr(f, s, h, CKA_LABEL);
    EXPECT_TRUE(cls && cls->size() == sizeof(CK_OBJECT_CLASS) && label && !label->empty());
    if (!cls || cls->size() != sizeof(CK_OBJECT_CLASS) || !label || label->empty())
        return "";
    SCOPED_TRACE("object " + *label);
    CK_OBJECT_CLASS c = 0;
    memcpy(&c, cls->data(), sizeof c);
    if (c == CKO_DATA) {
        EXPECT_EQ((*label)[0], 'd');
        std::optional<std::string> value = Attr(f, s, h, CKA_VALUE);
        if (!replaced || value != NewValueOf(*label)) {
            EXPECT_EQ(value, ValueOf(*label));
        }
    } else {
        EXPECT_TRUE(c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY) << c;
        EXPECT_EQ((*label)[0], 'k');
        if (c == CKO_PUBLIC_KEY) {
            // A key pair is whole: its public point is there.
            auto x = Attr(f, s, h, CKA_SM2_X);
            EXPECT_TRUE(x && x->size() == 32 && *x != std::string(32, '\0'));
        }
    }
    return *label;
}

class ModuleCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream cfg(_config);
        cfg << "[exe_config]\nlogdir=" << _dir.path() << "/logs\nimagedir=" << _images << "\n";
        cfg.close();
        testsupport::SetEnv("ZEMO_DOVI_P11_CONF", _config);
        testsupport::SetEnv("SKFSIM_ROOT", _root);
    }
    void TearDown() override { testsupport::UnsetEnv("ZEMO_DOVI_P11_CONF"); }

    // round: the child's, whose labels tell whether it got as far as writing.
    // The module is loaded only for each use, never across a fork: what a
    // child inherits of a loaded module is not what this test is about.
    void CheckToken(int round)
    {
        EXPECT_EQ(testsupport::RunSkfsimCtl(_root, "show key1"), 0);
        {
            DEVHANDLE dev = nullptr;
            EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("key1"), &dev), SAR_OK);
            if (dev)
                SKF_DisConnectDev(dev);
        }
        {
            testsupport::ScopedModule m;
            ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
            CK_TOKEN_INFO info{};
            EXPECT_EQ(m->C_GetTokenInfo(1, &info), CKR_OK);
            CK_SESSION_HANDLE s = 0;
            ASSERT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
            int pin = -1;
            EXPECT_EQ(Login(m.list(), s, pin), CKR_OK) << "neither the old nor the new PIN logs in";
            const std::string mine = std::to_string(round) + "-";
            bool wrote = false;
            for (CK_OBJECT_HANDLE h : AllObjects(m.list(), s))
                wrote |= CheckObject(m.list(), s, h, replacing).compare(1, mine.size(), mine) == 0;
            writingRounds += wrote;
        }
        CheckImage();
        // A kill leaves at most the files of two objects, a new value's
        // and one unfinished: those of earlier kills are gone.
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("key1"), &dev), SAR_OK);
        if (SKF_OpenApplication(dev, const_cast<char*>("ZEMO-Application"), &app) == SAR_OK) {
            std::vector<std::string> files = SkfNames(app, SKF_EnumFiles);
            files.erase(std::remove(files.begin(), files.end(), "P11_Attr_V1"), files.end());
            EXPECT_LE(files.size(), 4u) << "files pile up on the key";
            SKF_CloseApplication(app);
        }
        SKF_DisConnectDev(dev);
    }
    void CheckImage()
    {
        const std::string path = _images + "/" + kSerialHexImage;
        if (!std::filesystem::exists(path))
            return;  // nothing written yet: the default image
        const std::string bytes = testsupport::ReadFile(path);
        ASSERT_EQ(bytes.size(), kImageSize);
        AttrImage image;
        memcpy(image.data(), bytes.data(), kImageSize);
        EXPECT_EQ(image.HeaderProblem(), "");
        EXPECT_TRUE(image.DropBadEntries().empty());
        // The image, its lock and at most one temporary file a kill left;
        // the change stamp the PIN changes write likewise.
        size_t files = 0, others = 0;
        for (const auto& e : std::filesystem::directory_iterator(_images))
            ++(e.path().filename().string().rfind(kImagePrefix, 0) == 0 ? files : others);
        EXPECT_LE(files, 3u) << "files pile up in the image folder";
        EXPECT_LE(others, 3u) << "files pile up in the image folder";
    }
    // The key of the given kind, its token initialised.
    void MakeToken(const std::string& kind)
    {
        ASSERT_EQ(testsupport::RunSkfsimCtl(_root, "create key1 --serial SER-77 --kind " + kind), 0);
        {
            testsupport::ScopedModule m;
            ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
            std::string so = "12345678", label(32, ' ');
            ASSERT_EQ(m->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                                     reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
                      CKR_OK);
        }
    }
    // sweep: each child first deletes through SKF what earlier kills left
    // that the module does not show.
    void RunRounds(bool withData, bool sweep)
    {
        ASSERT_NO_FATAL_FAILURE(MakeToken("7"));
        testsupport::RunKillLoop(
            [withData, sweep](int round, const std::function<void()>& ready) {
                if (sweep)
                    SweepThroughSkf();
                testsupport::ScopedModule m;
                Writer(m.list(), round, withData, ready);
            },
            [this](int round) { CheckToken(round); }, &writingRounds);
        // Kills must land while the child writes, not all before its first
        // write: a fifth of them at least (the loop lengthens its delays
        // while a loaded machine keeps the first write from landing).
        EXPECT_GT(writingRounds, testsupport::kCrashRounds / 5);
    }

    // Data objects only, on a key of the given kind, each one given a value
    // of another length before the one of the turn before goes.
    void RunDataRounds(const std::string& kind)
    {
        ASSERT_NO_FATAL_FAILURE(MakeToken(kind));
        replacing = true;
        testsupport::RunKillLoop([](int round, const std::function<void()>& ready) {
            testsupport::ScopedModule m;
            DataWriter(m.list(), round, ready);
        }, [this](int round) { CheckToken(round); }, &writingRounds);
        EXPECT_GT(writingRounds, testsupport::kCrashRounds / 5);
    }

    testsupport::TempDir _dir;
    std::string _config = _dir.path() + "/config.ini", _root = _dir.path() + "/skfsim",
                _images = _dir.path() + "/images";
    int writingRounds = 0;
    bool replacing = false;
};

class KindCrash : public ModuleCrash, public ::testing::WithParamInterface<const char*> {};

// PIN changes and key pairs.
TEST_F(ModuleCrash, KilledWriterLeavesOldOrNewTokenState)
{
    RunRounds(false, true);
}

// The same with a data object stored each turn, and no clean-up behind
// the module's back: a data object shows only once its value is in, and
// the empty containers of cut-off generations give their places back.
TEST_F(ModuleCrash, KilledDataObjectWriteLeavesNoHalfObject)
{
    RunRounds(true, false);
}

// On each kind of device (the image in a device file, in the names of the
// files, in a local file): a data object is listed whole or not at all,
// with its old value or its new one, whatever write a kill cuts short.
TEST_P(KindCrash, KilledDataObjectChangesLeaveOldOrNewObjects)
{
    RunDataRounds(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindCrash, ::testing::Values("0x11", "1", "7"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("kind") + info.param;
                         });

}  // namespace
#endif
