// Objects through the module's function list, on a simulated key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModuleLoader.h"
#include "TestCerts.h"

using testsupport::Module;

namespace {

// No test here sets the user's PIN through C_InitPIN, so kUser has to be the one the simulated
// token already accepts for CKU_USER; another value makes the logins below fail.
const std::string kSo = "12345678";
const std::string kUser = "907153";

// PKCS#11 takes PINs and labels through non-const pointers. The result points into the string's
// own buffer, so the string must outlive the call, and the length has to be passed separately.
CK_UTF8CHAR_PTR P(const std::string& s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

// Not const, because an attribute's pValue is a plain void pointer. The templates of all tests
// share these two, so they must be passed only where the module reads, never as a place to write
// an answer.
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
CK_ULONG kData = CKO_DATA;
// One byte more than a container takes.
constexpr size_t kBigCert = 2001;

// Googletest builds a new fixture for each test, and with it a new Module, so no object made in
// one test is there in the next.
class ModuleObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure inside ReadyToken ends only that function. The wrapper passes it on, so
        // SetUp fails and the test body is not run on a half-made token.
        ASSERT_NO_FATAL_FAILURE(m.ReadyToken("Objects"));
    }
    CK_SESSION_HANDLE Open(bool rw) { return m.Open(rw); }
    // Hands back the module's return code instead of asserting, so that a test can expect a
    // refusal as well as a success. The token flag has no default and must be chosen; the object
    // is public unless priv says otherwise.
    CK_RV CreateData(CK_SESSION_HANDLE s, const std::string& label, const std::string& value, CK_BBOOL* token,
                     CK_OBJECT_HANDLE& h, CK_BBOOL* priv = &kFalse)
    {
        std::string app = "app";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &kData, sizeof kData},
                            {CKA_TOKEN, token, 1},
                            {CKA_PRIVATE, priv, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_APPLICATION, app.data(), app.size()},
                            {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        return m->C_CreateObject(s, t, 6, &h);
    }
    std::string Text(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (m->C_GetAttributeValue(s, h, &a, 1) != CKR_OK)
            return "<none>";
        std::string out(a.ulValueLen, '\0');
        // ulValueLen still holds the length from the first call and now serves as the size of the
        // buffer.
        a.pValue = out.data();
        EXPECT_EQ(m->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
        return out;
    }
    // An RSA-1024 token pair of this ID and label; the private key's handle.
    CK_OBJECT_HANDLE GenPair(CK_SESSION_HANDLE rw, std::string id, std::string label)
    {
        CK_ULONG bits = 1024;
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        // The key size belongs in the public template alone; the ID and label go into both, so
        // that either half can be found by them.
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &kTrue, 1},
                               {CKA_MODULUS_BITS, &bits, sizeof bits},
                               {CKA_ID, id.data(), id.size()},
                               {CKA_LABEL, label.data(), label.size()}};
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kTrue, 1},
                               {CKA_PRIVATE, &kTrue, 1},
                               {CKA_ID, id.data(), id.size()},
                               {CKA_LABEL, label.data(), label.size()}};
        CK_OBJECT_HANDLE hPub = 0, hPri = 0;
        EXPECT_EQ(m->C_GenerateKeyPair(rw, &gen, pubT, 4, priT, 4, &hPub, &hPri), CKR_OK);
        return hPri;
    }
    std::vector<CK_OBJECT_HANDLE> FindClass(CK_SESSION_HANDLE s, CK_ULONG cls)
    {
        // The attribute points at the parameter cls, which stays alive until FindBy has returned.
        return FindBy(s, {CKA_CLASS, &cls, sizeof cls});
    }
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, const std::string& label)
    {
        return FindBy(s, {CKA_LABEL, const_cast<char*>(label.data()), label.size()});
    }
    // A session holds one search at a time, so C_FindObjectsFinal must run before the next
    // C_FindObjectsInit on it. At most 16 handles are fetched: a test that lists more would see
    // the rest dropped without a failure.
    std::vector<CK_OBJECT_HANDLE> FindBy(CK_SESSION_HANDLE s, CK_ATTRIBUTE t)
    {
        EXPECT_EQ(m->C_FindObjectsInit(s, &t, 1), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> out(16);
        CK_ULONG n = 0;
        EXPECT_EQ(m->C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
        EXPECT_EQ(m->C_FindObjectsFinal(s), CKR_OK);
        out.resize(n);
        return out;
    }

    Module m;
};

}  // namespace

