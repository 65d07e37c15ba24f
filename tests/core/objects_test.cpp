// Objects, the slot's object list and searches, without a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Descriptors.h"
#include "objects/P11Object.h"
#include "core/SessionObj.h"
#include "core/SlotTokenObj.h"

namespace {

// A token object as a descriptor makes it; it needs no device.
class TestObject : public CStorageObject {
public:
    // Registers the attribute types that the tests set and read. CKA_MODULUS is not among them,
    // and the tests below use it as the type this object lacks, so adding it here would break
    // their CKR_ATTRIBUTE_TYPE_INVALID checks.
    explicit TestObject(CK_OBJECT_CLASS c) : CStorageObject(c)
    {
        AddAttribute(CKA_ID);
        AddAttribute(CKA_VALUE);
        // With these two starting values CKA_VALUE can be read; the attribute test then flips them
        // one after the other to see each block the read.
        AddBool(CKA_SENSITIVE, false);
        AddBool(CKA_EXTRACTABLE, true);
    }
    // Gives a fresh object of the same class with the constructor's defaults; attribute values set
    // on this one are not carried over.
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<TestObject>(GetObjClass()); }
    CK_RV InitPrivateAttr(UKDataObj) override { return CKR_OK; }
    CK_RV ModifyPrivateAttr() override { return CKR_OK; }
    CK_RV DelFromToken() override { return CKR_OK; }
    CK_RV SaveObjToToken() override { return CKR_OK; }
    CK_ULONG GetObjectSize() const override { return 0; }
};

// Serves as the callback that RefreshTokenObjects uses to turn a descriptor into an object.
// Whether the object is private comes from the caller, not from the descriptor, so it has to agree
// with the flag given to the refresh.
std::unique_ptr<CStorageObject> Build(const DevObjInfo& d, bool isPrivate)
{
    auto o = std::make_unique<TestObject>(d.ObjClass);
    CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
    CK_ULONG index = d.Index;
    // The template only points at the locals above and into the descriptor, so all of them must
    // live until SetAttribute returns.
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &priv, 1},
                        {CKA_OBJECT_INDEX, &index, sizeof index},
                        {CKA_LABEL, const_cast<uint8_t*>(d.Label), d.LabelLen},
                        {CKA_ID, const_cast<uint8_t*>(d.ID), d.IDLen}};
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(o->SetAttribute(t, 5), CKR_OK);
    return o;
}

// A missing label and an empty one both come back as "".
std::string Label(const CP11Object& o)
{
    const auto* v = o.GetAttribute(CKA_LABEL);
    return v ? std::string(v->begin(), v->end()) : "";
}

}  // namespace

TEST(ObjectList, RefreshKeepsLiveObjectsAndNeverTouchesSessionObjects)
{
    CSlotTokenObj slot(nullptr, "", CKS_T_ABSENT);
    auto pub = [](const DevObjInfo& d) { return Build(d, false); };
    slot.RefreshTokenObjects(false,
                             {Desc(CKO_PUBLIC_KEY, 0x01010000, "a", "A"), Desc(CKO_PUBLIC_KEY, 0x01010001, "b", "B")},
                             pub);
    ASSERT_EQ(slot.Objects().size(), 2u);
    // The handle is kept to look the object up again after later refreshes. This relies on the
    // list following the order of the descriptors, "a" first.
    CK_OBJECT_HANDLE a = slot.Objects()[0]->Handle();
    // A session object and a private token object stay whatever the public refresh says.
    auto session = std::make_unique<TestObject>(CKO_DATA);
    session->_Owner = 77;
    // Read before the move below, which leaves the pointer null.
    CK_OBJECT_HANDLE s = session->Handle();
    slot.AddObject(std::move(session));
    slot.RefreshTokenObjects(true, {Desc(CKO_PRIVATE_KEY, 0x01020000, "p", "A")},
                             [](const DevObjInfo& d) { return Build(d, true); });
    // Relies on the newly added object standing last in the list.
    CK_OBJECT_HANDLE p = slot.Objects().back()->Handle();

    // Against the first public list, index 0x01010000 stays with a new label, 0x01010001 is
    // missing and 0x01010002 is new. That leaves two public objects, plus the session object and
    // the private one: four in all.
    slot.RefreshTokenObjects(false,
                             {Desc(CKO_PUBLIC_KEY, 0x01010000, "a2", "A"), Desc(CKO_PUBLIC_KEY, 0x01010002, "c", "C")},
                             pub);
    // Fatal on failure, since the next line dereferences the result.
    ASSERT_NE(slot.FindObject(a), nullptr);          // same object, same handle
    EXPECT_EQ(Label(*slot.FindObject(a)), "a2");     // refreshed from the device
    for (const auto& o : slot.Objects())
        EXPECT_NE(Label(*o), "b");                   // gone from the device
    EXPECT_NE(slot.FindObject(s), nullptr);
    EXPECT_NE(slot.FindObject(p), nullptr);
    EXPECT_EQ(slot.Objects().size(), 4u);
    // Refreshing again with the same descriptors changes nothing.
    slot.RefreshTokenObjects(false,
                             {Desc(CKO_PUBLIC_KEY, 0x01010000, "a2", "A"), Desc(CKO_PUBLIC_KEY, 0x01010002, "c", "C")},
                             pub);
    EXPECT_EQ(slot.Objects().size(), 4u);
}

