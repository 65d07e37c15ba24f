// The software finals of public-key operations (verification, verification
// with recovery, encryption) run without the library lock: other sessions
// go on meanwhile, and a session closed, a library finalised or a second
// call on the same session in that time gets a clean answer.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "CryptoModule.h"

using namespace keytest;

namespace {

// What the test does the first time the lock is released on one thread:
// within a verification or encryption that is where its final runs.
struct Window {
    std::atomic<bool> armed{false};
    std::thread::id thread;
    std::function<void()> action;
};
Window g_window;
std::atomic<int> g_unlocks{0};

CK_RV AppCreate(CK_VOID_PTR_PTR pp)
{
    *pp = new std::mutex;
    return CKR_OK;
}
CK_RV AppDestroy(CK_VOID_PTR p)
{
    delete static_cast<std::mutex*>(p);
    return CKR_OK;
}
CK_RV AppLock(CK_VOID_PTR p)
{
    static_cast<std::mutex*>(p)->lock();
    return CKR_OK;
}
CK_RV AppUnlock(CK_VOID_PTR p)
{
    static_cast<std::mutex*>(p)->unlock();
    ++g_unlocks;
    if (g_window.armed && g_window.thread == std::this_thread::get_id()) {
        g_window.armed = false;
        g_window.action();
    }
    return CKR_OK;
}

// Runs f on a thread of its own, as another application thread would.
void Elsewhere(const std::function<void()>& f)
{
    std::thread t(f);
    t.join();
}

enum class Call { Verify, VerifyParts, VerifyRecover, Encrypt };

struct Case {
    const char* name;
    Call call;
    CK_MECHANISM_TYPE mech;
    bool sm2;
};

const Case kCases[] = {
    {"RSA C_Verify", Call::Verify, CKM_RSA_PKCS, false},
    {"RSA C_VerifyUpdate/C_VerifyFinal", Call::VerifyParts, CKM_RSA_PKCS, false},
    {"RSA C_VerifyRecover", Call::VerifyRecover, CKM_RSA_PKCS, false},
    {"RSA C_Encrypt", Call::Encrypt, CKM_RSA_PKCS, false},
    {"SM2 C_Verify", Call::Verify, CKM_SM2_SIGN_VERIFY, true},
    {"SM2 C_VerifyUpdate/C_VerifyFinal", Call::VerifyParts, CKM_SM2_SIGN_VERIFY, true},
    {"SM2 C_Encrypt", Call::Encrypt, CKM_SM2_CRYPT, true},
    // A device hash: the whole call stays under the lock.
    {"SM2-SM3 C_Verify", Call::Verify, CKM_SM2_SM3_SIGN_VERIFY, true},
};

class UnlockedFinal : public CryptoModule {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CryptoModule::SetUp());
        ASSERT_NO_FATAL_FAILURE(Ready());
    }
    void TearDown() override { g_window.armed = false; }

    // A fresh library on the application's own mutex, which the test
    // watches (threads call in), with a key pair of each kind.
    void Ready()
    {
        f->C_Finalize(nullptr);
        CK_C_INITIALIZE_ARGS args{};
        args.CreateMutex = AppCreate;
        args.DestroyMutex = AppDestroy;
        args.LockMutex = AppLock;
        args.UnlockMutex = AppUnlock;
        ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
        s = Open(true);
        ASSERT_EQ(f->C_Login(s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
        ASSERT_NO_FATAL_FAILURE(MakePair(CKM_RSA_PKCS_KEY_PAIR_GEN, "rsa", rsaPub, rsaPri));
        ASSERT_NO_FATAL_FAILURE(MakePair(CKM_SM2_KEY_PAIR_GEN, "sm2", sm2Pub, sm2Pri));
        CK_ATTRIBUTE recover{CKA_VERIFY_RECOVER, &kTrue, 1};
        ASSERT_EQ(f->C_SetAttributeValue(s, rsaPub, &recover, 1), CKR_OK);
        rsaSig = Sign(s, CKM_RSA_PKCS, rsaPri, rsaData);
        sm2Sig = Sign(s, CKM_SM2_SIGN_VERIFY, sm2Pri, sm2Value);
        sm2Sm3Sig = Sign(s, CKM_SM2_SM3_SIGN_VERIFY, sm2Pri, sm2Value);
        ASSERT_EQ(rsaSig.size(), 256u);
        ASSERT_EQ(sm2Sig.size(), 64u);
    }

    // Arms the window for the next call of this thread.
    void InWindow(std::function<void()> action)
    {
        g_window.action = std::move(action);
        g_window.thread = std::this_thread::get_id();
        g_window.armed = true;
    }

    CK_OBJECT_HANDLE Pub(const Case& c) const { return c.sm2 ? sm2Pub : rsaPub; }
    CK_OBJECT_HANDLE Pri(const Case& c) const { return c.sm2 ? sm2Pri : rsaPri; }
    Bytes Data(const Case& c) const { return c.sm2 ? sm2Value : rsaData; }
    Bytes Signature(const Case& c) const
    {
        return c.mech == CKM_SM2_SM3_SIGN_VERIFY ? sm2Sm3Sig : c.sm2 ? sm2Sig : rsaSig;
    }

    CK_RV Init(CK_SESSION_HANDLE h, const Case& c, CK_OBJECT_HANDLE key = 0)
    {
        CK_MECHANISM mech{c.mech, nullptr, 0};
        if (!key)
            key = Pub(c);
        switch (c.call) {
        case Call::Encrypt: return f->C_EncryptInit(h, &mech, key);
        case Call::VerifyRecover: return f->C_VerifyRecoverInit(h, &mech, key);
        case Call::Verify: return f->C_VerifyInit(h, &mech, key);
        case Call::VerifyParts: break;
        }
        // The parts are fed at the start: the final is the call watched.
        Bytes data = Data(c);
        CK_RV rv = f->C_VerifyInit(h, &mech, key);
        return rv == CKR_OK ? f->C_VerifyUpdate(h, data.data(), data.size()) : rv;
    }
    // The call whose final may run without the lock; out gets what it gives.
    CK_RV Finish(CK_SESSION_HANDLE h, const Case& c, Bytes sig, Bytes& out)
    {
        Bytes data = Data(c);
        out.assign(512, 0);
        CK_ULONG len = out.size();
        CK_RV rv = CKR_OK;
        switch (c.call) {
        case Call::Verify:
            rv = f->C_Verify(h, data.data(), data.size(), sig.data(), sig.size());
            break;
        case Call::VerifyParts:
            rv = f->C_VerifyFinal(h, sig.data(), sig.size());
            break;
        case Call::VerifyRecover:
            rv = f->C_VerifyRecover(h, sig.data(), sig.size(), out.data(), &len);
            break;
        case Call::Encrypt:
            rv = f->C_Encrypt(h, data.data(), data.size(), out.data(), &len);
            break;
        }
        out.resize(rv == CKR_OK ? len : 0);
        return rv;
    }
    // Whether a successful call gave the right answer.
    bool Right(CK_SESSION_HANDLE h, const Case& c, const Bytes& out)
    {
        if (c.call == Call::VerifyRecover)
            return out == Data(c);
        if (c.call != Call::Encrypt)
            return true;
        CK_MECHANISM mech{c.mech, nullptr, 0};
        Bytes back(512);
        CK_ULONG len = back.size();
        Bytes in = out;
        if (f->C_DecryptInit(h, &mech, Pri(c)) != CKR_OK ||
            f->C_Decrypt(h, in.data(), in.size(), back.data(), &len) != CKR_OK)
            return false;
        back.resize(len);
        return back == Data(c);
    }
    // A second call on the session of a running operation of c's kind.
    CK_RV Again(CK_SESSION_HANDLE h, const Case& c)
    {
        Bytes data = Data(c), sig = Signature(c), out(512);
        CK_ULONG len = out.size();
        switch (c.call) {
        case Call::Encrypt: return f->C_Encrypt(h, data.data(), data.size(), out.data(), &len);
        case Call::VerifyRecover: return f->C_VerifyRecover(h, sig.data(), sig.size(), out.data(), &len);
        default: return f->C_VerifyUpdate(h, data.data(), data.size());
        }
    }
    bool Unlocked(const Case& c) const { return c.mech != CKM_SM2_SM3_SIGN_VERIFY; }

    CK_OBJECT_HANDLE rsaPub = 0, rsaPri = 0, sm2Pub = 0, sm2Pri = 0;
    // What CKM_RSA_PKCS signs: a SHA-256 DigestInfo.
    Bytes rsaData = [] {
        Bytes d = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                   0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        Bytes h = Pattern(32, 9);
        d.insert(d.end(), h.begin(), h.end());
        return d;
    }();
    Bytes sm2Value = Pattern(32, 17);
    Bytes rsaSig, sm2Sig, sm2Sm3Sig;
};

}  // namespace

