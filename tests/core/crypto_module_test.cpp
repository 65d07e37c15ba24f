// Signing, verification, encryption and decryption through the module on a
// simulated key, checked against OpenSSL; two threads signing at once.
#include <openssl/rsa.h>

#include <thread>

#include "CryptoModule.h"
#include "Sm2Check.h"

using namespace keytest;

namespace {

// Runs PKCS#11 signing, encryption and key wrapping through the module and holds the results
// against OpenSSL, using public keys rebuilt from attributes the module reports. The helpers here
// compute the OpenSSL side; the tests create keys in the fixture's session, start an operation
// with its Init call and then feed it data. Operation state belongs to a session, so the tests
// with two signers open a session for each, while one key handle serves both. Expected failures
// are checked as closely as successes, including that a failed operation leaves the session ready
// for the next Init.
bool OsslRsaVerify(EVP_PKEY* key, const Bytes& data, const Bytes& sig)
{
    std::unique_ptr<EVP_MD_CTX, zdtest::MdCtxFree> md(EVP_MD_CTX_new());
    EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key);
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

}  // namespace

TEST_F(CryptoModule, RsaSignaturesAndCipherTextsMeetOpenSsl)
{
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_NO_FATAL_FAILURE(MakePair(CKM_RSA_PKCS_KEY_PAIR_GEN, "rsa", pub, pri));
    // Built from the attributes of the generated object, so a wrong modulus or exponent in them
    // also fails the OpenSSL check below.
    zdtest::Pkey key = RsaPublic(Get(pub, CKA_MODULUS), Get(pub, CKA_PUBLIC_EXPONENT));
    ASSERT_NE(key, nullptr);
    Bytes data = Pattern(1000);
    Bytes sig = Sign(s, CKM_SHA256_RSA_PKCS, pri, data);
    EXPECT_TRUE(OsslRsaVerify(key.get(), data, sig));
    EXPECT_EQ(Verify(CKM_SHA256_RSA_PKCS, pub, data, sig), CKR_OK);
    // Flipping one bit keeps the length valid, so the refusal comes from the signature's value;
    // the same XOR further down restores it.
    sig[10] ^= 1;
    EXPECT_EQ(Verify(CKM_SHA256_RSA_PKCS, pub, data, sig), CKR_SIGNATURE_INVALID);
    sig[10] ^= 1;
    // The failed verification ended; the next one starts at once.
    EXPECT_EQ(Verify(CKM_SHA256_RSA_PKCS, pub, data, sig), CKR_OK);

    Bytes msg = Pattern(100, 5);
    // The inner call encrypts with the public key, the outer one decrypts with the private key.
    // PKCS #1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus holds up to 245 and the
    // 100 here fit.
    EXPECT_EQ(Crypt(false, CKM_RSA_PKCS, pri, Crypt(true, CKM_RSA_PKCS, pub, msg)), msg);
    zdtest::PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    Bytes c(256);
    // Holds the capacity going in and the written length coming out; 256 matches the modulus size
    // that the wrapping test also expects.
    size_t clen = c.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), c.data(), &clen, msg.data(), msg.size()), 1);
    EXPECT_EQ(Crypt(false, CKM_RSA_PKCS, pri, c), msg);
}

