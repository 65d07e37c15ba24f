// Signing, verification, encryption and decryption of sessions on a token in
// memory whose private keys are OpenSSL keys; results checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <functional>
#include <string>
#include <vector>

#include "CryptoDev.h"
#include "Sm2Check.h"
#include "core/SessionObj.h"
#include "core/SlotTokenObj.h"
#include "objects/RSAKey.h"
#include "objects/SM2Key.h"

namespace {

using zdtest::Bytes;
// The same value keys the device's table and goes into the private object's CKA_OBJECT_INDEX in
// SetUp. The two must agree, because that index is what ties the listed object to its key. The
// last arguments, 1 and 2, keep the RSA and SM2 keys apart.
constexpr uint32_t kRsaIndex = objindex::Make(objindex::kSignPair, objindex::kPrivateKey, 1);
constexpr uint32_t kSm2Index = objindex::Make(objindex::kSignPair, objindex::kPrivateKey, 2);
// The ID the tests give OpenSSL when a session was started without a mechanism parameter. The
// session has to fall back on the same 16 bytes: the ID is hashed ahead of the message, so another
// one changes the value that is signed.
const std::string kDefaultId = "1234567812345678";

// Key pairs and the public parts that SetUp lists on the token. n is written at the full 256 bytes
// of a 2048-bit modulus, e at its shortest length, which is 3 bytes for the usual exponent 65537.
struct Keys {
    zdtest::Pkey rsa;
    Bytes n, e;
    zdtest::Sm2Key sm2 = zdtest::NewSm2Key();
    Keys() : rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}))
    {
        // Both start as null because EVP_PKEY_get_bn_param then allocates the number itself. The
        // caller owns the result, hence the BN_free calls below.
        BIGNUM *bn = nullptr, *be = nullptr;
        EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N, &bn);
        EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_E, &be);
        n = zdtest::BnToBytes(bn, 256);
        e = zdtest::BnToBytes(be, static_cast<size_t>(BN_num_bytes(be)));
        BN_free(bn);
        BN_free(be);
    }
};
// The keys are generated on the first call and kept until the process ends. The tests share them,
// so the pointers that SetUp stores in the device outlive each fixture.
const Keys& K()
{
    static Keys k;
    return k;
}

// Repeatable test data: byte i is i * 13 + seed modulo 256, so seed 1 gives 1, 14, 27 and so on. A
// shorter pattern is the start of a longer one with the same seed, and seeds 1 and 2 differ in
// every byte.
Bytes Pattern(size_t n, int seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 13 + seed);
    return b;
}

// A null result marks a mechanism that does not hash, and OsslRsaVerify branches on it.
// OsslRsaSign has no such branch, so it must be called with one of the two hashing mechanisms.
const EVP_MD* Md(CK_MECHANISM_TYPE m)
{
    return m == CKM_SHA1_RSA_PKCS ? EVP_sha1() : m == CKM_SHA256_RSA_PKCS ? EVP_sha256() : nullptr;
}

// OpenSSL's check of a PKCS#1 v1.5 signature: over the data's hash, or of
// the data itself for CKM_RSA_PKCS.
bool OsslRsaVerify(CK_MECHANISM_TYPE m, const Bytes& data, const Bytes& sig)
{
    // CKM_RSA_PKCS puts the caller's bytes into the padded block without a DigestInfo. The
    // signature is therefore opened with the public key, its padding removed, and the content
    // compared with the data.
    if (!Md(m)) {
        zdtest::PkeyCtx c(EVP_PKEY_CTX_new(K().rsa.get(), nullptr));
        EVP_PKEY_verify_recover_init(c.get());
        EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING);
        Bytes out(256);
        size_t n = out.size();
        if (EVP_PKEY_verify_recover(c.get(), out.data(), &n, sig.data(), sig.size()) != 1)
            return false;
        // n went in as the room and came back as the length of the recovered content, 51 for a
        // 51-byte input. Without the resize the comparison would include the unused tail.
        out.resize(n);
        return out == data;
    }
    std::unique_ptr<EVP_MD_CTX, zdtest::MdCtxFree> md(EVP_MD_CTX_new());
    // No padding is set here or in OsslRsaSign, since PKCS#1 v1.5 is what OpenSSL uses for an RSA
    // key by default.
    EVP_DigestVerifyInit(md.get(), nullptr, Md(m), nullptr, K().rsa.get());
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

Bytes OsslRsaSign(CK_MECHANISM_TYPE m, const Bytes& data)
{
    std::unique_ptr<EVP_MD_CTX, zdtest::MdCtxFree> md(EVP_MD_CTX_new());
    EVP_DigestSignInit(md.get(), nullptr, Md(m), nullptr, K().rsa.get());
    Bytes sig(256);
    size_t n = sig.size();
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &n, data.data(), data.size()), 1);
    return sig;
}

// RSA without padding with the private key: the raw block's signature.
Bytes OsslRsaRaw(const Bytes& block)
{
    // Decrypting without padding is the plain private-key power modulo n, which is the same
    // calculation as a raw signature. The block must be exactly 256 bytes and, read as a number,
    // below the modulus.
    zdtest::PkeyCtx c(EVP_PKEY_CTX_new(K().rsa.get(), nullptr));
    EVP_PKEY_decrypt_init(c.get());
    EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING);
    Bytes out(256);
    size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_decrypt(c.get(), out.data(), &n, block.data(), block.size()), 1);
    out.resize(n);
    return out;
}

// A failed decryption gives an empty vector, so a test that compares with non-empty data fails
// there without a check of its own. With RSA_NO_PADDING the result is the whole 256-byte block,
// leading zeros included.
Bytes OsslRsaDecrypt(const Bytes& c, int padding)
{
    zdtest::PkeyCtx ctx(EVP_PKEY_CTX_new(K().rsa.get(), nullptr));
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    Bytes out(256);
    size_t n = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, c.data(), c.size()) != 1)
        return {};
    out.resize(n);
    return out;
}

