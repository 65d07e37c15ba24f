// Object management and searches of sessions on a token in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Descriptors.h"
#include "StoreDev.h"
#include "core/SessionObj.h"
#include "core/SlotTokenObj.h"
#include "objects/DataObj.h"
#include "objects/P11Factory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The terminating zero is left out, so sizes are plain character counts: B("oid") holds 3 bytes.
Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Templates keep bare, non-const pointers to their values, so these live at namespace scope and
// cannot be const without a cast.
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
CK_ULONG kData = CKO_DATA;

// A secret key class of the test's own, registered as key files register theirs.
class TestSecret : public CStorageObject {
public:
    // The class and key type stored here are the same pair the registration below is filed under;
    // a template naming both leads to this class.
    TestSecret() : CStorageObject(CKO_SECRET_KEY)
    {
        AddUlong(CKA_KEY_TYPE, kType);
        AddAttribute(CKA_VALUE);
    }
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<TestSecret>(); }
    // This hook and the ones after it answer CKR_OK without touching a device, so the key test
    // sees just what the session code decides.
    CK_RV InitPrivateAttr(UKDataObj) override { return CKR_OK; }
    CK_RV ModifyPrivateAttr() override { return CKR_OK; }
    CK_RV DelFromToken() override { return CKR_OK; }
    CK_RV SaveObjToToken() override { return CKR_OK; }
    CK_ULONG GetObjectSize() const override { return 0; }
    // Counted from CKK_VENDOR_DEFINED, which keeps it clear of the standard key types.
    static constexpr CK_KEY_TYPE kType = CKK_VENDOR_DEFINED + 0x78;
};
// A namespace-scope object, so the key type is known before the first test body runs.
const KeyClassRegistration kTestSecrets{{CKO_SECRET_KEY, TestSecret::kType, &MakeKey<TestSecret>}};

class SessionObjects : public ::testing::Test {
protected:
    // A failed open is reported but does not end the test, and the caller then gets whatever
    // OpenSession left in the pointer.
    std::unique_ptr<CSessionObj> Open(bool rw)
    {
        std::unique_ptr<CSessionObj> s;
        EXPECT_EQ(slot.OpenSession(CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), s), CKR_OK);
        return s;
    }
    // A data object template; value and label are kept alive by the fixture.
    std::vector<CK_ATTRIBUTE> Data(const CK_BBOOL* token, const CK_BBOOL* priv, const std::string& label = "d")
    {
        // Templates point into these buffers. When the outer vector grows it moves its elements,
        // and a moved vector keeps its heap block, so templates built earlier in the same test
        // stay valid.
        labels.push_back(B(label));
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kData, sizeof kData},
                                       {CKA_LABEL, labels.back().data(), labels.back().size()},
                                       {CKA_OBJECT_ID, oid.data(), oid.size()},
                                       {CKA_VALUE, value.data(), value.size()}};
        // A null pointer leaves the attribute out of the template, while &kFalse states it as
        // false. The tests need both forms, since an absent CKA_TOKEN and a false one must give
        // the same result.
        if (token)
            t.push_back({CKA_TOKEN, const_cast<CK_BBOOL*>(token), 1});
        if (priv)
            t.push_back({CKA_PRIVATE, const_cast<CK_BBOOL*>(priv), 1});
        return t;
    }
    // Taking the template by value lets a test build it in the call. Just the entries are copied;
    // the values stay where the caller keeps them.
    CK_RV Create(CSessionObj& s, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE& h)
    {
        return s.CreateObject(t.data(), t.size(), &h);
    }
    // The call replaces ulValueLen with the real length. The string is built from that length
    // because a stored label has no terminator.
    std::string Label(CSessionObj& s, CK_OBJECT_HANDLE h)
    {
        char buf[64];
        CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
        EXPECT_EQ(s.GetAttributeValue(h, &a, 1), CKR_OK);
        return std::string(buf, a.ulValueLen);
    }
    CK_BBOOL Bool(CSessionObj& s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE t)
    {
        // 0xEE is neither CK_TRUE nor CK_FALSE, so a call that reports success without writing the
        // value fails the caller's comparison.
        CK_BBOOL b = 0xEE;
        CK_ATTRIBUTE a{t, &b, 1};
        EXPECT_EQ(s.GetAttributeValue(h, &a, 1), CKR_OK);
        return b;
    }

    // The slot keeps a pointer to the device, so the device is declared first: it is built before
    // the slot and destroyed after it. Sessions are locals of the tests and go before both.
    StoreDev dev;
    CSlotTokenObj slot{&dev, "key", CKS_T_EXIST};
    // Shared by the templates of a test, so objects made by Data differ in label and flags alone.
    Bytes oid = B("oid"), value = B("0123456789");
    std::vector<Bytes> labels;
};

}  // namespace

