// Several programs on one key: a name list that grows between the module's
// size query and its read, and a key pulled out and put back under the
// sessions and the login of this program.
#include "FaultModule.h"
#include "device/SkfApi.h"

using namespace faulttest;

namespace {

#define ZD_SKF_NAME(name) #name,
const char* const kSkfFunctions[] = {ZD_SKF_FUNCTIONS(ZD_SKF_NAME)};
#undef ZD_SKF_NAME

// The labels the cases here give the objects they make.
const char* const kMadeLabels[] = {"sk-victim", "sk-renamed", "sk-new", "sk-gen", "sk-other"};

// An SKF handle closed by its function when it goes.
template <ULONG (*Close)(HANDLE)>
struct Closer {
    void operator()(HANDLE h) const { Close(h); }
};
ULONG CloseApp(HANDLE h) { return SKF_CloseApplication(h); }
ULONG Disconnect(HANDLE h) { return SKF_DisConnectDev(h); }

// Another program on the key, in the token's application with the user
// logged in.
class Elsewhere {
public:
    Elsewhere()
    {
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("key1"), &dev), SAR_OK);
        _dev.reset(dev);
        EXPECT_EQ(SKF_OpenApplication(dev, const_cast<char*>("ZEMO-Application"), &app), SAR_OK);
        _app.reset(app);
        ULONG retry = 0;
        EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUser.c_str()), &retry), SAR_OK);
    }

    void MakeFile(const std::string& name)
    {
        Bytes data = Pattern(16, 1);
        ASSERT_EQ(SKF_CreateFile(_app.get(), const_cast<char*>(name.c_str()), data.size(), SECURE_ANYONE_ACCOUNT,
                                 SECURE_ANYONE_ACCOUNT),
                  SAR_OK);
        ASSERT_EQ(SKF_WriteFile(_app.get(), const_cast<char*>(name.c_str()), 0, data.data(), data.size()), SAR_OK);
    }
    void MakeKeyPair(const std::string& container)
    {
        HCONTAINER c = nullptr;
        ASSERT_EQ(SKF_CreateContainer(_app.get(), const_cast<char*>(container.c_str()), &c), SAR_OK);
        ECCPUBLICKEYBLOB pub{};
        EXPECT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
        SKF_CloseContainer(c);
    }

private:
    // The application closes before the device.
    std::unique_ptr<void, Closer<Disconnect>> _dev;
    std::unique_ptr<void, Closer<CloseApp>> _app;
};

class SharedKey : public FaultModule {
protected:
    // The key pulled out and put back; looked: the slot list was read since,
    // as applications poll it.
    void PullAndPutBack(bool looked)
    {
        ASSERT_EQ(m.Ctl("remove key1"), 0);
        ASSERT_EQ(m.Ctl("insert key1"), 0);
        if (looked) {
            CK_ULONG n = 0;
            ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        }
    }