// Takes at most 245 bytes, the room PKCS#1 v1.5 leaves in a 256-byte block. The output needs no
// resize because an RSA cipher text is as long as the modulus.
Bytes OsslRsaEncrypt(const Bytes& m)
{
    zdtest::PkeyCtx ctx(EVP_PKEY_CTX_new(K().rsa.get(), nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    Bytes out(256);
    size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &n, m.data(), m.size()), 1);
    return out;
}


// Each test gets a new device, slot and session, with the four key objects listed anew, so a test
// may remove a key or change its attributes. Only the key material behind K() is shared.
class CryptoOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device gets plain pointers and K() keeps ownership. The private keys are reachable
        // through this table alone: the objects listed below carry public values and, for the
        // private ones, an index.
        dev.rsaKeys[kRsaIndex] = K().rsa.get();
        dev.sm2Keys[kSm2Index] = &K().sm2;
        s = Open();
        rsaPub = AddPublic(std::make_unique<CRSAPubKeyObj>(), CKA_MODULUS, K().n, CKA_PUBLIC_EXPONENT, K().e);
        rsaPri = AddPrivate(std::make_unique<CRSAPriKeyObj>(), kRsaIndex, CKA_MODULUS, K().n, CKA_PUBLIC_EXPONENT,
                            K().e);
        Bytes x(K().sm2.pub.x, K().sm2.pub.x + 32), y(K().sm2.pub.y, K().sm2.pub.y + 32);
        sm2Pub = AddPublic(std::make_unique<CSM2PubKeyObj>(), CKA_SM2_X, x, CKA_SM2_Y, y);
        sm2Pri = AddPrivate(std::make_unique<CSM2PriKeyObj>(), kSm2Index, CKA_SM2_X, x, CKA_SM2_Y, y);
    }
    std::unique_ptr<CSessionObj> Open()
    {
        std::unique_ptr<CSessionObj> session;
        EXPECT_EQ(slot.OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, session), CKR_OK);
        return session;
    }
    // Shared end of AddPublic and AddPrivate. It allows all six uses on either half of a pair, so
    // when a public key is refused for signing, the refusal comes from the kind of object and not
    // from a missing attribute. CKA_PRIVATE is cleared so that the tests need no login.
    CK_OBJECT_HANDLE List(std::unique_ptr<CKeyObject> key, CK_ATTRIBUTE_TYPE t1, const Bytes& v1,
                          CK_ATTRIBUTE_TYPE t2, const Bytes& v2)
    {
        EXPECT_EQ(key->SetAttribute(t1, v1.data(), v1.size()), CKR_OK);
        EXPECT_EQ(key->SetAttribute(t2, v2.data(), v2.size()), CKR_OK);
        for (CK_ATTRIBUTE_TYPE u : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_SIGN_RECOVER, CKA_VERIFY_RECOVER})
            key->SetBool(u, true);
        key->SetBool(CKA_PRIVATE, false);
        // Binding has to come before AddObject, which takes the key over; the local pointer is
        // empty after the move.
        key->Bind(&dev, &dev);
        return slot.AddObject(std::move(key))->Handle();
    }
    template <class T>
    CK_OBJECT_HANDLE AddPublic(std::unique_ptr<T> key, CK_ATTRIBUTE_TYPE t1, const Bytes& v1, CK_ATTRIBUTE_TYPE t2,
                               const Bytes& v2)
    {
        return List(std::move(key), t1, v1, t2, v2);
    }
    // The index is set while the key is still held here, since List gives it away to the slot.
    template <class T>
    CK_OBJECT_HANDLE AddPrivate(std::unique_ptr<T> key, uint32_t index, CK_ATTRIBUTE_TYPE t1, const Bytes& v1,
                                CK_ATTRIBUTE_TYPE t2, const Bytes& v2)
    {
        key->SetUlong(CKA_OBJECT_INDEX, index);
        return List(std::move(key), t1, v1, t2, v2);
    }

    // Without an ID the parameter is null with length 0, which selects the default ID for SM2.
    // With one, the mechanism points into the caller's string and copies nothing, so the string
    // must live through the call. The cast is needed because CK_MECHANISM holds a non-const
    // pointer.
    static CK_MECHANISM Mech(CK_MECHANISM_TYPE t, const std::string* id = nullptr)
    {
        return CK_MECHANISM{t, id ? const_cast<char*>(id->data()) : nullptr, id ? id->size() : 0};
    }
    // The mechanism is a local that is gone when this returns, while the operation it started goes
    // on. The session can therefore not rely on the pointer after SignInit; the same holds for the
    // three helpers below.
    CK_RV SignInit(CSessionObj& session, CK_MECHANISM_TYPE t, CK_OBJECT_HANDLE h, const std::string* id = nullptr)
    {
        CK_MECHANISM m = Mech(t, id);
        return session.SignInit(&m, h);
    }
    CK_RV VerifyInit(CK_MECHANISM_TYPE t, CK_OBJECT_HANDLE h, const std::string* id = nullptr)
    {
        CK_MECHANISM m = Mech(t, id);
        return s->VerifyInit(&m, h);
    }
    CK_RV EncryptInit(CK_MECHANISM_TYPE t, CK_OBJECT_HANDLE h)
    {
        CK_MECHANISM m = Mech(t);
        return s->EncryptInit(&m, h);
    }
    CK_RV DecryptInit(CK_MECHANISM_TYPE t, CK_OBJECT_HANDLE h)
    {
        CK_MECHANISM m = Mech(t);
        return s->DecryptInit(&m, h);
    }
    // Data is taken by value because the PKCS#11 style calls want non-const pointers. The room of
    // 256 bytes fits both kinds of signature, and the resize leaves 256 for RSA or 64 for SM2.
    Bytes Sign(CSessionObj& session, Bytes data)
    {
        Bytes sig(256);
        CK_ULONG len = sig.size();
        EXPECT_EQ(session.Sign(data.data(), data.size(), sig.data(), &len), CKR_OK);
        sig.resize(len);
        return sig;
    }
    CK_RV Verify(Bytes data, Bytes sig) { return s->Verify(data.data(), data.size(), sig.data(), sig.size()); }
    // A failure leaves the output empty, so no bytes of an earlier result can satisfy a later
    // comparison. The room of 512 is above the longest results in use, 256 bytes for RSA and 247
    // for SM2, so these helpers never run into a short buffer.
    CK_RV Encrypt(Bytes data, Bytes& out)
    {
        out.assign(512, 0);
        CK_ULONG len = out.size();
        CK_RV rv = s->Encrypt(data.data(), data.size(), out.data(), &len);
        out.resize(rv == CKR_OK ? len : 0);
        return rv;
    }
    CK_RV Decrypt(Bytes in, Bytes& out)
    {
        out.assign(512, 0);
        CK_ULONG len = out.size();
        CK_RV rv = s->Decrypt(in.data(), in.size(), out.data(), &len);
        out.resize(rv == CKR_OK ? len : 0);
        return rv;
    }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // session ends before the slot and the slot before the device that it and the keys were given.
    CryptoDev dev;
    CSlotTokenObj slot{&dev, "key", CKS_T_EXIST};
    std::unique_ptr<CSessionObj> s;
    CK_OBJECT_HANDLE rsaPub = 0, rsaPri = 0, sm2Pub = 0, sm2Pri = 0;
};

}  // namespace