TEST_F(SessionObjects, CreateByKindOfSessionAndObject)
{
    // A boolean byte that is neither 0 nor 1. The row using it expects the same refusal as
    // CK_TRUE, so a comparison with CK_TRUE alone would let a private object through.
    CK_BBOOL two = 2;
    struct Case {
        const char* what;
        bool rw, user;
        // For token and priv, null means the attribute is absent from the template.
        const CK_BBOOL* token;
        const CK_BBOOL* priv;
        CK_RV rv;
    };
    // Two independent rules are crossed here: a token object needs a read/write session, and a
    // private object needs the user logged in. A session object passes the first rule even in a
    // read-only session.
    const Case cases[] = {
        {"session object, read-only", false, false, nullptr, nullptr, CKR_OK},
        {"session object, read-only, CKA_TOKEN false", false, false, &kFalse, nullptr, CKR_OK},
        {"token object, read-only", false, false, &kTrue, nullptr, CKR_SESSION_READ_ONLY},
        {"token object, read/write", true, false, &kTrue, nullptr, CKR_OK},
        {"private, public session", true, false, nullptr, &kTrue, CKR_USER_NOT_LOGGED_IN},
        {"CKA_PRIVATE 2, public session", true, false, &kTrue, &two, CKR_USER_NOT_LOGGED_IN},
        {"private session object, read-only user", false, true, nullptr, &kTrue, CKR_OK},
        {"private token object, read/write user", true, true, &kTrue, &kTrue, CKR_OK},
    };
    for (const Case& c : cases) {
        // Device and slot are shared by all rows, so the login of an earlier row is cleared to let
        // each one start public.
        dev.login = 0;
        auto s = Open(c.rw);
        if (c.user) {
            // The login goes to the slot directly and not through the session, so the session is
            // then told its new state by hand.
            ASSERT_EQ(slot.Login(CKU_USER, nullptr, 0), CKR_OK);
            s->SetSessionState(CKU_USER);
        }
        // Counted per row because token objects of earlier rows are still on the device.
        size_t files = dev.files.size();
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(Create(*s, Data(c.token, c.priv), h), c.rv) << c.what;
        bool token = c.token && *c.token;
        // The bool adds 0 or 1. The read/write token row expects one file more; the read-only
        // token row is refused and adds none, and the CKA_TOKEN false row succeeds but adds none
        // either.
        EXPECT_EQ(dev.files.size(), files + (c.rv == CKR_OK && token)) << c.what;
        // After a refusal the handle must not lead to an object, which is why it starts at 0.
        CP11Object* o = s->GetP11Object(h);
        EXPECT_EQ(o != nullptr, c.rv == CKR_OK) << c.what;
        if (o) {
            // Owner 0 marks an object that belongs to the token; a session object carries the
            // handle of the session that made it.
            EXPECT_EQ(o->_Owner, token ? 0 : s->GetHandle()) << c.what;
            EXPECT_EQ(Label(*s, h), "d");
        }
    }
}

TEST_F(SessionObjects, EqualObjectsEachGetALiveHandle)
{
    auto s = Open(false);
    CK_OBJECT_HANDLE a = 0, b = 0;
    ASSERT_EQ(Create(*s, Data(nullptr, nullptr), a), CKR_OK);
    ASSERT_EQ(Create(*s, Data(nullptr, nullptr), b), CKR_OK);
    EXPECT_NE(a, b);
    EXPECT_NE(s->GetP11Object(a), nullptr);
    EXPECT_NE(s->GetP11Object(b), nullptr);
    // Removal goes by handle and not by content: the twin with the same attributes has to survive.
    EXPECT_EQ(s->DeleteObject(b), CKR_OK);
    EXPECT_NE(s->GetP11Object(a), nullptr);
}

