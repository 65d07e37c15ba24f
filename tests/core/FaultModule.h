// A module on a simulated key with token objects of every kind (a data
// object, an SM2 key pair, a certificate), a picture of them read back from
// the device, and the operations the fault tests break: each with what
// makes it ready, what proves it happened and what takes it back.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CryptoModule.h"
#include "TestCerts.h"
#include "skfsim_ext.h"

namespace faulttest {

using namespace keytest;

inline ULONG OpenHandles()
{
    ULONG n = 0;
    EXPECT_EQ(SKFEX_SimOpenHandles(&n), SAR_OK);
    return n;
}

// The attributes a picture of an object holds; those an object lacks or
// keeps secret are pictured by the answer.
constexpr CK_ATTRIBUTE_TYPE kPictured[] = {
    CKA_CLASS, CKA_TOKEN,   CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL,       CKA_ID,
    CKA_APPLICATION,        CKA_OBJECT_ID, CKA_VALUE,    CKA_KEY_TYPE,    CKA_CERTIFICATE_TYPE,
    CKA_SIGN,  CKA_DECRYPT, CKA_VERIFY,  CKA_ENCRYPT,    CKA_SM2_X,       CKA_SM2_Y,
    CKA_SUBJECT};

class FaultModule : public CryptoModule {
public:
    struct Op;
    static const std::vector<Op>& Ops();

protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CryptoModule::SetUp());
        if (!Kind().empty()) {
            ASSERT_NO_FATAL_FAILURE(Rekind(Kind()));
        }
        SKFEX_SimClearFaults();
        ASSERT_NO_FATAL_FAILURE(Populate());
        ASSERT_NO_FATAL_FAILURE(Reload());
        CK_OBJECT_HANDLE pub = ByLabel("fm-sm2", CKO_PUBLIC_KEY);
        ASSERT_NE(pub, 0u);
        cipherText = Crypt(true, CKM_SM2_CRYPT, pub, plain);
        ASSERT_FALSE(cipherText.empty());
    }
    void TearDown() override
    {
        SKFEX_SimClearFaults();
        // No call of the module named a handle the device had already let go.
        ULONG unknown = 0;
        EXPECT_EQ(SKFEX_SimUnknownHandleCalls(&unknown), SAR_OK);
        EXPECT_EQ(unknown, 0u);
    }

    // The device kind the token is on (skfsim-ctl's words); empty: the default.
    virtual std::string Kind() const { return ""; }
    // The key turned into one of kind k, its token initialised anew.
    void Rekind(const std::string& k)
    {
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(m.Ctl("kind key1 " + k), 0);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        std::string label = "Kind " + k + std::string(27 - k.size(), ' ');
        ASSERT_EQ(f->C_InitToken(1, P(kSo), kSo.size(), P(label)), CKR_OK);
        s = Open(true);
        ASSERT_EQ(f->C_Login(s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    }

    // The token objects the operations work on.
    void Populate()
    {
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(CreateData("fm-data", Pattern(40, 3), h), CKR_OK);
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        ASSERT_EQ(GeneratePair("fm-sm2", pub, pri), CKR_OK);
        // A certificate goes into the container of its key pair.
        ASSERT_EQ(CreateCert("fm-cert", PairId("fm-sm2"), h), CKR_OK);
        ASSERT_EQ(GeneratePair("fm-holder", pub, pri), CKR_OK);
    }

    // Finalises and initialises the module: everything it knows is read
    // from the device again. The session s is logged in as the user.
    void Reload()
    {
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        s = Open(true);
        ASSERT_NE(s, 0u);
        ASSERT_EQ(f->C_Login(s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
        aes = SecretKey(CKK_AES, aesKey);
    }

    // Every token object a new session lists, with its pictured attributes,
    // in a stable order. The login is left as it is.
    std::multiset<std::string> Picture()
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &kTrue, 1}};
        std::multiset<std::string> out;
        for (CK_OBJECT_HANDLE o : Find(h, t, 1)) {
            std::string line;
            for (CK_ATTRIBUTE_TYPE type : kPictured) {
                CK_ATTRIBUTE a{type, nullptr, 0};
                CK_RV rv = f->C_GetAttributeValue(h, o, &a, 1);
                Bytes v(rv == CKR_OK ? a.ulValueLen : 0);
                a.pValue = v.data();
                if (rv == CKR_OK)
                    rv = f->C_GetAttributeValue(h, o, &a, 1);
                // Labels as they are; other values by length and hash, short enough to read in a diff.
                std::string text(v.begin(), v.end());
                if (type != CKA_LABEL)
                    text = std::to_string(v.size()) + "#" + std::to_string(std::hash<std::string>()(text) % 100000);
                line += std::to_string(type) + "=" + std::to_string(rv) + ":" + text + ";";
            }
            out.insert(line);
        }
        EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
        return out;
    }

    // The token object of a label and class as session s finds it, or 0.
    CK_OBJECT_HANDLE ByLabel(const std::string& label, CK_OBJECT_CLASS cls)
    {
        CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kTrue, 1}};
        std::vector<CK_OBJECT_HANDLE> found = Find(s, t, 3);
        return found.size() == 1 ? found[0] : 0;
    }

    CK_RV CreateData(const std::string& label, const Bytes& value, CK_OBJECT_HANDLE& h)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        std::string app = "fm-app";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_APPLICATION, app.data(), app.size()},
                            {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
        return f->C_CreateObject(s, t, 5, &h);
    }
    // The identifier of a key pair, which names its certificate's place.
    std::string PairId(const std::string& label)
    {
        Bytes id = Get(ByLabel(label, CKO_PRIVATE_KEY), CKA_ID);
        return std::string(id.begin(), id.end());
    }
    CK_RV CreateCert(const std::string& label, const std::string& id, CK_OBJECT_HANDLE& h)
    {
        static const testcerts::Bytes body = testcerts::CertDer(
            testcerts::MakeCert({"fm", "0a0b", "240131120000Z", "340131120000Z", "fm-subject", "fm-issuer"})
                .get());
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_ID, const_cast<char*>(id.data()), id.size()},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, const_cast<uint8_t*>(body.data()), body.size()}};
        return f->C_CreateObject(s, t, 6, &h);
    }
    CK_RV GeneratePair(const std::string& label, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& pri)
    {
        CK_MECHANISM mech{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &kTrue, 1},
                               {CKA_VERIFY, &kTrue, 1},
                               {CKA_ENCRYPT, &kTrue, 1},
                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kTrue, 1},
                               {CKA_SIGN, &kTrue, 1},
                               {CKA_DECRYPT, &kTrue, 1},
                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        return f->C_GenerateKeyPair(s, &mech, pubT, 4, priT, 4, &pub, &pri);
    }
    CK_RV SetLabel(CK_OBJECT_HANDLE h, const std::string& label)
    {
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        return f->C_SetAttributeValue(s, h, &a, 1);
    }
    CK_RV SetValue(CK_OBJECT_HANDLE h, const Bytes& value)
    {
        CK_ATTRIBUTE a{CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()};
        return f->C_SetAttributeValue(s, h, &a, 1);
    }
    CK_RV Destroy(const std::string& label, CK_OBJECT_CLASS cls)
    {
        CK_OBJECT_HANDLE h = ByLabel(label, cls);
        return h ? f->C_DestroyObject(s, h) : CKR_OBJECT_HANDLE_INVALID;
    }
    // The certificate in the container of a key pair (it is listed with the
    // container's label), or 0.
    CK_OBJECT_HANDLE CertOf(const std::string& pair)
    {
        std::string id = PairId(pair);
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE t[] = {{CKA_ID, id.data(), id.size()}, {CKA_CLASS, &cls, sizeof cls}};
        std::vector<CK_OBJECT_HANDLE> found = Find(s, t, 2);
        return found.size() == 1 ? found[0] : 0;
    }
    // An operation started with a key and run in one part on in: its output
    // in scratch (empty after a failure).
    CK_RV OnePart(CK_C_SignInit init, CK_C_Sign once, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes in,
                  size_t room)
    {
        CK_MECHANISM mech{type, nullptr, 0};
        CK_RV rv = init(s, &mech, key);
        scratch.assign(room, 0);
        CK_ULONG n = scratch.size();
        if (rv == CKR_OK)
            rv = once(s, in.data(), in.size(), scratch.data(), &n);
        scratch.resize(rv == CKR_OK ? n : 0);
        return rv;
    }
    CK_STATE SessionState(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO si{};
        return f->C_GetSessionInfo(h, &si) == CKR_OK ? si.state : ~CK_STATE(0);
    }

    // One PKCS#11 operation under test. run is the call a fault may break;
    // prepare (before it) and verify (after it answered CKR_OK: its effect
    // is really there) and undo (back to the populated token) run without
    // faults.