// Signatures are checked in both directions: the module signs and OpenSSL verifies, then OpenSSL
// signs and the module verifies with an imported public key.
TEST_F(CryptoModule, Sm2SignaturesAndCipherTextsMeetOpenSsl)
{
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_NO_FATAL_FAILURE(MakePair(CKM_SM2_KEY_PAIR_GEN, "sm2", pub, pri));
    zdtest::Pkey key = Sm2Public(Get(pub, CKA_SM2_X), Get(pub, CKA_SM2_Y));
    ASSERT_NE(key, nullptr);
    Bytes data = Pattern(333);
    Bytes sig = Sign(s, CKM_SM2_SM3_SIGN_VERIFY, pri, data);
    EXPECT_TRUE(OsslSm2Verify(key.get(), kDefaultId, data, sig));
    EXPECT_EQ(Verify(CKM_SM2_SM3_SIGN_VERIFY, pub, data, sig), CKR_OK);

    Bytes msg = Pattern(150, 3);
    Bytes c = Crypt(true, CKM_SM2_CRYPT, pub, msg);
    // 150 message bytes plus 97: an uncompressed curve point takes 65 and an SM3 digest 32.
    EXPECT_EQ(c.size(), 247u);
    EXPECT_EQ(Crypt(false, CKM_SM2_CRYPT, pri, c), msg);

    // OpenSSL's signature verifies through a public key made from its point.
    zdtest::Sm2Key theirs = zdtest::NewSm2Key();
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE kt = CKK_SM2;
    // The coordinates go in as separate 32-byte values. The count of 6 passed to C_CreateObject
    // must follow this list.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},    {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_SM2_X, theirs.pub.x, 32},     {CKA_SM2_Y, theirs.pub.y, 32},
                        {CKA_VERIFY, &kTrue, 1},           {CKA_TOKEN, &kFalse, 1}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(f->C_CreateObject(s, t, 6, &h), CKR_OK);
    Bytes theirSig = zdtest::SignMessage(theirs, kDefaultId, data);
    EXPECT_EQ(Verify(CKM_SM2_SM3_SIGN_VERIFY, h, data, theirSig), CKR_OK);
    // Here the message changes and the signature stays intact. The expected result is a specific
    // code in the vendor-defined range, not the CKR_SIGNATURE_INVALID of the RSA test.
    data[0] ^= 1;
    EXPECT_EQ(Verify(CKM_SM2_SM3_SIGN_VERIFY, h, data, theirSig), 0x800003EDul);
}