TEST_F(SessionObjects, CreationRefusesBadTemplates)
{
    auto s = Open(true);
    CK_OBJECT_HANDLE h = 0;
    std::vector<CK_ATTRIBUTE> noClass = {{CKA_TOKEN, &kFalse, 1}};
    EXPECT_EQ(Create(*s, noClass, h), CKR_ATTRIBUTE_TYPE_INVALID);
    // Four bytes are a correct length where CK_ULONG is 4 bytes wide, so this refusal is expected
    // just on platforms with a wider one.
    std::vector<CK_ATTRIBUTE> shortClass = {{CKA_CLASS, &kData, 4}};
    if (sizeof(CK_ULONG) != 4) {
        EXPECT_EQ(Create(*s, shortClass, h), CKR_ATTRIBUTE_VALUE_INVALID);
    }
    // The session is read/write and the rest of the template is valid, so the 2-byte boolean is
    // the sole reason for the refusal.
    auto longBool = Data(&kTrue, nullptr);
    CK_BBOOL twoBytes[2] = {1, 1};
    longBool.push_back({CKA_MODIFIABLE, twoBytes, 2});
    EXPECT_EQ(Create(*s, longBool, h), CKR_ATTRIBUTE_VALUE_INVALID);
    // CKA_ID belongs to keys and certificates. A data object is identified by CKA_OBJECT_ID and
    // refuses the other.
    auto withId = Data(nullptr, nullptr);
    withId.push_back({CKA_ID, oid.data(), oid.size()});
    EXPECT_EQ(Create(*s, withId, h), CKR_ATTRIBUTE_TYPE_INVALID);
    // The index is a known attribute that a caller may not choose, hence read-only and not an
    // invalid type.
    CK_ULONG index = 0x40001;
    auto withIndex = Data(&kTrue, nullptr);
    withIndex.push_back({CKA_OBJECT_INDEX, &index, sizeof index});
    EXPECT_EQ(Create(*s, withIndex, h), CKR_ATTRIBUTE_READ_ONLY);
    // A save the token refuses lists nothing.
    dev.failOn = "CreateDataObject";
    // failOn names the device call that is to fail and failRv is what it then returns; the session
    // must hand that code on unchanged.
    EXPECT_EQ(Create(*s, Data(&kTrue, nullptr), h), dev.failRv);
    // This also covers the templates refused earlier in the test: none of them may have left an
    // object behind.
    EXPECT_TRUE(slot.Objects().empty());
    EXPECT_TRUE(dev.files.empty());
}