    // The objects the cases made go again; the token is as populated.
    void RemoveMade()
    {
        ASSERT_NO_FATAL_FAILURE(Reload());
        // Private keys first: the public half of a pair goes with them.
        CK_OBJECT_CLASS pri = CKO_PRIVATE_KEY;
        for (CK_ULONG n : {3, 2}) {
            for (const char* label : kMadeLabels) {
                CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label), strlen(label)},
                                    {CKA_TOKEN, &kTrue, 1},
                                    {CKA_CLASS, &pri, sizeof pri}};
                for (CK_OBJECT_HANDLE h : Find(s, t, n))
                    EXPECT_EQ(f->C_DestroyObject(s, h), CKR_OK) << label;
            }
        }
    }

    // A change of the token in session s; victim is a data object made for it.
    struct Write {
        const char* name;
        std::function<CK_RV(SharedKey&, CK_OBJECT_HANDLE victim)> run;
    };
    static const std::vector<Write>& Writes()
    {
        static const std::vector<Write> w = {
            {"CreateObject",
             [](SharedKey& t, CK_OBJECT_HANDLE) {
                 CK_OBJECT_HANDLE h = 0;
                 return t.CreateData("sk-new", Pattern(24, 5), h);
             }},
            {"SetAttributeValue", [](SharedKey& t, CK_OBJECT_HANDLE victim) { return t.SetLabel(victim, "sk-renamed"); }},
            {"DestroyObject", [](SharedKey& t, CK_OBJECT_HANDLE victim) { return t.f->C_DestroyObject(t.s, victim); }},
            {"GenerateKeyPair",
             [](SharedKey& t, CK_OBJECT_HANDLE) {
                 CK_OBJECT_HANDLE pub = 0, pri = 0;
                 return t.GeneratePair("sk-gen", pub, pri);
             }},
        };
        return w;
    }

    // One write after between (the victim made before it), then after; its
    // answer, and whether the token changed, as a fresh listing sees it.
    struct Outcome {
        CK_RV rv;
        bool changed;
    };
    Outcome WriteAfter(const Write& w, const std::function<void()>& between,
                       const std::function<void()>& after = nullptr)
    {
        CK_OBJECT_HANDLE victim = 0;
        EXPECT_EQ(CreateData("sk-victim", Pattern(12, 6), victim), CKR_OK);
        const std::multiset<std::string> before = Picture();
        between();
        CK_RV rv = w.run(*this, victim);
        if (after)
            after();
        SKFEX_SimClearFaults();
        Reload();
        return {rv, Picture() != before};
    }
};

}  // namespace

// Another program makes a file and a container: the read of a list that
// grew meanwhile answers SAR_BUFFER_TOO_SMALL, and the list is asked for
// again, for the devices and each list of the token, also when it grew
// several times in a row. The new objects are listed with the old ones.
TEST_F(SharedKey, ANameListThatGrewMeanwhileIsReadAgain)
{
    const std::string name = "sk-other";
    for (const char* fn : {"SKF_EnumDev", "SKF_EnumApplication", "SKF_EnumFiles", "SKF_EnumContainer"}) {
        for (LONG times : {1, 3}) {
            SCOPED_TRACE(std::string(fn) + " grown " + std::to_string(times) + " times");
            {
                Elsewhere other;
                ASSERT_NO_FATAL_FAILURE(other.MakeFile(name));
                ASSERT_NO_FATAL_FAILURE(other.MakeKeyPair(name));
            }
            ASSERT_EQ(SKFEX_SimSetFaultAt(fn, SAR_BUFFER_TOO_SMALL, times, 0, SKFSIM_FAULT_READ), SAR_OK);
            ASSERT_NO_FATAL_FAILURE(Reload());
            LONG left = -2;
            EXPECT_EQ(SKFEX_SimFaultsLeft(fn, &left), SAR_OK);
            EXPECT_EQ(left, 0) << "not read by opening a session";
            SKFEX_SimClearFaults();
            EXPECT_NE(ByLabel("fm-data", CKO_DATA), 0u);
            EXPECT_NE(ByLabel("fm-sm2", CKO_PRIVATE_KEY), 0u);
            EXPECT_NE(CertOf("fm-sm2"), 0u);
            EXPECT_NE(ByLabel(name, CKO_DATA), 0u);
            EXPECT_NE(ByLabel(name, CKO_PRIVATE_KEY), 0u);
            ASSERT_NO_FATAL_FAILURE(RemoveMade());
        }
    }
    // A list that never stops growing is given up: the session is refused,
    // and opens once the list holds still.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(SKFEX_SimSetFaultAt("SKF_EnumApplication", SAR_BUFFER_TOO_SMALL, SKFSIM_FAULT_ALWAYS, 0,
                                  SKFSIM_FAULT_READ),
              SAR_OK);
    CK_SESSION_HANDLE h = 0;
    EXPECT_NE(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    SKFEX_SimClearFaults();
    EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
}

