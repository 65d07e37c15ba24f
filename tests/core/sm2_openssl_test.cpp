// SM2 through the module against OpenSSL: cipher texts of C_Encrypt open
// with OpenSSL after conversion to its ASN.1 form, OpenSSL's cipher texts
// open on the device after conversion to ours, and OpenSSL's signatures of
// SM3 with Z verify through C_Verify, with the default ID or one given.
#include <openssl/asn1.h>

#include <optional>

#include "CryptoModule.h"
#include "Sm2Check.h"
#include "crypto_result.h"

using namespace keytest;

namespace {

// What C_Verify answers for a signature that does not match: the software's
// mismatch code with the high bit.
constexpr CK_RV kMismatch = 0x80000000ul | kSm2SignatureMismatch;
// The longest plain text one encryption takes.
constexpr size_t kMaxPlain = 150;

// The pop_free form frees the four elements along with the stack; freeing the stack alone would
// leak them.
struct AsnSeqFree {
    void operator()(STACK_OF(ASN1_TYPE) * s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};

// OpenSSL's cipher text SEQUENCE { x, y, C3, C2 } as 0x04 x y C2 C3.
std::optional<Bytes> ToC1C2C3(const Bytes& der)
{
    // d2i moves the pointer it is given past what it has read, so it gets a copy and not the
    // vector's own pointer.
    const unsigned char* p = der.data();
    std::unique_ptr<STACK_OF(ASN1_TYPE), AsnSeqFree> seq(
        d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
    // Input that does not parse, or a sequence without exactly four elements, gives nullopt, which
    // the calling test asserts against.
    if (!seq || sk_ASN1_TYPE_num(seq.get()) != 4)
        return std::nullopt;
    // The tags are checked before the union in ASN1_TYPE is read: value.integer and
    // value.octet_string are valid only for their own type.
    const int want[] = {V_ASN1_INTEGER, V_ASN1_INTEGER, V_ASN1_OCTET_STRING, V_ASN1_OCTET_STRING};
    Bytes part[4];
    for (int i = 0; i < 4; ++i) {
        ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.get(), i);
        if (ASN1_TYPE_get(t) != want[i])
            return std::nullopt;
        // DER writes an INTEGER in as few bytes as it can, with a zero byte in front when the top
        // bit is set. A 32-byte coordinate may therefore take 31 or 33 bytes, and going through a
        // BIGNUM brings it back to the fixed width of 32.
        if (i < 2) {
            zdtest::Bn bn(ASN1_INTEGER_to_BN(t->value.integer, nullptr));
            part[i] = zdtest::BnToBytes(bn.get(), 32);
        } else {
            const unsigned char* d = ASN1_STRING_get0_data(t->value.octet_string);
            part[i].assign(d, d + ASN1_STRING_length(t->value.octet_string));
        }
    }
    Bytes out = {0x04};
    // Index 3 (C2) goes before index 2 (C3), which is the whole change of order. The result has 1
    // + 32 + 32 + n + 32 = n + 97 bytes for n bytes of plain text.
    for (int i : {0, 1, 3, 2})
        out.insert(out.end(), part[i].begin(), part[i].end());
    return out;
}

// The first encrypt call has no output buffer and only reports an upper bound for the length. The
// DER integers vary in size, so the second call may write less, and the buffer is cut to what was
// written. A failure gives an empty result, which ToC1C2C3 then turns down.
Bytes OsslEncrypt(EVP_PKEY* key, const Bytes& msg)
{
    zdtest::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    size_t len = 0;
    EVP_PKEY_encrypt(ctx.get(), nullptr, &len, msg.data(), msg.size());
    Bytes der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, msg.data(), msg.size()) != 1)
        return {};
    der.resize(len);
    return der;
}

