// Token objects and data objects of the device layer, driven directly on
// simulated keys: descriptors of containers, data object files and their
// records in the attribute image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DevProcess.h"
#include "Env.h"
#include "ModuleLoader.h"
#include "TempDir.h"
#include "common/ModuleSettings.h"
#include "device/ESafeDev.h"
#include "log/Log.h"
#include "skf.h"
#include "skfsim_ext.h"
#include "store.h"

namespace {

// Has to name the application InitTokenDev leaves on the key, or OnApp would not reach the files
// and containers the device layer works with.
const char* const kApp = "ZEMO-Application";
// Accepted right after InitTokenDev. Reopen passes its length as a literal 6, so a PIN of another
// length needs a change there too.
const char* const kUserPin = "907153";

std::string Str(const uint8_t* p, uint32_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The data objects of a listing, sorted: label and identifier of each.
std::vector<std::pair<std::string, std::string>> ListedData(const std::vector<DevObjInfo>& objs)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const DevObjInfo& d : objs)
        if (d.ObjClass == CKO_DATA)
            out.emplace_back(Str(d.Label, d.LabelLen), Str(d.ID, d.IDLen));
    std::sort(out.begin(), out.end());
    return out;
}

// A simulated key with a token, opened through the device layer, the user
// logged in; SKF calls of the test's own beside it.
class DevObjects : public ::testing::Test {
protected:
    // The simulator's root must be set before Start creates a key. Faults are cleared here and in
    // TearDown, so one set by a test cannot reach the next.
    void SetUp() override
    {
        // Another suite of this program may have pointed the log elsewhere.
        Process().LogHere();
        _root = _tmp.path() + "/skfsim";
        testsupport::SetEnv("SKFSIM_ROOT", _root);
        SKFEX_SimClearFaults();
    }
    void TearDown() override
    {
        // Before Close, so that a pending fault does not hit the calls that close the device.
        SKFEX_SimClearFaults();
        Close();
    }

    // The key must exist before OpenDev looks for it, and the token must be initialised before
    // Reopen logs the user in. A failed ASSERT in here leaves this helper, not the test that
    // called it.
    void Start(const std::string& kind = "0x11")
    {
        ASSERT_EQ(testsupport::RunSkfsimCtl(_root, "create key1 --kind " + kind), 0);
        ASSERT_EQ(_lib.InitDevEnv(), CKR_OK);
        ASSERT_EQ(_lib.OpenDev("key1", _h), CKR_OK);
        std::string so = "12345678", label(32, ' ');
        ASSERT_EQ(_lib.InitTokenDev(_h, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                                    reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
                  CKR_OK);
        Reopen();
    }
    // Clearing the handle makes a second call do nothing, so Reopen and TearDown need not ask
    // whether a device is open.
    void Close()
    {
        if (_h)
            _lib.CloseDev(_h);
        _h = nullptr;
    }
    // A new opening (and reconciliation), the user logged in again.
    void Reopen()
    {
        // Tests that add containers or files through OnApp call Reopen next, so that the device
        // layer takes them up.
        Close();
        ASSERT_EQ(_lib.OpenDev("key1", _h), CKR_OK);
        ASSERT_EQ(_lib.Login(_h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 6),
                  CKR_OK);
    }

    // Runs f on the token's application, the user PIN verified when asked.
    void OnApp(const std::function<void(HAPPLICATION)>& f, bool asUser = true)
    {
        // Connects on its own, apart from _h, so f sees what is on the device and not what the
        // device layer remembers.
        DEVHANDLE dev = nullptr;
        ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("key1"), &dev), SAR_OK);
        HAPPLICATION app = nullptr;
        // EXPECT, since a return at this point would skip the disconnect below. A failed ASSERT
        // inside f leaves f alone, so the closing steps still run.
        EXPECT_EQ(SKF_OpenApplication(dev, const_cast<char*>(kApp), &app), SAR_OK);
        ULONG retry = 0;
        if (app && asUser) {
            EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &retry), SAR_OK);
        }
        if (app) {
            f(app);
            SKF_CloseApplication(app);
        }
        SKF_DisConnectDev(dev);
    }
    std::vector<std::string> SkfFiles()
    {
        std::vector<std::string> names;
        OnApp([&](HAPPLICATION app) {
            char buf[4096] = {};
            ULONG n = sizeof buf;
            // Names come back one after another, each ended by a zero, with an empty name last.
            // For cfg and cfg1, p moves by 4, then by 5, and stops at the extra zero.
            ASSERT_EQ(SKF_EnumFiles(app, buf, &n), SAR_OK);
            for (const char* p = buf; *p; p += strlen(p) + 1)
                names.emplace_back(p);
        });
        return names;
    }
    FILEATTRIBUTE FileInfo(const std::string& name)
    {
        FILEATTRIBUTE info{};
        OnApp([&](HAPPLICATION app) {
            EXPECT_EQ(SKF_GetFileInfo(app, const_cast<char*>(name.c_str()), &info), SAR_OK) << name;
        });
        return info;
    }

    std::vector<DevObjInfo> Enum(bool isPrivate)
    {
        // n goes in as the room and comes out as the number of descriptors filled; the resize cuts
        // off the rest.
        std::vector<DevObjInfo> d(kMaxDevObjects);
        CK_ULONG n = d.size();
        EXPECT_EQ(_lib.EnumDevObj(_h, isPrivate ? CK_TRUE : CK_FALSE, d.data(), &n), CKR_OK);
        d.resize(n);
        return d;
    }
    // The result points into store, which the caller owns. Another call with the same vector
    // replaces its contents, so an earlier pointer must not be used after that.
    const DevObjInfo* Data(bool isPrivate, const std::string& label, std::vector<DevObjInfo>& store)
    {
        store = Enum(isPrivate);
        for (const DevObjInfo& d : store)
            if (d.ObjClass == CKO_DATA && Str(d.Label, d.LabelLen) == label)
                return &d;
        return nullptr;
    }

    struct Made {
        CK_RV rv;
        uint32_t index;
        UKDataObj obj;
    };
    Made Create(const std::string& label, const std::string& id, CK_ULONG len, bool isPrivate = false,
                bool modifiable = true)
    {
        Made m{};
        m.rv = _lib.CreateDataObject(_h, label.c_str(), reinterpret_cast<const CK_BYTE*>(id.data()),
                                     static_cast<uint8_t>(id.size()), isPrivate, modifiable, len, m.index, m.obj);
        return m;
    }
    CK_RV Write(const Made& m, CK_ATTRIBUTE_TYPE type, const std::string& v)
    {
        CK_ATTRIBUTE a{type, const_cast<char*>(v.data()), static_cast<CK_ULONG>(v.size())};
        return _lib.WriteDataObject(_h, m.index, a, m.obj);
    }
    // Writes the object listed with this label and identifier, by its
    // listed number and name, as a token object does.
    CK_RV WriteListed(const std::string& label, const std::string& id, CK_ATTRIBUTE_TYPE type, const std::string& v)
    {
        std::vector<DevObjInfo> store = Enum(false);
        for (const DevObjInfo& d : store) {
            if (d.ObjClass != CKO_DATA || Str(d.Label, d.LabelLen) != label || Str(d.ID, d.IDLen) != id)
                continue;
            CK_ATTRIBUTE a{type, const_cast<char*>(v.data()), static_cast<CK_ULONG>(v.size())};
            return _lib.WriteDataObject(_h, DevObjRef(d.Index, d.Name), a, Named(label, id));
        }
        ADD_FAILURE() << label << " not listed";
        return CKR_GENERAL_ERROR;
    }
    // Creates a data object and writes its value, as a token object is saved.
    Made Save(const std::string& label, const std::string& id, const std::string& value, bool isPrivate = false,
              bool modifiable = true)
    {
        Made m = Create(label, id, value.size(), isPrivate, modifiable);
        EXPECT_EQ(m.rv, CKR_OK) << label;
        if (m.rv == CKR_OK) {
            EXPECT_EQ(Write(m, CKA_VALUE, value), CKR_OK) << label;
        }
        return m;
    }
    // The record a slot makes from a descriptor: label and identifier, zeros after.
    static UKDataObj Named(const std::string& label, const std::string& id)
    {
        UKDataObj o{};
        memcpy(o.Label, label.data(), label.size());
        memcpy(o.ObjectID, id.data(), id.size());
        return o;
    }
    static UKDataObj Numbered(uint8_t file)
    {
        UKDataObj o{};
        o.Index = file;
        return o;
    }
    // The value through the device layer, or the failure.
    std::string Value(const UKDataObj& o, CK_RV* rv = nullptr)
    {
        CK_ULONG n = 0, n2 = 0;
        CK_RV r = _lib.GetDataValAndMsg(_h, o, nullptr, &n, nullptr, &n2);
        std::string v(n, '\0'), second(n, '\0');
        if (r == CKR_OK)
            r = _lib.GetDataValAndMsg(_h, o, reinterpret_cast<CK_BYTE_PTR>(v.data()), &n,
                                      reinterpret_cast<CK_BYTE_PTR>(second.data()), &n2);
        if (rv)
            *rv = r;
        EXPECT_EQ(v.substr(0, n), second.substr(0, n2));
        return r == CKR_OK ? v.substr(0, n) : "";
    }

    testsupport::TempDir _tmp;
    std::string _root;
    CESafeDev _lib;
    DevHandle _h = nullptr;
};