TEST_F(CryptoOps, RsaSignaturesVerifyWithOpenSslAndThroughTheSession)
{
    for (CK_MECHANISM_TYPE m : {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS}) {
        SCOPED_TRACE(m);
        // CKM_RSA_PKCS signs the input itself and so is bound by the block, at most 245 bytes. The
        // hashing mechanisms take input of any length, shown here with 3000 bytes.
        Bytes data = Pattern(m == CKM_RSA_PKCS ? 51 : 3000);
        ASSERT_EQ(SignInit(*s, m, rsaPri), CKR_OK);
        Bytes sig = Sign(*s, data);
        ASSERT_EQ(sig.size(), 256u);
        EXPECT_TRUE(OsslRsaVerify(m, data, sig));

        // Multi-part gives the same signature (PKCS#1 v1.5 is deterministic).
        ASSERT_EQ(SignInit(*s, m, rsaPri), CKR_OK);
        // The parts are 20 and 31 bytes for the plain mechanism, 20 and 2980 for the hashing ones.
        // The split does not fall on a 64-byte hash block, so the state between the updates has to
        // carry a partial block.
        ASSERT_EQ(s->SignUpdate(data.data(), 20), CKR_OK);
        ASSERT_EQ(s->SignUpdate(data.data() + 20, data.size() - 20), CKR_OK);
        Bytes sig2(256);
        CK_ULONG len = sig2.size();
        ASSERT_EQ(s->SignFinal(sig2.data(), &len), CKR_OK);
        EXPECT_EQ(sig2, sig);

        ASSERT_EQ(VerifyInit(m, rsaPub), CKR_OK);
        EXPECT_EQ(Verify(data, sig), CKR_OK);
        // A completed verification ends its operation even when it succeeds, so the multi-part run
        // needs a start of its own.
        ASSERT_EQ(VerifyInit(m, rsaPub), CKR_OK);
        ASSERT_EQ(s->VerifyUpdate(data.data(), 7), CKR_OK);
        ASSERT_EQ(s->VerifyUpdate(data.data() + 7, data.size() - 7), CKR_OK);
        EXPECT_EQ(s->VerifyFinal(sig.data(), sig.size()), CKR_OK);
    }
}

TEST_F(CryptoOps, OpenSslRsaSignaturesVerifyAndBadOnesAreInvalid)
{
    Bytes data = Pattern(500);
    for (CK_MECHANISM_TYPE m : {CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS}) {
        SCOPED_TRACE(m);
        Bytes sig = OsslRsaSign(m, data);
        ASSERT_EQ(VerifyInit(m, rsaPub), CKR_OK);
        EXPECT_EQ(Verify(data, sig), CKR_OK);

        Bytes other = data;
        // One flipped bit of the message changes its hash while the signature stays well formed,
        // so this reaches the comparison of the hashes.
        other[3] ^= 1;
        ASSERT_EQ(VerifyInit(m, rsaPub), CKR_OK);
        EXPECT_EQ(Verify(other, sig), CKR_SIGNATURE_INVALID);
        // Not a block of this key, and a value not below the modulus.
        ASSERT_EQ(VerifyInit(m, rsaPub), CKR_OK);
        // Pattern(256) starts with 0x01 and a 2048-bit modulus with 0x80 or more, so this value is
        // in range and fails on the padding it opens to. The 256 bytes of 0xFF further down are
        // above any such modulus. Both must give the same answer.
        EXPECT_EQ(Verify(data, Pattern(256)), CKR_SIGNATURE_INVALID);
        ASSERT_EQ(VerifyInit(m, rsaPub), CKR_OK);
        EXPECT_EQ(Verify(data, Bytes(256, 0xFF)), CKR_SIGNATURE_INVALID);
        ASSERT_EQ(VerifyInit(m, rsaPub), CKR_OK);
        // With 255 bytes the length alone is wrong, which has a code of its own, distinct from a
        // signature that does not match.
        EXPECT_EQ(Verify(data, Bytes(sig.begin(), sig.end() - 1)), CKR_SIGNATURE_LEN_RANGE);
    }
    // The signature of a hash under the other digest's DigestInfo fails.
    ASSERT_EQ(VerifyInit(CKM_SHA1_RSA_PKCS, rsaPub), CKR_OK);
    // The signature is valid for this key and this data, but its block names SHA-256 and holds 32
    // hash bytes where the SHA-1 mechanism expects its own identifier and 20 bytes.
    EXPECT_EQ(Verify(data, OsslRsaSign(CKM_SHA256_RSA_PKCS, data)), CKR_SIGNATURE_INVALID);
}