TEST_F(SessionObjects, ATypeGivenTwiceWithTwoValuesIsInconsistent)
{
    // The object's class came from the first CKA_CLASS while the last was
    // stored: a data object then took an 8-byte CKA_TOKEN as a change and
    // called itself a token object that the token never held.
    auto s = Open(true);
    CK_ULONG mechanism = CKO_MECHANISM;
    auto twoClasses = Data(nullptr, nullptr);
    twoClasses.push_back({CKA_CLASS, &mechanism, sizeof mechanism});
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(Create(*s, twoClasses, h), CKR_TEMPLATE_INCONSISTENT);
    // CKA_TOKEN is given as false, then as true. In a read/write session either value alone would
    // be accepted, so the contradiction is what gets refused.
    auto twoTokens = Data(&kFalse, nullptr);
    twoTokens.push_back({CKA_TOKEN, &kTrue, 1});
    EXPECT_EQ(Create(*s, twoTokens, h), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_TRUE(slot.Objects().empty());
    EXPECT_TRUE(dev.files.empty());

    // The same value twice is one value.
    auto sameTwice = Data(&kFalse, nullptr);
    sameTwice.push_back({CKA_CLASS, &kData, sizeof kData});
    ASSERT_EQ(Create(*s, sameTwice, h), CKR_OK);
    Bytes a = B("a"), b = B("b");
    CK_ATTRIBUTE labels2[] = {{CKA_LABEL, a.data(), a.size()}, {CKA_LABEL, b.data(), b.size()}};
    EXPECT_EQ(s->SetAttributeValue(h, labels2, 2), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(Label(*s, h), "d");
    // An empty value counts as a value of its own, so empty followed by "a" is a contradiction and
    // not a label set once.
    CK_ATTRIBUTE labelEmptyAndNot[] = {{CKA_LABEL, nullptr, 0}, {CKA_LABEL, a.data(), a.size()}};
    EXPECT_EQ(s->SetAttributeValue(h, labelEmptyAndNot, 2), CKR_TEMPLATE_INCONSISTENT);
    CK_ATTRIBUTE labelsSame[] = {{CKA_LABEL, a.data(), a.size()}, {CKA_LABEL, a.data(), a.size()}};
    EXPECT_EQ(s->SetAttributeValue(h, labelsSame, 2), CKR_OK);
    EXPECT_EQ(Label(*s, h), "a");
    // The first byte is 1, so code that reads one byte and ignores the length would take this for
    // CK_TRUE.
    CK_BBOOL eight[8] = {1};
    CK_ATTRIBUTE longToken{CKA_TOKEN, eight, sizeof eight};
    EXPECT_EQ(s->SetAttributeValue(h, &longToken, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(s->DeleteObject(h), CKR_OK);
}

TEST_F(SessionObjects, SecretKeysAskingForTheTokenStayInTheSession)
{
    // Read-only on purpose: a data object with CKA_TOKEN true is refused here, but this key never
    // goes to the token and so must be accepted.
    auto s = Open(false);
    CK_ULONG secret = CKO_SECRET_KEY, type = TestSecret::kType;
    std::vector<CK_ATTRIBUTE> t = {
        {CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_TOKEN, &kTrue, 1}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(*s, t, h), CKR_OK);
    // The stored attribute is expected to tell where the key really lives, not to echo the
    // template.
    EXPECT_EQ(Bool(*s, h, CKA_TOKEN), CK_FALSE);
    EXPECT_EQ(s->GetP11Object(h)->_Owner, s->GetHandle());
}

TEST_F(SessionObjects, CopiesStayInTheSessionAndNeverReachTheOriginal)
{
    auto s = Open(true);
    CK_OBJECT_HANDLE original = 0, copy = 0;
    ASSERT_EQ(Create(*s, Data(&kTrue, nullptr, "orig"), original), CKR_OK);
    Bytes label = B("copy");
    // Asked for on the token, a copy is refused: it could only live in the
    // session, where the caller would not look for it.
    CK_ATTRIBUTE t[] = {{CKA_LABEL, label.data(), label.size()}, {CKA_TOKEN, &kTrue, 1}};
    // With a count of 2 the call sees the label and CKA_TOKEN. The accepted copy further down
    // passes the same array with a count of 1, so the label alone decides nothing about the
    // refusal.
    EXPECT_EQ(s->CopyObject(original, t, 2, &copy), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(dev.files.size(), 1u);
    // The copy of a token object stays in the session.
    ASSERT_EQ(s->CopyObject(original, t, 1, &copy), CKR_OK);
    EXPECT_NE(copy, original);
    EXPECT_EQ(Label(*s, copy), "copy");
    EXPECT_EQ(Bool(*s, copy, CKA_TOKEN), CK_FALSE);
    EXPECT_EQ(s->GetP11Object(copy)->_Owner, s->GetHandle());
    ASSERT_EQ(dev.files.size(), 1u);

    // Emptying the call log here makes the later check cover exactly the rename and the deletion
    // of the copy. Neither may reach the device, or the original's file could be changed through
    // its copy.
    dev.calls.clear();
    Bytes other = B("other");
    CK_ATTRIBUTE rename{CKA_LABEL, other.data(), other.size()};
    EXPECT_EQ(s->SetAttributeValue(copy, &rename, 1), CKR_OK);
    EXPECT_EQ(s->DeleteObject(copy), CKR_OK);
    EXPECT_TRUE(dev.calls.empty());
    EXPECT_EQ(dev.files.begin()->second.label, "orig");
    EXPECT_NE(s->GetP11Object(original), nullptr);

    // A copy may not turn a one-way flag back or change a fixed attribute.
    CK_ULONG cert = CKO_CERTIFICATE;
    CK_ATTRIBUTE cls{CKA_CLASS, &cert, sizeof cert};
    EXPECT_EQ(s->CopyObject(original, &cls, 1, &copy), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(s->CopyObject(0x7FFFFFF, nullptr, 0, &copy), CKR_OBJECT_HANDLE_INVALID);
    // A copy that turns private needs the user.
    CK_ATTRIBUTE priv{CKA_PRIVATE, &kTrue, 1};
    // The original is public and nobody is logged in, so the check has to look at the attributes
    // the copy would have, not at those of its source.
    EXPECT_EQ(s->CopyObject(original, &priv, 1, &copy), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SessionObjects, ChangesOfTokenObjects)
{
    auto rw = Open(true);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(*rw, Data(&kTrue, nullptr, "before"), h), CKR_OK);
    // Token objects are shared by the sessions of a slot: the handle made in the first session is
    // found here too, and it is the write that is refused.
    auto ro = Open(false);
    Bytes after = B("after");
    CK_ATTRIBUTE rename{CKA_LABEL, after.data(), after.size()};
    EXPECT_EQ(ro->SetAttributeValue(h, &rename, 1), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(ro->DeleteObject(h), CKR_SESSION_READ_ONLY);
    CK_ATTRIBUTE cls{CKA_CLASS, &kData, sizeof kData};
    CK_ULONG cert = CKO_CERTIFICATE;
    CK_ATTRIBUTE newClass{CKA_CLASS, &cert, sizeof cert};
    // Setting a fixed attribute to the value it already has is no change and passes; a different
    // value is refused.
    EXPECT_EQ(rw->SetAttributeValue(h, &cls, 1), CKR_OK);
    EXPECT_EQ(rw->SetAttributeValue(h, &newClass, 1), CKR_ATTRIBUTE_READ_ONLY);
    CK_ATTRIBUTE token{CKA_TOKEN, &kFalse, 1};
    EXPECT_EQ(rw->SetAttributeValue(h, &token, 1), CKR_ATTRIBUTE_READ_ONLY);

    // The token refuses the write: memory keeps what the token has.
    dev.failOn = "Write CKA_LABEL";
    // Memory may change after the device has accepted the write. In the other order this failure
    // would leave "after" in memory and "before" on the token.
    EXPECT_EQ(rw->SetAttributeValue(h, &rename, 1), dev.failRv);
    EXPECT_EQ(Label(*rw, h), "before");
    EXPECT_EQ(dev.files.begin()->second.label, "before");
    dev.failOn.clear();
    EXPECT_EQ(rw->SetAttributeValue(h, &rename, 1), CKR_OK);
    EXPECT_EQ(Label(*rw, h), "after");
    EXPECT_EQ(dev.files.begin()->second.label, "after");

    // A delete the token refuses keeps the object.
    dev.failOn = "DeleteDataObject";
    EXPECT_EQ(rw->DeleteObject(h), dev.failRv);
    EXPECT_NE(rw->GetP11Object(h), nullptr);
    dev.failOn.clear();
    EXPECT_EQ(rw->DeleteObject(h), CKR_OK);
    EXPECT_EQ(rw->GetP11Object(h), nullptr);
    EXPECT_TRUE(dev.files.empty());
    CK_ULONG size = 0;
    EXPECT_EQ(rw->GetObjectSize(h, &size), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SessionObjects, AChangeOfSeveralTokenAttributesIsStoredWholeOrNotAtAll)
{
    // The token finds the file by label and identifier: one stored while
    // memory kept the old other left an object that could not be destroyed.
    auto rw = Open(true);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(*rw, Data(&kTrue, nullptr, "before"), h), CKR_OK);
    // A copy, not a reference, since the entry on the device is what the calls below try to
    // change.
    const Bytes oldId = dev.files.begin()->second.id;
    Bytes newId = B("new-oid"), after = B("after");
    // The valid identifier stands before the empty label. Writing attribute by attribute would
    // store the identifier before noticing the label, so the whole list has to be checked ahead of
    // the first write.
    CK_ATTRIBUTE idAndNoLabel[] = {{CKA_OBJECT_ID, newId.data(), newId.size()}, {CKA_LABEL, nullptr, 0}};
    EXPECT_EQ(rw->SetAttributeValue(h, idAndNoLabel, 2), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(dev.files.begin()->second.id, oldId);
    EXPECT_EQ(dev.Count("Write CKA_OBJECT_ID"), 0u);

    CK_ATTRIBUTE idAndLabel[] = {{CKA_OBJECT_ID, newId.data(), newId.size()},
                                 {CKA_LABEL, after.data(), after.size()}};
    dev.failOn = "Write CKA_LABEL";
    // Here the check passes and the device fails on the second write. The identifier is already
    // stored by then and has to be written back.
    EXPECT_EQ(rw->SetAttributeValue(h, idAndLabel, 2), dev.failRv);
    dev.failOn.clear();
    EXPECT_EQ(dev.files.begin()->second.id, oldId) << "the identifier written first stayed";
    EXPECT_EQ(dev.files.begin()->second.label, "before");
    EXPECT_EQ(Label(*rw, h), "before");
    // The deletion works just if memory and token still agree on label and identifier, so it
    // proves the rollback from the other side.
    EXPECT_EQ(rw->DeleteObject(h), CKR_OK);
    EXPECT_TRUE(dev.files.empty());
}

TEST_F(SessionObjects, ASearchStepsOverRemovedObjects)
{
    auto s = Open(false);
    CK_OBJECT_HANDLE h[4] = {};
    for (auto& x : h)
        ASSERT_EQ(Create(*s, Data(nullptr, nullptr), x), CKR_OK);
    // An empty template matches every object the session can see.
    ASSERT_EQ(s->FindObjectInit(nullptr, 0), CKR_OK);
    // The refusal must leave the running search intact, as the next call goes on with it.
    EXPECT_EQ(s->FindObjectInit(nullptr, 0), CKR_OPERATION_ACTIVE);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 0;
    ASSERT_EQ(s->FindObjects(found, 1, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(found[0], h[0]);
    // Both objects are removed while the search is already past h[0]. The next call has room for 8
    // handles but may return just h[3], without stopping at the gap.
    ASSERT_EQ(s->DeleteObject(h[1]), CKR_OK);
    ASSERT_EQ(s->DeleteObject(h[2]), CKR_OK);
    ASSERT_EQ(s->FindObjects(found, 8, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(found[0], h[3]);
    EXPECT_EQ(s->FindObjectsFinal(), CKR_OK);
    EXPECT_EQ(s->FindObjects(found, 8, &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SessionObjects, TokenObjectsAreBuiltByTheFactory)
{
    // Both files are put on the device before the session opens, so the objects come from reading
    // the token and not from CreateObject.
    uint32_t pub = objindex::Make(0, objindex::kDataObject, 1), priv = objindex::Make(0, objindex::kDataObject, 2);
    dev.files[pub] = {"open", B("p"), B("public value"), false, true};
    dev.files[priv] = {"secret", B("s"), B("private value"), true, true};
    auto s = Open(false);
    // Without a login the private file is left out of the list.
    ASSERT_EQ(slot.Objects().size(), 1u);
    const CP11Object& o = *slot.Objects()[0];
    EXPECT_NE(dynamic_cast<const CDataObject*>(&o), nullptr);
    const auto* v = o.GetAttribute(CKA_VALUE);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Bytes(v->begin(), v->end()), B("public value"));
    // Logging in makes the private object appear behind the public one, which is why it is looked
    // up at position 1.
    ASSERT_EQ(s->Login(CKU_USER, nullptr, 0, false), CKR_OK);
    s->SetSessionState(CKU_USER);
    ASSERT_EQ(slot.Objects().size(), 2u);
    EXPECT_TRUE(slot.Objects()[1]->IsPrivate());
    // The handle is kept as a number because the logout takes the object away; afterwards the
    // number must lead nowhere.
    CK_OBJECT_HANDLE hPriv = slot.Objects()[1]->Handle();
    ASSERT_EQ(s->Logout(), CKR_OK);
    EXPECT_EQ(s->GetP11Object(hPriv), nullptr);
}

TEST_F(SessionObjects, AnUnreadableTokenObjectLeavesTheOthersListed)
{
    uint32_t file = objindex::Make(0, objindex::kDataObject, 1);
    uint32_t cert = objindex::Make(objindex::kEncPair, objindex::kCertificate, 1);
    dev.files[file] = {"open", B("p"), B("value"), false, true};
    dev.certs[cert] = B("not a certificate");
    DevObjInfo d = Desc(CKO_CERTIFICATE, cert, "c", "id");
    // Two entries that yield no object: a certificate whose bytes cannot be parsed and a hardware
    // feature. Opening the session has to succeed all the same, with the data object listed.
    dev.publicDescs = {d, Desc(CKO_HW_FEATURE, 9, "hw", "x")};
    auto s = Open(false);
    ASSERT_EQ(slot.Objects().size(), 1u);
    EXPECT_EQ(slot.Objects()[0]->GetObjClass(), static_cast<CK_OBJECT_CLASS>(CKO_DATA));
}