// Containers made through SKF itself: a signature pair and a certificate.
void SignatureContainer(HAPPLICATION app, const char* name, bool rsa, bool withCert)
{
    // In a zero-filled buffer: a kind-1 device reads past the terminator.
    char field[72] = {};
    snprintf(field, sizeof field, "%s", name);
    HCONTAINER c = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, field, &c), SAR_OK);
    if (rsa) {
        RSAPUBLICKEYBLOB pub{};
        ASSERT_EQ(SKF_GenRSAKeyPair(c, 1024, &pub), SAR_OK);
    } else {
        ECCPUBLICKEYBLOB pub{};
        ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
    }
    if (withCert) {
        uint8_t cert[] = {0x30, 0x03, 0x02, 0x01, 0x01};
        // TRUE stores it as the signing certificate, beside the pair made above.
        ASSERT_EQ(SKF_ImportCertificate(c, TRUE, cert, sizeof cert), SAR_OK);
    }
    SKF_CloseContainer(c);
}

}  // namespace

TEST_F(DevObjects, SignatureOnlyContainersGiveSignaturePairObjects)
{
    Start();
    OnApp([](HAPPLICATION app) {
        SignatureContainer(app, "sm2c", false, true);
        SignatureContainer(app, "rsac", true, false);
        // A container with no keys and no certificate adds no object, so the lists below have
        // three public and two private entries.
        HCONTAINER c = nullptr;
        ASSERT_EQ(SKF_CreateContainer(app, const_cast<char*>("empty"), &c), SAR_OK);
        SKF_CloseContainer(c);
    });
    Reopen();
    struct Want {
        CK_OBJECT_CLASS cls;
        std::string id;
        uint32_t kindAndPair;
        uint32_t keyType, bits;
    };
    auto check = [](const std::vector<DevObjInfo>& got, const std::vector<Want>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const DevObjInfo& d = got[i];
            EXPECT_EQ(d.ObjClass, want[i].cls) << i;
            EXPECT_EQ(Str(d.ID, d.IDLen), want[i].id) << i;
            // A new container's label is its name, and the identifier adds "#1". The cut at four
            // works because both names have four characters: "sm2c#1" gives "sm2c".
            EXPECT_EQ(Str(d.Label, d.LabelLen), want[i].id.substr(0, 4)) << i;
            // The low byte is the container's number, compared after the lists. The upper half
            // tells the object's kind: 0x0201 public key, 0x0202 private key, 0x0203 certificate.
            EXPECT_EQ(d.Index & 0xFFFFFF00u, want[i].kindAndPair) << i;
            EXPECT_EQ(d.Attr1, 0u) << i;  // the signature pair
            EXPECT_EQ(d.Attr2, want[i].keyType) << i;
            EXPECT_EQ(d.KeyBits, want[i].bits) << i;
        }
    };
    // The order is part of the check: container by container, the key before its certificate.
    check(Enum(false), {{CKO_PUBLIC_KEY, "sm2c#1", 0x02010000, CKK_SM2, 256},
                        {CKO_CERTIFICATE, "sm2c#1", 0x02030000, CKK_SM2, 256},
                        {CKO_PUBLIC_KEY, "rsac#1", 0x02010000, CKK_RSA, 1024}});
    check(Enum(true), {{CKO_PRIVATE_KEY, "sm2c#1", 0x02020000, CKK_SM2, 256},
                       {CKO_PRIVATE_KEY, "rsac#1", 0x02020000, CKK_RSA, 1024}});
    std::vector<DevObjInfo> pub = Enum(false);
    EXPECT_EQ(pub[0].Index & 0xFF, pub[1].Index & 0xFF);  // one container
    EXPECT_NE(pub[0].Index & 0xFF, pub[2].Index & 0xFF);
}

