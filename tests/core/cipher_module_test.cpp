// Single DES and SSF33 in sessions, through the module on a simulated key:
// ECB, CBC and the padded forms round trip in one part and in many, and
// match OpenSSL's DES (its legacy provider, loaded in a library context of
// this test only) and SM4, which the simulated key runs for SSF33.
#include <openssl/provider.h>

#include "CryptoModule.h"

using namespace keytest;

namespace {

struct CipherCase {
    CK_KEY_TYPE keyType;
    CK_MECHANISM_TYPE mech;
    bool cbc, padded;
    size_t dataLen;  // a whole number of blocks where there is no padding
};
const CipherCase kDes[] = {
    {CKK_DES, CKM_DES_ECB, false, false, 8},     {CKK_DES, CKM_DES_ECB, false, false, 64},
    {CKK_DES, CKM_DES_CBC, true, false, 8},      {CKK_DES, CKM_DES_CBC, true, false, 72},
    {CKK_DES, CKM_DES_CBC_PAD, true, true, 1},   {CKK_DES, CKM_DES_CBC_PAD, true, true, 8},
    {CKK_DES, CKM_DES_CBC_PAD, true, true, 45},
};
const CipherCase kSsf33[] = {
    {CKK_SSF33, CKM_SSF33_ECB, false, false, 16},    {CKK_SSF33, CKM_SSF33_ECB, false, false, 96},
    {CKK_SSF33, CKM_SSF33_CBC, true, false, 16},     {CKK_SSF33, CKM_SSF33_CBC, true, false, 80},
    {CKK_SSF33, CKM_SSF33_CBC_PAD, true, true, 1},   {CKK_SSF33, CKM_SSF33_CBC_PAD, true, true, 16},
    {CKK_SSF33, CKM_SSF33_CBC_PAD, true, true, 61},  {CKK_SSF33, CKM_SSF33_ECB_PAD, false, true, 33},
};

size_t BlockLen(const CipherCase& c) { return c.keyType == CKK_DES ? 8 : 16; }

struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* c) const { OSSL_LIB_CTX_free(c); }
};
struct ProviderFree {
    void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
};

class Ciphers : public CryptoModule {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CryptoModule::SetUp());
        ASSERT_EQ(m.Ctl("ssf33 key1 on"), 0);
    }

    // Many parts in chunks of 'part' bytes, each update sized first.
    CK_RV MultiPart(bool encrypt, const Bytes& in, size_t part, Bytes& out)
    {
        auto update = encrypt ? f->C_EncryptUpdate : f->C_DecryptUpdate;
        auto final = encrypt ? f->C_EncryptFinal : f->C_DecryptFinal;
        out.clear();
        CK_RV rv = CKR_OK;
        for (size_t off = 0; off < in.size(); off += part) {
            CK_ULONG n = 0, chunk = std::min(part, in.size() - off);
            Bytes p(in.begin() + off, in.begin() + off + chunk);
            if ((rv = update(s, p.data(), chunk, nullptr, &n)) != CKR_OK)
                return rv;
            Bytes piece(n + 1);  // never a null buffer, which would only ask again
            if ((rv = update(s, p.data(), chunk, piece.data(), &n)) != CKR_OK)
                return rv;
            out.insert(out.end(), piece.begin(), piece.begin() + n);
        }
        CK_ULONG n = 0;
        if ((rv = final(s, nullptr, &n)) != CKR_OK)
            return rv;
        Bytes last(n + 1);
        if ((rv = final(s, last.data(), &n)) != CKR_OK)
            return rv;
        out.insert(out.end(), last.begin(), last.begin() + n);
        return CKR_OK;
    }

    // One case: one-part and many-part encryption agree (and match the
    // reference cipher, when there is one) and decrypt back in both ways.
    void Check(const CipherCase& c, EVP_CIPHER* reference)
    {
        SCOPED_TRACE(std::to_string(c.mech) + " " + std::to_string(c.dataLen));
        Bytes key = Pattern(BlockLen(c) == 8 ? 8 : 16, static_cast<int>(c.mech)), data = Pattern(c.dataLen, 3);
        Bytes iv = c.cbc ? Pattern(BlockLen(c), 11) : Bytes{};
        CK_OBJECT_HANDLE h = SecretKey(c.keyType, key);
        CK_MECHANISM mech{c.mech, iv.empty() ? nullptr : iv.data(), iv.size()};

        ASSERT_EQ(f->C_EncryptInit(s, &mech, h), CKR_OK);
        CK_ULONG len = 0;
        ASSERT_EQ(f->C_Encrypt(s, data.data(), data.size(), nullptr, &len), CKR_OK);
        size_t want = c.padded ? (c.dataLen / BlockLen(c) + 1) * BlockLen(c) : c.dataLen;
        EXPECT_EQ(len, want);
        Bytes enc(len);
        ASSERT_EQ(f->C_Encrypt(s, data.data(), data.size(), enc.data(), &len), CKR_OK);
        enc.resize(len);
        ASSERT_EQ(enc.size(), want);
        EXPECT_NE(enc, Bytes(data.begin(), data.begin() + std::min(data.size(), enc.size())));
        if (reference) {
            EXPECT_EQ(enc, OsslEncrypt(reference, key, iv, data, c.padded));
        }

        for (size_t part : {size_t{1}, size_t{7}, BlockLen(c), size_t{13}}) {
            SCOPED_TRACE(part);
            Bytes multi;
            ASSERT_EQ(f->C_EncryptInit(s, &mech, h), CKR_OK);
            ASSERT_EQ(MultiPart(true, data, part, multi), CKR_OK);
            EXPECT_EQ(multi, enc);
            ASSERT_EQ(f->C_DecryptInit(s, &mech, h), CKR_OK);
            ASSERT_EQ(MultiPart(false, enc, part, multi), CKR_OK);
            EXPECT_EQ(multi, data);
        }

        ASSERT_EQ(f->C_DecryptInit(s, &mech, h), CKR_OK);
        Bytes dec(enc.size());
        len = dec.size();
        ASSERT_EQ(f->C_Decrypt(s, enc.data(), enc.size(), dec.data(), &len), CKR_OK);
        dec.resize(len);
        EXPECT_EQ(dec, data);

        // A wrong IV length is refused at the start.
        if (c.cbc) {
            CK_MECHANISM shortIv{c.mech, iv.data(), iv.size() - 1};
            EXPECT_EQ(f->C_EncryptInit(s, &shortIv, h), CKR_MECHANISM_PARAM_INVALID);
        }
    }
};

}  // namespace

