// The attribute rules, the access check, templates applied to objects, the
// factory, and data and certificate objects on a token in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Descriptors.h"
#include "StoreDev.h"
#include "TestCerts.h"
#include "objects/CertObj.h"
#include "objects/DataObj.h"
#include "objects/P11Factory.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// An absent attribute and one with no bytes both come back as an empty vector, so a comparison
// with Bytes{} shows that no value is there but not which of the two it is.
Bytes Get(const CP11Object& o, CK_ATTRIBUTE_TYPE t)
{
    const auto* v = o.GetAttribute(t);
    return v ? Bytes(v->begin(), v->end()) : Bytes{};
}

// Keys as the rules see them, without the key classes' own behaviour.
class RuleKey : public CStorageObject {
public:
    RuleKey(CK_OBJECT_CLASS c) : CStorageObject(c)
    {
        // AES is the type the template tests start from: a template has to name another type to
        // count as a change.
        AddUlong(CKA_KEY_TYPE, CKK_AES);
        // Added without a value, so the attribute exists and a template may name it. A type that
        // is not added here, such as CKA_MODULUS, is answered with CKR_ATTRIBUTE_TYPE_INVALID.
        AddAttribute(CKA_ID);
        AddAttribute(CKA_VALUE);
        // Sensitive on and extractable off are the strict ends of the two one-way attributes. From
        // here each can only stay as it is, and that is what the "sensitive" and "extractable"
        // rows in ChangesAfterCreation depend on.
        AddBool(CKA_SENSITIVE, true);
        AddBool(CKA_EXTRACTABLE, false);
        AddBool(CKA_LOCAL, false);
        AddBool(CKA_ALWAYS_SENSITIVE, true);
        AddBool(CKA_NEVER_EXTRACTABLE, true);
        AddBool(CKA_TRUSTED, false);
        AddBool(CKA_ENCRYPT, true);
    }
    // Passes on the class but no values: the new key starts with the constructor's defaults.
    std::unique_ptr<CStorageObject> NewObject() const override { return std::make_unique<RuleKey>(GetObjClass()); }
    // The four token operations succeed without doing anything, so a refusal seen in a test comes
    // from the attribute rules and not from a device.
    CK_RV InitPrivateAttr(UKDataObj) override { return CKR_OK; }
    CK_RV ModifyPrivateAttr() override { return CKR_OK; }
    CK_RV DelFromToken() override { return CKR_OK; }
    CK_RV SaveObjToToken() override { return CKR_OK; }
    CK_ULONG GetObjectSize() const override { return 0; }
};

// A key class registered the way the key files register theirs.
class VendorKey : public RuleKey {
public:
    // Runs after the RuleKey constructor has added CKK_AES for the same attribute, so the order of
    // construction puts the type t last.
    explicit VendorKey(CK_KEY_TYPE t) : RuleKey(CKO_SECRET_KEY) { AddUlong(CKA_KEY_TYPE, t); }
};
// Counted from CKK_VENDOR_DEFINED, the start of the range PKCS #11 leaves to vendors, so it cannot
// meet a standard key type that is registered elsewhere.
constexpr CK_KEY_TYPE kVendorKeyType = CKK_VENDOR_DEFINED + 0x77;
// A namespace-scope object: its constructor registers the maker during static initialisation,
// before a test body asks the factory for this type. The class and the key type together select
// the maker.
const KeyClassRegistration kVendorKeys{{CKO_SECRET_KEY, kVendorKeyType, &MakeKey<VendorKey>}};

// Not const because CK_ATTRIBUTE holds a plain void pointer. The tests share both variables
// through their templates, so nothing may write to them.
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

}  // namespace