TEST_F(DevObjects, ModifyDevObjRenamesTheContainerRecord)
{
    Start();
    OnApp([](HAPPLICATION app) { SignatureContainer(app, "c1", false, false); });
    Reopen();
    std::vector<DevObjInfo> objs = Enum(false);
    ASSERT_EQ(objs.size(), 1u);
    const uint32_t index = objs[0].Index;
    // The signature pair's "#1" is not part of what the container stores.
    ASSERT_EQ(_lib.ModifyDevObj(_h, index, "Signing key", reinterpret_cast<const CK_BYTE*>("abc#1"), 5), CKR_OK);
    // Too long for the record's fields: refused, nothing cut and stored.
    std::string longLabel(128, 'L'), longId(128, 'i');
    EXPECT_EQ(_lib.ModifyDevObj(_h, index, longLabel.c_str(), reinterpret_cast<const CK_BYTE*>("x"), 1),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(_lib.ModifyDevObj(_h, index, "other", reinterpret_cast<const CK_BYTE*>(longId.data()), longId.size()),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // The longest identifier the record holds still comes back with "#1".
    Reopen();
    objs = Enum(false);
    ASSERT_EQ(objs.size(), 1u);
    // The suffix is taken off when stored and added when listed. Storing it would give "abc#1#1"
    // here.
    EXPECT_EQ(Str(objs[0].ID, objs[0].IDLen), "abc#1");
    EXPECT_EQ(Str(objs[0].Label, objs[0].LabelLen), "Signing key");
    std::string maxId(127, 'm');
    ASSERT_EQ(_lib.ModifyDevObj(_h, index, "Signing key", reinterpret_cast<const CK_BYTE*>(maxId.data()), 127),
              CKR_OK);
    // Listed from the private side: the pair shares one record, so a name set through the public
    // key shows here too. The identifier is now 129 characters, 127 stored and 2 added.
    objs = Enum(true);
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(Str(objs[0].ID, objs[0].IDLen), maxId + "#1");
    EXPECT_EQ(_lib.ModifyDevObj(_h, 0x02010003, "x", nullptr, 0), DEV_ERR_SELF);  // no such container
}

TEST_F(DevObjects, DataObjectsRoundTripAcrossOpenings)
{
    Start();
    Made pub = Save("note", "app-1", "public value");
    Made priv = Save("secret", "app-2", "private value", true, false);
    // A data object's index is 0x40000 with the file number in the low byte, the byte Numbered is
    // given below.
    ASSERT_EQ(pub.index & 0xFFFFFF00u, 0x40000u);
    EXPECT_EQ(Value(pub.obj), "public value");
    Reopen();
    std::vector<DevObjInfo> store;
    const DevObjInfo* d = Data(false, "note", store);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Str(d->ID, d->IDLen), "app-1");
    EXPECT_EQ(d->Index, pub.index);
    EXPECT_EQ(d->FileIndex, pub.index & 0xFF);
    // Attr1 is the private flag and Attr2 the modifiable flag: 0 and 1 here, 1 and 0 for the
    // private, fixed object below.
    EXPECT_EQ(d->Attr1, 0u);
    EXPECT_EQ(d->Attr2, 1u);
    EXPECT_EQ(Data(false, "secret", store), nullptr);  // private: only in the private list
    d = Data(true, "secret", store);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Attr1, 1u);
    EXPECT_EQ(d->Attr2, 0u);
    EXPECT_EQ(Value(Named("secret", "app-2")), "private value");
    EXPECT_EQ(Value(Numbered(static_cast<uint8_t>(priv.index))), "private value");
    ASSERT_EQ(_lib.DeleteDataObject(_h, pub.index, Named("note", "app-1")), CKR_OK);
    Reopen();
    EXPECT_EQ(Data(false, "note", store), nullptr);
    EXPECT_EQ(_lib.DeleteDataObject(_h, pub.index, Named("note", "app-1")), DEV_ERR_SELF);
}

TEST_F(DevObjects, TakenNamesMoveToTheNextNumber)
{
    Start();
    // These files belong to no data object; they occupy the names the label cfg would use first.
    OnApp([](HAPPLICATION app) {
        for (const char* n : {"cfg", "cfg1"})
            ASSERT_EQ(SKF_CreateFile(app, const_cast<char*>(n), 4, 0xFF, 0xFF), SAR_OK);
    });
    Reopen();
    Made m = Save("cfg", "new", "v");
    std::vector<std::string> files = SkfFiles();
    // The file becomes cfg2 but the object's label is still cfg, which is why the same label and
    // identifier are refused next.
    EXPECT_NE(std::find(files.begin(), files.end(), "cfg2"), files.end());
    EXPECT_EQ(Value(m.obj), "v");
    // The same label and identifier again is refused; so is a label whose
    // names are all taken.
    EXPECT_EQ(Create("cfg", "new", 1).rv, DEV_ERR_SELF);
    // With cfg and cfg1 to cfg3 taken, no cfg4 is tried, and the device's own code comes back
    // through SkfRv.
    OnApp([](HAPPLICATION app) { ASSERT_EQ(SKF_CreateFile(app, const_cast<char*>("cfg3"), 4, 0xFF, 0xFF), SAR_OK); });
    EXPECT_EQ(Create("cfg", "other", 1).rv, SkfRv(SAR_FILE_ALREADY_EXIST));
}

TEST_F(DevObjects, ANinthDataObjectIsRefused)
{
    Start();
    for (int i = 0; i < 8; ++i)
        Save("obj" + std::to_string(i), "", "x");
    Made ninth = Create("obj8", "", 1);
    EXPECT_EQ(ninth.rv, CKR_DEVICE_MEMORY);
    std::vector<std::string> files = SkfFiles();
    EXPECT_EQ(std::find(files.begin(), files.end(), "obj8"), files.end());
    std::string logs = testsupport::ReadLogs(Process().logDir);
    EXPECT_NE(logs.find("file already full, max=8"), std::string::npos);
}

TEST_F(DevObjects, AValueOfAnotherLengthGetsAFileOfItsLength)
{
    Start();
    // Lengths 10, 3, 26, 0 and 5: shorter, longer, empty, and back from empty.
    struct Step {
        const char* value;
    } steps[] = {{"0123456789"}, {"abc"}, {"a longer value than before"}, {""}, {"again"}};
    // Created empty: the first value needs a new file, as does every other length.
    Made m = Create("grow", "g", 0);
    ASSERT_EQ(m.rv, CKR_OK);
    for (const Step& s : steps) {
        ASSERT_EQ(Write(m, CKA_VALUE, s.value), CKR_OK) << s.value;
        // m.obj dates from the creation and must still find the object after its file was
        // replaced.
        EXPECT_EQ(Value(m.obj), s.value);
        EXPECT_EQ(FileInfo("grow").FileSize, strlen(s.value)) << s.value;
    }
    // The same length writes in place.
    ASSERT_EQ(Write(m, CKA_VALUE, "AGAIN"), CKR_OK);
    EXPECT_EQ(Value(m.obj), "AGAIN");
}

