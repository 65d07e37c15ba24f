// Threads sharing the sessions of two simulated keys through the module with
// OS locking, for a bounded time: logins, searches, signatures, data objects,
// closing all sessions and one key pulled out and put back. Every answer is
// one an application can act on, what is signed verifies, and afterwards no
// object is half made and no device handle is left open.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "CryptoModule.h"
#include "Sm2Check.h"
#include "skfsim_ext.h"

using namespace keytest;

namespace {

#if defined(__SANITIZE_THREAD__)
// Workers compare the clock with this only between steps, so a run lasts this long plus whatever
// the last step of each thread takes.
constexpr auto kRunTime = std::chrono::milliseconds(2000);
#else
constexpr auto kRunTime = std::chrono::milliseconds(3000);
#endif
constexpr int kThreads = 16;
// Sixteen threads share these four places, so on average four of them use the same session handle
// at once. Places 0 and 1 belong to slots[0], 2 and 3 to slots[1]; the code relies on i / 2 giving
// the key.
constexpr int kSessions = 4;  // two on each key
const std::string kDataApp = "stress";
// What a full table of data files gives.
constexpr CK_RV kFilesFull = CKR_DEVICE_MEMORY;

// Codes a caller must expect while other threads log out, close sessions
// and pull the key out under it.
const std::set<CK_RV> kExpected = {CKR_OK,
                                   CKR_SESSION_HANDLE_INVALID,
                                   CKR_SESSION_CLOSED,
                                   CKR_USER_NOT_LOGGED_IN,
                                   CKR_USER_ALREADY_LOGGED_IN,
                                   CKR_TOKEN_NOT_PRESENT,
                                   CKR_DEVICE_REMOVED,
                                   CKR_OPERATION_ACTIVE,
                                   CKR_OPERATION_NOT_INITIALIZED,
                                   CKR_OBJECT_HANDLE_INVALID,
                                   CKR_KEY_HANDLE_INVALID};

// The value a data object of this label holds: a half-made object shows
// as one whose value does not match.
Bytes DataValue(const std::string& label)
{
    // The length and filler both come from the label, so the expected value can be rebuilt from
    // the label alone. "data-3-17" has 9 characters and gives 49 bytes: the label, then 40 bytes
    // of value 9.
    Bytes v(label.begin(), label.end());
    v.insert(v.end(), 40, static_cast<uint8_t>(label.size()));
    return v;
}

// Holds copies of the data and signature, so that OpenSSL can check them once the threads have
// ended, whatever became of the session or key handles that made them.
struct Signed {
    int key;  // index into the public keys
    bool sm2;
    Bytes data, sig;
};

// SetUp makes an RSA and an SM2 pair on each key and records how many device handles are open at
// rest. Work then runs on many threads, taking handles from Session and passing most answers
// through Check, which notes unexpected codes, and Gone, which drops dead handles. gtest
// assertions are kept mostly for set-up and for after the join; what the workers find is collected
// in the fields below.
class Stress : public ::testing::Test {
protected:
    void SetUp() override
    {
        f = m.list();
        ASSERT_EQ(m.Ctl("create key1"), 0);
        ASSERT_EQ(m.Ctl("create key2"), 0);
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
        CK_SLOT_ID ids[4];
        // In: the room in ids. Out: the number of slots with a token, which must be exactly the
        // two keys just created.
        CK_ULONG n = 4;
        ASSERT_EQ(f->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
        ASSERT_EQ(n, 2u);
        slots[0] = ids[0];
        slots[1] = ids[1];
        for (int k = 0; k < 2; ++k) {
            // A token label is 32 bytes, padded with blanks and without a terminator: "Stress0" is
            // 7 characters and 25 blanks fill the rest.
            std::string label = "Stress" + std::to_string(k) + std::string(25, ' ');
            ASSERT_EQ(f->C_InitToken(slots[k], P(kSo), kSo.size(), P(label)), CKR_OK);
            CK_SESSION_HANDLE h = 0;
            ASSERT_EQ(f->C_OpenSession(slots[k], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
            ASSERT_EQ(f->C_Login(h, CKU_USER, P(kUser), kUser.size()), CKR_OK);
            // An ASSERT inside TokenPair leaves only TokenPair itself; this wrapper makes SetUp
            // stop as well.
            ASSERT_NO_FATAL_FAILURE(TokenPair(h, k, false));
            ASSERT_NO_FATAL_FAILURE(TokenPair(h, k, true));
            ASSERT_EQ(f->C_CloseSession(h), CKR_OK);
        }
        // The base count is taken in the state that Settle leaves, because the test calls Settle
        // again before it compares. Without the same steps on both sides the two counts could
        // differ with no handle leaked.
        Settle();
        baseHandles = OpenHandles();
        // Zero means that no session is open in this place. The atomics need this store, since
        // before C++20 their default constructor leaves them without a value.
        for (int i = 0; i < kSessions; ++i)
            sessions[i] = 0;
    }

    static ULONG OpenHandles()
    {
        ULONG n = 0;
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(SKFEX_SimOpenHandles(&n), SAR_OK);
        return n;
    }

    // No session left, and both keys looked at again.
    void Settle()
    {
        for (CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO ti;
            EXPECT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_OK);
            EXPECT_EQ(f->C_CloseAllSessions(slot), CKR_OK);
        }
    }

    // A token key pair "pair-<key>-<rsa|sm2>", its public values kept for OpenSSL.
    void TokenPair(CK_SESSION_HANDLE h, int key, bool sm2)
    {
        CK_MECHANISM mech{sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 2048;
        std::string label = PairLabel(key, sm2);
        std::vector<CK_ATTRIBUTE> pubT = {{CKA_TOKEN, &kTrue, 1},
                                          {CKA_VERIFY, &kTrue, 1},
                                          {CKA_LABEL, label.data(), label.size()}};
        // Only RSA takes a size; the SM2 curve fixes its own.
        if (!sm2)
            pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kTrue, 1},
                               {CKA_PRIVATE, &kTrue, 1},
                               {CKA_SIGN, &kTrue, 1},
                               {CKA_LABEL, label.data(), label.size()}};
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        ASSERT_EQ(f->C_GenerateKeyPair(h, &mech, pubT.data(), pubT.size(), priT, 4, &pub, &pri), CKR_OK);
        auto get = [&](CK_ATTRIBUTE_TYPE t) {
            // The first call has a null pValue and so only reports the length; the second fills a
            // buffer of that size. A 2048-bit modulus, for example, takes 256 bytes.
            CK_ATTRIBUTE a{t, nullptr, 0};
            EXPECT_EQ(f->C_GetAttributeValue(h, pub, &a, 1), CKR_OK);
            Bytes v(a.ulValueLen);
            a.pValue = v.data();
            EXPECT_EQ(f->C_GetAttributeValue(h, pub, &a, 1), CKR_OK);
            return v;
        };
        // The index is the key times two, plus one for SM2: key 0 has 0 (RSA) and 1 (SM2), key 1
        // has 2 and 3. SignAndVerify stores the same index in Signed::key, so both must change
        // together.
        publics[key * 2 + sm2] = sm2 ? Sm2Public(get(CKA_SM2_X), get(CKA_SM2_Y))
                                     : RsaPublic(get(CKA_MODULUS), get(CKA_PUBLIC_EXPONENT));
        ASSERT_TRUE(publics[key * 2 + sm2]);
    }
    static std::string PairLabel(int key, bool sm2) { return "pair-" + std::to_string(key) + (sm2 ? "-sm2" : "-rsa"); }

    // Notes an answer outside those expected.
    CK_RV Check(const char* call, CK_RV rv)
    {
        // The answer is returned unchanged, so a call can be wrapped in place. An unexpected code
        // does not stop the worker; the test reports it after the join.
        if (!kExpected.count(rv))
            Note(call, rv);
        return rv;
    }
    void Note(const char* call, CK_RV rv)
    {
        // The mutex is not recursive: a caller that already holds lock must not come here, nor
        // call Check, which can lead here.
        std::lock_guard<std::mutex> g(lock);
        unexpected[std::string(call) + " " + std::to_string(rv)]++;
    }
// Turns the function's name into the text noted on an unexpected answer, so C_Login failing with
// code 5 is counted under "C_Login 5".
#define CALL(fn, ...) Check(#fn, f->fn(__VA_ARGS__))

    // The session of this place, opened again if it is gone.
    CK_SESSION_HANDLE Session(int i)
    {
        CK_SESSION_HANDLE h = sessions[i];
        // The usual path takes no mutex. The handle may already be closed by another thread; the
        // caller learns that from the answer to its next call.
        if (h)
            return h;
        std::lock_guard<std::mutex> g(reopen[i]);
        // Looked at again under the mutex: another thread may have reopened the place while this
        // one waited, and a second open would overwrite its handle and leave that session unused.
        if (sessions[i])
            return sessions[i];
        if (CALL(C_OpenSession, slots[i / 2], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) == CKR_OK)
            sessions[i] = h;
        // Still zero if the open failed, for example while the key is out; Work then waits a
        // little and draws again.
        return sessions[i];
    }
    // Forgets a session that the module no longer knows.
    CK_RV Gone(int i, CK_SESSION_HANDLE h, CK_RV rv)
    {
        if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED || rv == CKR_DEVICE_REMOVED ||
            rv == CKR_TOKEN_NOT_PRESENT) {
            CK_SESSION_HANDLE expect = h;
            // Cleared only if the place still holds the handle that failed. If another thread has
            // put a new session there meanwhile, a late answer about the old one must not throw it
            // away.
            sessions[i].compare_exchange_strong(expect, 0);
        }
        return rv;
    }