// The key pulled out and put back under a login: a session opened on it is
// public, and nothing of it reaches a private object, the token's or an old
// session's: not a search by class or with an empty template, not a read or
// a digest of an old handle. A login brings the token's back.
TEST_F(SharedKey, NoPrivateObjectIsSeenWithoutTheLoginAfterAReopen)
{
    const Bytes value = Pattern(28, 7);
    CK_OBJECT_CLASS data = CKO_DATA;
    std::string label = "sk-secret";
    CK_ATTRIBUTE secretT[] = {{CKA_CLASS, &data, sizeof data},
                              {CKA_TOKEN, &kTrue, 1},
                              {CKA_PRIVATE, &kTrue, 1},
                              {CKA_LABEL, label.data(), label.size()},
                              {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE secret = 0, sessionSecret = 0;
    ASSERT_EQ(f->C_CreateObject(s, secretT, 5, &secret), CKR_OK);
    secretT[1].pValue = &kFalse;
    ASSERT_EQ(f->C_CreateObject(s, secretT, 5, &sessionSecret), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> old = {secret, sessionSecret, ByLabel("fm-sm2", CKO_PRIVATE_KEY)};
    ASSERT_NE(old.back(), 0u);
    const Bytes sha = OsslDigest(EVP_sha256(), value);

    // The private objects session b reaches by one kind of look: the old
    // handles and those a search of b finds now.
    struct Look {
        const char* name;
        std::function<size_t(CK_SESSION_HANDLE)> reached;
    };
    auto candidates = [&](CK_SESSION_HANDLE b) {
        std::vector<CK_OBJECT_HANDLE> c = old;
        CK_ATTRIBUTE byLabel[] = {{CKA_LABEL, label.data(), label.size()}};
        for (CK_OBJECT_HANDLE h : Find(b, byLabel, 1))
            c.push_back(h);
        return c;
    };
    const Look looks[] = {
        {"a search by class",
         [&](CK_SESSION_HANDLE b) {
             CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
             CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &cls, sizeof cls}};
             return Find(b, byClass, 1).size();
         }},
        {"a search with an empty template",
         [&](CK_SESSION_HANDLE b) {
             CK_ATTRIBUTE publicOnly[] = {{CKA_PRIVATE, &kFalse, 1}};
             return Find(b, nullptr, 0).size() - Find(b, publicOnly, 1).size();
         }},
        {"a read of a handle",
         [&](CK_SESSION_HANDLE b) {
             size_t n = 0;
             for (CK_OBJECT_HANDLE h : candidates(b)) {
                 CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
                 n += f->C_GetAttributeValue(b, h, &a, 1) != CKR_OBJECT_HANDLE_INVALID;
             }
             return n;
         }},
        {"a digest of a handle",
         [&](CK_SESSION_HANDLE b) {
             size_t n = 0;
             for (CK_OBJECT_HANDLE h : candidates(b)) {
                 CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
                 EXPECT_EQ(f->C_DigestInit(b, &mech), CKR_OK);
                 Bytes out(32);
                 CK_ULONG len = out.size();
                 if (f->C_DigestKey(b, h) == CKR_OK && f->C_DigestFinal(b, out.data(), &len) == CKR_OK)
                     n += out == sha;
             }
             return n;
         }},
    };

    // Whether or not the slot list looked at the key in between: without a
    // look, the new session's listing is the first to meet the dead handle.
    for (bool looked : {true, false}) {
        SCOPED_TRACE(looked ? "the slot list read since" : "no slot list read since");
        ASSERT_NO_FATAL_FAILURE(PullAndPutBack(looked));
        CK_SESSION_HANDLE b = Open(false);
        ASSERT_EQ(SessionState(b), CKS_RO_PUBLIC_SESSION);
        for (const Look& look : looks)
            EXPECT_EQ(look.reached(b), 0u) << look.name;
        ASSERT_EQ(f->C_Login(b, CKU_USER, P(kUser), kUser.size()), CKR_OK);
        for (const Look& look : looks)
            EXPECT_GT(look.reached(b), 0u) << look.name << " under the login";
    }
}

// A key the slot list finds gone ends its sessions first: they give back
// their device handles (a digest's here) while the device is still open,
// never on a closed one, which a vendor library may not survive.
TEST_F(SharedKey, AKeyGoneFromTheSlotListEndsItsSessionsBeforeItsDevice)
{
    CK_MECHANISM mech{CKM_SM3, nullptr, 0};
    ASSERT_EQ(f->C_DigestInit(s, &mech), CKR_OK);
    ASSERT_EQ(f->C_DigestUpdate(s, plain.data(), plain.size()), CKR_OK);
    ULONG before = 0, after = 0;
    ASSERT_EQ(SKFEX_SimUnknownHandleCalls(&before), SAR_OK);
    ASSERT_EQ(m.Ctl("remove key1"), 0);
    CK_ULONG n = 1;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(SKFEX_SimUnknownHandleCalls(&after), SAR_OK);
    EXPECT_EQ(after, before);
    EXPECT_EQ(SessionState(s), ~CK_STATE(0));
    ASSERT_EQ(m.Ctl("insert key1"), 0);
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    s = Open(true);
}

// A call in a session from before the key was pulled out and put back does
// nothing and answers CKR_DEVICE_REMOVED, whether the slot list noticed the
// key go (the device is then reopened before the call's work) or the call's
// first device access does; the session ends with it.
TEST_F(SharedKey, ASessionFromBeforeAPullChangesNothing)
{
    for (const Write& w : Writes()) {
        for (bool looked : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (looked ? ", the slot list read since" : ""));
            Outcome o = WriteAfter(w, [&] { PullAndPutBack(looked); });
            EXPECT_EQ(o.rv, CKR_DEVICE_REMOVED);
            EXPECT_FALSE(o.changed);
            ASSERT_NO_FATAL_FAILURE(RemoveMade());
        }
    }
}