TEST_F(DevObjects, IdentifiersMatchWholeNeverAsPrefix)
{
    Start();
    // The shorter identifier is saved first, so a prefix match for "ab" could stop at "a" and
    // return the wrong value.
    Made a = Save("same", "a", "value of a");
    Made ab = Save("same", "ab", "value of ab");
    EXPECT_EQ(Value(Named("same", "ab")), "value of ab");
    EXPECT_EQ(Value(Named("same", "a")), "value of a");
    CK_RV rv = CKR_OK;
    EXPECT_EQ(Value(Named("same", "abc"), &rv), "");
    EXPECT_EQ(rv, DEV_ERR_SELF);
    EXPECT_EQ(Value(Named("sam", "a"), &rv), "");
    EXPECT_EQ(rv, DEV_ERR_SELF);
    ASSERT_EQ(_lib.DeleteDataObject(_h, ab.index, Named("same", "ab")), CKR_OK);
    EXPECT_EQ(Value(a.obj), "value of a");
    EXPECT_EQ(Value(Named("same", "ab"), &rv), "");
}

TEST_F(DevObjects, AnUnmodifiableObjectKeepsWhatItWasMadeWith)
{
    Start();
    // Save still succeeds: the value may be written once after an unmodifiable object is created,
    // and refusals start after that.
    Made m = Save("fixed", "f", "first", false, false);
    // Five characters like "first", then a longer value: both the write in place and the change to
    // a new file must refuse.
    EXPECT_EQ(Write(m, CKA_VALUE, "other"), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Write(m, CKA_VALUE, "longer value"), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Write(m, CKA_LABEL, "renamed"), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Write(m, CKA_OBJECT_ID, "g"), CKR_ATTRIBUTE_READ_ONLY);
    // Writing what it already holds is no change.
    EXPECT_EQ(Write(m, CKA_LABEL, "fixed"), CKR_OK);
    EXPECT_EQ(Write(m, CKA_OBJECT_ID, "f"), CKR_OK);
    Reopen();
    // The flag is kept on the device, so a new opening still refuses.
    EXPECT_EQ(Write(m, CKA_VALUE, "again"), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Value(Named("fixed", "f")), "first");
    // A modifiable one changes.
    Made loose = Save("free", "f", "first");
    ASSERT_EQ(Write(loose, CKA_LABEL, "renamed"), CKR_OK);
    // loose.obj still says "free" after the rename, so the object has to be found by its number.
    ASSERT_EQ(Write(loose, CKA_OBJECT_ID, "g"), CKR_OK);
    Reopen();
    EXPECT_EQ(Value(Named("renamed", "g")), "first");
}

TEST_F(DevObjects, PrivateDataFilesAreTheUsersAlone)
{
    Start();
    Save("mine", "", "private bytes", true);
    Save("ours", "", "public bytes", false);
    FILEATTRIBUTE priv = FileInfo("mine"), pub = FileInfo("ours");
    EXPECT_EQ(priv.ReadRights, static_cast<ULONG>(SECURE_USER_ACCOUNT));
    EXPECT_EQ(priv.WriteRights, static_cast<ULONG>(SECURE_USER_ACCOUNT));
    EXPECT_EQ(pub.ReadRights, static_cast<ULONG>(SECURE_ANYONE_ACCOUNT));
    OnApp(
        [](HAPPLICATION app) {
            // No PIN is verified on this connection, so the device itself must refuse the private
            // file and still give out the public one.
            uint8_t buf[64];
            ULONG n = sizeof buf;
            EXPECT_EQ(SKF_ReadFile(app, const_cast<char*>("mine"), 0, sizeof buf, buf, &n), SAR_USER_NOT_LOGGED_IN);
            n = sizeof buf;
            EXPECT_EQ(SKF_ReadFile(app, const_cast<char*>("ours"), 0, sizeof buf, buf, &n), SAR_OK);
        },
        false);
    // A new file for a value of another length keeps the rights.
    std::vector<DevObjInfo> store;
    const DevObjInfo* d = Data(true, "mine", store);
    ASSERT_NE(d, nullptr);
    // 5 bytes in place of 13, so the file is made anew and has to get the user-only rights again.
    CK_ATTRIBUTE a{CKA_VALUE, const_cast<char*>("short"), 5};
    ASSERT_EQ(_lib.WriteDataObject(_h, d->Index, a, Named("mine", "")), CKR_OK);
    EXPECT_EQ(FileInfo("mine").ReadRights, static_cast<ULONG>(SECURE_USER_ACCOUNT));
    // Logged out, the device layer cannot read it either.
    ASSERT_EQ(_lib.Logout(_h, CKU_USER), CKR_OK);
    CK_RV rv = CKR_OK;
    EXPECT_EQ(Value(Named("mine", ""), &rv), "");
    EXPECT_EQ(rv, SkfRv(SAR_USER_NOT_LOGGED_IN));
}

TEST_F(DevObjects, ReadsKeepToTheRoomGiven)
{
    Start();
    const std::string value = "twenty bytes of data";
    Save("sized", "s", value);
    // The value has 20 bytes. One buffer too small refuses the whole call, as 20 and 19 show,
    // while a null buffer with room 0 is no error.
    struct Case {
        bool value, second;
        CK_ULONG valueRoom, secondRoom;
        CK_RV rv;
    } cases[] = {
        {false, false, 0, 0, CKR_OK},                     // a length query
        {true, false, 19, 0, CKR_BUFFER_TOO_SMALL},
        {true, true, 20, 19, CKR_BUFFER_TOO_SMALL},
        {true, true, 20, 20, CKR_OK},
        {true, false, 64, 0, CKR_OK},
        {false, true, 0, 20, CKR_OK},
    };
    for (const Case& c : cases) {
        // Both buffers are larger than the largest room claimed, 64, and filled with '#', so a
        // write past the room shows.
        std::string buf(80, '#'), second(80, '#');
        CK_ULONG n = c.valueRoom, n2 = c.secondRoom;
        CK_BYTE_PTR pValue = c.value ? reinterpret_cast<CK_BYTE_PTR>(buf.data()) : nullptr;
        CK_BYTE_PTR pSecond = c.second ? reinterpret_cast<CK_BYTE_PTR>(second.data()) : nullptr;
        CK_RV rv = _lib.GetDataValAndMsg(_h, Named("sized", "s"), pValue, &n, pSecond, &n2);
        SCOPED_TRACE(testing::Message() << c.valueRoom << "/" << c.secondRoom);
        EXPECT_EQ(rv, c.rv);
        // The full length is reported on a refusal as well, so a caller can learn the size it
        // needs.
        EXPECT_EQ(n, value.size());
        EXPECT_EQ(n2, value.size());
        // Nothing past the room is touched.
        EXPECT_EQ(buf.substr(c.valueRoom), std::string(80 - c.valueRoom, '#'));
        EXPECT_EQ(second.substr(c.secondRoom), std::string(80 - c.secondRoom, '#'));
        if (rv == CKR_OK && c.value) {
            EXPECT_EQ(buf.substr(0, n), value);
        }
        if (rv == CKR_OK && c.second) {
            EXPECT_EQ(second.substr(0, n2), value);
        }
    }
}