    // Up to 16 objects of the template; a failed search gives none.
    std::vector<CK_OBJECT_HANDLE> Find(int i, CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n)
    {
        std::vector<CK_OBJECT_HANDLE> out(16);
        CK_ULONG count = 0;
        if (Gone(i, h, CALL(C_FindObjectsInit, h, t, n)) != CKR_OK)
            return {};
        CK_RV rv = Gone(i, h, CALL(C_FindObjects, h, out.data(), out.size(), &count));
        // Called even when the search failed, because a search left active would make later
        // C_FindObjectsInit calls on this shared session answer CKR_OPERATION_ACTIVE.
        Gone(i, h, CALL(C_FindObjectsFinal, h));
        out.resize(rv == CKR_OK ? count : 0);
        return out;
    }
    CK_OBJECT_HANDLE FindKey(int i, CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, const std::string& label)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        auto found = Find(i, h, t, 2);
        // Zero, the invalid handle, stands for no match as well as for several. A private key is
        // not found while the token is logged out, so this is an ordinary outcome during the run.
        return found.size() == 1 ? found[0] : 0;
    }

    void SignAndVerify(int i, CK_SESSION_HANDLE h, bool sm2, std::mt19937& rng)
    {
        const int key = i / 2;
        CK_OBJECT_HANDLE pri = FindKey(i, h, CKO_PRIVATE_KEY, PairLabel(key, sm2));
        CK_OBJECT_HANDLE pub = FindKey(i, h, CKO_PUBLIC_KEY, PairLabel(key, sm2));
        if (!pri || !pub)
            return;
        CK_MECHANISM mech{sm2 ? CKM_SM2_SM3_SIGN_VERIFY : CKM_SHA256_RSA_PKCS, nullptr, 0};
        // From 20 to 119 bytes.
        Bytes data(20 + rng() % 100);
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        if (Gone(i, h, CALL(C_SignInit, h, &mech, pri)) != CKR_OK)
            return;
        // Room for the larger kind: a 2048-bit RSA signature takes 256 bytes, an SM2 one 64. The
        // length is cut to the real one after signing.
        Bytes sig(256);
        CK_ULONG len = sig.size();
        if (Gone(i, h, CALL(C_Sign, h, data.data(), data.size(), sig.data(), &len)) != CKR_OK)
            return;
        sig.resize(len);
        ++signatures;
        if (Gone(i, h, CALL(C_VerifyInit, h, &mech, pub)) == CKR_OK) {
            // Calls f directly, since the codes accepted here are fewer than in kExpected. A
            // thread reaches this only after its own C_VerifyInit succeeded, and another thread's
            // C_VerifyInit is refused while that operation is active, so a missing operation would
            // be a real error.
            CK_RV rv = Gone(i, h, f->C_Verify(h, data.data(), data.size(), sig.data(), sig.size()));
            // Only a session or key that went may stop it.
            if (rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID && rv != CKR_SESSION_CLOSED &&
                rv != CKR_DEVICE_REMOVED && rv != CKR_TOKEN_NOT_PRESENT)
                Note("C_Verify of a fresh signature", rv);
        }
        // Taken only now, because Note above locks the same mutex. The cap bounds the memory and
        // the later OpenSSL work; signatures goes on counting past it.
        std::lock_guard<std::mutex> g(lock);
        if (made.size() < 400)
            made.push_back({key * 2 + sm2, sm2, data, sig});
    }