TEST_F(Ciphers, DesAndSsf33RoundTripInOneAndManyParts)
{
    for (const CipherCase& c : kDes)
        ASSERT_NO_FATAL_FAILURE(Check(c, nullptr));
    for (const CipherCase& c : kSsf33)
        ASSERT_NO_FATAL_FAILURE(Check(c, nullptr));
}

TEST_F(Ciphers, DesMatchesOpenSsl)
{
    // OpenSSL 3 keeps single DES in its legacy provider.
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> lib(OSSL_LIB_CTX_new());
    std::unique_ptr<OSSL_PROVIDER, ProviderFree> legacy(OSSL_PROVIDER_load(lib.get(), "legacy"));
    std::unique_ptr<OSSL_PROVIDER, ProviderFree> base(OSSL_PROVIDER_load(lib.get(), "default"));
    if (!legacy)
        GTEST_SKIP() << "OpenSSL's legacy provider is not available: DES is checked by round trips only";
    for (const CipherCase& c : kDes) {
        Cipher cipher(EVP_CIPHER_fetch(lib.get(), c.cbc ? "DES-CBC" : "DES-ECB", nullptr));
        ASSERT_NE(cipher, nullptr);
        ASSERT_NO_FATAL_FAILURE(Check(c, cipher.get()));
    }
}

TEST_F(Ciphers, Ssf33OfTheSimulatedKeyIsSm4)
{
    for (const CipherCase& c : kSsf33) {
        Cipher cipher(EVP_CIPHER_fetch(nullptr, c.cbc ? "SM4-CBC" : "SM4-ECB", nullptr));
        ASSERT_NE(cipher, nullptr);
        ASSERT_NO_FATAL_FAILURE(Check(c, cipher.get()));
    }
}

TEST_F(Ciphers, BadInputEndsTheOperation)
{
    for (const CipherCase* c : {&kDes[0], &kDes[4], &kSsf33[2], &kSsf33[6]}) {
        SCOPED_TRACE(c->mech);
        Bytes iv = Pattern(BlockLen(*c), 2), in = Pattern(BlockLen(*c) * 2 + 3);
        CK_OBJECT_HANDLE h = SecretKey(c->keyType, Pattern(BlockLen(*c) == 8 ? 8 : 16, 5));
        CK_MECHANISM mech{c->mech, c->cbc ? iv.data() : nullptr, c->cbc ? iv.size() : 0};
        // No whole number of blocks: to encrypt without padding, to decrypt
        // with it.
        ASSERT_EQ((c->padded ? f->C_DecryptInit : f->C_EncryptInit)(s, &mech, h), CKR_OK);
        ExpectFailureEnds(c->padded ? f->C_Decrypt : f->C_Encrypt, in);
        if (!c->padded)
            continue;
        // Whole blocks whose last one does not end in a valid padding.
        Bytes enc(64);
        CK_ULONG len = enc.size();
        ASSERT_EQ(f->C_EncryptInit(s, &mech, h), CKR_OK);
        ASSERT_EQ(f->C_Encrypt(s, in.data(), in.size(), enc.data(), &len), CKR_OK);
        enc.resize(len);
        enc.back() ^= 0x5a;
        ASSERT_EQ(f->C_DecryptInit(s, &mech, h), CKR_OK);
        ExpectFailureEnds(f->C_Decrypt, enc);
    }
}