TEST_F(DevObjects, NamesTooLongForTheirFieldsAreRefusedWhole)
{
    Start();
    // One over the longest that fits; 31 is accepted below for both.
    std::string label32(32, 'l'), id32(32, 'i');
    EXPECT_EQ(Create(label32, "x", 1).rv, CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Create("x", id32, 1).rv, CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(SkfFiles().size() <= 1u);  // at most the image's own file
    Made m = Save(std::string(31, 'l'), std::string(31, 'i'), "v");
    EXPECT_EQ(Write(m, CKA_LABEL, label32), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Write(m, CKA_OBJECT_ID, id32), CKR_ATTRIBUTE_VALUE_INVALID);
    std::vector<DevObjInfo> store;
    const DevObjInfo* d = Data(false, std::string(31, 'l'), store);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Str(d->ID, d->IDLen), std::string(31, 'i'));
    // A length with no bytes behind it is refused rather than read.
    CK_ATTRIBUTE bad{CKA_LABEL, nullptr, 4};
    EXPECT_EQ(_lib.WriteDataObject(_h, m.index, bad, m.obj), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_ATTRIBUTE other{CKA_CLASS, nullptr, 0};
    EXPECT_EQ(_lib.WriteDataObject(_h, m.index, other, m.obj), CKR_DATA_INVALID);
    // Lengths no SKF file can have are refused before anything is read.
    if (sizeof(CK_ULONG) > 4) {
        // Cut to 32 bits this would be 0 and pass as an empty value. Where CK_ULONG has four bytes
        // the sum itself would be 0, hence the condition around it.
        CK_ULONG huge = static_cast<CK_ULONG>(0xFFFFFFFFu) + 1;
        char byte = 0;
        CK_ATTRIBUTE big{CKA_VALUE, &byte, huge};
        EXPECT_EQ(_lib.WriteDataObject(_h, m.index, big, m.obj), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(Create("huge", "h", huge).rv, CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

TEST_F(DevObjects, AFileWhoseRecordFailsIsDeleted)
{
    Start();
    // The record goes to the image file: its write fails once.
    ASSERT_EQ(SKFEX_SimSetFault("SKF_WriteFile", SAR_FAIL, 1), SAR_OK);
    Made m = Create("orphan", "o", 8);
    EXPECT_NE(m.rv, CKR_OK);
    std::vector<std::string> files = SkfFiles();
    EXPECT_EQ(std::find(files.begin(), files.end(), "orphan"), files.end());
    // Nor is an image file without its image.
    ASSERT_NO_FATAL_FAILURE(Reopen());
    std::vector<DevObjInfo> store;
    EXPECT_EQ(Data(false, "orphan", store), nullptr);
    // Nothing is left in the way of the next try.
    Made again = Save("orphan", "o", "fine");
    EXPECT_EQ(Value(again.obj), "fine");
}

TEST_F(DevObjects, NoPrivateValueReachesTheLog)
{
    Start();
    const std::string secret = "TOPSECRET-VALUE-0123";
    Made m = Save("hidden", "h", secret, true);
    EXPECT_EQ(Value(m.obj), secret);
    // A longer value, so what is logged on the way to a new file is covered too.
    ASSERT_EQ(Write(m, CKA_VALUE, secret + "-changed"), CKR_OK);
    std::string logs = testsupport::ReadLogs(Process().logDir);
    // Guards the two checks after it, which would also pass on an empty log.
    EXPECT_NE(logs.find("CESafeDev::WriteDataObject"), std::string::npos);  // the log is being written
    EXPECT_EQ(logs.find("TOPSECRET"), std::string::npos);
    // The letters TOPS as a hex dump would print them.
    EXPECT_EQ(logs.find("54 4f 50 53"), std::string::npos);
}

TEST_F(DevObjects, KindOneDevicesKeepLabelsIdentifiersAndFlags)
{
    Start("1");
    Save("k1data", "id-1", "kind one", true, true);
    Save("k1fixed", "", "fixed", false, false);
    Reopen();
    std::vector<DevObjInfo> store;
    const DevObjInfo* d = Data(true, "k1data", store);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Str(d->ID, d->IDLen), "id-1");
    EXPECT_EQ(Value(Named("k1data", "id-1")), "kind one");
    // Renamed, and then a value of another length: the device keeps both.
    Made m{CKR_OK, d->Index, Named("k1data", "id-1")};
    ASSERT_EQ(Write(m, CKA_LABEL, "k1new"), CKR_OK);
    // m still carries the label k1data, so after the rename the index has to find the object. The
    // value grows from 8 to 23 bytes.
    ASSERT_EQ(Write(m, CKA_VALUE, "a longer kind-one value"), CKR_OK);
    Reopen();
    d = Data(true, "k1new", store);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Str(d->ID, d->IDLen), "id-1");
    EXPECT_EQ(Value(Named("k1new", "id-1")), "a longer kind-one value");
    d = Data(false, "k1fixed", store);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Attr2, 0u);
}

TEST_F(DevObjects, KindOneContainersLearnTheirNewNames)
{
    Start("1");
    OnApp([](HAPPLICATION app) { SignatureContainer(app, "k1cont", false, true); });
    Reopen();
    std::vector<DevObjInfo> objs = Enum(false);
    ASSERT_EQ(objs.size(), 2u);
    EXPECT_EQ(Str(objs[0].Label, objs[0].LabelLen), "k1cont");
    // Naming the public key renames its container, so the certificate must show the new label and
    // identifier too.
    ASSERT_EQ(_lib.ModifyDevObj(_h, objs[0].Index, "renamed", reinterpret_cast<const CK_BYTE*>("xyz#1"), 5), CKR_OK);
    EXPECT_EQ(Enum(true).size(), 1u);  // still opened under its record
    // The image of a kind-1 device is rebuilt from the device at each opening.
    Reopen();
    objs = Enum(false);
    ASSERT_EQ(objs.size(), 2u);
    for (const DevObjInfo& d : objs) {
        EXPECT_EQ(Str(d.Label, d.LabelLen), "renamed");
        EXPECT_EQ(Str(d.ID, d.IDLen), "xyz#1");
    }
}

TEST_F(DevObjects, AFileLargerThanTheModuleKeepsIsADeviceError)
{
    Start();
    // Four bytes, because the change made to the device below picks its file by that length.
    Made m = Create("big", "b", 4);
    ASSERT_EQ(m.rv, CKR_OK);
    ASSERT_EQ(Write(m, CKA_VALUE, "abcd"), CKR_OK);
    // The device now answers a size past the module's bound on a file held
    // in memory, as a broken key claiming gigabytes would.
    ASSERT_EQ(skfsim::UpdateDevice(_root, "key1",
                                   [](skfsim::DeviceRec& rec) {
                                       rec.totalSpace = skfsim::kMaxTotalSpace;
                                       for (skfsim::AppRec& app : rec.apps)
                                           for (skfsim::FileRec& f : app.files)
                                               if (f.data.size() == 4)
                                                   f.data.resize((1u << 20) + 1);
                                       return std::string();
                                   }),
              "");
    CK_RV rv = CKR_OK;
    EXPECT_TRUE(Value(m.obj, &rv).empty());
    EXPECT_EQ(rv, DEV_ERR_SELF);
}

// What the module could not read back it does not write: a value past the
// bound is refused when made or written, and nothing is created.
TEST_F(DevObjects, AValueTooLongToReadBackIsRefusedWhole)
{
    Start();
    // A value of 1 MiB or more: the module reads back files below that.
    const CK_ULONG limit = 1u << 20;
    Made m = Create("small", "s", 4);
    ASSERT_EQ(m.rv, CKR_OK);
    for (CK_ULONG len : {limit, limit + 1}) {
        SCOPED_TRACE(len);
        Made big = Create("big", "b", len);
        EXPECT_EQ(big.rv, CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(Write(m, CKA_VALUE, std::string(len, 'x')), CKR_ATTRIBUTE_VALUE_INVALID);
    }
    EXPECT_TRUE(ListedData(Enum(false)).empty());
    ASSERT_EQ(Write(m, CKA_VALUE, "abcd"), CKR_OK);
    CK_RV rv = CKR_GENERAL_ERROR;
    EXPECT_EQ(Value(m.obj, &rv), "abcd");
    EXPECT_EQ(rv, CKR_OK);
}

// On a kind-1 device a file is found by the label and identifier its name
// carries; one that matches nothing is found by its identifier alone, the
// first file of that identifier. A file relabelled twice, with a new
// opening between, is still changed and read as itself, never as the file
// made before it with the same identifier.
TEST_F(DevObjects, KindOneFilesRelabelledTwiceStayThemselves)
{
    Start("1");
    struct Case {
        const char* what;
        CK_ATTRIBUTE_TYPE type;
        std::string value;
    };
    const Case cases[] = {
        {"a value of the same length", CKA_VALUE, "NEW VALUE!!"},
        {"a value of another length", CKA_VALUE, "a value of quite another length"},
        {"a new identifier", CKA_OBJECT_ID, "id-new"},
    };
    const std::string first = "first value";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string id = "id" + std::to_string(i), name = "obj" + std::to_string(i);
        const std::string other = "other" + std::to_string(i), otherValue = "other value";
        ASSERT_EQ(otherValue.size(), first.size());
        Save(other, id, otherValue);
        Save(name, id, first);
        ASSERT_EQ(WriteListed(name, id, CKA_LABEL, name + "b"), CKR_OK);
        Reopen();
        ASSERT_EQ(WriteListed(name + "b", id, CKA_LABEL, name + "c"), CKR_OK);
        EXPECT_EQ(WriteListed(name + "c", id, c.type, c.value), CKR_OK);
        // A program of its own reads the token.
        CESafeDev fresh;
        DevHandle h = nullptr;
        ASSERT_EQ(fresh.InitDevEnv(), CKR_OK);
        ASSERT_EQ(fresh.OpenDev("key1", h), CKR_OK);
        std::vector<DevObjInfo> d(kMaxDevObjects);
        CK_ULONG n = d.size();
        ASSERT_EQ(fresh.EnumDevObj(h, CK_FALSE, d.data(), &n), CKR_OK);
        d.resize(n);
        auto listed = [&](const std::string& label) {
            std::vector<std::string> ids;
            for (const DevObjInfo& o : d)
                if (Str(o.Label, o.LabelLen) == label)
                    ids.push_back(Str(o.ID, o.IDLen));
            return ids;
        };
        const std::string newId = c.type == CKA_OBJECT_ID ? c.value : id;
        EXPECT_EQ(listed(other), std::vector<std::string>{id});
        EXPECT_EQ(listed(name + "c"), std::vector<std::string>{newId});
        EXPECT_TRUE(listed(name + "b").empty());
        auto value = [&](const std::string& label, const std::string& ident) {
            UKDataObj o = Named(label, ident);
            std::string v(64, '\0');
            CK_ULONG len = v.size(), len2 = 0;
            CK_RV rv = fresh.GetDataValAndMsg(h, o, reinterpret_cast<CK_BYTE_PTR>(v.data()), &len, nullptr, &len2);
            return rv == CKR_OK ? v.substr(0, len) : "(" + std::to_string(rv) + ")";
        };
        EXPECT_EQ(value(other, id), otherValue);
        EXPECT_EQ(value(name + "c", newId), c.type == CKA_VALUE ? c.value : first);
        fresh.CloseDev(h);
    }
}

// A change on a kind-1 device sees what other programs did since it last
// looked: their objects count against the table, what they destroyed is
// gone, and the objects that stay keep their entry numbers.
TEST_F(DevObjects, KindOneChangesSeeWhatAnotherProgramDid)
{
    Start("1");
    CESafeDev other;
    DevHandle h = nullptr;
    ASSERT_EQ(other.InitDevEnv(), CKR_OK);
    ASSERT_EQ(other.OpenDev("key1", h), CKR_OK);
    ASSERT_EQ(other.Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 6), CKR_OK);
    auto otherSaves = [&](const std::string& label) {
        uint32_t index = 0;
        UKDataObj obj{};
        ASSERT_EQ(other.CreateDataObject(h, label.c_str(), reinterpret_cast<const CK_BYTE*>("o"), 1, CK_FALSE,
                                          CK_TRUE, 1, index, obj),
                  CKR_OK);
        CK_ATTRIBUTE v{CKA_VALUE, const_cast<char*>("v"), 1};
        ASSERT_EQ(other.WriteDataObject(h, index, v, obj), CKR_OK);
    };
    Made mine = Save("mine", "m", "my value");
    for (int i = 0; i < 6; ++i)
        ASSERT_NO_FATAL_FAILURE(otherSaves("theirs" + std::to_string(i)));
    Save("mine2", "m", "second");
    // Eight files: the table is full for this program too.
    EXPECT_EQ(Create("mine3", "m", 1).rv, CKR_DEVICE_MEMORY);
    std::vector<DevObjInfo> d(kMaxDevObjects);
    CK_ULONG n = d.size();
    ASSERT_EQ(other.EnumDevObj(h, CK_FALSE, d.data(), &n), CKR_OK);
    d.resize(n);
    const auto theirs0 = std::find_if(d.begin(), d.end(), [](const DevObjInfo& o) {
        return Str(o.Label, o.LabelLen) == "theirs0";
    });
    ASSERT_NE(theirs0, d.end());
    ASSERT_EQ(other.DeleteDataObject(h, DevObjRef(theirs0->Index, theirs0->Name), Named("theirs0", "o")), CKR_OK);
    other.CloseDev(h);
    // A listing as one step: what the other program destroyed is gone, and
    // this program's object kept its number.
    ASSERT_EQ(_lib.BeginChange(_h), CKR_OK);
    std::vector<DevObjInfo> listed = Enum(false);
    _lib.EndChange(_h);
    std::vector<std::string> labels;
    for (const DevObjInfo& o : listed)
        labels.push_back(Str(o.Label, o.LabelLen));
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"mine", "mine2", "theirs1", "theirs2", "theirs3", "theirs4",
                                                "theirs5"}));
    for (const DevObjInfo& o : listed)
        if (Str(o.Label, o.LabelLen) == "mine") {
            EXPECT_EQ(o.Index, mine.index);
        }
    EXPECT_EQ(Create("mine3", "m", 1).rv, CKR_OK);
}