TEST(AttributeRules, FlagsByClass)
{
    using namespace attrrule;
    // Every flag in has must be set and every flag in lacks must be clear. A flag named in neither
    // is not checked, so a row with lacks 0 says nothing about additional flags.
    struct Case {
        CK_OBJECT_CLASS cls;
        CK_ATTRIBUTE_TYPE type;
        uint32_t has, lacks;
    };
    // The same attribute is listed under several classes because its rules depend on the class.
    // CKA_VALUE is read-only and sensitive in a secret key, neither in a data object, and
    // read-only, needed and not sensitive in a certificate.
    const Case cases[] = {
        {CKO_SECRET_KEY, CKA_SENSITIVE, kOnlyOn | kBool, kReadOnly},
        {CKO_PRIVATE_KEY, CKA_EXTRACTABLE, kOnlyOff | kBool, kReadOnly},
        {CKO_SECRET_KEY, CKA_VALUE, kReadOnly | kSensitive, 0},
        {CKO_DATA, CKA_VALUE, 0, kReadOnly | kSensitive},
        {CKO_CERTIFICATE, CKA_VALUE, kReadOnly | kNeeded, kSensitive},
        {CKO_PRIVATE_KEY, CKA_SM2_D, kSensitive | kReadOnly, 0},
        {CKO_PUBLIC_KEY, CKA_SM2_X, kReadOnly, kSensitive},
        {CKO_PUBLIC_KEY, CKA_LABEL, kRename, 0},
        {CKO_DATA, CKA_LABEL, 0, kRename},
        {CKO_DATA, CKA_CLASS, kUlong | kReadOnly | kNeeded, 0},
        {CKO_CERTIFICATE, CKA_TRUSTED, kSoOnly | kBool, 0},
        {CKO_DATA, CKA_OBJECT_INDEX, kInternal | kUlong, 0},
        {CKO_SECRET_KEY, CKA_TOKEN, kCopyOnly | kBool, 0},
        {CKO_PRIVATE_KEY, CKA_KEY_TYPE, kReadOnly | kUlong, 0},
        {CKO_PRIVATE_KEY, CKA_LOCAL, kReadOnly, 0},
        {CKO_PRIVATE_KEY, CKA_ALWAYS_SENSITIVE, kReadOnly, 0},
        {CKO_SECRET_KEY, CKA_NEVER_EXTRACTABLE, kReadOnly, 0},
        {CKO_CERTIFICATE, CKA_START_DATE, kDate, 0},
    };
    for (const Case& c : cases) {
        uint32_t f = Flags(c.cls, c.type);
        // Comparing with c.has demands all the bits. A test for non-zero would pass with kBool
        // alone where kOnlyOn | kBool is expected.
        EXPECT_EQ(f & c.has, c.has) << c.cls << "/" << c.type;
        EXPECT_EQ(f & c.lacks, 0u) << c.cls << "/" << c.type;
    }
    // This question takes no class, just the type: the private exponent is secret, while the
    // modulus is also part of the public key.
    EXPECT_TRUE(IsKeyMaterial(CKA_PRIVATE_EXPONENT));
    EXPECT_FALSE(IsKeyMaterial(CKA_MODULUS));
}

TEST(AttributeRules, CallerValuesMustHaveTheirType)
{
    // Two elements each, so that the lengths that are too long by one byte, sizeof(CK_ULONG) + 1
    // and 2, still lie inside the arrays.
    CK_ULONG ul[2] = {1, 0};
    CK_BBOOL two[2] = {1, 1};
    CK_DATE date{};
    struct Case {
        const char* what;
        CK_ATTRIBUTE a;
        CK_RV rv;
    };
    // CK_ULONG has 4 or 8 bytes depending on the platform, so the "four bytes" row works out its
    // own expected result. A null pointer with length 0 is an empty value, which a label and a
    // date may have. A boolean may not be empty: length 0 is refused there even with a valid
    // pointer.
    const Case cases[] = {
        {"ulong", {CKA_CLASS, ul, sizeof(CK_ULONG)}, CKR_OK},
        {"ulong short", {CKA_CLASS, ul, sizeof(CK_ULONG) - 1}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"ulong long", {CKA_CLASS, ul, sizeof(CK_ULONG) + 1}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"four bytes", {CKA_OBJECT_INDEX, ul, 4}, sizeof(CK_ULONG) == 4 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID},
        {"bool", {CKA_TOKEN, two, 1}, CKR_OK},
        {"bool of two bytes", {CKA_TOKEN, two, 2}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"bool of none", {CKA_PRIVATE, two, 0}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"null with a length", {CKA_LABEL, nullptr, 5}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"null without", {CKA_LABEL, nullptr, 0}, CKR_OK},
        {"date", {CKA_START_DATE, &date, sizeof date}, CKR_OK},
        {"short date", {CKA_START_DATE, &date, 7}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"no date", {CKA_START_DATE, nullptr, 0}, CKR_OK},
    };
    // All rows are checked as for a certificate, the class for which FlagsByClass expects
    // CKA_START_DATE to be a date.
    for (const Case& c : cases)
        EXPECT_EQ(attrrule::CheckValue(CKO_CERTIFICATE, c.a), c.rv) << c.what;
}

TEST(AttributeRules, AnyNonZeroBooleanIsTrue)
{
    // 2 is neither CK_TRUE nor CK_FALSE. Code that compares with CK_TRUE would take it for false,
    // and a caller who asked for a private object would get a public one.
    CK_BBOOL two = 2, zero = 0;
    CK_ATTRIBUTE t[] = {{CKA_PRIVATE, &two, 1}, {CKA_TOKEN, &zero, 1}};
    // The defaults of the first two calls are the opposite of the expected results, so the answer
    // can only come from the template. CKA_MODIFIABLE is not in it, so the third call gets its
    // default back.
    EXPECT_TRUE(TemplateBool(t, 2, CKA_PRIVATE, false));
    EXPECT_FALSE(TemplateBool(t, 2, CKA_TOKEN, true));
    EXPECT_TRUE(TemplateBool(t, 2, CKA_MODIFIABLE, true));
    CDataObject o;
    // The count of 1 applies CKA_PRIVATE alone and leaves out the CKA_TOKEN entry.
    ASSERT_EQ(o.SetAttribute(t, 1), CKR_OK);
    EXPECT_TRUE(o.IsPrivate());
}