TEST_F(ModuleObjects, SessionDataObjectsLiveWithTheirSession)
{
    // Read-only sessions are enough here, since the objects made are session objects.
    CK_SESSION_HANDLE a = Open(false), b = Open(false);
    CK_OBJECT_HANDLE h = 0, hb = 0;
    ASSERT_EQ(CreateData(a, "note", std::string(300, 'v'), &kFalse, h), CKR_OK);
    ASSERT_EQ(CreateData(b, "other", "b", &kFalse, hb), CKR_OK);
    EXPECT_EQ(Text(b, h, CKA_VALUE), std::string(300, 'v'));  // seen by every session of the slot
    CK_ULONG size = 0;
    EXPECT_EQ(m->C_GetObjectSize(a, h, &size), CKR_OK);
    // The size reported is that of the value alone, 300 bytes; the label "note" and the
    // application name are not counted.
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(Find(a, "note"), std::vector<CK_OBJECT_HANDLE>{h});

    std::string renamed = "renamed";
    CK_ATTRIBUTE rename{CKA_LABEL, renamed.data(), renamed.size()};
    EXPECT_EQ(m->C_SetAttributeValue(a, h, &rename, 1), CKR_OK);
    EXPECT_EQ(Text(a, h, CKA_LABEL), "renamed");
    CK_ULONG cert = CKO_CERTIFICATE;
    CK_ATTRIBUTE cls{CKA_CLASS, &cert, sizeof cert};
    // The label may change after creation, the class may not.
    EXPECT_EQ(m->C_SetAttributeValue(a, h, &cls, 1), CKR_ATTRIBUTE_READ_ONLY);

    CK_OBJECT_HANDLE copy = 0;
    // With a count of 0 the module is given no changes, although the pointer is not null, so the
    // copy keeps the value of its source.
    EXPECT_EQ(m->C_CopyObject(a, h, &rename, 0, &copy), CKR_OK);
    EXPECT_EQ(Text(a, copy, CKA_VALUE), std::string(300, 'v'));
    EXPECT_EQ(m->C_DestroyObject(a, copy), CKR_OK);
    EXPECT_EQ(m->C_GetObjectSize(a, copy, &size), CKR_OBJECT_HANDLE_INVALID);

    ASSERT_EQ(m->C_CloseSession(a), CKR_OK);
    // Asked through b because a is closed: the object went with the session that made it, while
    // b's own object stays.
    EXPECT_EQ(m->C_GetObjectSize(b, h, &size), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Text(b, hb, CKA_LABEL), "other");
}

TEST_F(ModuleObjects, TokenObjectHandlesSurviveNewSessions)
{
    // Stays open through the loop, so the last check shows that the handle still works in the
    // session that made it.
    CK_SESSION_HANDLE a = Open(true);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CreateData(a, "kept", "value", &kTrue, h), CKR_OK);
    // Every C_OpenSession refreshes the slot's list from the token in place.
    for (int i = 0; i < 3; ++i) {
        // Alternates the kind of session: read/write for i = 0 and 2, read-only for i = 1. The
        // handle must stay the same in both kinds.
        CK_SESSION_HANDLE b = Open(i % 2 == 0);
        EXPECT_EQ(Find(b, "kept"), std::vector<CK_OBJECT_HANDLE>{h});
        EXPECT_EQ(Text(b, h, CKA_VALUE), "value");
    }
    EXPECT_EQ(Text(a, h, CKA_LABEL), "kept");
}