TEST_F(CryptoOps, RsaEncryptionDecryptsWithOpenSslAndTheDevice)
{
    // PKCS#1 v1.5 needs at least 11 bytes of the block: 00, 02, eight non-zero random bytes and a
    // 00 before the data. That leaves 256 - 11 = 245.
    Bytes data = Pattern(245);  // the longest a 2048-bit block takes
    ASSERT_EQ(EncryptInit(CKM_RSA_PKCS, rsaPub), CKR_OK);
    Bytes c;
    ASSERT_EQ(Encrypt(data, c), CKR_OK);
    ASSERT_EQ(c.size(), 256u);
    // The padding is random, so two encryptions of the same data differ. The cipher text is
    // therefore checked by decrypting it and not against a fixed value.
    EXPECT_EQ(OsslRsaDecrypt(c, RSA_PKCS1_PADDING), data);

    Bytes p;
    ASSERT_EQ(DecryptInit(CKM_RSA_PKCS, rsaPri), CKR_OK);
    ASSERT_EQ(Decrypt(OsslRsaEncrypt(Pattern(13)), p), CKR_OK);
    EXPECT_EQ(p, Pattern(13));  // the real length, not the room asked for

    // Multi-part: updates collect, the final gives it all.
    ASSERT_EQ(EncryptInit(CKM_RSA_PKCS, rsaPub), CKR_OK);
    // On entry len is the room, on return the bytes written. A room of 99 is less than the
    // 256-byte block and is still accepted, because an update of this mechanism puts nothing out.
    CK_ULONG len = 99;
    ASSERT_EQ(s->EncryptUpdate(data.data(), 100, c.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    len = 99;
    ASSERT_EQ(s->EncryptUpdate(data.data() + 100, 145, c.data(), &len), CKR_OK);
    // Clearing c removes the cipher text of the single-part run above, which decrypts to the same
    // data and would otherwise hide a final that wrote nothing.
    c.assign(256, 0);
    len = c.size();
    ASSERT_EQ(s->EncryptFinal(c.data(), &len), CKR_OK);
    EXPECT_EQ(OsslRsaDecrypt(c, RSA_PKCS1_PADDING), data);

    ASSERT_EQ(EncryptInit(CKM_RSA_PKCS, rsaPub), CKR_OK);
    // One byte over the limit: 246 + 11 = 257 does not fit into 256.
    EXPECT_EQ(Encrypt(Pattern(246), c), CKR_DATA_LEN_RANGE);
}

TEST_F(CryptoOps, RawRsaRunsInSoftwareOnlyAndOtherSchemesAreRefused)
{
    Bytes data = Pattern(40);
    Bytes block(256, 0);
    // Raw RSA treats the input as a number, so 40 bytes stand for a block of 216 zeros followed by
    // the data. The session has to pad on the left; padding on the right would give another number
    // and a mismatch.
    std::copy(data.begin(), data.end(), block.end() - 40);
    ASSERT_EQ(EncryptInit(CKM_RSA_X_509, rsaPub), CKR_OK);
    Bytes c;
    ASSERT_EQ(Encrypt(data, c), CKR_OK);
    EXPECT_EQ(OsslRsaDecrypt(c, RSA_NO_PADDING), block);

    // The signature comes from OpenSSL because the session refuses to sign with this mechanism, as
    // the first case below shows. Verification needs just the public key.
    Bytes sig = OsslRsaRaw(block);
    ASSERT_EQ(VerifyInit(CKM_RSA_X_509, rsaPub), CKR_OK);
    EXPECT_EQ(Verify(data, sig), CKR_OK);
    ASSERT_EQ(VerifyInit(CKM_RSA_X_509, rsaPub), CKR_OK);
    EXPECT_EQ(Verify(Pattern(40, 2), sig), CKR_SIGNATURE_INVALID);

    struct Case {
        const char* what;
        std::function<CK_RV()> init;
    };
    // Each case is refused by its Init call, before any data is passed. The last two cross the
    // key's type with a mechanism of the other type.
    const Case cases[] = {
        {"raw sign", [&] { return SignInit(*s, CKM_RSA_X_509, rsaPri); }},
        {"raw decrypt", [&] { return DecryptInit(CKM_RSA_X_509, rsaPri); }},
        {"MD5 sign", [&] { return SignInit(*s, CKM_MD5_RSA_PKCS, rsaPri); }},
        {"MD5 verify", [&] { return VerifyInit(CKM_MD5_RSA_PKCS, rsaPub); }},
        {"9796 encrypt", [&] { return EncryptInit(CKM_RSA_9796, rsaPub); }},
        {"X9.31 encrypt", [&] { return EncryptInit(CKM_RSA_X9_31, rsaPub); }},
        {"X9.31 decrypt", [&] { return DecryptInit(CKM_RSA_X9_31, rsaPri); }},
        {"SM2 mechanism on RSA", [&] { return SignInit(*s, CKM_SM2_SIGN_VERIFY, rsaPri); }},
        {"RSA mechanism on SM2", [&] { return EncryptInit(CKM_RSA_PKCS, sm2Pub); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.init(), CKR_MECHANISM_INVALID);
    }
    // Nothing was left active by the refusals, and no hash is open.
    EXPECT_EQ(SignInit(*s, CKM_RSA_PKCS, rsaPri), CKR_OK);
    // These starts succeed while the signing one above is still active: signing, decrypting,
    // encrypting and verifying each have their own place in the session.
    EXPECT_EQ(DecryptInit(CKM_RSA_PKCS, rsaPri), CKR_OK);
    EXPECT_EQ(EncryptInit(CKM_RSA_PKCS, rsaPub), CKR_OK);
    EXPECT_EQ(VerifyInit(CKM_RSA_PKCS, rsaPub), CKR_OK);
    // The four operations now running do not hash, so a count above zero would come from one of
    // the refused starts.
    EXPECT_EQ(dev.openHashes, 0);
}

TEST_F(CryptoOps, Sm2SignaturesVerifyWithOpenSslAndThroughTheSession)
{
    Bytes msg = Pattern(1000);
    const std::string otherId = "alice@example";
    // The cast gives both list elements one type; a bare nullptr beside &otherId would leave the
    // loop's list type undeducible.
    for (const std::string* id : {static_cast<const std::string*>(nullptr), &otherId}) {
        SCOPED_TRACE(id ? *id : "default ID");
        ASSERT_EQ(SignInit(*s, CKM_SM2_SM3_SIGN_VERIFY, sm2Pri, id), CKR_OK);
        Bytes sig = Sign(*s, msg);
        // The signature is r followed by s, 32 bytes each, without the DER wrapping that OpenSSL
        // uses by default.
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(OsslSm2Verify(K().sm2.pkey.get(), id ? *id : kDefaultId, msg, sig));
        ASSERT_EQ(VerifyInit(CKM_SM2_SM3_SIGN_VERIFY, sm2Pub, id), CKR_OK);
        EXPECT_EQ(Verify(msg, sig), CKR_OK);
    }
    // The raw mechanism signs the 32-byte value itself.
    Bytes e = Pattern(32, 9);
    ASSERT_EQ(SignInit(*s, CKM_SM2_SIGN_VERIFY, sm2Pri), CKR_OK);
    Bytes sig = Sign(*s, e);
    // The device received exactly the caller's 32 bytes, so neither the ID nor a hash was applied
    // on the way.
    EXPECT_EQ(dev.lastSigned, e);
    ASSERT_EQ(VerifyInit(CKM_SM2_SIGN_VERIFY, sm2Pub), CKR_OK);
    EXPECT_EQ(Verify(e, sig), CKR_OK);
}

TEST_F(CryptoOps, OpenSslSm2SignaturesVerifyWithTheDefaultId)
{
    Bytes msg = Pattern(77);
    Bytes sig = zdtest::SignMessage(K().sm2, kDefaultId, msg);
    ASSERT_EQ(VerifyInit(CKM_SM2_SM3_SIGN_VERIFY, sm2Pub), CKR_OK);
    EXPECT_EQ(Verify(msg, sig), CKR_OK);
    Bytes other = msg;
    other[0] ^= 0x80;
    ASSERT_EQ(VerifyInit(CKM_SM2_SM3_SIGN_VERIFY, sm2Pub), CKR_OK);
    // An SM2 mismatch is answered with a code from the range PKCS#11 leaves to vendors, 0x80000000
    // and up, and not with the CKR_SIGNATURE_INVALID that RSA gives. Callers that compare codes
    // see the difference, so it is fixed here.
    EXPECT_EQ(Verify(other, sig), 0x800003EDul);
    // The failed verification ended: the session verifies again at once.
    ASSERT_EQ(VerifyInit(CKM_SM2_SM3_SIGN_VERIFY, sm2Pub), CKR_OK);
    // The first 32 bytes are r, which SM2 requires to lie between 1 and the group order minus 1.
    // Zero is outside that range and has a code different from that of a mismatch.
    Bytes zeroR = sig;
    std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
    EXPECT_EQ(Verify(msg, zeroR), 0x80000457ul);
    EXPECT_EQ(dev.openHashes, 0);
}

TEST_F(CryptoOps, Sm2EncryptionDecryptsWithOpenSslAndTheDevice)
{
    Bytes data = Pattern(150);
    ASSERT_EQ(EncryptInit(CKM_SM2_CRYPT, sm2Pub), CKR_OK);
    Bytes c;
    ASSERT_EQ(Encrypt(data, c), CKR_OK);
    // The cipher text is 97 bytes longer than the data: the byte 0x04, two 32-byte coordinates of
    // the point and a 32-byte hash. So 1 + 64 + 32 + 150 = 247.
    ASSERT_EQ(c.size(), 247u);
    EXPECT_EQ(c[0], 0x04);
    EXPECT_EQ(zdtest::OpenSslDecrypt(K().sm2, c).value_or(Bytes{}), data);

    ASSERT_EQ(DecryptInit(CKM_SM2_CRYPT, sm2Pri), CKR_OK);
    CK_ULONG len = 0;
    // The query can answer exactly, 247 - 97 = 150, from the length of the input. It leaves the
    // operation active, which is why the Decrypt after it has no new start.
    ASSERT_EQ(s->Decrypt(c.data(), c.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 150u);
    Bytes p;
    ASSERT_EQ(Decrypt(c, p), CKR_OK);
    EXPECT_EQ(p, data);

    ASSERT_EQ(EncryptInit(CKM_SM2_CRYPT, sm2Pub), CKR_OK);
    // 150 bytes is the most this session encrypts with SM2 at once. The bound is the session's
    // own, as SM2 itself sets none near it.
    EXPECT_EQ(Encrypt(Pattern(151), c), CKR_DATA_LEN_RANGE);
}

TEST_F(CryptoOps, LengthsAreChecked)
{
    // The two lengths lie on either side of the limit. SM2 hashes the ID's length in bits as a
    // 16-bit number: 8191 * 8 = 65528 fits, 8192 * 8 = 65536 does not.
    const std::string longId(8192, 'i'), longestId(8191, 'i');
    struct Case {
        const char* what;
        std::function<CK_RV()> run;
        CK_RV want;
    };
    Bytes sig(64, 1);
    Bytes e = Pattern(32);
    // Most cases drop the result of their Init. A start that failed would still show, since the
    // call after it would answer CKR_OPERATION_NOT_INITIALIZED instead of the wanted length code.
    const Case cases[] = {
        {"SM2 signature of 63 bytes",
         [&] { VerifyInit(CKM_SM2_SIGN_VERIFY, sm2Pub); return Verify(e, Bytes(63, 1)); }, CKR_SIGNATURE_LEN_RANGE},
        {"SM2 signature of 65 bytes",
         [&] { VerifyInit(CKM_SM2_SM3_SIGN_VERIFY, sm2Pub); return Verify(e, Bytes(65, 1)); }, CKR_SIGNATURE_LEN_RANGE},
        {"raw SM2 value of 31 bytes to verify",
         [&] { VerifyInit(CKM_SM2_SIGN_VERIFY, sm2Pub); return Verify(Pattern(31), sig); }, CKR_DATA_LEN_RANGE},
        {"raw SM2 value of 33 bytes to verify",
         [&] { VerifyInit(CKM_SM2_SIGN_VERIFY, sm2Pub); return Verify(Pattern(33), sig); }, CKR_DATA_LEN_RANGE},
        {"raw SM2 value of 31 bytes to sign",
         [&] { SignInit(*s, CKM_SM2_SIGN_VERIFY, sm2Pri); Bytes o(64); CK_ULONG n = 64;
               // The room of 64 bytes is enough for the signature, so the 31-byte input is the one
               // thing left to refuse.
               return s->Sign(e.data(), 31, o.data(), &n); }, CKR_DATA_LEN_RANGE},
        {"SM2 cipher text of 97 bytes",
         [&] { DecryptInit(CKM_SM2_CRYPT, sm2Pri); Bytes p; return Decrypt(Pattern(97), p); },
         CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"RSA signature input longer than a block",
         [&] { SignInit(*s, CKM_RSA_PKCS, rsaPri); Bytes o(256); CK_ULONG n = 256;
               Bytes d = Pattern(246); return s->Sign(d.data(), d.size(), o.data(), &n); }, CKR_DATA_LEN_RANGE},
        {"RSA cipher text shorter than the modulus",
         [&] { DecryptInit(CKM_RSA_PKCS, rsaPri); Bytes p; return Decrypt(Pattern(255), p); },
         CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"SM2 user ID of 8192 bytes", [&] { return SignInit(*s, CKM_SM2_SM3_SIGN_VERIFY, sm2Pri, &longId); },
         CKR_MECHANISM_PARAM_INVALID},
        {"SM2 user ID of 8191 bytes", [&] {
             // A full round trip: the longest ID has to be accepted on both sides and enter both
             // hashes alike, or the verification at the end fails. CKR_GENERAL_ERROR merely marks
             // a start that was refused.
             CK_RV rv = SignInit(*s, CKM_SM2_SM3_SIGN_VERIFY, sm2Pri, &longestId);
             Bytes o = Sign(*s, e);
             // OpenSSL takes IDs below 8191 bytes only: checked through the session.
             if (rv != CKR_OK || VerifyInit(CKM_SM2_SM3_SIGN_VERIFY, sm2Pub, &longestId) != CKR_OK)
                 return CKR_GENERAL_ERROR;
             return Verify(e, o); }, CKR_OK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.run(), k.want);
    }
}

// Every kind of operation: a failing call ends it, so the next call of the
// kind finds none and a new start succeeds.
TEST_F(CryptoOps, AFailureEndsTheOperationOfEveryKind)
{
    // big serves as input that is too long and, cut to length, as a signature or cipher text that
    // cannot be right. good is 32 bytes, which suits the raw SM2 mechanism as well as RSA.
    Bytes big = Pattern(300), out(512), good = Pattern(32);
    CK_ULONG len = 0;
    // init starts an operation, fail makes it fail with the code in want, and next is a call of
    // the same kind that must then find nothing to work on. Not every next matches init's
    // mechanism, as it just has to reach the same kind.
    struct Case {
        const char* what;
        std::function<CK_RV()> init, fail, next;
        CK_RV want;
    };
    auto enc = [&] { return EncryptInit(CKM_RSA_PKCS, rsaPub); };
    auto sm2enc = [&] { return EncryptInit(CKM_SM2_CRYPT, sm2Pub); };
    auto dec = [&] { return DecryptInit(CKM_RSA_PKCS, rsaPri); };
    auto sign = [&] { return SignInit(*s, CKM_SHA256_RSA_PKCS, rsaPri); };
    auto rawSign = [&] { return SignInit(*s, CKM_SM2_SIGN_VERIFY, sm2Pri); };
    auto recover = [&] { CK_MECHANISM m = Mech(CKM_RSA_PKCS); return s->SignRecoverInit(&m, rsaPri); };
    auto verify = [&] { return VerifyInit(CKM_SHA256_RSA_PKCS, rsaPub); };
    auto rawVerify = [&] { return VerifyInit(CKM_SM2_SIGN_VERIFY, sm2Pub); };
    auto vrecover = [&] { CK_MECHANISM m = Mech(CKM_RSA_PKCS); return s->VerifyRecoverInit(&m, rsaPub); };
    // The helpers share one len by reference and set it anew on each call, since the previous call
    // has overwritten it with a result length.
    auto encrypt = [&] { len = out.size(); return s->Encrypt(good.data(), good.size(), out.data(), &len); };
    auto decrypt = [&] { len = out.size(); return s->Decrypt(big.data(), 256, out.data(), &len); };
    auto signOne = [&] { len = out.size(); return s->Sign(good.data(), good.size(), out.data(), &len); };
    auto recoverOne = [&] { len = out.size(); return s->SignRecover(good.data(), 20, out.data(), &len); };
    auto verifyOne = [&] { return s->Verify(good.data(), good.size(), big.data(), 64); };
    auto vrecoverOne = [&] { len = out.size(); return s->VerifyRecover(big.data(), 256, out.data(), &len); };
    // Failures come from two sources: input of a wrong length or content, and the device call
    // named in dev.failOn, which then answers dev.failRv. Updates that exceed the limit fail at
    // once, without waiting for the final, and an SM2 encryption that was fed nothing fails in its
    // final.
    const Case cases[] = {
        {"Encrypt", enc, [&] { len = out.size(); return s->Encrypt(big.data(), 246, out.data(), &len); }, encrypt,
         CKR_DATA_LEN_RANGE},
        {"EncryptUpdate", enc, [&] { len = 0; return s->EncryptUpdate(big.data(), 246, out.data(), &len); }, encrypt,
         CKR_DATA_LEN_RANGE},
        {"EncryptFinal", sm2enc, [&] { len = out.size(); return s->EncryptFinal(out.data(), &len); }, encrypt,
         CKR_DATA_LEN_RANGE},
        {"Decrypt", dec, [&] { dev.failOn = "PriKeyDec"; return decrypt(); }, decrypt, dev.failRv},
        {"DecryptUpdate", dec, [&] { len = 0; return s->DecryptUpdate(big.data(), 257, out.data(), &len); },
         decrypt, CKR_DATA_LEN_RANGE},
        {"DecryptFinal", dec,
         [&] { len = 0; s->DecryptUpdate(big.data(), 100, out.data(), &len); len = out.size();
               // 100 of the 256 bytes were fed. The update has to accept that, as more could
               // follow; the final knows that nothing will and refuses the incomplete block.
               return s->DecryptFinal(out.data(), &len); }, decrypt, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"Sign", sign, [&] { dev.failOn = "PriKeySign"; return signOne(); }, signOne, dev.failRv},
        {"SignUpdate", rawSign, [&] { return s->SignUpdate(big.data(), 33); }, signOne, CKR_DATA_LEN_RANGE},
        {"SignFinal", sign, [&] { dev.failOn = "PriKeySign"; len = out.size(); return s->SignFinal(out.data(), &len); },
         signOne, dev.failRv},
        {"SignRecover", recover, [&] { dev.failOn = "PriKeySign"; return recoverOne(); }, recoverOne, dev.failRv},
        {"Verify", verify, [&] { return s->Verify(good.data(), good.size(), big.data(), 256); }, verifyOne,
         CKR_SIGNATURE_INVALID},
        {"VerifyUpdate", rawVerify, [&] { return s->VerifyUpdate(big.data(), 33); }, verifyOne, CKR_DATA_LEN_RANGE},
        {"VerifyFinal", rawVerify,
         [&] { s->VerifyUpdate(good.data(), 32); return s->VerifyFinal(big.data(), 64); }, verifyOne,
         0x800003EDul},
        {"VerifyRecover", vrecover, [&] { len = out.size(); return s->VerifyRecover(big.data(), 255, out.data(), &len); },
         vrecoverOne, CKR_SIGNATURE_LEN_RANGE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        dev.failOn.clear();
        ASSERT_EQ(k.init(), CKR_OK);
        EXPECT_EQ(k.fail(), k.want);
        // The injected failure is taken back first, so that the answer of next comes from the
        // state of the session and not from the device.
        dev.failOn.clear();
        EXPECT_EQ(k.next(), CKR_OPERATION_NOT_INITIALIZED);
        // An operation left behind would make this start answer CKR_OPERATION_ACTIVE.
        EXPECT_EQ(k.init(), CKR_OK);
        k.next();  // ends it, whatever it answers
        EXPECT_EQ(k.next(), CKR_OPERATION_NOT_INITIALIZED);
        // A hashing operation holds a hash open on the device from its start, so a failure path
        // that forgets to close it is counted here.
        EXPECT_EQ(dev.openHashes, 0);
    }
}

// A length query and a short buffer change nothing: the call that follows
// with room gives the result of the data taken once.
TEST_F(CryptoOps, LengthQueriesAndShortBuffersKeepTheOperation)
{
    Bytes data = Pattern(600);
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "SignFinal" : "Sign");
        ASSERT_EQ(SignInit(*s, CKM_SHA256_RSA_PKCS, rsaPri), CKR_OK);
        if (multi) {
            ASSERT_EQ(s->SignUpdate(data.data(), data.size()), CKR_OK);
        }
        // One lambda covers both ways of finishing. The single-part form passes the data again
        // with every call, though it must enter the hash once; the multi-part form has fed it
        // beforehand.
        auto call = [&](CK_BYTE_PTR out, CK_ULONG* len) {
            return multi ? s->SignFinal(out, len) : s->Sign(data.data(), data.size(), out, len);
        };
        Bytes sig(256);
        CK_ULONG len = 0;
        ASSERT_EQ(call(nullptr, &len), CKR_OK);
        EXPECT_EQ(len, 256u);
        // One byte short of the signature. The refused call writes the needed 256 back into len,
        // so the next call can use it without setting it again.
        len = 255;
        ASSERT_EQ(call(sig.data(), &len), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, 256u);
        ASSERT_EQ(call(sig.data(), &len), CKR_OK);
        // Had the query or the refused call hashed the data too, the signature would cover it more
        // than once and OpenSSL would reject it.
        EXPECT_TRUE(OsslRsaVerify(CKM_SHA256_RSA_PKCS, data, sig));
    }
    Bytes c(512);
    CK_ULONG len = 0;
    ASSERT_EQ(EncryptInit(CKM_SM2_CRYPT, sm2Pub), CKR_OK);
    ASSERT_EQ(s->Encrypt(data.data(), 10, nullptr, &len), CKR_OK);
    // 10 bytes of data and the 97 bytes that SM2 adds. The 106 that follows is again one byte too
    // few, and the last call relies on the 107 written back.
    EXPECT_EQ(len, 107u);
    len = 106;
    ASSERT_EQ(s->Encrypt(data.data(), 10, c.data(), &len), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(s->Encrypt(data.data(), 10, c.data(), &len), CKR_OK);
    c.resize(len);
    EXPECT_EQ(zdtest::OpenSslDecrypt(K().sm2, c).value_or(Bytes{}), Bytes(data.begin(), data.begin() + 10));

    ASSERT_EQ(EncryptInit(CKM_SM2_CRYPT, sm2Pub), CKR_OK);
    len = 5;
    ASSERT_EQ(s->EncryptUpdate(data.data(), 10, nullptr, &len), CKR_OK);  // asks, feeds nothing
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(s->EncryptUpdate(data.data(), 10, c.data(), &len), CKR_OK);
    // This length shows what was really fed. With the asking update counted as well it would be 20
    // + 97 = 117 and not 107.
    ASSERT_EQ(s->EncryptFinal(nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 107u);

    ASSERT_EQ(DecryptInit(CKM_RSA_PKCS, rsaPri), CKR_OK);
    Bytes rc = OsslRsaEncrypt(Pattern(5));
    // The data is 5 bytes and would fit into 100, but its length is unknown until the block is
    // opened. The session therefore asks for room for the whole modulus, 256, and reports the real
    // length once it decrypts.
    len = 100;
    ASSERT_EQ(s->Decrypt(rc.data(), rc.size(), c.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 256u);
    Bytes p;
    ASSERT_EQ(Decrypt(rc, p), CKR_OK);
    EXPECT_EQ(p, Pattern(5));
}

TEST_F(CryptoOps, RecoveryRoundTripsAndSharesTheKindsSlot)
{
    Bytes data = Pattern(30);
    CK_MECHANISM m = Mech(CKM_RSA_PKCS);
    ASSERT_EQ(s->SignRecoverInit(&m, rsaPri), CKR_OK);
    // Signing and signing with recovery share one place in the session, so either blocks the start
    // of the other.
    EXPECT_EQ(SignInit(*s, CKM_RSA_PKCS, rsaPri), CKR_OPERATION_ACTIVE);
    Bytes sig(256), back(256);
    CK_ULONG len = 0;
    // A recovering signature is not a plain one.
    EXPECT_EQ(s->Sign(data.data(), data.size(), sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    len = sig.size();
    // The two refused calls above have left the recovering operation untouched; it completes
    // without a new start.
    ASSERT_EQ(s->SignRecover(data.data(), data.size(), sig.data(), &len), CKR_OK);
    ASSERT_EQ(s->VerifyRecoverInit(&m, rsaPub), CKR_OK);
    EXPECT_EQ(VerifyInit(CKM_RSA_PKCS, rsaPub), CKR_OPERATION_ACTIVE);
    len = back.size();
    ASSERT_EQ(s->VerifyRecover(sig.data(), sig.size(), back.data(), &len), CKR_OK);
    back.resize(len);
    // Recovery returns the signed content with its padding removed, so 30 bytes come back from the
    // 256-byte signature.
    EXPECT_EQ(back, data);
    // SM2 keys recover nothing.
    EXPECT_EQ(s->SignRecoverInit(&m, sm2Pri), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(CryptoOps, TwoSessionsSigningWithOneKeyKeepTheirOwnData)
{
    auto other = Open();
    Bytes a = Pattern(100, 1), b = Pattern(100, 2);
    for (CK_MECHANISM_TYPE m : {CKM_SHA256_RSA_PKCS, CKM_SM2_SM3_SIGN_VERIFY}) {
        SCOPED_TRACE(m);
        CK_OBJECT_HANDLE key = m == CKM_SHA256_RSA_PKCS ? rsaPri : sm2Pri;
        ASSERT_EQ(SignInit(*s, m, key), CKR_OK);
        ASSERT_EQ(SignInit(*other, m, key), CKR_OK);
        // The updates of the two sessions alternate and the finals come in the opposite order of
        // the starts. If the hash were kept with the key or the device instead of the session, the
        // halves of a and b would mix and neither signature would verify.
        ASSERT_EQ(s->SignUpdate(a.data(), 50), CKR_OK);
        ASSERT_EQ(other->SignUpdate(b.data(), 50), CKR_OK);
        ASSERT_EQ(s->SignUpdate(a.data() + 50, 50), CKR_OK);
        ASSERT_EQ(other->SignUpdate(b.data() + 50, 50), CKR_OK);
        Bytes sa(256), sb(256);
        CK_ULONG la = sa.size(), lb = sb.size();
        ASSERT_EQ(other->SignFinal(sb.data(), &lb), CKR_OK);
        ASSERT_EQ(s->SignFinal(sa.data(), &la), CKR_OK);
        sa.resize(la);
        sb.resize(lb);
        if (m == CKM_SHA256_RSA_PKCS) {
            EXPECT_TRUE(OsslRsaVerify(m, a, sa));
            EXPECT_TRUE(OsslRsaVerify(m, b, sb));
        } else {
            EXPECT_TRUE(OsslSm2Verify(K().sm2.pkey.get(), kDefaultId, a, sa));
            EXPECT_TRUE(OsslSm2Verify(K().sm2.pkey.get(), kDefaultId, b, sb));
        }
    }
}

TEST_F(CryptoOps, DestroyingTheKeyOrClosingTheSessionEndsTheOperation)
{
    ASSERT_EQ(VerifyInit(CKM_SHA1_RSA_PKCS, rsaPub), CKR_OK);
    ASSERT_EQ(SignInit(*s, CKM_SHA256_RSA_PKCS, rsaPri), CKR_OK);
    // Both operations opened their hash on the device when they started, before any data arrived.
    EXPECT_EQ(dev.openHashes, 2);
    // RemoveObject hands the key over and reset destroys it at once. The session still has a
    // verification running with that key and finds out on its next call.
    slot.RemoveObject(rsaPub).reset();
    Bytes d = Pattern(10);
    EXPECT_EQ(s->VerifyUpdate(d.data(), d.size()), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(s->VerifyUpdate(d.data(), d.size()), CKR_OPERATION_NOT_INITIALIZED);
    // The verification closed its hash when it ended. The one left belongs to the signing
    // operation, whose key still exists.
    EXPECT_EQ(dev.openHashes, 1);
    EXPECT_EQ(VerifyInit(CKM_SM2_SM3_SIGN_VERIFY, sm2Pub), CKR_OK);
    // Closing the session with two operations running, the signing and the SM2 verification just
    // started, must close both hashes.
    s.reset();
    EXPECT_EQ(dev.openHashes, 0);
}

TEST_F(CryptoOps, TheZValueFeedIsChecked)
{
    // Makes the next hash update on the device fail. In an SM2 signing start that is the one
    // feeding Z, the hash over the ID, the curve and the public key that precedes the message. The
    // error must surface from SignInit, and the hash it opened must be closed.
    dev.failHashUpdate = dev.hashUpdates + 1;
    EXPECT_EQ(SignInit(*s, CKM_SM2_SM3_SIGN_VERIFY, sm2Pri), dev.failRv);
    EXPECT_EQ(dev.openHashes, 0);
    // The setting is not cleared, yet this start succeeds: it names one update by its count, and
    // that one has passed.
    EXPECT_EQ(SignInit(*s, CKM_SM2_SM3_SIGN_VERIFY, sm2Pri), CKR_OK);
}

TEST_F(CryptoOps, KeysAreCheckedAtTheStart)
{
    CK_MECHANISM m = Mech(CKM_RSA_PKCS);
    EXPECT_EQ(s->SignInit(&m, 0x1234), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(s->SignInit(&m, rsaPub), CKR_KEY_FUNCTION_NOT_PERMITTED);  // a public key cannot sign
    EXPECT_EQ(s->DecryptInit(&m, rsaPub), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // Changes the listed object itself. Only signing is withdrawn, so the DecryptInit below gets
    // past the check of the key's use and is stopped by the missing login.
    static_cast<CKeyObject*>(slot.FindObject(rsaPri))->SetBool(CKA_SIGN, false);
    EXPECT_EQ(s->SignInit(&m, rsaPri), CKR_KEY_FUNCTION_NOT_PERMITTED);
    static_cast<CKeyObject*>(slot.FindObject(rsaPri))->SetBool(CKA_PRIVATE, true);
    EXPECT_EQ(s->DecryptInit(&m, rsaPri), CKR_USER_NOT_LOGGED_IN);
}