public:
    struct Op {
        const char* name;
        std::function<void(FaultModule&)> prepare;
        std::function<CK_RV(FaultModule&)> run;
        std::function<void(FaultModule&)> verify;
        std::function<void(FaultModule&)> undo;
        // C_InitToken: a failure may leave the token empty.
        bool reinitialises = false;
        // undo makes objects afresh: their values differ from before.
        bool remakes = false;
    };

protected:

    Bytes plain = Pattern(48, 11), cipherText, aesKey = Pattern(16, 21), scratch;
    CK_OBJECT_HANDLE aes = 0, other = 0;
    CK_SESSION_HANDLE extra = 0;
};

inline Bytes OsslDigest(const EVP_MD* md, const Bytes& in)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

inline const std::string kNewPin = "246813";
inline const std::string kRelabel = "Relabelled" + std::string(22, ' ');

inline const std::vector<FaultModule::Op>& FaultModule::Ops()
{
    using M = FaultModule;
    auto none = [](M&) {};
    static const std::vector<Op> ops = {
        {"Login", [](M& t) { ASSERT_EQ(t.f->C_Logout(t.s), CKR_OK); },
         [](M& t) { return t.f->C_Login(t.s, CKU_USER, P(kUser), kUser.size()); },
         [](M& t) {
             EXPECT_EQ(t.SessionState(t.s), CKS_RW_USER_FUNCTIONS);
             // A listing the device broke off is made whole by the next one.
             EXPECT_EQ(t.Picture().size(), 6u);
             EXPECT_NE(t.ByLabel("fm-sm2", CKO_PRIVATE_KEY), 0u);
         },
         none},
        {"Logout", none, [](M& t) { return t.f->C_Logout(t.s); },
         [](M& t) {
             EXPECT_EQ(t.SessionState(t.s), CKS_RW_PUBLIC_SESSION);
             EXPECT_EQ(t.ByLabel("fm-sm2", CKO_PRIVATE_KEY), 0u);
         },
         [](M& t) { ASSERT_EQ(t.f->C_Login(t.s, CKU_USER, P(kUser), kUser.size()), CKR_OK); }},
        {"SetPin", none,
         [](M& t) { return t.f->C_SetPIN(t.s, P(kUser), kUser.size(), P(kNewPin), kNewPin.size()); },
         [](M& t) {
             // The device holds the new PIN: it logs in with it, and only with it.
             ASSERT_EQ(t.f->C_Logout(t.s), CKR_OK);
             EXPECT_NE(t.f->C_Login(t.s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
             EXPECT_EQ(t.f->C_Login(t.s, CKU_USER, P(kNewPin), kNewPin.size()), CKR_OK);
         },
         [](M& t) {
             ASSERT_EQ(t.f->C_SetPIN(t.s, P(kNewPin), kNewPin.size(), P(kUser), kUser.size()), CKR_OK);
         }},
        {"InitToken", [](M& t) { ASSERT_EQ(t.f->C_CloseAllSessions(1), CKR_OK); },
         [](M& t) { return t.f->C_InitToken(1, P(kSo), kSo.size(), P(kRelabel)); },
         [](M& t) {
             CK_TOKEN_INFO ti{};
             ASSERT_EQ(t.f->C_GetTokenInfo(1, &ti), CKR_OK);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 32), kRelabel);
             EXPECT_NE(ti.flags & CKF_TOKEN_INITIALIZED, 0u);
             EXPECT_TRUE(t.Picture().empty());
         },
         [](M& t) {
             t.s = t.Open(true);
             ASSERT_EQ(t.f->C_Login(t.s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
             ASSERT_NO_FATAL_FAILURE(t.Populate());
             // The next cell's picture is what the token lists: key pairs
             // made in this session read CKA_MODIFIABLE true until listed.
             ASSERT_NO_FATAL_FAILURE(t.Reload());
         },
         true, true},
        {"OpenSession", none,
         [](M& t) { return t.f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &t.extra); },
         [](M& t) {
             EXPECT_EQ(t.SessionState(t.extra), CKS_RO_USER_FUNCTIONS);
             // A listing the device broke off is made whole by the next one.
             EXPECT_EQ(t.Picture().size(), 6u);
             CK_ATTRIBUTE tok[] = {{CKA_TOKEN, &kTrue, 1}};
             EXPECT_EQ(t.Find(t.extra, tok, 1).size(), 6u);
         },
         [](M& t) { ASSERT_EQ(t.f->C_CloseSession(t.extra), CKR_OK); }},
        {"CloseSession", [](M& t) { t.extra = t.Open(false); },
         [](M& t) { return t.f->C_CloseSession(t.extra); },
         [](M& t) { EXPECT_EQ(t.SessionState(t.extra), ~CK_STATE(0)); }, none},
        {"FindObjects", none,
         [](M& t) {
             CK_ATTRIBUTE tok[] = {{CKA_TOKEN, &kTrue, 1}};
             CK_RV rv = t.f->C_FindObjectsInit(t.s, tok, 1);
             std::vector<CK_OBJECT_HANDLE> found(16);
             CK_ULONG n = 0;
             if (rv == CKR_OK)
                 rv = t.f->C_FindObjects(t.s, found.data(), found.size(), &n);
             CK_RV end = t.f->C_FindObjectsFinal(t.s);
             t.scratch.assign(1, static_cast<uint8_t>(n));
             return rv != CKR_OK ? rv : end;
         },
         [](M& t) { EXPECT_EQ(t.scratch, Bytes{6}); }, none},
        {"CreateData", none,
         [](M& t) {
             CK_OBJECT_HANDLE h = 0;
             return t.CreateData("fm-new", Pattern(30, 9), h);
         },
         [](M& t) {
             CK_OBJECT_HANDLE h = t.ByLabel("fm-new", CKO_DATA);
             ASSERT_NE(h, 0u);
             EXPECT_EQ(t.Get(h, CKA_VALUE), Pattern(30, 9));
         },
         [](M& t) { ASSERT_EQ(t.Destroy("fm-new", CKO_DATA), CKR_OK); }},
        {"DestroyData",
         [](M& t) {
             CK_OBJECT_HANDLE h = 0;
             ASSERT_EQ(t.CreateData("fm-victim", Pattern(20, 8), h), CKR_OK);
         },
         [](M& t) { return t.Destroy("fm-victim", CKO_DATA); },
         [](M& t) { EXPECT_EQ(t.ByLabel("fm-victim", CKO_DATA), 0u); }, none},
        {"SetLabel", none, [](M& t) { return t.SetLabel(t.ByLabel("fm-data", CKO_DATA), "fm-renamed"); },
         [](M& t) {
             EXPECT_EQ(t.ByLabel("fm-data", CKO_DATA), 0u);
             EXPECT_NE(t.ByLabel("fm-renamed", CKO_DATA), 0u);
         },
         [](M& t) { ASSERT_EQ(t.SetLabel(t.ByLabel("fm-renamed", CKO_DATA), "fm-data"), CKR_OK); }},
        {"SetValue", none, [](M& t) { return t.SetValue(t.ByLabel("fm-data", CKO_DATA), Pattern(60, 4)); },
         [](M& t) { EXPECT_EQ(t.Get(t.ByLabel("fm-data", CKO_DATA), CKA_VALUE), Pattern(60, 4)); },
         [](M& t) { ASSERT_EQ(t.SetValue(t.ByLabel("fm-data", CKO_DATA), Pattern(40, 3)), CKR_OK); }},
        {"CreateCertificate", none,
         [](M& t) {
             CK_OBJECT_HANDLE h = 0;
             return t.CreateCert("fm-cert2", t.PairId("fm-holder"), h);
         },
         [](M& t) { EXPECT_NE(t.CertOf("fm-holder"), 0u); },
         [](M& t) {
             // A certificate goes only with its container: the pair is made anew.
             ASSERT_EQ(t.Destroy("fm-holder", CKO_PRIVATE_KEY), CKR_OK);
             EXPECT_EQ(t.ByLabel("fm-holder", CKO_PUBLIC_KEY), 0u);
             EXPECT_EQ(t.Picture().size(), 4u);
             CK_OBJECT_HANDLE pub = 0, pri = 0;
             ASSERT_EQ(t.GeneratePair("fm-holder", pub, pri), CKR_OK);
         },
         false, true},
        {"GenerateKeyPair", none,
         [](M& t) {
             CK_OBJECT_HANDLE pub = 0, pri = 0;
             return t.GeneratePair("fm-gen", pub, pri);
         },
         [](M& t) {
             CK_OBJECT_HANDLE pub = t.ByLabel("fm-gen", CKO_PUBLIC_KEY), pri = t.ByLabel("fm-gen", CKO_PRIVATE_KEY);
             ASSERT_NE(pub, 0u);
             ASSERT_NE(pri, 0u);
             Bytes data = Pattern(32, 2);
             EXPECT_EQ(t.Verify(CKM_SM2_SM3_SIGN_VERIFY, pub, data, t.Sign(t.s, CKM_SM2_SM3_SIGN_VERIFY, pri, data)),
                       CKR_OK);
         },
         [](M& t) {
             // The container goes with the private key, and its public key too.
             ASSERT_EQ(t.Destroy("fm-gen", CKO_PRIVATE_KEY), CKR_OK);
             EXPECT_EQ(t.ByLabel("fm-gen", CKO_PUBLIC_KEY), 0u);
         }},
        {"Sign", none,
         [](M& t) {
             return t.OnePart(t.f->C_SignInit, t.f->C_Sign, CKM_SM2_SM3_SIGN_VERIFY,
                              t.ByLabel("fm-sm2", CKO_PRIVATE_KEY), t.plain, 128);
         },
         [](M& t) {
             EXPECT_EQ(t.Verify(CKM_SM2_SM3_SIGN_VERIFY, t.ByLabel("fm-sm2", CKO_PUBLIC_KEY), t.plain, t.scratch),
                       CKR_OK);
         },
         none},
        {"Decrypt", none,
         [](M& t) {
             return t.OnePart(t.f->C_DecryptInit, t.f->C_Decrypt, CKM_SM2_CRYPT, t.ByLabel("fm-sm2", CKO_PRIVATE_KEY),
                              t.cipherText, 256);
         },
         [](M& t) { EXPECT_EQ(t.scratch, t.plain); }, none},
        {"Digest", none,
         [](M& t) {
             CK_MECHANISM mech{CKM_SM3, nullptr, 0};
             CK_RV rv = t.f->C_DigestInit(t.s, &mech);
             t.scratch.assign(32, 0);
             CK_ULONG n = t.scratch.size();
             if (rv == CKR_OK)
                 rv = t.f->C_DigestUpdate(t.s, t.plain.data(), 20);
             if (rv == CKR_OK)
                 rv = t.f->C_DigestUpdate(t.s, t.plain.data() + 20, t.plain.size() - 20);
             if (rv == CKR_OK)
                 rv = t.f->C_DigestFinal(t.s, t.scratch.data(), &n);
             return rv;
         },
         [](M& t) { EXPECT_EQ(t.scratch, OsslDigest(EVP_sm3(), t.plain)); }, none},
        {"Cipher", none,
         [](M& t) { return t.OnePart(t.f->C_EncryptInit, t.f->C_Encrypt, CKM_AES_ECB, t.aes, t.plain, t.plain.size()); },
         [](M& t) {
             Cipher ecb(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr));
             EXPECT_EQ(t.scratch, OsslEncrypt(ecb.get(), t.aesKey, {}, t.plain, false));
         },
         none},
        {"Random", none,
         [](M& t) {
             t.scratch.assign(32, 0);
             return t.f->C_GenerateRandom(t.s, t.scratch.data(), t.scratch.size());
         },
         [](M& t) { EXPECT_NE(t.scratch, Bytes(32, 0)); }, none},
    };
    return ops;
}

}  // namespace faulttest