TEST_F(ModuleObjects, TokenObjectsNeedAReadWriteSessionAndPrivateOnesTheUser)
{
    CK_SESSION_HANDLE ro = Open(false), rw = Open(true);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(CreateData(ro, "t", "v", &kTrue, h), CKR_SESSION_READ_ONLY);
    // A boolean other than 0 or 1 counts as true. Were 2 taken as "not CK_TRUE", the object would
    // be created as public instead of being refused for want of a login.
    CK_BBOOL two = 2;
    EXPECT_EQ(CreateData(rw, "p", "v", &kFalse, h, &two), CKR_USER_NOT_LOGGED_IN);
    // The first byte is a valid CK_TRUE, so it is the length of 2 alone that makes the attribute
    // invalid.
    CK_BBOOL wide[2] = {1, 0};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, wide, 2}};
    EXPECT_EQ(m->C_CreateObject(rw, t, 2, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_ULONG hw = CKO_HW_FEATURE;
    CK_ATTRIBUTE feature{CKA_CLASS, &hw, sizeof hw};
    EXPECT_EQ(m->C_CreateObject(rw, &feature, 1, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    ASSERT_EQ(m->C_Login(rw, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    // The login was made through rw but holds for ro as well, since sessions share the token's
    // login state. A private session object needs the user, not a read/write session.
    EXPECT_EQ(CreateData(ro, "p", "v", &kFalse, h, &kTrue), CKR_OK);
}

namespace {

// The library started again over the same simulated key: what it lists
// comes from the token alone.
void Restart(Module& m)
{
    // C_Finalize ends the sessions and the login with them. After a restart, callers must open
    // sessions, log in again and look their objects up afresh.
    ASSERT_EQ(m->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
}

}  // namespace

TEST_F(ModuleObjects, TokenDataObjectsAreReadBackByANewLibrary)
{
    CK_SESSION_HANDLE rw = Open(true);
    CK_OBJECT_HANDLE pub = 0, priv = 0, copy = 0;
    ASSERT_EQ(CreateData(rw, "cfg", "0123456789", &kTrue, pub), CKR_OK);
    ASSERT_EQ(m->C_Login(rw, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    ASSERT_EQ(CreateData(rw, "secret", "hidden", &kTrue, priv, &kTrue), CKR_OK);
    // A copy that asks for the token stays in the session.
    ASSERT_EQ(m->C_CopyObject(rw, pub, nullptr, 0, &copy), CKR_OK);
    // Starts as neither CK_TRUE nor CK_FALSE, so the check below passes only if the module wrote
    // the answer.
    CK_BBOOL token = 0xEE;
    CK_ATTRIBUTE askToken{CKA_TOKEN, &token, 1};
    ASSERT_EQ(m->C_GetAttributeValue(rw, copy, &askToken, 1), CKR_OK);
    EXPECT_EQ(token, CK_FALSE);

    Restart(m);
    CK_SESSION_HANDLE ro = Open(false);
    std::vector<CK_OBJECT_HANDLE> found = Find(ro, "cfg");
    // Fatal, because the lines below index found[0].
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Text(ro, found[0], CKA_VALUE), "0123456789");
    EXPECT_EQ(Text(ro, found[0], CKA_APPLICATION), "app");
    // CreateData sets no CKA_OBJECT_ID; the object read back answers with the application name.
    EXPECT_EQ(Text(ro, found[0], CKA_OBJECT_ID), "app");
    EXPECT_EQ(Text(ro, found[0], CKA_TOKEN), std::string(1, CK_TRUE));
    EXPECT_TRUE(Find(ro, "secret").empty());  // private: the user is not logged in
    ASSERT_EQ(m->C_Login(ro, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    found = Find(ro, "secret");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Text(ro, found[0], CKA_VALUE), "hidden");
    EXPECT_EQ(Text(ro, found[0], CKA_PRIVATE), std::string(1, CK_TRUE));

    // Changes and deletion need a read/write session and reach the token.
    CK_OBJECT_HANDLE h = Find(ro, "cfg")[0];
    // The new value is 4 bytes against the former 10, so a tail left over from "0123456789" would
    // show when it is read back.
    std::string renamed = "cfg2", shorter = "0123";
    CK_ATTRIBUTE change[] = {{CKA_LABEL, renamed.data(), renamed.size()}, {CKA_VALUE, shorter.data(), shorter.size()}};
    EXPECT_EQ(m->C_SetAttributeValue(ro, h, change, 2), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(m->C_DestroyObject(ro, h), CKR_SESSION_READ_ONLY);
    // No second login is needed: the one made through ro covers this session too.
    rw = Open(true);
    ASSERT_EQ(m->C_SetAttributeValue(rw, h, change, 2), CKR_OK);
    EXPECT_EQ(m->C_DestroyObject(rw, Find(rw, "secret")[0]), CKR_OK);

    Restart(m);
    ro = Open(false);
    EXPECT_TRUE(Find(ro, "cfg").empty());
    found = Find(ro, "cfg2");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Text(ro, found[0], CKA_VALUE), "0123");
    // The login must come before the next check. Without it a private object is hidden anyway, and
    // an empty result would not prove the deletion.
    ASSERT_EQ(m->C_Login(ro, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    EXPECT_TRUE(Find(ro, "secret").empty());
    rw = Open(true);
    EXPECT_EQ(m->C_DestroyObject(rw, found[0]), CKR_OK);

    Restart(m);
    ro = Open(false);
    EXPECT_TRUE(Find(ro, "cfg2").empty());
}

TEST_F(ModuleObjects, CertificatesJoinTheirKeyPairsContainer)
{
    CK_SESSION_HANDLE rw = Open(true);
    ASSERT_EQ(m->C_Login(rw, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    CK_OBJECT_HANDLE hPri = GenPair(rw, "k1", "pair");
    // The ID the pair got (a signature pair's ends in "#1").
    std::string pairId = Text(rw, hPri, CKA_ID);

    testcerts::X509Ptr x = testcerts::MakeCert({"c", "0a0b0c", "240131120000Z", "340131120000Z", "alice", "ca"});
    testcerts::Bytes body = testcerts::CertDer(x.get());
    CK_ULONG cls = CKO_CERTIFICATE, x509 = CKC_X_509;
    std::string certLabel = "cert";
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                   {CKA_TOKEN, &kTrue, 1},
                                   {CKA_ID, pairId.data(), pairId.size()},
                                   {CKA_LABEL, certLabel.data(), certLabel.size()},
                                   {CKA_VALUE, body.data(), body.size()}};
    // More than a container holds is refused whole.
    testcerts::Bytes big(kBigCert, 0x30);
    // The template is changed by position: t[5] is the value and t[3] the ID. Each is put back
    // before the next case, so a refusal has one cause; rows added or reordered above must keep
    // these indexes.
    t[5] = {CKA_VALUE, big.data(), big.size()};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(m->C_CreateObject(rw, t.data(), t.size(), &h), CKR_ATTRIBUTE_VALUE_INVALID);
    t[5] = {CKA_VALUE, body.data(), body.size()};
    // A certificate lives with its key pair: an ID that names none is refused.
    std::string noPair = "no such pair";
    t[3] = {CKA_ID, noPair.data(), noPair.size()};
    EXPECT_EQ(m->C_CreateObject(rw, t.data(), t.size(), &h), CKR_TEMPLATE_INCONSISTENT);
    t[3] = {CKA_ID, pairId.data(), pairId.size()};
    ASSERT_EQ(m->C_CreateObject(rw, t.data(), t.size(), &h), CKR_OK);

    Restart(m);
    CK_SESSION_HANDLE ro = Open(false);
    std::vector<CK_OBJECT_HANDLE> certs = FindClass(ro, cls);
    ASSERT_EQ(certs.size(), 1u);
    std::string value = Text(ro, certs[0], CKA_VALUE);
    EXPECT_EQ(testcerts::Bytes(value.begin(), value.end()), body);
    std::string serial = Text(ro, certs[0], CKA_SERIAL_NUMBER);
    // The serial is given DER-encoded: tag 0x02 for an integer, length 0x03, then the bytes of
    // "0a0b0c".
    EXPECT_EQ(testcerts::Bytes(serial.begin(), serial.end()), (testcerts::Bytes{0x02, 0x03, 0x0a, 0x0b, 0x0c}));
    // The certificate's time 240131120000Z becomes a date of eight digits: the century is added
    // and the time of day dropped.
    EXPECT_EQ(Text(ro, certs[0], CKA_START_DATE), "20240131");
    EXPECT_EQ(Text(ro, certs[0], CKA_END_DATE), "20340131");
    EXPECT_EQ(Text(ro, certs[0], CKA_TRUSTED), std::string(1, CK_FALSE));
    std::string subject = Text(ro, certs[0], CKA_SUBJECT);
    EXPECT_EQ(testcerts::Bytes(subject.begin(), subject.end()),
              (testcerts::Der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(x.get()))));

    // SKF removes a certificate only with its container: the delete says
    // so, and the certificate stays listed.
    rw = Open(true);
    EXPECT_NE(m->C_DestroyObject(rw, certs[0]), CKR_OK);
    EXPECT_EQ(Text(rw, certs[0], CKA_VALUE), value);
}

// Tools write a certificate with the ID they gave the key pair, which names
// the encryption pair; the pair made was the signature pair, so that is
// where the certificate goes, and it is there after a restart.
TEST_F(ModuleObjects, ACertificateWithTheGivenIdJoinsTheOnlyPair)
{
    CK_SESSION_HANDLE rw = Open(true);
    ASSERT_EQ(m->C_Login(rw, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    GenPair(rw, "05", "tool");
    testcerts::X509Ptr x = testcerts::MakeCert({"c", "0102", "240131120000Z", "340131120000Z", "bob", "ca"});
    testcerts::Bytes body = testcerts::CertDer(x.get());
    CK_ULONG cls = CKO_CERTIFICATE, x509 = CKC_X_509;
    std::string id = "05";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                        {CKA_TOKEN, &kTrue, 1},
                        {CKA_ID, id.data(), id.size()},
                        {CKA_VALUE, body.data(), body.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(m->C_CreateObject(rw, t, 5, &h), CKR_OK);
    EXPECT_EQ(Text(rw, h, CKA_ID), "05#1");  // as it will be listed

    Restart(m);
    CK_SESSION_HANDLE ro = Open(false);
    std::vector<CK_OBJECT_HANDLE> certs = FindClass(ro, cls);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(Text(ro, certs[0], CKA_ID), "05#1");
    std::string value = Text(ro, certs[0], CKA_VALUE);
    EXPECT_EQ(testcerts::Bytes(value.begin(), value.end()), body);
}

namespace {

// A token on a kind-1 key, whose containers carry their labels and IDs in
// their names.
class KindOneModuleObjects : public ModuleObjects {
protected:
    // Replaces the base SetUp without calling it, so ReadyToken does not run. The key must exist
    // before C_Initialize, and the token is initialised last.
    void SetUp() override
    {
        ASSERT_EQ(m.Ctl("create key1 --kind 1"), 0);
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        // C_InitToken takes no label length: it reads 32 bytes, blank padded. "Kind one" is 8
        // characters, and 24 spaces fill the rest.
        std::string label = "Kind one" + std::string(24, ' ');
        ASSERT_EQ(m->C_InitToken(1, P(kSo), kSo.size(), P(label)), CKR_OK);
    }
    // Both halves of a pair carry the same label, so the class picks one. None or several matches
    // fail the test; with none, the handle returned is 0.
    CK_OBJECT_HANDLE Half(CK_SESSION_HANDLE s, const std::string& label, CK_ULONG cls)
    {
        CK_OBJECT_HANDLE found = 0;
        int n = 0;
        for (CK_OBJECT_HANDLE h : Find(s, label)) {
            // Set to a value that is no class asked for here, so an answer left unwritten cannot
            // pass as a match.
            CK_ULONG c = ~0ul;
            CK_ATTRIBUTE a{CKA_CLASS, &c, sizeof c};
            if (m->C_GetAttributeValue(s, h, &a, 1) == CKR_OK && c == cls) {
                found = h;
                ++n;
            }
        }
        EXPECT_EQ(n, 1) << label << " class " << cls;
        return found;
    }
    // A signature of the private key checks with the public value given,
    // as a session key of its own.
    bool SignsAs(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pri, std::string modulus, std::string exponent)
    {
        // The public key is built from the values passed in, not taken from the token. A private
        // handle that had slipped to another container would then sign with the wrong key and fail
        // to verify.
        CK_ULONG cls = CKO_PUBLIC_KEY, type = CKK_RSA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_VERIFY, &kTrue, 1},
                            {CKA_MODULUS, modulus.data(), modulus.size()},
                            {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(m->C_CreateObject(s, t, 5, &key), CKR_OK);
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "signed by the renamed pair";
        // 128 bytes is the length of a signature by the 1024-bit keys GenPair makes.
        CK_BYTE sig[128];
        CK_ULONG n = sizeof sig;
        bool ok = m->C_SignInit(s, &mech, pri) == CKR_OK && m->C_Sign(s, data, sizeof data, sig, &n) == CKR_OK &&
                  m->C_VerifyInit(s, &mech, key) == CKR_OK && m->C_Verify(s, data, sizeof data, sig, n) == CKR_OK;
        m->C_DestroyObject(s, key);
        return ok;
    }
};

}  // namespace

// A pair that is not the token's first container, relabelled and given a
// new ID through each of its halves in turn, signs with its own key and is
// listed so in a new session; the first pair keeps its names and its key.
TEST_F(KindOneModuleObjects, APairRenamedThroughBothHalvesStaysItself)
{
    CK_SESSION_HANDLE rw = Open(true);
    ASSERT_EQ(m->C_Login(rw, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    GenPair(rw, "one", "first");
    GenPair(rw, "two", "second");
    struct Key {
        std::string label, modulus, exponent;
    };
    std::vector<Key> keys;
    for (const char* label : {"first", "second"}) {
        CK_OBJECT_HANDLE pub = Half(rw, label, CKO_PUBLIC_KEY);
        keys.push_back({label, Text(rw, pub, CKA_MODULUS), Text(rw, pub, CKA_PUBLIC_EXPONENT)});
    }
    // Both handles are fetched while the label is still "second", and must go on naming the same
    // pair through all four changes.
    CK_OBJECT_HANDLE halves[] = {Half(rw, "second", CKO_PRIVATE_KEY), Half(rw, "second", CKO_PUBLIC_KEY)};
    const std::pair<CK_ATTRIBUTE_TYPE, std::string> changes[] = {{CKA_LABEL, "second-b"}, {CKA_ID, "three#1"}};
    // The label is set through the private half, then the public, and then the ID likewise. The
    // second half of each round may already show the new value, and setting it again must still
    // succeed.
    for (const auto& [type, value] : changes) {
        for (CK_OBJECT_HANDLE h : halves) {
            CK_ATTRIBUTE a{type, const_cast<char*>(value.data()), value.size()};
            ASSERT_EQ(m->C_SetAttributeValue(rw, h, &a, 1), CKR_OK) << value;
        }
    }
    keys[1].label = "second-b";
    EXPECT_TRUE(SignsAs(rw, halves[0], keys[1].modulus, keys[1].exponent));
    EXPECT_EQ(Text(rw, halves[1], CKA_MODULUS), keys[1].modulus);
    // This is the only open session, so closing it also ends the login; hence the new C_Login
    // below.
    ASSERT_EQ(m->C_CloseSession(rw), CKR_OK);
    rw = Open(true);
    ASSERT_EQ(m->C_Login(rw, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    // The first pair was generated with ID "one" and is listed with the suffix; the second was
    // given "three#1" in full.
    const std::string ids[] = {"one#1", "three#1"};
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i].label);
        CK_OBJECT_HANDLE pri = Half(rw, keys[i].label, CKO_PRIVATE_KEY);
        CK_OBJECT_HANDLE pub = Half(rw, keys[i].label, CKO_PUBLIC_KEY);
        EXPECT_EQ(Text(rw, pri, CKA_ID), ids[i]);
        EXPECT_EQ(Text(rw, pub, CKA_ID), ids[i]);
        EXPECT_EQ(Text(rw, pub, CKA_MODULUS), keys[i].modulus);
        EXPECT_TRUE(SignsAs(rw, pri, keys[i].modulus, keys[i].exponent));
    }
}
