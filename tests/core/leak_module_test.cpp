// A long run of operations through the module on a simulated key: finished
// ones, ones abandoned by closing their session and ones ended by a failing
// call (the module's or the device's) leave no device handle open.
#include "CryptoModule.h"
#include "skfsim_ext.h"

using namespace keytest;

namespace {

// ThreadSanitizer slows this run past half a minute: it does half of it.
// Under Wine every file access of the simulated key goes through Wine's
// server, minutes for the whole run: a twentieth of it there, which still
// catches a handle left behind per operation.
#if defined(__SANITIZE_THREAD__)
constexpr int kOperations = 5000;
#elif defined(_WIN32)
// A run of 500 never reaches step 999, so the check inside the loop does not fire here and the
// comparison after the loop is the one that counts. The round number i / 10 still goes from 0 to
// 49, enough for each case of the switches below.
constexpr int kOperations = 500;
#else
constexpr int kOperations = 10000;
#endif

// Counts handles open on the simulated device, not PKCS#11 sessions. What the module holds for its
// own open sessions is in the number too, so the tests compare it with a count taken earlier and
// expect zero only after C_Finalize.
ULONG OpenHandles()
{
    ULONG n = 0;
    EXPECT_EQ(SKFEX_SimOpenHandles(&n), SAR_OK);
    return n;
}

// Keys and two reference signatures are made once per test and shared by the steps, which mostly
// work in the one session s. A step must therefore leave s with no operation running, or the next
// Init there fails.
class Leaks : public CryptoModule {
protected:
    void SetUp() override
    {
        // The base goes first: the lines after it need its session and function list. The wrapper
        // macro is needed because a failed ASSERT returns only from the function it stands in.
        ASSERT_NO_FATAL_FAILURE(CryptoModule::SetUp());
        ASSERT_EQ(m.Ctl("ssf33 key1 on"), 0);
        ASSERT_NO_FATAL_FAILURE(MakePair(CKM_SM2_KEY_PAIR_GEN, "leak-sm2", sm2Pub, sm2Pri));
        ASSERT_NO_FATAL_FAILURE(MakePair(CKM_RSA_PKCS_KEY_PAIR_GEN, "leak-rsa", rsaPub, rsaPri));
        aes = SecretKey(CKK_AES, Pattern(16, 1));
        des = SecretKey(CKK_DES, Pattern(8, 2));
        ssf33 = SecretKey(CKK_SSF33, Pattern(16, 3));
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE kt = CKK_AES;
        Bytes value = Pattern(16, 5);
        // The key wraps itself, so it must allow wrapping and unwrapping and be extractable as
        // well. It is a session object and goes with the session s. The count passed below has to
        // match these eight entries.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_KEY_TYPE, &kt, sizeof kt},
                            {CKA_VALUE, value.data(), value.size()}, {CKA_WRAP, &kTrue, 1},
                            {CKA_UNWRAP, &kTrue, 1},               {CKA_EXTRACTABLE, &kTrue, 1},
                            {CKA_SENSITIVE, &kFalse, 1},           {CKA_TOKEN, &kFalse, 1}};
        ASSERT_EQ(f->C_CreateObject(s, t, 8, &wrapper), CKR_OK);
        // Verification steps reuse these two signatures over the whole of data, so they need no
        // new private key operation. The sizes checked are two 32-byte numbers for SM2 and a
        // 2048-bit modulus for RSA.
        sm2Sig = Sign(s, CKM_SM2_SM3_SIGN_VERIFY, sm2Pri, data);
        rsaSig = Sign(s, CKM_SHA256_RSA_PKCS, rsaPri, data);
        ASSERT_EQ(sm2Sig.size(), 64u);
        ASSERT_EQ(rsaSig.size(), 256u);
    }
    // A step that stops between arming a fault and the call meant to use it up would leave the
    // fault armed in the simulator.
    void TearDown() override { SKFEX_SimClearFaults(); }