TEST_F(UnlockedFinal, ManyThreadsInTheirOwnSessionsGetRightAnswers)
{
#if defined(__SANITIZE_THREAD__)
    constexpr int kRounds = 4;
#else
    constexpr int kRounds = 12;
#endif
    constexpr int kThreads = 6;
    std::string failure[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE h = Open(false);
            for (int r = 0; r < kRounds && failure[t].empty(); ++r)
                for (const Case& c : kCases) {
                    for (bool spoilt : {false, true}) {
                        if (spoilt && c.call == Call::Encrypt)
                            continue;
                        Bytes sig = Signature(c), out;
                        sig[sig.size() / 2] ^= 0x40;
                        if (!spoilt)
                            sig = Signature(c);
                        CK_RV init = Init(h, c), rv = init == CKR_OK ? Finish(h, c, sig, out) : init;
                        bool ok = spoilt ? rv != CKR_OK && init == CKR_OK : rv == CKR_OK && Right(h, c, out);
                        if (!ok && failure[t].empty())
                            failure[t] = std::string(c.name) + (spoilt ? " spoilt" : "") + " rv " + std::to_string(rv);
                    }
                }
            f->C_CloseSession(h);
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failure[t], "") << "thread " << t;
}

// PKCS#11 forbids it, but a second call on the session meanwhile must get a
// clean refusal and leave the running operation alone.
TEST_F(UnlockedFinal, SecondCallOnTheSessionMeanwhileIsRefused)
{
    for (const Case& c : kCases) {
        if (!Unlocked(c))
            continue;
        SCOPED_TRACE(c.name);
        CK_SESSION_HANDLE h = Open(false);
        ASSERT_EQ(Init(h, c), CKR_OK);
        CK_RV again = 0, restart = 0;
        InWindow([&] {
            Elsewhere([&] {
                again = Again(h, c);
                restart = Init(h, c);
            });
        });
        Bytes out;
        EXPECT_EQ(Finish(h, c, Signature(c), out), CKR_OK);
        EXPECT_FALSE(g_window.armed);
        EXPECT_EQ(again, CKR_OPERATION_ACTIVE);
        EXPECT_EQ(restart, CKR_OPERATION_ACTIVE);
        EXPECT_TRUE(Right(h, c, out));
        // The call ended its operation as before.
        EXPECT_EQ(Again(h, c), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
    }
}

// What other threads do while a final runs, and what the call then answers.
TEST_F(UnlockedFinal, SessionOrKeyGoneMeanwhile)
{
    for (bool closeSession : {true, false})
        for (const Case& c : kCases) {
            if (!Unlocked(c))
                continue;
            SCOPED_TRACE(std::string(closeSession ? "C_CloseSession" : "C_DestroyObject") + " during " + c.name);
            CK_SESSION_HANDLE h = Open(false);
            CK_OBJECT_HANDLE key = 0;
            ASSERT_EQ(f->C_CopyObject(s, Pub(c), nullptr, 0, &key), CKR_OK);
            ASSERT_EQ(Init(h, c, key), CKR_OK);
            InWindow([&] {
                Elsewhere([&] {
                    EXPECT_EQ(closeSession ? f->C_CloseSession(h) : f->C_DestroyObject(s, key), CKR_OK);
                });
            });
            Bytes out;
            CK_RV rv = Finish(h, c, Signature(c), out);
            EXPECT_FALSE(g_window.armed);
            if (closeSession) {
                EXPECT_EQ(rv, CKR_SESSION_CLOSED);
                EXPECT_EQ(Again(h, c), CKR_SESSION_HANDLE_INVALID);
            } else {
                // The operation computes on its own copy of the key.
                EXPECT_EQ(rv, CKR_OK);
                EXPECT_EQ(Again(h, c), CKR_OPERATION_NOT_INITIALIZED);
                EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
            }
        }
}

// C_Finalize of another thread waits for the final and the call finds the
// library gone; nothing is left behind.
TEST_F(UnlockedFinal, FinaliseMeanwhile)
{
    for (const Case& c : {kCases[0], kCases[6]}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Ready());
        CK_SESSION_HANDLE h = Open(false);
        ASSERT_EQ(Init(h, c), CKR_OK);
        std::thread finalize;
        CK_RV finalized = 0;
        InWindow([&] {
            int before = g_unlocks;
            finalize = std::thread([&] { finalized = f->C_Finalize(nullptr); });
            // Past its lock the library is closed to new calls.
            while (g_unlocks == before)
                std::this_thread::yield();
        });
        Bytes out;
        EXPECT_EQ(Finish(h, c, Signature(c), out), CKR_CRYPTOKI_NOT_INITIALIZED);
        finalize.join();
        EXPECT_EQ(finalized, CKR_OK);
        EXPECT_EQ(Again(h, c), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
}

// A length query and a short buffer keep the operation; a final that runs
// ends it, whether it succeeds or fails.
TEST_F(UnlockedFinal, OperationsEndAsBefore)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CK_SESSION_HANDLE h = Open(false);
        if (c.call == Call::Encrypt || c.call == Call::VerifyRecover) {
            ASSERT_EQ(Init(h, c), CKR_OK);
            Bytes in = c.call == Call::Encrypt ? Data(c) : Signature(c);
            auto once = [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
                return c.call == Call::Encrypt ? f->C_Encrypt(h, in.data(), in.size(), out, len)
                                               : f->C_VerifyRecover(h, in.data(), in.size(), out, len);
            };
            CK_ULONG need = 0, shortLen = 1;
            EXPECT_EQ(once(nullptr, &need), CKR_OK);
            ASSERT_GT(need, 1u);
            Bytes out(need);
            EXPECT_EQ(once(out.data(), &shortLen), CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(shortLen, need);
            CK_ULONG len = need;
            EXPECT_EQ(once(out.data(), &len), CKR_OK);
            EXPECT_EQ(once(out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
        }
        // A failing final: a spoilt signature, or nothing to encrypt.
        if (c.call == Call::Encrypt && !c.sm2)
            continue;
        ASSERT_EQ(Init(h, c), CKR_OK);
        Bytes sig = Signature(c), out(512), none(1);
        sig[3] ^= 0x01;
        CK_ULONG len = out.size();
        CK_RV rv = c.call == Call::Encrypt ? f->C_Encrypt(h, none.data(), 0, out.data(), &len)
                                           : Finish(h, c, sig, out);
        EXPECT_NE(rv, CKR_OK);
        EXPECT_EQ(Again(h, c), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
    }
}