    void DataObject(int i, CK_SESSION_HANDLE h, int thread, int n)
    {
        // Thread and step make the label unique within the run, so a label in cut points to one
        // creation only.
        std::string label = "data-" + std::to_string(thread) + "-" + std::to_string(n);
        Bytes value = DataValue(label);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_PRIVATE, n % 2 ? &kTrue : &kFalse, 1},
                            {CKA_LABEL, label.data(), label.size()},
                            {CKA_APPLICATION, const_cast<char*>(kDataApp.data()), kDataApp.size()},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE o = 0;
        CK_RV rv = f->C_CreateObject(h, t, 6, &o);
        // The token holds eight data files: with sixteen threads at it, it is full at times.
        if (rv != kFilesFull && Gone(i, h, Check("C_CreateObject", rv)) == CKR_OK) {
            Gone(i, h, CALL(C_DestroyObject, h, o));
        } else if (rv != kFilesFull) {
            std::lock_guard<std::mutex> g(lock);
            cut.insert(label);
        }
    }

    void Work(int thread)
    {
        // A fixed seed for each thread (1, 7920, 15839 and so on) repeats its sequence of draws;
        // how the threads interleave still differs from run to run.
        std::mt19937 rng(static_cast<unsigned>(thread * 7919 + 1));
        const auto end = std::chrono::steady_clock::now() + kRunTime;
        int n = 0;
        while (std::chrono::steady_clock::now() < end) {
            const int i = static_cast<int>(rng() % kSessions);
            CK_SESSION_HANDLE h = Session(i);
            if (!h) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            ++n;
            switch (rng() % 20) {
            case 0:
            case 1:
            case 2: Gone(i, h, CALL(C_Login, h, CKU_USER, P(kUser), kUser.size())); break;
            case 3: Gone(i, h, CALL(C_Logout, h)); break;
            case 4:
            case 5: {
                CK_OBJECT_CLASS cls = rng() % 2 ? CKO_PRIVATE_KEY : CKO_DATA;
                CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
                Find(i, h, &t, 1);
                break;
            }
            case 6:
            case 7:
            case 8:
            case 9: SignAndVerify(i, h, true, rng); break;
            case 10:
            case 11: SignAndVerify(i, h, false, rng); break;
            case 12:
            case 13:
            case 14:
            case 15: DataObject(i, h, thread, n); break;
            case 16: {
                CK_SESSION_INFO info;
                Gone(i, h, CALL(C_GetSessionInfo, h, &info));
                CK_TOKEN_INFO ti;
                CALL(C_GetTokenInfo, slots[i / 2], &ti);
                break;
            }
            case 17:
                if (rng() % 8 == 0) {
                    Check("C_CloseAllSessions", f->C_CloseAllSessions(slots[i / 2]));
                    // C_CloseAllSessions ends both places of the slot, but only this one is
                    // forgotten here. The other keeps its old handle until a call on it comes back
                    // invalid and passes through Gone.
                    Gone(i, h, CKR_SESSION_HANDLE_INVALID);
                }
                break;
            default:
                // On CKR_OK, Gone leaves the place as it is. The closed handle therefore stays in
                // use until some call answers CKR_SESSION_HANDLE_INVALID, which gives the module
                // stale handles to deal with.
                Gone(i, h, CALL(C_CloseSession, h));
                break;
            }
            // The second key is pulled out and put back now and then, the
            // first time early (a sanitizer build on a loaded machine gets
            // through few steps in the run time).
            if (thread == 0 && n % 40 == 3) {
                std::lock_guard<std::mutex> g(plug);
                EXPECT_EQ(m.Ctl("remove key2"), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(m.Ctl("insert key2"), 0);
                ++removals;
            }
        }
    }

    // Every data object left is whole; they all go.
    void CheckDataObjects(CK_SLOT_ID slot)
    {
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        // Without a login the search would leave out the private objects made at odd steps. The
        // login belongs to the token rather than the session, hence the second code accepted.
        CK_RV rv = f->C_Login(h, CKU_USER, P(kUser), kUser.size());
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
        ASSERT_EQ(f->C_FindObjectsInit(h, &t, 1), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all(4096);
        CK_ULONG count = 0;
        ASSERT_EQ(f->C_FindObjects(h, all.data(), all.size(), &count), CKR_OK);
        ASSERT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        all.resize(count);
        for (CK_OBJECT_HANDLE o : all) {
            char label[64] = {}, app[32] = {};
            Bytes value(256);
            // One byte less than each zeroed array, so the text stays terminated when label is
            // printed below.
            CK_ATTRIBUTE a[] = {{CKA_LABEL, label, sizeof label - 1},
                                {CKA_APPLICATION, app, sizeof app - 1},
                                {CKA_VALUE, value.data(), value.size()}};
            ASSERT_EQ(f->C_GetAttributeValue(h, o, a, 3), CKR_OK) << o;
            value.resize(a[2].ulValueLen);
            const std::string name(label, a[0].ulValueLen);
            // A wrong value is forgiven only where C_CreateObject reported a failure for that
            // label. An object from a failed call that turns out whole takes the other branch and
            // is checked like the rest. cut is read without the mutex, as the workers have been
            // joined.
            if (value != DataValue(name) && cut.count(name)) {
                ++halfMade;
            } else {
                EXPECT_EQ(std::string(app, a[1].ulValueLen), kDataApp) << name;
                EXPECT_EQ(value, DataValue(name)) << name;
            }
            EXPECT_EQ(f->C_DestroyObject(h, o), CKR_OK) << label;
        }
        ASSERT_EQ(f->C_FindObjectsInit(h, &t, 1), CKR_OK);
        ASSERT_EQ(f->C_FindObjects(h, all.data(), all.size(), &count), CKR_OK);
        EXPECT_EQ(count, 0u);
        ASSERT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
    }

    Module m;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SLOT_ID slots[2] = {};
    zdtest::Pkey publics[4];
    std::atomic<CK_SESSION_HANDLE> sessions[kSessions];
    // One for each place, so reopening one session does not hold up threads that need another.
    std::mutex reopen[kSessions];
    // lock guards unexpected, cut and made while the workers run. plug is held across a removal
    // and the insertion after it.
    std::mutex lock, plug;
    std::map<std::string, int> unexpected;
    // Labels whose creation failed: the key may have gone between the
    // file's record and its value, and a key that is gone cannot have the
    // file deleted either.
    std::set<std::string> cut;
    int halfMade = 0;
    std::vector<Signed> made;
    std::atomic<int> signatures{0}, removals{0};
    ULONG baseHandles = 0;
};

bool OsslRsaVerify(EVP_PKEY* key, const Bytes& data, const Bytes& sig)
{
    std::unique_ptr<EVP_MD_CTX, zdtest::MdCtxFree> md(EVP_MD_CTX_new());
    // Both calls must give exactly 1: OpenSSL can also report errors with negative values, which
    // would count as true. The RSA default padding, PKCS #1 v1.5, with SHA-256 matches
    // CKM_SHA256_RSA_PKCS.
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

}  // namespace

TEST_F(Stress, ThreadsOverSessionsOfTwoKeysWithOneComingAndGoing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] { Work(t); });
    // After the joins the results are read without locking.
    for (auto& t : threads)
        t.join();
    for (const auto& [what, times] : unexpected)
        ADD_FAILURE() << what << " (" << times << " times)";
    // Guards against an empty pass: a run that signed nothing or never pulled the key would
    // otherwise succeed without having tested much.
    EXPECT_GT(signatures.load(), 0);
    EXPECT_GT(removals.load(), 0);
    for (const Signed& s : made) {
        // The public values were read in SetUp, before the threads started, so this check does not
        // depend on the module's own verification.
        EVP_PKEY* key = publics[s.key].get();
        EXPECT_TRUE(s.sm2 ? OsslSm2Verify(key, kDefaultId, s.data, s.sig) : OsslRsaVerify(key, s.data, s.sig))
            << "key " << s.key;
    }
    Settle();
    EXPECT_EQ(OpenHandles(), baseHandles);
    for (CK_SLOT_ID slot : slots)
        ASSERT_NO_FATAL_FAILURE(CheckDataObjects(slot));
    RecordProperty("half_made_by_removal", halfMade);
    // The token keys came through whole.
    for (int k = 0; k < 2; ++k) {
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(f->C_OpenSession(slots[k], CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        CK_RV rv = f->C_Login(h, CKU_USER, P(kUser), kUser.size());
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
        for (bool sm2 : {false, true}) {
            // Place 0 only tells Gone which entry it may clear; the search itself runs on h, the
            // session of slot k.
            EXPECT_NE(FindKey(0, h, CKO_PRIVATE_KEY, PairLabel(k, sm2)), 0u);
            EXPECT_NE(FindKey(0, h, CKO_PUBLIC_KEY, PairLabel(k, sm2)), 0u);
        }
    }
    Settle();
    EXPECT_EQ(OpenHandles(), baseHandles);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(OpenHandles(), 0u);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

// The key is pulled out after a refresh, so that the next call that needs
// it finds its handle dead and cannot open it again; put back, object calls
// that reach the token answer (the session may have ended) instead of using
// the closed device.
TEST(ReopenFailed, ObjectCallsOnTheTokenAnswerCleanly)
{
    enum class Call { Create, Destroy, GetValue, SetLabel };
    // Each call gets a fresh Module, because only the first call after the key returns meets the
    // dead handle.
    for (Call call : {Call::Create, Call::Destroy, Call::GetValue, Call::SetLabel}) {
        SCOPED_TRACE(static_cast<int>(call));
        Module m;
        ASSERT_NO_FATAL_FAILURE(m.ReadyToken("Reopen"));
        CK_SESSION_HANDLE h = m.Open(true);
        ASSERT_EQ(m->C_Login(h, CKU_USER, P(kUser), kUser.size()), CKR_OK);
        std::string label = "data-1";
        Bytes value = DataValue(label);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_LABEL, label.data(), label.size()},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE o = 0;
        ASSERT_EQ(m->C_CreateObject(h, t, 4, &o), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        ASSERT_EQ(m.Ctl("remove key1"), 0);
        CK_BYTE random[8];
        // This must fail while the key is out: it is the call that runs into the dead handle.
        // Without it the key would be back before the module had noticed anything.
        EXPECT_NE(m->C_GenerateRandom(h, random, sizeof random), CKR_OK);
        ASSERT_EQ(m.Ctl("insert key1"), 0);
        // Enough for the value: "data-1" gives 6 + 40 = 46 bytes.
        Bytes got(64);
        CK_ATTRIBUTE a{CKA_VALUE, got.data(), got.size()};
        CK_ATTRIBUTE relabel{CKA_LABEL, label.data(), label.size()};
        CK_RV rv = CKR_OK;
        switch (call) {
        case Call::Create: rv = m->C_CreateObject(h, t, 4, &o); break;
        case Call::Destroy: rv = m->C_DestroyObject(h, o); break;
        case Call::GetValue: rv = m->C_GetAttributeValue(h, o, &a, 1); break;
        case Call::SetLabel: rv = m->C_SetAttributeValue(h, o, &relabel, 1); break;
        }
        // Success is not required, only a code that an application can act on. If the value is
        // given, though, it must be the right one.
        EXPECT_TRUE(kExpected.count(rv)) << rv;
        if (call == Call::GetValue && rv == CKR_OK) {
            got.resize(a.ulValueLen);
            EXPECT_EQ(got, value);
        }
    }
}