    // Encrypts in two parts (each sized first) and decrypts in one.
    void CipherRoundTrip(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, size_t block)
    {
        Bytes iv = Pattern(block, 4);
        // ECB takes no parameter, so the IV is passed for the two CBC mechanisms alone. The
        // mechanism points into iv, which has to live until C_DecryptInit has read it again.
        bool cbc = type == CKM_AES_CBC_PAD || type == CKM_SSF33_CBC;
        CK_MECHANISM mech{type, cbc ? iv.data() : nullptr, cbc ? iv.size() : 0};
        // Four whole blocks, since DES ECB and SSF33 CBC do not pad: 64 bytes for a block of 16,
        // 32 for one of 8. Padded AES grows from 64 to 80 bytes, well within the 256 of the
        // output.
        Bytes in(data.begin(), data.begin() + static_cast<long>(block * 4)), out(256), back(256);
        ASSERT_EQ(f->C_EncryptInit(s, &mech, key), CKR_OK);
        CK_ULONG n = 0, total = 0;
        // Asking for the size must not take the input in: the same five bytes are sent again next,
        // and would otherwise be encrypted twice and spoil the comparison at the end. Five is less
        // than a block, so they must be carried over to the second part.
        ASSERT_EQ(f->C_EncryptUpdate(s, in.data(), 5, nullptr, &n), CKR_OK);
        n = out.size();
        ASSERT_EQ(f->C_EncryptUpdate(s, in.data(), 5, out.data(), &n), CKR_OK);
        total = n;
        n = out.size() - total;
        ASSERT_EQ(f->C_EncryptUpdate(s, in.data() + 5, in.size() - 5, out.data() + total, &n), CKR_OK);
        total += n;
        // The size query for the last part must leave the operation running, or the real
        // C_EncryptFinal after it would find none.
        ASSERT_EQ(f->C_EncryptFinal(s, nullptr, &n), CKR_OK);
        n = out.size() - total;
        ASSERT_EQ(f->C_EncryptFinal(s, out.data() + total, &n), CKR_OK);
        total += n;
        ASSERT_EQ(f->C_DecryptInit(s, &mech, key), CKR_OK);
        n = back.size();
        ASSERT_EQ(f->C_Decrypt(s, out.data(), total, back.data(), &n), CKR_OK);
        ASSERT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(n)), in);
    }

    void Digest(CK_MECHANISM_TYPE type)
    {
        CK_MECHANISM mech{type, nullptr, 0};
        Bytes out(32);
        CK_ULONG n = out.size();
        ASSERT_EQ(f->C_DigestInit(s, &mech), CKR_OK);
        ASSERT_EQ(f->C_Digest(s, data.data(), data.size(), out.data(), &n), CKR_OK);
    }

    // The wrapping key wraps itself (sized first), the unwrapped copy goes.
    void WrapAndUnwrap()
    {
        CK_MECHANISM mech{CKM_AES_ECB, nullptr, 0};
        CK_ULONG n = 0;
        // With no output buffer the call reports the length needed in n, which sizes the buffer of
        // the second call and stays the length handed to C_UnwrapKey.
        ASSERT_EQ(f->C_WrapKey(s, &mech, wrapper, wrapper, nullptr, &n), CKR_OK);
        Bytes wrapped(n);
        ASSERT_EQ(f->C_WrapKey(s, &mech, wrapper, wrapper, wrapped.data(), &n), CKR_OK);
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE kt = CKK_AES;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_TOKEN, &kFalse, 1}};
        CK_OBJECT_HANDLE copy = 0;
        ASSERT_EQ(f->C_UnwrapKey(s, &mech, wrapper, wrapped.data(), n, t, 3, &copy), CKR_OK);
        // The unwrapped key is a session object of s, which stays open for the whole run; without
        // this, each pass would leave one more key behind.
        ASSERT_EQ(f->C_DestroyObject(s, copy), CKR_OK);
    }

    // An operation started (and fed) in a session of its own, which then closes.
    void AbandonByClosing(int kind)
    {
        // A separate session, because closing s would take the wrapping key with it. Read-only is
        // enough: the keys are used here, not created.
        CK_SESSION_HANDLE b = Open(false);
        CK_MECHANISM sm3{CKM_SM3, nullptr, 0}, sm2{CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
        CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0}, ecb{CKM_AES_ECB, nullptr, 0};
        switch (kind % 6) {
        case 0:
            ASSERT_EQ(f->C_DigestInit(b, &sm3), CKR_OK);
            ASSERT_EQ(f->C_DigestUpdate(b, data.data(), 10), CKR_OK);
            break;
        case 1:
            ASSERT_EQ(f->C_SignInit(b, &sm2, sm2Pri), CKR_OK);
            ASSERT_EQ(f->C_SignUpdate(b, data.data(), 10), CKR_OK);
            break;
        case 2:
            ASSERT_EQ(f->C_VerifyInit(b, &rsa, rsaPub), CKR_OK);
            ASSERT_EQ(f->C_VerifyUpdate(b, data.data(), 10), CKR_OK);
            break;
        case 3: {
            Bytes out(64);
            CK_ULONG n = out.size();
            ASSERT_EQ(f->C_EncryptInit(b, &ecb, aes), CKR_OK);
            // Twenty bytes are one AES block and four more, so the session closes with a partial
            // block still waiting in the cipher.
            ASSERT_EQ(f->C_EncryptUpdate(b, data.data(), 20, out.data(), &n), CKR_OK);
            break;
        }
        case 4: {  // a short buffer keeps the operations going
            Bytes out(8);
            CK_ULONG n = out.size();
            ASSERT_EQ(f->C_SignInit(b, &sm2, sm2Pri), CKR_OK);
            ASSERT_EQ(f->C_Sign(b, data.data(), data.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
            // The refused C_Sign has put the length it needs, 64, into n. Left so, it would tell
            // C_Digest that the 8-byte buffer is large enough for 32 bytes of hash.
            n = out.size();
            ASSERT_EQ(f->C_DigestInit(b, &sm3), CKR_OK);
            ASSERT_EQ(f->C_Digest(b, data.data(), data.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
            break;
        }
        default:  // all four kinds at once in one session
            // Nothing is fed to these four, so closing has to release what the Init calls alone
            // have set up.
            ASSERT_EQ(f->C_DigestInit(b, &sm3), CKR_OK);
            ASSERT_EQ(f->C_SignInit(b, &sm2, sm2Pri), CKR_OK);
            ASSERT_EQ(f->C_VerifyInit(b, &sm2, sm2Pub), CKR_OK);
            ASSERT_EQ(f->C_DecryptInit(b, &ecb, aes), CKR_OK);
            break;
        }
        ASSERT_EQ(f->C_CloseSession(b), CKR_OK);
    }

    // An operation that a failing call ends; the next call finds none.
    void AbandonByFailure(int kind)
    {
        // These cases run in the shared session s. Each ends with a call that must answer
        // CKR_OPERATION_NOT_INITIALIZED, which proves that the failure itself ended the operation,
        // with no Final or Cancel from the caller.
        Bytes out(512);
        CK_ULONG n = out.size();
        CK_MECHANISM sm3{CKM_SM3, nullptr, 0}, sm2{CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
        CK_MECHANISM raw{CKM_SM2_SIGN_VERIFY, nullptr, 0}, ecb{CKM_AES_ECB, nullptr, 0};
        Bytes iv = Pattern(16, 9);
        CK_MECHANISM cbc{CKM_SSF33_CBC, iv.data(), iv.size()};
        switch (kind % 8) {
        case 0:  // no whole block
            ASSERT_EQ(f->C_EncryptInit(s, &ecb, aes), CKR_OK);
            ASSERT_NE(f->C_Encrypt(s, data.data(), 15, out.data(), &n), CKR_OK);
            ASSERT_EQ(f->C_Encrypt(s, data.data(), 16, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
            break;
        case 1:  // no such key to digest
            ASSERT_EQ(f->C_DigestInit(s, &sm3), CKR_OK);
            ASSERT_EQ(f->C_DigestUpdate(s, data.data(), 10), CKR_OK);
            ASSERT_EQ(f->C_DigestKey(s, 0x7777), CKR_OBJECT_HANDLE_INVALID);
            ASSERT_EQ(f->C_DigestFinal(s, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
            break;
        case 2:  // a raw SM2 value of 31 bytes
            ASSERT_EQ(f->C_SignInit(s, &raw, sm2Pri), CKR_OK);
            ASSERT_EQ(f->C_Sign(s, data.data(), 31, out.data(), &n), CKR_DATA_LEN_RANGE);
            ASSERT_EQ(f->C_SignFinal(s, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
            break;
        case 3:  // the device's hash fails in a hashed signature
            ASSERT_EQ(f->C_SignInit(s, &sm2, sm2Pri), CKR_OK);
            // Armed after C_SignInit so that the start succeeds, and for one call, so that
            // C_SignUpdate uses it up and later steps meet a working device.
            ASSERT_EQ(SKFEX_SimSetFault("SKF_DigestUpdate", SAR_FAIL, 1), SAR_OK);
            ASSERT_NE(f->C_SignUpdate(s, data.data(), 10), CKR_OK);
            ASSERT_EQ(f->C_SignFinal(s, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
            break;
        case 4:  // the device's signature fails
            ASSERT_EQ(f->C_SignInit(s, &sm2, sm2Pri), CKR_OK);
            ASSERT_EQ(SKFEX_SimSetFault("SKF_ECCSignData", SAR_FAIL, 1), SAR_OK);
            ASSERT_NE(f->C_Sign(s, data.data(), data.size(), out.data(), &n), CKR_OK);
            ASSERT_EQ(f->C_SignFinal(s, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
            break;
        case 5:  // the device's cipher fails half way
            ASSERT_EQ(f->C_EncryptInit(s, &cbc, ssf33), CKR_OK);
            ASSERT_EQ(f->C_EncryptUpdate(s, data.data(), 32, out.data(), &n), CKR_OK);
            ASSERT_EQ(SKFEX_SimSetFault("SKF_EncryptUpdate", SAR_FAIL, 1), SAR_OK);
            // The first part wrote its output length, at most 32, into n; the full size is put
            // back so that the device's error is what fails the call, not a short buffer.
            n = out.size();
            ASSERT_NE(f->C_EncryptUpdate(s, data.data(), 32, out.data(), &n), CKR_OK);
            ASSERT_EQ(f->C_EncryptFinal(s, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
            break;
        case 6: {  // the key goes half way
            // A key of its own, as it is destroyed under the running operation and aes is still
            // needed by other steps.
            CK_OBJECT_HANDLE key = SecretKey(CKK_AES, Pattern(16, kind));
            ASSERT_EQ(f->C_EncryptInit(s, &ecb, key), CKR_OK);
            ASSERT_EQ(f->C_EncryptUpdate(s, data.data(), 20, out.data(), &n), CKR_OK);
            ASSERT_EQ(f->C_DestroyObject(s, key), CKR_OK);
            n = out.size();
            ASSERT_EQ(f->C_EncryptFinal(s, out.data(), &n), CKR_KEY_HANDLE_INVALID);
            ASSERT_EQ(f->C_EncryptFinal(s, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
            break;
        }
        default:  // a signature that does not match, in parts
            ASSERT_EQ(f->C_VerifyInit(s, &sm2, sm2Pub), CKR_OK);
            // The signature covers 100 bytes and 99 are fed, so the check runs to its end and
            // fails on the content, not on a malformed signature.
            ASSERT_EQ(f->C_VerifyUpdate(s, data.data(), 99), CKR_OK);
            ASSERT_NE(f->C_VerifyFinal(s, sm2Sig.data(), sm2Sig.size()), CKR_OK);
            ASSERT_EQ(f->C_VerifyFinal(s, sm2Sig.data(), sm2Sig.size()), CKR_OPERATION_NOT_INITIALIZED);
            break;
        }
    }

    // The last digit of i picks the operation and the tens, kind, pick its variant. Step 27 has
    // digit 7 and kind 2, so it runs failure case 2 * 2 + 0 = 4, the failing device signature;
    // step 28 runs case 5.
    void Step(int i)
    {
        const int kind = i / 10;
        switch (i % 10) {
        case 0: ASSERT_EQ(Sign(s, CKM_SM2_SM3_SIGN_VERIFY, sm2Pri, data).size(), 64u); break;
        case 1: ASSERT_EQ(Verify(CKM_SM2_SM3_SIGN_VERIFY, sm2Pub, data, sm2Sig), CKR_OK); break;
        case 2:
            if (kind % 3 == 2) {
                ASSERT_NO_FATAL_FAILURE(WrapAndUnwrap());
            } else {
                ASSERT_NO_FATAL_FAILURE(Digest(kind % 3 ? CKM_SM3 : CKM_SHA256));
            }
            break;
        case 3: ASSERT_NO_FATAL_FAILURE(CipherRoundTrip(CKM_AES_CBC_PAD, aes, 16)); break;
        case 4: ASSERT_NO_FATAL_FAILURE(CipherRoundTrip(CKM_DES_ECB, des, 8)); break;
        case 5: ASSERT_NO_FATAL_FAILURE(CipherRoundTrip(CKM_SSF33_CBC, ssf33, 16)); break;
        case 6:
            // RSA signatures are the slowest: one every 200 steps; verifications
            // and SM2 cipher texts otherwise.
            if (kind % 2) {
                ASSERT_EQ(Verify(CKM_SHA256_RSA_PKCS, rsaPub, data, rsaSig), CKR_OK);
            } else {
                // SM2 encryption is randomised, so there is no fixed cipher text to compare with;
                // the text is encrypted with the public key and has to come back through the
                // private one.
                ASSERT_EQ(Crypt(false, CKM_SM2_CRYPT, sm2Pri, Crypt(true, CKM_SM2_CRYPT, sm2Pub, Pattern(20))),
                          Pattern(20));
            }
            if (kind % 20 == 0) {
                ASSERT_EQ(Sign(s, CKM_SHA256_RSA_PKCS, rsaPri, data).size(), 256u);
            }
            break;
        case 7:
        // Digits 7 and 8 give the even and the odd failure case of a round, so four rounds, 40
        // steps, go through all eight.
        case 8: ASSERT_NO_FATAL_FAILURE(AbandonByFailure(kind * 2 + i % 10 - 7)); break;
        default: ASSERT_NO_FATAL_FAILURE(AbandonByClosing(kind)); break;
        }
    }

    Bytes data = Pattern(100, 7);
    CK_OBJECT_HANDLE sm2Pub = 0, sm2Pri = 0, rsaPub = 0, rsaPri = 0, aes = 0, des = 0, ssf33 = 0, wrapper = 0;
    Bytes sm2Sig, rsaSig;
};

}  // namespace

TEST_F(Leaks, ManyOperationsLeaveNoDeviceHandleOpen)
{
    // Taken after SetUp, so handles the module keeps for its session and keys belong to the
    // starting count.
    const ULONG before = OpenHandles();
    for (int i = 0; i < kOperations; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(Step(i));
        // A leak shows early: each round of 1000 comes back to the start.
        if (i % 1000 == 999) {
            ASSERT_EQ(OpenHandles(), before);
        }
    }
    EXPECT_EQ(OpenHandles(), before);
}

TEST_F(Leaks, ClosingAllSessionsAndFinalizingEndRunningOperations)
{
    const ULONG before = OpenHandles();
    std::vector<CK_SESSION_HANDLE> sessions;
    for (int i = 0; i < 3; ++i) {
        CK_SESSION_HANDLE b = Open(false);
        CK_MECHANISM sm3{CKM_SM3, nullptr, 0}, sm2{CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0}, ecb{CKM_AES_ECB, nullptr, 0};
        ASSERT_EQ(f->C_DigestInit(b, &sm3), CKR_OK);
        ASSERT_EQ(f->C_SignInit(b, &sm2, sm2Pri), CKR_OK);
        ASSERT_EQ(f->C_VerifyInit(b, &sm2, sm2Pub), CKR_OK);
        ASSERT_EQ(f->C_EncryptInit(b, &ecb, aes), CKR_OK);
        sessions.push_back(b);
    }
    // Shows that the twelve running operations do hold device handles; without it the checks below
    // could pass with nothing to release.
    ASSERT_GT(OpenHandles(), before);
    ASSERT_EQ(f->C_CloseAllSessions(1), CKR_OK);
    // The fixture's own session went too: fewer than at the start.
    EXPECT_LT(OpenHandles(), before);
    s = Open(true);
    EXPECT_EQ(OpenHandles(), before);
    // Closing the last session logged the user out, and the session objects went too, so the login
    // is repeated and a new AES key made.
    ASSERT_EQ(f->C_Login(s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    CK_MECHANISM sm3{CKM_SM3, nullptr, 0}, ecb{CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(f->C_DigestInit(s, &sm3), CKR_OK);
    CK_OBJECT_HANDLE key = SecretKey(CKK_AES, Pattern(16, 1));
    ASSERT_EQ(f->C_EncryptInit(s, &ecb, key), CKR_OK);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // Zero, not the starting count: with a digest and an encryption still running, C_Finalize has
    // to give back the session's and the device's own handles as well.
    EXPECT_EQ(OpenHandles(), 0u);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}