class Sm2WithOpenSsl : public CryptoModule {
protected:
    // Encrypts in one call from a fresh C_EncryptInit. On failure the output is emptied, so that a
    // test cannot compare stale bytes.
    CK_RV Encrypt(CK_OBJECT_HANDLE key, const Bytes& msg, Bytes& out)
    {
        CK_MECHANISM mech{CKM_SM2_CRYPT, nullptr, 0};
        CK_RV rv = f->C_EncryptInit(s, &mech, key);
        if (rv != CKR_OK)
            return rv;
        // The cipher text is 97 bytes longer than the message, so 200 spare bytes keep
        // CKR_BUFFER_TOO_SMALL out of the tests that are not about it.
        out.assign(msg.size() + 200, 0);
        CK_ULONG len = out.size();
        rv = f->C_Encrypt(s, const_cast<CK_BYTE*>(msg.data()), msg.size(), out.data(), &len);
        out.resize(rv == CKR_OK ? len : 0);
        return rv;
    }
    // A null id sends no mechanism parameter, which selects the default ID. With part 0 the
    // message goes through C_Verify at once; otherwise it goes through C_VerifyUpdate in pieces of
    // that size, the last one shorter: 300 bytes by 128 are 128, 128 and 44.
    CK_RV VerifyWithId(CK_OBJECT_HANDLE key, const std::string* id, const Bytes& msg, const Bytes& sig,
                       size_t part = 0)
    {
        // The parameter is the bare bytes of the ID with their length, not a structure around
        // them.
        CK_MECHANISM mech{CKM_SM2_SM3_SIGN_VERIFY, id ? const_cast<char*>(id->data()) : nullptr,
                          id ? id->size() : 0};
        CK_RV rv = f->C_VerifyInit(s, &mech, key);
        if (rv != CKR_OK)
            return rv;
        // The PKCS#11 calls take pointers to non-const data, so they work on copies and the
        // caller's message and signature stay as they are.
        Bytes m = msg, g = sig;
        if (part == 0)
            return f->C_Verify(s, m.data(), m.size(), g.data(), g.size());
        for (size_t off = 0; off < m.size(); off += part)
            if ((rv = f->C_VerifyUpdate(s, m.data() + off, std::min(part, m.size() - off))) != CKR_OK)
                return rv;
        return f->C_VerifyFinal(s, g.data(), g.size());
    }
};

}  // namespace

TEST_F(Sm2WithOpenSsl, CipherTextsOfEncryptOpenWithOpenSsl)
{
    zdtest::Sm2Key theirs = zdtest::NewSm2Key();
    CK_OBJECT_HANDLE pub = Sm2PublicObject(theirs);
    // SM2 stretches its key stream in blocks of 32 bytes, one SM3 digest each, so 31, 32 and 33
    // lie on both sides of a block's end. The last two lengths reach the limit.
    for (size_t n : {size_t{1}, size_t{2}, size_t{31}, size_t{32}, size_t{33}, size_t{100}, kMaxPlain - 1, kMaxPlain}) {
        SCOPED_TRACE(n);
        Bytes msg = Pattern(n, static_cast<int>(n)), c;
        ASSERT_EQ(Encrypt(pub, msg, c), CKR_OK);
        ASSERT_EQ(c.size(), n + 97);
        EXPECT_EQ(c[0], 0x04);
        std::optional<Bytes> plain = zdtest::OpenSslDecrypt(theirs, c);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(*plain, msg);
        // A fresh k each time: the same message encrypts differently.
        Bytes again;
        ASSERT_EQ(Encrypt(pub, msg, again), CKR_OK);
        EXPECT_NE(again, c);
        EXPECT_EQ(zdtest::OpenSslDecrypt(theirs, again), msg);
    }
}