// A kind-1 file keeps the name it was made with when it is relabelled: a new
// object with its old label gets that label all the same, keeps it through a
// value of another length, and both read as themselves in a new opening.
TEST_F(DevObjects, KindOneLabelsAFileWasMadeWithAreFree)
{
    Start("1");
    Save("cfg", "id", "old one");
    ASSERT_EQ(WriteListed("cfg", "id", CKA_LABEL, "cfg-old"), CKR_OK);
    Made m = Save("cfg", "id", "new one");
    ASSERT_EQ(m.rv, CKR_OK);
    ASSERT_EQ(WriteListed("cfg", "id", CKA_VALUE, "the new one, longer"), CKR_OK);
    ASSERT_EQ(WriteListed("cfg", "id", CKA_VALUE, "short"), CKR_OK);
    Reopen();
    std::vector<std::string> labels;
    for (const DevObjInfo& d : Enum(false))
        labels.push_back(Str(d.Label, d.LabelLen) + "/" + Str(d.ID, d.IDLen));
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"cfg-old/id", "cfg/id"}));
    EXPECT_EQ(Value(Named("cfg", "id")), "short");
    EXPECT_EQ(Value(Named("cfg-old", "id")), "old one");
}

// A kind-1 rename needs a label: a data object without one keeps the name
// it shows when its identifier changes, and its value stays as it was.
TEST_F(DevObjects, KindOneFilesWithoutALabelTakeANewIdentifier)
{
    Start("1");
    // Longer than the attribute image, which a rename write carries.
    const std::string value(3000, 'v');
    auto unchanged = [&](const std::string& v) { return v == value ? "unchanged" : "changed: " + v.substr(0, 16); };
    Save("", "id", value);
    ASSERT_EQ(WriteListed("", "id", CKA_OBJECT_ID, "id2"), CKR_OK);
    EXPECT_STREQ(unchanged(Value(Named("", "id2"))).c_str(), "unchanged");
    Reopen();
    std::vector<DevObjInfo> listed = Enum(false);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(Str(listed[0].ID, listed[0].IDLen), "id2");
    EXPECT_STREQ(unchanged(Value(Named(Str(listed[0].Label, listed[0].LabelLen), "id2"))).c_str(), "unchanged");
}