TEST(AccessCheck, SessionStateByObjectKind)
{
    struct Case {
        CK_STATE state;
        ObjectAccess access;
        bool isPrivate, isToken;
        CK_RV rv;
    };
    const auto R = ObjectAccess::Read, C = ObjectAccess::Change;
    // Two separate conditions are covered: a private object needs the normal user logged in, even
    // for reading, and changing a token object needs a read/write session. The security officer
    // does not count as the user, so private objects stay closed in CKS_RW_SO_FUNCTIONS. No row
    // breaks both conditions at once, so the table does not settle which error would win.
    const Case cases[] = {
        {CKS_RO_PUBLIC_SESSION, R, false, true, CKR_OK},
        {CKS_RO_PUBLIC_SESSION, C, false, false, CKR_OK},  // session objects in read-only sessions
        {CKS_RO_PUBLIC_SESSION, C, false, true, CKR_SESSION_READ_ONLY},
        {CKS_RO_PUBLIC_SESSION, R, true, false, CKR_USER_NOT_LOGGED_IN},
        {CKS_RO_USER_FUNCTIONS, C, true, false, CKR_OK},
        {CKS_RO_USER_FUNCTIONS, C, true, true, CKR_SESSION_READ_ONLY},
        {CKS_RW_PUBLIC_SESSION, C, false, true, CKR_OK},
        {CKS_RW_PUBLIC_SESSION, C, true, true, CKR_USER_NOT_LOGGED_IN},
        {CKS_RW_USER_FUNCTIONS, C, true, true, CKR_OK},
        {CKS_RW_SO_FUNCTIONS, R, true, true, CKR_USER_NOT_LOGGED_IN},
        {CKS_RW_SO_FUNCTIONS, C, false, true, CKR_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckObjectAccess(c.state, c.access, c.isPrivate, c.isToken), c.rv)
            << c.state << " " << (c.access == R ? "read" : "change") << " " << c.isPrivate << c.isToken;
}

TEST(Templates, ChangesAfterCreation)
{
    // Despite its name, aes holds CKK_DES. It has to differ from the CKK_AES that RuleKey starts
    // with, because setting the same value again counts as no change and would be accepted.
    CK_ULONG other = CKO_DATA, aes = CKK_DES, index = 7;
    Bytes key = B("0123456789abcdef");
    struct Case {
        const char* what;
        CK_OBJECT_CLASS cls;
        TemplateUse use;
        CK_ATTRIBUTE a;
        CK_RV rv;
    };
    const auto M = TemplateUse::Modify, Cp = TemplateUse::Copy, Cr = TemplateUse::Create;
    // The use decides as much as the attribute does: CKA_TOKEN is refused in Modify and accepted
    // in Copy, while CKA_VALUE and CKA_SENSITIVE off are refused in both. The "stays" rows repeat
    // the current value and pass. The "bad bool" row borrows two bytes of the key as a boolean of
    // the wrong length.
    const Case cases[] = {
        {"class", CKO_SECRET_KEY, M, {CKA_CLASS, &other, sizeof other}, CKR_ATTRIBUTE_READ_ONLY},
        {"key type", CKO_SECRET_KEY, M, {CKA_KEY_TYPE, &aes, sizeof aes}, CKR_ATTRIBUTE_READ_ONLY},
        {"key value", CKO_SECRET_KEY, M, {CKA_VALUE, key.data(), key.size()}, CKR_ATTRIBUTE_READ_ONLY},
        {"key value in a copy", CKO_SECRET_KEY, Cp, {CKA_VALUE, key.data(), key.size()}, CKR_ATTRIBUTE_READ_ONLY},
        {"local", CKO_SECRET_KEY, M, {CKA_LOCAL, &kTrue, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {"always sensitive", CKO_SECRET_KEY, M, {CKA_ALWAYS_SENSITIVE, &kFalse, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {"never extractable", CKO_SECRET_KEY, M, {CKA_NEVER_EXTRACTABLE, &kFalse, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive off", CKO_SECRET_KEY, M, {CKA_SENSITIVE, &kFalse, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive off in a copy", CKO_SECRET_KEY, Cp, {CKA_SENSITIVE, &kFalse, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive stays on", CKO_SECRET_KEY, M, {CKA_SENSITIVE, &kTrue, 1}, CKR_OK},
        {"extractable on", CKO_SECRET_KEY, M, {CKA_EXTRACTABLE, &kTrue, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {"extractable stays off", CKO_SECRET_KEY, M, {CKA_EXTRACTABLE, &kFalse, 1}, CKR_OK},
        {"usage", CKO_SECRET_KEY, M, {CKA_ENCRYPT, &kFalse, 1}, CKR_OK},
        {"token by set", CKO_SECRET_KEY, M, {CKA_TOKEN, &kTrue, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {"token by copy", CKO_SECRET_KEY, Cp, {CKA_TOKEN, &kTrue, 1}, CKR_OK},
        {"private by set", CKO_SECRET_KEY, M, {CKA_PRIVATE, &kTrue, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {"device index", CKO_SECRET_KEY, Cr, {CKA_OBJECT_INDEX, &index, sizeof index}, CKR_ATTRIBUTE_READ_ONLY},
        {"device index by copy", CKO_SECRET_KEY, Cp, {CKA_OBJECT_INDEX, &index, sizeof index},
         CKR_ATTRIBUTE_READ_ONLY},
        {"unknown type", CKO_SECRET_KEY, M, {CKA_MODULUS, key.data(), 4}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"bad bool", CKO_SECRET_KEY, M, {CKA_ENCRYPT, key.data(), 2}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"trust outside the officer's session", CKO_SECRET_KEY, Cr, {CKA_TRUSTED, &kTrue, 1},
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case& c : cases) {
        // A new object for each row, since an accepted row changes its object. A shared one would
        // make later results depend on the order of the table.
        RuleKey o(c.cls);
        // Only the use is given here, and the second field keeps its default. The trust row is
        // refused on that account.
        EXPECT_EQ(o.ApplyTemplate(&c.a, 1, {c.use}), c.rv) << c.what;
    }
    RuleKey o(CKO_SECRET_KEY);
    CK_ATTRIBUTE trust{CKA_TRUSTED, &kTrue, 1};
    // With the second field true, the same CKA_TRUSTED entry that the table saw refused is
    // accepted.
    EXPECT_EQ(o.ApplyTemplate(&trust, 1, {TemplateUse::Generate, true}), CKR_OK);
    // The same value again is no change, even of a fixed attribute.
    CK_ULONG cls = CKO_SECRET_KEY;
    // The "class" row above names CKO_DATA for a secret key and is refused. Here the class named
    // is the one the object already has.
    CK_ATTRIBUTE same{CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(o.ApplyTemplate(&same, 1, {TemplateUse::Modify}), CKR_OK);
}

TEST(Templates, UnmodifiableObjectsKeepEverythingButTokenKeyNames)
{
    Bytes label = B("new name");
    CK_ATTRIBUTE unmodifiable{CKA_MODIFIABLE, &kFalse, 1};
    CK_ATTRIBUTE rename{CKA_LABEL, label.data(), label.size()};
    CK_ATTRIBUTE id{CKA_ID, label.data(), label.size()};
    CK_ATTRIBUTE usage{CKA_ENCRYPT, &kFalse, 1};

    // CKA_LABEL carries kRename for keys but not for data objects, so the same rename is refused
    // here and accepted for the public key below.
    CDataObject data;
    ASSERT_EQ(data.SetAttribute(&unmodifiable, 1), CKR_OK);
    EXPECT_EQ(data.ApplyTemplate(&rename, 1, {TemplateUse::Modify}), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Get(data, CKA_LABEL), Bytes{});

    RuleKey pub(CKO_PUBLIC_KEY);
    ASSERT_EQ(pub.SetAttribute(&unmodifiable, 1), CKR_OK);
    EXPECT_EQ(pub.ApplyTemplate(&rename, 1, {TemplateUse::Modify}), CKR_OK);
    EXPECT_EQ(pub.ApplyTemplate(&id, 1, {TemplateUse::Modify}), CKR_OK);
    // The exception covers the label and the ID only: a usage flag of the same unmodifiable key
    // stays fixed.
    EXPECT_EQ(pub.ApplyTemplate(&usage, 1, {TemplateUse::Modify}), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Get(pub, CKA_LABEL), label);
}

TEST(Templates, AFailingEntryChangesNothing)
{
    RuleKey o(CKO_SECRET_KEY);
    Bytes label = B("changed");
    CK_ULONG other = CKO_DATA;
    // The valid label stands before the refused class on purpose. If entries were applied one at a
    // time, the label would already be changed when the second one fails.
    CK_ATTRIBUTE t[] = {{CKA_LABEL, label.data(), label.size()}, {CKA_CLASS, &other, sizeof other}};
    EXPECT_EQ(o.ApplyTemplate(t, 2, {TemplateUse::Modify}), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Get(o, CKA_LABEL), Bytes{});
    // The same check with another kind of failure: RuleKey has no CKA_MODULUS, so the entry fails
    // on its type and not on a read-only rule.
    CK_ATTRIBUTE u[] = {{CKA_LABEL, label.data(), label.size()}, {CKA_MODULUS, nullptr, 0}};
    EXPECT_EQ(o.ApplyTemplate(u, 2, {TemplateUse::Modify}), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(Get(o, CKA_LABEL), Bytes{});
}

TEST(Templates, AFailedCommitBringsThePreviousValuesBack)
{
    RuleKey o(CKO_SECRET_KEY);
    Bytes before = B("before"), after = B("after");
    CK_ATTRIBUTE first{CKA_LABEL, before.data(), before.size()};
    ASSERT_EQ(o.SetAttribute(&first, 1), CKR_OK);
    CK_ATTRIBUTE t[] = {{CKA_LABEL, after.data(), after.size()}, {CKA_ENCRYPT, &kFalse, 1}};
    // Each flag starts as the opposite of what is expected, so the checks below also fail if the
    // commit function is never called.
    bool sawNew = false, labelChanged = false, idChanged = true;
    // The commit function runs while the new values are already in the object but not yet final.
    // It can read them, ask ChangedByTemplate which ones to write, and have all of them undone by
    // returning an error.
    CK_RV rv = o.ApplyTemplate(t, 2, {TemplateUse::Modify}, [&] {
        sawNew = Get(o, CKA_LABEL) == after;
        labelChanged = o.ChangedByTemplate(CKA_LABEL);
        idChanged = o.ChangedByTemplate(CKA_ID);
        return CKR_DEVICE_ERROR;
    });
    EXPECT_EQ(rv, CKR_DEVICE_ERROR);
    EXPECT_TRUE(sawNew);
    EXPECT_TRUE(labelChanged);
    EXPECT_FALSE(idChanged);
    EXPECT_EQ(Get(o, CKA_LABEL), before);
    // The second entry is rolled back as well, to the true set by the RuleKey constructor, so the
    // undo covers the whole template.
    EXPECT_TRUE(o.GetBool(CKA_ENCRYPT));
    EXPECT_FALSE(o.ChangedByTemplate(CKA_LABEL));  // only during a commit
    // The same template with a commit that succeeds: the new values stay, and the earlier rollback
    // has left the object usable.
    EXPECT_EQ(o.ApplyTemplate(t, 2, {TemplateUse::Modify}, [] { return CKR_OK; }), CKR_OK);
    EXPECT_EQ(Get(o, CKA_LABEL), after);
}

TEST(Templates, CertificatesNeedTheirBodyAtCreation)
{
    CX509CertObj cert;
    CK_ULONG x509 = CKC_X_509;
    // Names the type but leaves out CKA_VALUE, which the rules mark as needed for a certificate.
    CK_ATTRIBUTE t[] = {{CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
    EXPECT_EQ(cert.ApplyTemplate(t, 1, {TemplateUse::Create}), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_FALSE(cert.GetBool(CKA_TRUSTED));  // trust is granted, never assumed
}

TEST(Factory, ObjectsByClassAndTemplate)
{
    CK_ULONG x509 = CKC_X_509, attrCert = CKC_X_509_ATTR_CERT, rc4 = CKK_RC4, dsa = CKK_DSA;
    CK_ULONG vendor = kVendorKeyType;
    struct Case {
        const char* what;
        CK_OBJECT_CLASS cls;
        std::vector<CK_ATTRIBUTE> t;
        CK_RV rv;
    };
    // The error tells what was wrong. A missing type gives CKR_ATTRIBUTE_TYPE_INVALID, a type of
    // the wrong length or a certificate type that is not supported gives
    // CKR_ATTRIBUTE_VALUE_INVALID, and a key type without a class gives CKR_KEY_TYPE_INCONSISTENT.
    const std::vector<Case> cases = {
        {"data", CKO_DATA, {}, CKR_OK},
        {"certificate", CKO_CERTIFICATE, {{CKA_CERTIFICATE_TYPE, &x509, sizeof x509}}, CKR_OK},
        {"certificate without type", CKO_CERTIFICATE, {}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"attribute certificate", CKO_CERTIFICATE, {{CKA_CERTIFICATE_TYPE, &attrCert, sizeof attrCert}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"short certificate type", CKO_CERTIFICATE, {{CKA_CERTIFICATE_TYPE, &x509, 2}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"secret key without type", CKO_SECRET_KEY, {}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"RC4 key", CKO_SECRET_KEY, {{CKA_KEY_TYPE, &rc4, sizeof rc4}}, CKR_KEY_TYPE_INCONSISTENT},
        {"DSA public key", CKO_PUBLIC_KEY, {{CKA_KEY_TYPE, &dsa, sizeof dsa}}, CKR_KEY_TYPE_INCONSISTENT},
        {"registered key", CKO_SECRET_KEY, {{CKA_KEY_TYPE, &vendor, sizeof vendor}}, CKR_OK},
        {"hardware feature", CKO_HW_FEATURE, {}, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CStorageObject> o;
        EXPECT_EQ(CP11Factory::GenP11Object(c.cls, c.t.data(), c.t.size(), o), c.rv) << c.what;
        // An object comes back exactly when the result is CKR_OK. On failure the pointer, new for
        // each row, stays null.
        EXPECT_EQ(o != nullptr, c.rv == CKR_OK) << c.what;
        if (o) {
            EXPECT_EQ(o->GetObjClass(), c.cls) << c.what;
        }
    }
    std::unique_ptr<CStorageObject> k;
    ASSERT_EQ(CP11Factory::GenKeyObject(CKO_SECRET_KEY, kVendorKeyType, k), CKR_OK);
    // The cast shows that the maker registered in kVendorKeys built the object, not merely that
    // some secret key came back.
    EXPECT_NE(dynamic_cast<VendorKey*>(k.get()), nullptr);
    // CKO_DATA is not a key class, so a valid key type does not help.
    EXPECT_EQ(CP11Factory::GenKeyObject(CKO_DATA, CKK_AES, k), CKR_ATTRIBUTE_TYPE_INVALID);
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0}, rc4gen{CKM_RC4_KEY_GEN, nullptr, 0};
    std::unique_ptr<CStorageObject> pub, pri;
    EXPECT_EQ(CP11Factory::GenKeyPairObject(&ec, pub, pri), CKR_MECHANISM_INVALID);
    EXPECT_EQ(CP11Factory::GenSecKeyObject(&rc4gen, k), CKR_MECHANISM_INVALID);
    // A null mechanism has to be refused before its type is read.
    EXPECT_EQ(CP11Factory::GenSecKeyObject(nullptr, k), CKR_MECHANISM_INVALID);
}

namespace {

const testcerts::CertSpec kCert = {"c", "8001", "240131120000Z", "340131120000Z", "alice", "root"};

}  // namespace

TEST(Factory, TokenObjectsFromDescriptors)
{
    StoreDev dev;
    // The index is composed of several parts, the last being the number 3 that the descriptor
    // repeats in FileIndex. The file must be stored under the same composed index that the
    // descriptor carries, or its value would not be found.
    uint32_t fileIndex = objindex::Make(0, objindex::kDataObject, 3);
    dev.files[fileIndex] = {"cfg", B("app"), B("the value"), true, false};
    DevObjInfo d = Desc(CKO_DATA, fileIndex, "cfg", "app");
    d.Attr1 = 1;  // private
    d.Attr2 = 0;  // not modifiable
    d.FileIndex = 3;
    std::unique_ptr<CStorageObject> o;
    ASSERT_EQ(CP11Factory::FromDescriptor(d, CK_TRUE, &dev, &dev, o), CKR_OK);
    ASSERT_NE(dynamic_cast<CDataObject*>(o.get()), nullptr);
    EXPECT_EQ(Get(*o, CKA_VALUE), B("the value"));
    // The file holds a single identifier, and the object shows it under both CKA_APPLICATION and
    // CKA_OBJECT_ID.
    EXPECT_EQ(Get(*o, CKA_APPLICATION), B("app"));
    EXPECT_EQ(Get(*o, CKA_OBJECT_ID), B("app"));
    EXPECT_EQ(Get(*o, CKA_LABEL), B("cfg"));
    EXPECT_TRUE(o->IsTokenObject());
    EXPECT_TRUE(o->IsPrivate());
    EXPECT_FALSE(o->GetBool(CKA_MODIFIABLE));
    EXPECT_EQ(o->DeviceIndex(), fileIndex);

    // A certificate reads its body and derives its fields.
    testcerts::X509Ptr x = testcerts::MakeCert(kCert);
    uint32_t certIndex = objindex::Make(objindex::kEncPair, objindex::kCertificate, 1);
    dev.certs[certIndex] = testcerts::CertDer(x.get());
    // The body is not in the descriptor: it has to be read from dev.certs under certIndex. The new
    // object replaces the data object that o held.
    ASSERT_EQ(CP11Factory::FromDescriptor(Desc(CKO_CERTIFICATE, certIndex, "c", "id"), CK_FALSE, &dev, &dev, o),
              CKR_OK);
    EXPECT_EQ(Get(*o, CKA_VALUE), dev.certs[certIndex]);
    // The serial number is kept as a whole DER INTEGER: tag 02, length 03, then the value. The top
    // bit of 80 is set, so DER puts a 00 before it to keep the number positive, and 8001 takes
    // three bytes.
    EXPECT_EQ(Get(*o, CKA_SERIAL_NUMBER), (Bytes{0x02, 0x03, 0x00, 0x80, 0x01}));
    // The certificate gives the year in two digits, 240131120000Z. CK_DATE needs four, so the
    // century is added and the time of day dropped.
    EXPECT_EQ(Get(*o, CKA_START_DATE), B("20240131"));
    EXPECT_EQ(Get(*o, CKA_END_DATE), B("20340131"));
    EXPECT_EQ(Get(*o, CKA_SUBJECT), (testcerts::Der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(x.get()))));
    EXPECT_EQ(Get(*o, CKA_ID), B("id"));

    // A body that is no certificate is refused.
    dev.certs[certIndex] = B("not a certificate");
    // The failure is CKR_DATA_INVALID because the bad bytes come from the token. Bad bytes in a
    // caller's template give CKR_ATTRIBUTE_VALUE_INVALID instead, as SavedWholeOrNotAtAll shows.
    EXPECT_EQ(CP11Factory::FromDescriptor(Desc(CKO_CERTIFICATE, certIndex, "c", "id"), CK_FALSE, &dev, &dev, o),
              CKR_DATA_INVALID);

    // A class the module does not list gives nothing.
    std::unique_ptr<CStorageObject> none;
    // The result is CKR_OK although no object is made, so a caller has to test the pointer as well
    // as the return value.
    EXPECT_EQ(CP11Factory::FromDescriptor(Desc(CKO_HW_FEATURE, 1, "x", "y"), CK_FALSE, &dev, &dev, none), CKR_OK);
    EXPECT_EQ(none, nullptr);
}

namespace {

// A data object made by a caller, bound to the token in memory.
std::unique_ptr<CDataObject> NewData(StoreDev& dev, const std::string& label, const std::string& oid,
                                     const std::string& value)
{
    auto o = std::make_unique<CDataObject>();
    // These vectors end with the function, while the tests save and read the values afterwards, so
    // the object must hold its own copies and not the template's pointers.
    Bytes l = B(label), i = B(oid), v = B(value);
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &kTrue, 1},
                        {CKA_LABEL, l.data(), l.size()},
                        {CKA_OBJECT_ID, i.data(), i.size()},
                        {CKA_VALUE, v.data(), v.size()}};
    // EXPECT and not ASSERT: a fatal gtest assertion returns without a value and does not compile
    // in a function that returns one.
    EXPECT_EQ(o->ApplyTemplate(t, 4, {TemplateUse::Create}), CKR_OK);
    // Binding writes nothing by itself; the file appears with SaveObjToToken. The object goes on
    // using dev after this function returns, so dev has to outlive it, and the tests declare it
    // first.
    o->Bind(&dev, &dev);
    return o;
}

}  // namespace

TEST(DataObjects, SavedFilesAndWhatAFailedSaveLeaves)
{
    StoreDev dev;
    auto o = NewData(dev, "cfg", "oid", "0123456789");
    ASSERT_EQ(o->SaveObjToToken(), CKR_OK);
    ASSERT_EQ(dev.files.size(), 1u);
    const StoreDev::File& f = dev.files.begin()->second;
    EXPECT_EQ(f.label, "cfg");
    EXPECT_EQ(f.id, B("oid"));
    EXPECT_EQ(f.value, B("0123456789"));
    // Saving gives the object the index under which the device filed it, which later changes and
    // deletion need.
    EXPECT_EQ(o->DeviceIndex(), dev.files.begin()->first);
    // Ten is the length of the value alone; the label and the identifier are not counted.
    EXPECT_EQ(o->GetObjectSize(), 10u);

    // A value the device will not take leaves no file behind.
    StoreDev failing;
    // Creating the file and writing its value are separate device calls. This fails the second,
    // when the file already exists, so the save has to delete it again.
    failing.failOn = "Write CKA_VALUE";
    auto p = NewData(failing, "cfg", "oid", "value");
    EXPECT_EQ(p->SaveObjToToken(), failing.failRv);
    EXPECT_TRUE(failing.files.empty());
    // Index 0 means the object has no place on the token: a failed save must not leave it pointing
    // at the deleted file.
    EXPECT_EQ(p->DeviceIndex(), 0u);

    // A label over its field is refused before the device sees it.
    auto q = NewData(dev, std::string(128, 'L'), "oid2", "v");
    EXPECT_EQ(q->SaveObjToToken(), CKR_ATTRIBUTE_VALUE_INVALID);
    // The count is still the 1 from the first save on the same device, so the long label was
    // caught before a file was created.
    EXPECT_EQ(dev.Count("CreateDataObject"), 1u);
}

TEST(DataObjects, EmptyLabelAndIdentifierReachTheDeviceAsEmptyFields)
{
    // A failed save deletes the file again by its label and identifier,
    // which are empty here (values without bytes).
    StoreDev failing;
    failing.failOn = "Write CKA_VALUE";
    auto o = NewData(failing, "", "", "value");
    EXPECT_EQ(o->SaveObjToToken(), failing.failRv);
    EXPECT_TRUE(failing.files.empty());
    // An empty file list alone would also fit a save that never created a file. The count shows
    // that the clean-up really went through the delete call with its empty fields.
    EXPECT_EQ(failing.Count("DeleteDataObject"), 1u);
}

TEST(DataObjects, OnlyWhatChangedIsWritten)
{
    StoreDev dev;
    auto o = NewData(dev, "cfg", "oid", "value");
    ASSERT_EQ(o->SaveObjToToken(), CKR_OK);
    // Drops the calls of the first save, so the list compared below holds only what the
    // modification sent.
    dev.calls.clear();
    Bytes label = B("renamed");
    CK_ATTRIBUTE t{CKA_LABEL, label.data(), label.size()};
    // ModifyPrivateAttr has to run as the commit function. ChangedByTemplate answers only during a
    // commit, so a call after ApplyTemplate would find nothing to write.
    ASSERT_EQ(o->ApplyTemplate(&t, 1, {TemplateUse::Modify}, [&] { return o->ModifyPrivateAttr(); }), CKR_OK);
    EXPECT_EQ(dev.calls, std::vector<std::string>{"Write CKA_LABEL"});
    EXPECT_EQ(dev.files.begin()->second.label, "renamed");

    // A new object ID is written and shown as the application too.
    dev.calls.clear();
    Bytes oid = B("oid-2");
    CK_ATTRIBUTE u{CKA_OBJECT_ID, oid.data(), oid.size()};
    ASSERT_EQ(o->ApplyTemplate(&u, 1, {TemplateUse::Modify}, [&] { return o->ModifyPrivateAttr(); }), CKR_OK);
    // Two attributes change in memory but there is one write, since the file has one identifier
    // for both.
    EXPECT_EQ(dev.calls, std::vector<std::string>{"Write CKA_OBJECT_ID"});
    EXPECT_EQ(Get(*o, CKA_APPLICATION), oid);

    // The token refuses: memory keeps what the token holds.
    dev.failOn = "Write CKA_VALUE";
    Bytes v = B("longer value");
    CK_ATTRIBUTE w{CKA_VALUE, v.data(), v.size()};
    EXPECT_EQ(o->ApplyTemplate(&w, 1, {TemplateUse::Modify}, [&] { return o->ModifyPrivateAttr(); }), dev.failRv);
    // The refused write is the commit's error, so ApplyTemplate puts the old value back. Otherwise
    // readers would see a value the token does not have.
    EXPECT_EQ(Get(*o, CKA_VALUE), B("value"));
    // The file keeps one identifier: the application cannot change alone.
    Bytes app = B("other app");
    CK_ATTRIBUTE a{CKA_APPLICATION, app.data(), app.size()};
    EXPECT_EQ(o->ApplyTemplate(&a, 1, {TemplateUse::Modify}, [&] { return o->ModifyPrivateAttr(); }),
              CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Get(*o, CKA_APPLICATION), oid);
    // An empty value cannot be written.
    CK_ATTRIBUTE e{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(o->ApplyTemplate(&e, 1, {TemplateUse::Modify}, [&] { return o->ModifyPrivateAttr(); }),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Get(*o, CKA_VALUE), B("value"));
}

TEST(DataObjects, DeleteFindsTheFileByLabelAndIdentifier)
{
    StoreDev dev;
    auto a = NewData(dev, "cfg", "a", "1");
    // Both files have the label "cfg", and "a" is the start of "ab". Deleting by label alone, or
    // by comparing only part of the identifier, could remove the first file instead of the second.
    auto b = NewData(dev, "cfg", "ab", "2");
    ASSERT_EQ(a->SaveObjToToken(), CKR_OK);
    ASSERT_EQ(b->SaveObjToToken(), CKR_OK);
    ASSERT_EQ(b->DelFromToken(), CKR_OK);
    ASSERT_EQ(dev.files.size(), 1u);
    EXPECT_EQ(dev.files.begin()->second.id, B("a"));
}

TEST(Certificates, SavedWholeOrNotAtAll)
{
    StoreDev dev;
    // The temporary certificate lives until the end of this statement, long enough for CertDer to
    // encode it. The pointer from get() must not be kept beyond that.
    Bytes body = testcerts::CertDer(testcerts::MakeCert(kCert).get());
    CK_ULONG x509 = CKC_X_509;
    // Builds a certificate object from arbitrary bytes. Its template is accepted even for "junk",
    // because the body is parsed in FinishCreate and not in ApplyTemplate.
    auto make = [&](const Bytes& value) {
        auto c = std::make_unique<CX509CertObj>();
        CK_ATTRIBUTE t[] = {{CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
        EXPECT_EQ(c->ApplyTemplate(t, 3, {TemplateUse::Create}), CKR_OK);
        c->Bind(&dev, &dev);
        return c;
    };
    auto c = make(body);
    // Comes after the template and before the save: it parses the body and fills in the dates and
    // the serial number checked below.
    ASSERT_EQ(c->FinishCreate(), CKR_OK);
    EXPECT_EQ(Get(*c, CKA_START_DATE), B("20240131"));
    EXPECT_EQ(Get(*c, CKA_SERIAL_NUMBER), (Bytes{0x02, 0x03, 0x00, 0x80, 0x01}));
    ASSERT_EQ(c->SaveObjToToken(), CKR_OK);
    EXPECT_EQ(dev.certs.begin()->second, body);
    EXPECT_EQ(c->DeviceIndex(), dev.certs.begin()->first);

    // Over 2000 bytes: refused, never cut.
    Bytes big = body;
    // One byte over the limit, a real certificate padded with zeros. FinishCreate is not called on
    // it, so the refusal must come from the length check in SaveObjToToken.
    big.resize(kMaxCertLen + 1, 0);
    auto d = make(big);
    EXPECT_EQ(d->SaveObjToToken(), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(dev.Count("WriteCert"), 1u);
    EXPECT_EQ(make(B("junk"))->FinishCreate(), CKR_ATTRIBUTE_VALUE_INVALID);

    // One never written leaves the token alone when destroyed.
    EXPECT_EQ(d->DelFromToken(), CKR_OK);
    EXPECT_EQ(dev.Count("DeleteCert"), 0u);
    EXPECT_EQ(c->DelFromToken(), CKR_OK);
    EXPECT_TRUE(dev.certs.empty());
}

TEST(Copies, CarryTheAttributesButNeverTheToken)
{
    StoreDev dev;
    auto o = NewData(dev, "cfg", "oid", "value");
    ASSERT_EQ(o->SaveObjToToken(), CKR_OK);
    std::unique_ptr<CStorageObject> c = o->CopyObjectSelf();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->IsCopy());
    EXPECT_FALSE(o->IsCopy());
    // The source was created with CKA_TOKEN true. The copy is a session object all the same, until
    // a Copy template asks for the token.
    EXPECT_FALSE(c->IsTokenObject());
    EXPECT_NE(c->Handle(), o->Handle());
    EXPECT_EQ(Get(*c, CKA_VALUE), B("value"));
    EXPECT_EQ(Get(*c, CKA_LABEL), B("cfg"));
    // The copy has no device pointer of its own yet, so it cannot reach the original's file
    // through it.
    EXPECT_EQ(c->_pDevlib, nullptr);
}