TEST_F(Sm2WithOpenSsl, EncryptSizesItsCipherTextFirst)
{
    zdtest::Sm2Key theirs = zdtest::NewSm2Key();
    CK_OBJECT_HANDLE pub = Sm2PublicObject(theirs);
    CK_MECHANISM mech{CKM_SM2_CRYPT, nullptr, 0};
    for (size_t n : {size_t{1}, kMaxPlain}) {
        SCOPED_TRACE(n);
        Bytes msg = Pattern(n, 2), out(n + 97);
        ASSERT_EQ(f->C_EncryptInit(s, &mech, pub), CKR_OK);
        CK_ULONG len = 0;
        // A null output buffer asks only for the length and leaves the operation active.
        ASSERT_EQ(f->C_Encrypt(s, msg.data(), msg.size(), nullptr, &len), CKR_OK);
        EXPECT_EQ(len, n + 97);
        // One byte too few: for n = 1 the call offers 97 where 98 are needed. The refused call
        // writes the needed length back into len, and the call after it relies on that.
        len = n + 96;
        ASSERT_EQ(f->C_Encrypt(s, msg.data(), msg.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, n + 97);
        // Neither ended the operation.
        ASSERT_EQ(f->C_Encrypt(s, msg.data(), msg.size(), out.data(), &len), CKR_OK);
        EXPECT_EQ(zdtest::OpenSslDecrypt(theirs, out), msg);
    }
}

TEST_F(Sm2WithOpenSsl, MultiPartEncryptionOpensWithOpenSsl)
{
    zdtest::Sm2Key theirs = zdtest::NewSm2Key();
    CK_OBJECT_HANDLE pub = Sm2PublicObject(theirs);
    Bytes msg = Pattern(kMaxPlain, 9);
    CK_MECHANISM mech{CKM_SM2_CRYPT, nullptr, 0};
    ASSERT_EQ(f->C_EncryptInit(s, &mech, pub), CKR_OK);
    Bytes out(512);
    // 150 bytes go in as 40, 40, 40 and 30. Since len is both input and output, it is set to the
    // full room again before each update.
    for (size_t off = 0; off < msg.size(); off += 40) {
        CK_ULONG len = out.size();
        ASSERT_EQ(f->C_EncryptUpdate(s, msg.data() + off, std::min<size_t>(40, msg.size() - off), out.data(), &len),
                  CKR_OK);
        EXPECT_EQ(len, 0u);  // the whole text is encrypted at the end
    }
    CK_ULONG len = 0;
    // The null buffer asks for the length, here 247, and the second C_EncryptFinal uses that len
    // as its room.
    ASSERT_EQ(f->C_EncryptFinal(s, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, kMaxPlain + 97);
    ASSERT_EQ(f->C_EncryptFinal(s, out.data(), &len), CKR_OK);
    out.resize(len);
    EXPECT_EQ(zdtest::OpenSslDecrypt(theirs, out), msg);
}

TEST_F(Sm2WithOpenSsl, LongerPlainTextsAreRefusedAndEndTheOperation)
{
    zdtest::Sm2Key theirs = zdtest::NewSm2Key();
    CK_OBJECT_HANDLE pub = Sm2PublicObject(theirs);
    // 151 is the first length over the limit.
    for (size_t n : {kMaxPlain + 1, size_t{257}, size_t{1000}}) {
        SCOPED_TRACE(n);
        Bytes msg = Pattern(n), c;
        EXPECT_EQ(Encrypt(pub, msg, c), CKR_DATA_LEN_RANGE);
        CK_ULONG len = 512;
        Bytes out(len);
        // One byte would be a valid length, so this answer can only mean that the refused call
        // ended the operation.
        EXPECT_EQ(f->C_Encrypt(s, msg.data(), 1, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    }
    CK_MECHANISM mech{CKM_SM2_CRYPT, nullptr, 0};
    Bytes big = Pattern(100), out(512);
    ASSERT_EQ(f->C_EncryptInit(s, &mech, pub), CKR_OK);
    CK_ULONG len = out.size();
    ASSERT_EQ(f->C_EncryptUpdate(s, big.data(), big.size(), out.data(), &len), CKR_OK);
    len = out.size();
    // The limit counts the sum of all parts: 51 bytes alone would pass, but 100 + 51 = 151 is one
    // too many.
    EXPECT_EQ(f->C_EncryptUpdate(s, big.data(), 51, out.data(), &len), CKR_DATA_LEN_RANGE);
    len = out.size();
    EXPECT_EQ(f->C_EncryptFinal(s, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Sm2WithOpenSsl, OpenSslCipherTextsOpenOnTheDevice)
{
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_NO_FATAL_FAILURE(MakePair(CKM_SM2_KEY_PAIR_GEN, "sm2-dec", pub, pri));
    zdtest::Pkey key = Sm2Public(Get(pub, CKA_SM2_X), Get(pub, CKA_SM2_Y));
    ASSERT_NE(key, nullptr);
    // The device takes cipher texts of up to 256 bytes: 159 of plain text.
    for (size_t n : {size_t{1}, size_t{32}, size_t{150}, size_t{159}}) {
        SCOPED_TRACE(n);
        Bytes msg = Pattern(n, 4);
        std::optional<Bytes> c = ToC1C2C3(OsslEncrypt(key.get(), msg));
        ASSERT_TRUE(c.has_value());
        ASSERT_EQ(c->size(), n + 97);
        EXPECT_EQ(Crypt(false, CKM_SM2_CRYPT, pri, *c), msg);
        // And what the module encrypts to its own key, the device opens.
        if (n <= kMaxPlain) {
            // The module encrypts no more than 150 bytes though the device opens 159, so the
            // longest case is left to OpenSSL's cipher text.
            EXPECT_EQ(Crypt(false, CKM_SM2_CRYPT, pri, Crypt(true, CKM_SM2_CRYPT, pub, msg)), msg);
        }
        // A changed C2 or C3 fails the check of C3; a C1 off the curve is refused.
        for (size_t at : {size_t{65}, c->size() - 1, size_t{64}}) {
            SCOPED_TRACE(at);
            // Offset 65 is the first byte of C2, after the 0x04 and 64 bytes of point; the last
            // byte belongs to C3; offset 64 is the last byte of y, so changing it moves C1 off the
            // curve.
            Bytes bad = *c;
            bad[at] ^= 0x01;
            CK_MECHANISM mech{CKM_SM2_CRYPT, nullptr, 0};
            // The failed decryption is expected to end its operation, so each changed text needs
            // its own C_DecryptInit.
            ASSERT_EQ(f->C_DecryptInit(s, &mech, pri), CKR_OK);
            ExpectFailureEnds(f->C_Decrypt, bad);
        }
    }
}

TEST_F(Sm2WithOpenSsl, OpenSslSignaturesVerifyWithTheirId)
{
    zdtest::Sm2Key theirs = zdtest::NewSm2Key();
    CK_OBJECT_HANDLE pub = Sm2PublicObject(theirs);
    const std::string other = "alice@example.org";
    struct Case {
        const std::string* signedWith;
        const std::string* given;  // the mechanism parameter; none: the default ID
        size_t msgLen, part;
    } cases[] = {
        {&kDefaultId, nullptr, 0, 0},    {&kDefaultId, nullptr, 1, 0},  {&kDefaultId, nullptr, 1000, 0},
        {&kDefaultId, nullptr, 1000, 77}, {&kDefaultId, &kDefaultId, 64, 0}, {&other, &other, 300, 0},
        {&other, &other, 300, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.signedWith + " " + std::to_string(c.msgLen) + "/" + std::to_string(c.part));
        Bytes msg = Pattern(c.msgLen, 6);
        Bytes sig = zdtest::SignMessage(theirs, *c.signedWith, msg);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_EQ(VerifyWithId(pub, c.given, msg, sig, c.part), CKR_OK);
        // A changed message, a changed signature, another ID: no match.
        Bytes changed = msg;
        // Adding a byte changes the empty message too, which has no byte to flip.
        changed.push_back(0);
        EXPECT_EQ(VerifyWithId(pub, c.given, changed, sig, c.part), kMismatch);
        if (!msg.empty()) {
            changed = msg;
            changed[msg.size() / 2] ^= 0x01;
            EXPECT_EQ(VerifyWithId(pub, c.given, changed, sig, c.part), kMismatch);
        }
        Bytes bad = sig;
        // The signature is r and s of 32 bytes each, so byte 63 is the last one of s.
        bad[63] ^= 0x40;
        EXPECT_EQ(VerifyWithId(pub, c.given, msg, bad, c.part), kMismatch);
        // The cases hold pointers, so comparing addresses tells which ID was signed with. The
        // wrong ID is passed explicitly and enters the hash through Z, which must break the match
        // although message and signature are intact.
        const std::string* wrongId = c.signedWith == &kDefaultId ? &other : &kDefaultId;
        EXPECT_EQ(VerifyWithId(pub, wrongId, msg, sig, c.part), kMismatch);
    }
}

TEST_F(Sm2WithOpenSsl, SignaturesOfTheDeviceVerifyWithOpenSslAndTheModule)
{
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_NO_FATAL_FAILURE(MakePair(CKM_SM2_KEY_PAIR_GEN, "sm2-sig", pub, pri));
    zdtest::Pkey key = Sm2Public(Get(pub, CKA_SM2_X), Get(pub, CKA_SM2_Y));
    ASSERT_NE(key, nullptr);
    for (size_t n : {size_t{0}, size_t{1}, size_t{1000}}) {
        SCOPED_TRACE(n);
        Bytes msg = Pattern(n, 8);
        // The device signs with no ID given, so both OpenSSL with kDefaultId and the module with a
        // null id have to accept the signature.
        Bytes sig = Sign(s, CKM_SM2_SM3_SIGN_VERIFY, pri, msg);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(OsslSm2Verify(key.get(), kDefaultId, msg, sig));
        EXPECT_EQ(VerifyWithId(pub, nullptr, msg, sig), CKR_OK);
        // The appended byte makes a different message even for length 0, and both verifiers must
        // then refuse the same signature.
        msg.push_back(1);
        EXPECT_FALSE(OsslSm2Verify(key.get(), kDefaultId, msg, sig));
        EXPECT_EQ(VerifyWithId(pub, nullptr, msg, sig), kMismatch);
    }
}