// A value of another length is never written by deleting the old file
// first: with every file entry in use the other kinds refuse it (no entry
// to name the new file by while it is written), a kind-1 device needs none.
// A key pulled out at the new file's creation leaves the old value on all.
TEST_F(DevObjects, AValueOfAnotherLengthKeepsTheOldFileUntilTheNewOneIsWhole)
{
    struct Case {
        const char* kind;
        CK_RV full;  // the change with all eight entries in use
    } cases[] = {{"0x11", CKR_DEVICE_MEMORY}, {"7", CKR_DEVICE_MEMORY}, {"1", CKR_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("kind ") + c.kind);
        if (_h) {
            Close();
            ASSERT_EQ(testsupport::RunSkfsimCtl(_root, "delete key1"), 0);
        }
        ASSERT_NO_FATAL_FAILURE(Start(c.kind));
        std::vector<Made> made;
        for (int i = 0; i < 8; ++i)
            made.push_back(Save("obj" + std::to_string(i), "id" + std::to_string(i), "value " + std::to_string(i)));
        ASSERT_EQ(SKFEX_SimSetFaultAt("SKF_CreateFile", SAR_DEVICE_REMOVED, 1, 0, SKFSIM_FAULT_PULL), SAR_OK);
        EXPECT_NE(Write(made[0], CKA_VALUE, "another, longer value"), CKR_OK);
        LONG left = 0;
        EXPECT_EQ(SKFEX_SimFaultsLeft("SKF_CreateFile", &left), SAR_OK);
        SKFEX_SimClearFaults();
        if (left == 0) {
            ASSERT_EQ(testsupport::RunSkfsimCtl(_root, "insert key1"), 0);
        }
        ASSERT_NO_FATAL_FAILURE(Reopen());
        ASSERT_EQ(ListedData(Enum(false)).size(), 8u);
        EXPECT_EQ(Value(Named("obj0", "id0")), "value 0");
        EXPECT_EQ(WriteListed("obj0", "id0", CKA_VALUE, "another, longer value"), c.full);
        Reopen();
        EXPECT_EQ(Value(Named("obj0", "id0")), c.full == CKR_OK ? "another, longer value" : "value 0");
        // With an entry free the change goes through everywhere.
        ASSERT_EQ(_lib.DeleteDataObject(_h, made[7].index, Named("obj7", "id7")), CKR_OK);
        EXPECT_EQ(WriteListed("obj0", "id0", CKA_VALUE, "a third value"), CKR_OK);
        Reopen();
        EXPECT_EQ(Value(Named("obj0", "id0")), "a third value");
        EXPECT_EQ(ListedData(Enum(false)).size(), 7u);
    }
}