// No call answers an error for work it did: the token changed exactly when
// the call answered CKR_OK, for a session from before a pull, a session
// opened after it, and a data object's change with the key pulled out at
// any device call.
TEST_F(SharedKey, TheAnswerTellsWhetherTheTokenChanged)
{
    for (const Write& w : Writes()) {
        for (bool fresh : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (fresh ? " in a new session" : " in an old session"));
            Outcome o = WriteAfter(w, [&] {
                PullAndPutBack(true);
                if (fresh) {
                    s = Open(true);
                    ASSERT_EQ(f->C_Login(s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
                }
            });
            EXPECT_EQ(o.changed, o.rv == CKR_OK) << o.rv;
            EXPECT_EQ(o.rv, fresh ? CKR_OK : CKR_DEVICE_REMOVED);
            ASSERT_NO_FATAL_FAILURE(RemoveMade());
        }
        // A pair the device made just before it went can be neither read
        // back nor taken back: the call fails with the pair on the token.
        if (w.name == std::string("GenerateKeyPair"))
            continue;
        int reached = 0;
        for (const char* fn : kSkfFunctions) {
            for (LONG skip = 0; skip < 3; ++skip) {
                SCOPED_TRACE(std::string(w.name) + ", pulled at call " + std::to_string(skip + 1) + " of " + fn);
                LONG left = 0;
                Outcome o = WriteAfter(
                    w, [&] { ASSERT_EQ(SKFEX_SimSetFaultAt(fn, SAR_DEVICE_REMOVED, 1, skip, SKFSIM_FAULT_PULL), SAR_OK); },
                    [&] {
                        EXPECT_EQ(SKFEX_SimFaultsLeft(fn, &left), SAR_OK);
                        if (left == 0) {
                            EXPECT_EQ(m.Ctl("insert key1"), 0);
                        }
                    });
                EXPECT_EQ(o.changed, o.rv == CKR_OK) << o.rv;
                ASSERT_NO_FATAL_FAILURE(RemoveMade());
                if (left != 0)
                    break;  // the call made fewer calls of fn
                ++reached;
            }
        }
        EXPECT_GT(reached, 0) << w.name;
    }
}