TEST_F(CryptoModule, TwoThreadsSignWithOneKeyInTheirOwnSessions)
{
    // Threads call in: the library locks only when told so.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    // C_Finalize closed the earlier session and ended its login, so both are set up again before
    // the key pair is made.
    s = Open(true);
    ASSERT_EQ(f->C_Login(s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_NO_FATAL_FAILURE(MakePair(CKM_SM2_KEY_PAIR_GEN, "two", pub, pri));
    zdtest::Pkey key = Sm2Public(Get(pub, CKA_SM2_X), Get(pub, CKA_SM2_Y));
    CK_SESSION_HANDLE hs[2] = {Open(false), Open(false)};
    // The first failure of each thread: the step and its result.
    std::string failure[2];
    // Runs on both threads. They share the key handle and the OpenSSL key, but each writes to its
    // own failure slot, so the slots need no lock. A failure is stored as text and asserted on the
    // main thread after the joins.
    auto run = [&](int i) {
        CK_MECHANISM mech{CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
        for (int n = 0; n < 20 && failure[i].empty(); ++n) {
            // Thread 0 uses seeds 0 to 19 and thread 1 seeds 100 to 119, so no seed is used twice.
            Bytes data = Pattern(64, i * 100 + n);
            Bytes sig(64);
            CK_ULONG len = sig.size();
            // The initialisers run in order, and all four calls are made even if an early one
            // fails. The loop below keeps the first bad result: if C_SignInit fails, "step 0" is
            // recorded and the errors that follow from it are not.
            const CK_RV rvs[] = {f->C_SignInit(hs[i], &mech, pri), f->C_SignUpdate(hs[i], data.data(), 32),
                                 f->C_SignUpdate(hs[i], data.data() + 32, 32),
                                 f->C_SignFinal(hs[i], sig.data(), &len)};
            for (size_t k = 0; k < 4 && failure[i].empty(); ++k)
                if (rvs[k] != CKR_OK)
                    failure[i] = "step " + std::to_string(k) + " rv " + std::to_string(rvs[k]);
            // Catches a signature that was returned with CKR_OK but was mixed up with the other
            // thread's data.
            if (failure[i].empty() && !OsslSm2Verify(key.get(), kDefaultId, data, sig))
                failure[i] = "signature " + std::to_string(n);
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(failure[0], "");
    EXPECT_EQ(failure[1], "");
}

TEST_F(CryptoModule, DualFunctionUpdatesAreNotOffered)
{
    // No operation is started beforehand, so the module has to answer "not supported" rather than
    // complain about a missing Init.
    Bytes in = Pattern(16), out(64);
    CK_ULONG len = out.size();
    EXPECT_EQ(f->C_SignEncryptUpdate(s, in.data(), in.size(), out.data(), &len), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_DecryptVerifyUpdate(s, in.data(), in.size(), out.data(), &len), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_DigestEncryptUpdate(s, in.data(), in.size(), out.data(), &len), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_DecryptDigestUpdate(s, in.data(), in.size(), out.data(), &len), CKR_FUNCTION_NOT_SUPPORTED);
}

// Alternates every step between two sessions on a single thread, so hash state shared between
// sessions would spoil at least one signature without any race being involved.
TEST_F(CryptoModule, TwoSessionsInterleaveTheirSignatures)
{
    for (CK_MECHANISM_TYPE type : {CKM_SM2_KEY_PAIR_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN}) {
        SCOPED_TRACE(type);
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        ASSERT_NO_FATAL_FAILURE(MakePair(type, type == CKM_SM2_KEY_PAIR_GEN ? "i2" : "ir", pub, pri));
        CK_MECHANISM mech{type == CKM_SM2_KEY_PAIR_GEN ? CKM_SM2_SM3_SIGN_VERIFY : CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_SESSION_HANDLE a = Open(false), b = Open(false);
        // 256 bytes have room for either kind of signature, 64 bytes for SM2 or 256 for RSA. The
        // vectors are cut to the returned length afterwards, because Verify receives the whole
        // vector.
        Bytes da = Pattern(40, 1), db = Pattern(40, 2), sa(256), sb(256);
        CK_ULONG la = sa.size(), lb = sb.size();
        ASSERT_EQ(f->C_SignInit(a, &mech, pri), CKR_OK);
        ASSERT_EQ(f->C_SignInit(b, &mech, pri), CKR_OK);
        ASSERT_EQ(f->C_SignUpdate(a, da.data(), da.size()), CKR_OK);
        ASSERT_EQ(f->C_SignUpdate(b, db.data(), db.size()), CKR_OK);
        ASSERT_EQ(f->C_SignFinal(a, sa.data(), &la), CKR_OK);
        ASSERT_EQ(f->C_SignFinal(b, sb.data(), &lb), CKR_OK);
        sa.resize(la);
        sb.resize(lb);
        EXPECT_EQ(Verify(mech.mechanism, pub, da, sa), CKR_OK);
        EXPECT_EQ(Verify(mech.mechanism, pub, db, sb), CKR_OK);
    }
}

namespace {

// The unnamed namespace keeps this type apart from the CipherCase with different fields in
// cipher_module_test.cpp.
struct CipherCase {
    const char* openssl;
    CK_KEY_TYPE keyType;
    size_t keyLen;
    CK_MECHANISM_TYPE mech;
    size_t dataLen;  // a whole number of blocks where there is no padding
};
// The padded rows use lengths that are not whole blocks: 61 bytes grow to 64 with AES, and 45 grow
// to 48 with DES3.
const CipherCase kCipherCases[] = {
    {"AES-128-ECB", CKK_AES, 16, CKM_AES_ECB, 64},
    {"AES-128-CBC", CKK_AES, 16, CKM_AES_CBC, 64},
    {"AES-128-CBC", CKK_AES, 16, CKM_AES_CBC_PAD, 61},
    {"DES-EDE3-ECB", CKK_DES3, 24, CKM_DES3_ECB, 64},
    {"DES-EDE3-CBC", CKK_DES3, 24, CKM_DES3_CBC_PAD, 45},
};

// Padding follows from the mechanism, not from the OpenSSL name: "AES-128-CBC" serves both a
// padded and an unpadded row. A new padded mechanism has to be added to this condition.
Bytes OsslCipher(const CipherCase& c, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    Cipher cipher(EVP_CIPHER_fetch(nullptr, c.openssl, nullptr));
    return OsslEncrypt(cipher.get(), key, iv, in, c.mech == CKM_AES_CBC_PAD || c.mech == CKM_DES3_CBC_PAD);
}

}  // namespace

TEST_F(CryptoModule, BlockCiphersMatchOpenSsl)
{
    for (const CipherCase& c : kCipherCases) {
        SCOPED_TRACE(c.mech);
        Bytes key = Pattern(c.keyLen, 7), data = Pattern(c.dataLen, 3);
        size_t block = c.keyType == CKK_AES ? 16 : 8;
        // Anything but the two ECB mechanisms counts as CBC and gets an IV of one block; ECB
        // passes a null parameter of length 0.
        bool cbc = c.mech != CKM_AES_ECB && c.mech != CKM_DES3_ECB;
        Bytes iv = cbc ? Pattern(block, 11) : Bytes{};
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},     {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&c.keyType), sizeof c.keyType},
                            {CKA_VALUE, key.data(), key.size()}, {CKA_ENCRYPT, &kTrue, 1},
                            {CKA_DECRYPT, &kTrue, 1},          {CKA_TOKEN, &kFalse, 1}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(f->C_CreateObject(s, t, 6, &h), CKR_OK);
        CK_MECHANISM mech{c.mech, iv.empty() ? nullptr : iv.data(), iv.size()};
        Bytes want = OsslCipher(c, key, iv, data);

        ASSERT_EQ(f->C_EncryptInit(s, &mech, h), CKR_OK);
        Bytes out(256);
        CK_ULONG len = out.size();
        ASSERT_EQ(f->C_Encrypt(s, data.data(), data.size(), out.data(), &len), CKR_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), want);

        // Multi-part, the updates sized first.
        ASSERT_EQ(f->C_EncryptInit(s, &mech, h), CKR_OK);
        Bytes multi;
        // 13 divides neither block size, so parts straddle block borders: 64 bytes go in as 13,
        // 13, 13, 13 and 12. The module has to carry the remainder from one update to the next.
        for (size_t off = 0; off < data.size(); off += 13) {
            CK_ULONG part = std::min<size_t>(13, data.size() - off), n = 0;
            ASSERT_EQ(f->C_EncryptUpdate(s, data.data() + off, part, nullptr, &n), CKR_OK);
            Bytes chunk(n + 1);  // never a null buffer, which would only ask again
            ASSERT_EQ(f->C_EncryptUpdate(s, data.data() + off, part, chunk.data(), &n), CKR_OK);
            multi.insert(multi.end(), chunk.begin(), chunk.begin() + n);
        }
        // Asks for the size first, as the updates do. With padding the closing block has to come
        // from here, since the end of the input is not known earlier.
        len = 0;
        ASSERT_EQ(f->C_EncryptFinal(s, nullptr, &len), CKR_OK);
        Bytes last(len + 1);
        ASSERT_EQ(f->C_EncryptFinal(s, last.data(), &len), CKR_OK);
        multi.insert(multi.end(), last.begin(), last.begin() + len);
        EXPECT_EQ(multi, want);

        ASSERT_EQ(f->C_DecryptInit(s, &mech, h), CKR_OK);
        len = out.size();
        // Decrypts OpenSSL's cipher text rather than the module's own, so this direction is
        // checked independently.
        ASSERT_EQ(f->C_Decrypt(s, want.data(), want.size(), out.data(), &len), CKR_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), data);

        if (cbc) {
            // One byte short, 15 for AES or 7 for DES3, and refused by Init before any data is
            // passed.
            CK_MECHANISM shortIv{c.mech, iv.data(), iv.size() - 1};
            EXPECT_EQ(f->C_EncryptInit(s, &shortIv, h), CKR_MECHANISM_PARAM_INVALID);
        }
    }
}

TEST_F(CryptoModule, AFailedCipherEndsItsOperation)
{
    Bytes key = Pattern(16), data = Pattern(15), out(64);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_AES;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_VALUE, key.data(), 16},
                        {CKA_ENCRYPT, &kTrue, 1},      {CKA_TOKEN, &kFalse, 1}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(f->C_CreateObject(s, t, 5, &h), CKR_OK);
    CK_MECHANISM mech{CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(f->C_EncryptInit(s, &mech, h), CKR_OK);
    CK_ULONG len = out.size();
    // Fifteen bytes are no whole block.
    EXPECT_NE(f->C_Encrypt(s, data.data(), data.size(), out.data(), &len), CKR_OK);
    // The failed call may have changed len, so the capacity is restored. The next call then fails
    // for the missing operation and not for a small buffer.
    len = out.size();
    EXPECT_EQ(f->C_Encrypt(s, data.data(), data.size(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    // Would give CKR_OPERATION_ACTIVE if the failed operation were still open.
    EXPECT_EQ(f->C_EncryptInit(s, &mech, h), CKR_OK);
}

TEST_F(CryptoModule, SecretKeysWrapAndUnwrapWithAnRsaPair)
{
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_NO_FATAL_FAILURE(MakePair(CKM_RSA_PKCS_KEY_PAIR_GEN, "wrap", pub, pri));
    Bytes value = Pattern(16, 4);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_AES;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},        {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_VALUE, value.data(), value.size()}, {CKA_EXTRACTABLE, &kTrue, 1},
                        {CKA_SENSITIVE, &kFalse, 1},           {CKA_TOKEN, &kFalse, 1}};
    CK_OBJECT_HANDLE aes = 0, locked = 0;
    ASSERT_EQ(f->C_CreateObject(s, t, 6, &aes), CKR_OK);
    // Entry 3 is CKA_EXTRACTABLE, so the second key differs from the first in that flag alone.
    // Reordering the template would break this.
    t[3].pValue = &kFalse;
    ASSERT_EQ(f->C_CreateObject(s, t, 6, &locked), CKR_OK);

    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG len = 0;
    ASSERT_EQ(f->C_WrapKey(s, &mech, pub, aes, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 256u);
    Bytes wrapped(len);
    // One byte less than needed. The retry below passes len unchanged, so it also relies on the
    // module having written the required 256 back with CKR_BUFFER_TOO_SMALL.
    len = 255;
    EXPECT_EQ(f->C_WrapKey(s, &mech, pub, aes, wrapped.data(), &len), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(f->C_WrapKey(s, &mech, pub, aes, wrapped.data(), &len), CKR_OK);
    EXPECT_EQ(f->C_WrapKey(s, &mech, pub, locked, wrapped.data(), &len), CKR_KEY_UNEXTRACTABLE);

    // Gives no value or length, because both come from the unwrapped bytes. Extractable and not
    // sensitive, so that CKA_VALUE can be read back and compared.
    CK_ATTRIBUTE ut[] = {{CKA_CLASS, &cls, sizeof cls},      {CKA_KEY_TYPE, &kt, sizeof kt},
                         {CKA_EXTRACTABLE, &kTrue, 1},        {CKA_SENSITIVE, &kFalse, 1},
                         {CKA_TOKEN, &kFalse, 1}};
    CK_OBJECT_HANDLE back = 0;
    ASSERT_EQ(f->C_UnwrapKey(s, &mech, pri, wrapped.data(), wrapped.size(), ut, 5, &back), CKR_OK);
    EXPECT_EQ(Get(back, CKA_VALUE), value);
    EXPECT_EQ(Ulong(back, CKA_VALUE_LEN), 16u);

    CK_OBJECT_CLASS data = CKO_DATA;
    // Turns the class entry into one that does not fit a key. The last call starts at ut + 1
    // instead, which drops the class entirely and expects a different error.
    ut[0].pValue = &data;
    EXPECT_EQ(f->C_UnwrapKey(s, &mech, pri, wrapped.data(), wrapped.size(), ut, 5, &back),
              CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(f->C_UnwrapKey(s, &mech, pri, wrapped.data(), wrapped.size(), ut + 1, 4, &back),
              CKR_ATTRIBUTE_TYPE_INVALID);
}