TEST(ObjectList, EqualObjectsAreListedOnce)
{
    CSlotTokenObj slot(nullptr, "", CKS_T_ABSENT);
    auto pub = [](const DevObjInfo& d) { return Build(d, false); };
    DevObjInfo d = Desc(CKO_PUBLIC_KEY, 0x01010000, "same", "X");
    // Both entries are copies of one descriptor, so the repeat lies within a single refresh and
    // not between two.
    slot.RefreshTokenObjects(false, {d, d}, pub);
    EXPECT_EQ(slot.Objects().size(), 1u);
}

TEST(Objects, AttributeValuesAndTheirCodes)
{
    TestObject key(CKO_SECRET_KEY);
    const char label[] = "label";
    CK_ATTRIBUTE set[] = {{CKA_LABEL, const_cast<char*>(label), 5}};
    ASSERT_EQ(key.SetAttribute(set, 1), CKR_OK);
    CK_ATTRIBUTE bad[] = {{CKA_MODULUS, nullptr, 0}};
    EXPECT_EQ(key.SetAttribute(bad, 1), CKR_ATTRIBUTE_TYPE_INVALID);

    char buf[8] = {};
    // Three cases in one call: a buffer with room, a type the object lacks, and a null buffer that
    // asks only for the length. The error of the second must not stop the third from being
    // answered.
    CK_ATTRIBUTE get[] = {{CKA_LABEL, buf, sizeof buf}, {CKA_MODULUS, buf, 8}, {CKA_LABEL, nullptr, 0}};
    EXPECT_EQ(key.GetAttributeValue(get, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(get[0].ulValueLen, 5u);
    // The label is still intact although the failing second entry names the same buffer.
    EXPECT_EQ(std::string(buf, 5), "label");
    EXPECT_EQ(get[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(get[2].ulValueLen, 5u);
    // One byte less than the label needs: the call must fail and give no usable length.
    CK_ATTRIBUTE shortBuf[] = {{CKA_LABEL, buf, 4}};
    EXPECT_EQ(key.GetAttributeValue(shortBuf, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortBuf[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // Key material stays in while the key is sensitive or unextractable.
    const uint8_t secret[4] = {1, 2, 3, 4};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE value[] = {{CKA_VALUE, const_cast<uint8_t*>(secret), 4}};
    ASSERT_EQ(key.SetAttribute(value, 1), CKR_OK);
    CK_ATTRIBUTE read[] = {{CKA_VALUE, buf, sizeof buf}};
    EXPECT_EQ(key.GetAttributeValue(read, 1), CKR_OK);
    CK_ATTRIBUTE sensitive[] = {{CKA_SENSITIVE, &yes, 1}};
    ASSERT_EQ(key.SetAttribute(sensitive, 1), CKR_OK);
    EXPECT_EQ(key.GetAttributeValue(read, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(read[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // Sensitivity is cleared in the same call, so the refusal below can come only from
    // CKA_EXTRACTABLE.
    CK_ATTRIBUTE plain[] = {{CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &no, 1}};
    ASSERT_EQ(key.SetAttribute(plain, 2), CKR_OK);
    // The refused read left CK_UNAVAILABLE_INFORMATION here, so the buffer size has to be restored
    // before the structure is used again.
    read[0].ulValueLen = sizeof buf;
    EXPECT_EQ(key.GetAttributeValue(read, 1), CKR_ATTRIBUTE_SENSITIVE);
}

TEST(Objects, TemplatesMatchOnlyValues)
{
    TestObject o(CKO_DATA);
    CK_OBJECT_CLASS data = CKO_DATA, cert = CKO_CERTIFICATE;
    // Each row is tried as a template of its own. The row of length 2 points at the right value
    // but covers only its first two bytes, so a comparison that ignored the length would wrongly
    // accept it.
    struct {
        CK_ATTRIBUTE attr;
        bool match;
    } cases[] = {
        {{CKA_CLASS, &data, sizeof data}, true},
        {{CKA_CLASS, &cert, sizeof cert}, false},
        {{CKA_CLASS, &data, 2}, false},          // other length
        {{CKA_LABEL, nullptr, 0}, false},        // no value matches nothing, even an empty attribute
        {{CKA_MODULUS, &data, sizeof data}, false},
    };
    // An empty template sets no condition, so it matches.
    EXPECT_TRUE(o.MatchTemplate(nullptr, 0));
    for (auto& c : cases)
        EXPECT_EQ(o.MatchTemplate(&c.attr, 1), c.match) << c.attr.type;
}

TEST(Search, MatchesAreFixedAtTheStartAndRemovedObjectsSkipped)
{
    CSlotTokenObj slot(nullptr, "", CKS_T_ABSENT);
    slot.RefreshTokenObjects(false,
                             {Desc(CKO_PUBLIC_KEY, 0x01010000, "a", "A"), Desc(CKO_PUBLIC_KEY, 0x01010001, "b", "B"),
                              Desc(CKO_CERTIFICATE, 0x00030000, "c", "A")},
                             [](const DevObjInfo& d) { return Build(d, false); });
    CSessionObj session(&slot, CKF_SERIAL_SESSION);
    CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &pub, sizeof pub}};
    ASSERT_EQ(session.FindObjectInit(t, 1), CKR_OK);
    // A search stays active until FindObjectsFinal, and a second start is refused meanwhile.
    EXPECT_EQ(session.FindObjectInit(t, 1), CKR_OPERATION_ACTIVE);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    // Room for one handle only, so of the two public keys that match, one is still pending.
    ASSERT_EQ(session.FindObjects(found, 1, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    // The second match goes away before it is handed out.
    slot.RefreshTokenObjects(false, {Desc(CKO_PUBLIC_KEY, 0x01010000, "a", "A")},
                             [](const DevObjInfo& d) { return Build(d, false); });
    // The count still holds 1 from the call before, so the 0 below shows that it was written.
    // Running out of matches is a success, not an error.
    ASSERT_EQ(session.FindObjects(found, 4, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(session.FindObjectsFinal(), CKR_OK);
    EXPECT_EQ(session.FindObjects(found, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
    // Ending a search when none is active also succeeds.
    EXPECT_EQ(session.FindObjectsFinal(), CKR_OK);
}

TEST(ObjectList, AHandleIsNeverHandedOutTwice)
{
    // An object freed and another allocated in its place get different
    // handles, and no handle shows where the object lives.
    std::vector<CK_OBJECT_HANDLE> seen;
    // Each object is freed at the end of its round, so the allocator may give the next one the
    // same address. A handle derived from the address would then repeat.
    for (int i = 0; i < 200; ++i) {
        auto o = std::make_unique<TestObject>(CKO_DATA);
        CK_OBJECT_HANDLE h = o->Handle();
        EXPECT_NE(h, CK_INVALID_HANDLE);
        // Neither the address nor its bitwise complement may serve as the handle.
        EXPECT_NE(h, static_cast<CK_OBJECT_HANDLE>(~reinterpret_cast<uintptr_t>(o.get())));
        EXPECT_NE(h, static_cast<CK_OBJECT_HANDLE>(reinterpret_cast<uintptr_t>(o.get())));
        seen.push_back(h);
    }
    // Sorting puts equal handles side by side, so adjacent_find reaches the end only if all 200
    // differ.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}