// A kind-1 device lists a file by the name it carries from its creation
// on: a key pulled out before the value or the name's attributes are in
// leaves no object, a new program lists nothing of it, the token can be
// initialised, and the next creation of that label works.
TEST_F(DevObjects, KindOneCreationsCutShortListNothing)
{
    Start("1");
    struct Cut {
        const char* fn;
        long skip;
    } cuts[] = {{"SKF_WriteFile", 0}, {"SKF_WriteFile", 1}, {"SKF_GetFileInfo", 0}};
    const std::string value = "seventeen bytes!!";
    for (const Cut& c : cuts) {
        SCOPED_TRACE(std::string(c.fn) + " call " + std::to_string(c.skip + 1));
        ASSERT_EQ(SKFEX_SimSetFaultAt(c.fn, SAR_DEVICE_REMOVED, 1, c.skip, SKFSIM_FAULT_PULL), SAR_OK);
        Made m = Create("mydata", "my-id", value.size());
        if (m.rv == CKR_OK) {
            EXPECT_NE(Write(m, CKA_VALUE, value), CKR_OK);
        }
        LONG left = 1;
        EXPECT_EQ(SKFEX_SimFaultsLeft(c.fn, &left), SAR_OK);
        EXPECT_EQ(left, 0);
        SKFEX_SimClearFaults();
        ASSERT_EQ(testsupport::RunSkfsimCtl(_root, "insert key1"), 0);
        ASSERT_NO_FATAL_FAILURE(Reopen());
        EXPECT_TRUE(ListedData(Enum(false)).empty());
        Made again = Save("mydata", "my-id", value);
        EXPECT_EQ(Value(again.obj), value);
        ASSERT_EQ(_lib.DeleteDataObject(_h, again.index, Named("mydata", "my-id")), CKR_OK);
        // What the cut left is gone with the next creation.
        EXPECT_TRUE(SkfFiles().empty());
    }
    ASSERT_EQ(SKFEX_SimSetFaultAt("SKF_WriteFile", SAR_DEVICE_REMOVED, 1, 0, SKFSIM_FAULT_PULL), SAR_OK);
    Made m = Create("mydata", "my-id", value.size());
    if (m.rv == CKR_OK) {
        EXPECT_NE(Write(m, CKA_VALUE, value), CKR_OK);
    }
    SKFEX_SimClearFaults();
    ASSERT_EQ(testsupport::RunSkfsimCtl(_root, "insert key1"), 0);
    Close();
    ASSERT_EQ(_lib.OpenDev("key1", _h), CKR_OK);
    std::string so = "12345678", label(32, ' ');
    EXPECT_EQ(_lib.InitTokenDev(_h, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                                reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
              CKR_OK);
}

// What a kind-1 name cannot carry is refused, on creation and on a change
// of label or identifier, never stored to be lost at the next opening; what
// it can carry comes back whole.
TEST_F(DevObjects, KindOneNamesCarryWhatTheyTakeAndRefuseTheRest)
{
    Start("1");
    const std::string derOid("\x06\x03\x2a\x03\x04", 5);
    struct Case {
        const char* what;
        std::string label, id;
        CK_RV rv;
    } cases[] = {
        {"an identifier of 31 bytes", "long-id", std::string(31, 'i'), CKR_ATTRIBUTE_VALUE_INVALID},
        {"an identifier of 30 bytes", "id-30", std::string(30, 'i'), CKR_OK},
        {"a label with an at sign", "a@b", "x", CKR_ATTRIBUTE_VALUE_INVALID},
        {"an identifier with an at sign", "at-id", "x@y", CKR_ATTRIBUTE_VALUE_INVALID},
        {"a label with a control character", "tab\there", "x", CKR_ATTRIBUTE_VALUE_INVALID},
        {"a DER object identifier", "oid", derOid, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a printable label and identifier", "plain label", "plain id", CKR_OK},
    };
    std::vector<std::pair<std::string, std::string>> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Made m = Create(c.label, c.id, 1);
        EXPECT_EQ(m.rv, c.rv);
        if (m.rv == CKR_OK) {
            EXPECT_EQ(Write(m, CKA_VALUE, "v"), CKR_OK);
            kept.emplace_back(c.label, c.id);
        }
    }
    std::sort(kept.begin(), kept.end());
    Reopen();
    EXPECT_EQ(ListedData(Enum(false)), kept);
    // The same for a change of label or identifier.
    struct Change {
        CK_ATTRIBUTE_TYPE type;
        std::string value;
    } changes[] = {{CKA_LABEL, "x@y"}, {CKA_OBJECT_ID, derOid}, {CKA_OBJECT_ID, std::string(31, 'j')},
                   {CKA_OBJECT_ID, "j@k"}};
    for (const Change& c : changes)
        EXPECT_EQ(WriteListed("plain label", "plain id", c.type, c.value), CKR_ATTRIBUTE_VALUE_INVALID) << c.value;
    Reopen();
    EXPECT_EQ(ListedData(Enum(false)), kept);
}

// Binary identifiers keep every byte, a zero among them, on the kinds that
// keep them in the image: two that differ only by a trailing zero are two
// objects, each read and changed as itself.
TEST_F(DevObjects, BinaryIdentifiersKeepTheirZeroBytes)
{
    const std::string shortId("\x06\x03\x55\x04", 4), zeroId("\x06\x03\x55\x04\x00", 5);
    for (const char* kind : {"0x11", "7"}) {
        SCOPED_TRACE(std::string("kind ") + kind);
        if (_h) {
            Close();
            ASSERT_EQ(testsupport::RunSkfsimCtl(_root, "delete key1"), 0);
        }
        ASSERT_NO_FATAL_FAILURE(Start(kind));
        Made z = Save("oid", zeroId, "the zero one");
        Made s = Save("oid", shortId, "the short one");
        ASSERT_EQ(z.rv, CKR_OK);
        ASSERT_EQ(s.rv, CKR_OK);
        Made other = Save("other", "o", "other value");
        ASSERT_EQ(Write(other, CKA_OBJECT_ID, std::string("\x00\x01\x00", 3)), CKR_OK);
        Reopen();
        using Listed = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(ListedData(Enum(false)),
                  (Listed{{"oid", shortId}, {"oid", zeroId}, {"other", std::string("\x00\x01\x00", 3)}}));
        // As a slot reads them: by the listed label, identifier and file number.
        std::vector<DevObjInfo> objs = Enum(false);
        for (const DevObjInfo& d : objs) {
            if (Str(d.Label, d.LabelLen) != "oid")
                continue;
            const std::string id = Str(d.ID, d.IDLen);
            UKDataObj o = Named("oid", id);
            o.Index = static_cast<uint8_t>(d.FileIndex);
            EXPECT_EQ(Value(o), id == zeroId ? "the zero one" : "the short one");
        }
    }
}
