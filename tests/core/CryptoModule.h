// A module with an initialised simulated key and the user logged in, with
// helpers for key pairs, signatures and ciphers, and OpenSSL public keys
// made from the token's values.
#pragma once

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

#include "GenerateFixture.h"
#include "sm2_ossl.h"

namespace keytest {

inline const std::string kDefaultId = "1234567812345678";

// Byte i is (i * 29 + seed) mod 256, so the same n and seed rebuild the same value for a later
// comparison; Pattern(3) gives 1, 30, 59. As 29 is odd, the bytes repeat only after 256.
inline Bytes Pattern(size_t n, int seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 29 + seed);
    return b;
}

// Takes over bld and frees it, so a caller must not touch the builder afterwards. Only the public
// part is imported, and the returned Pkey owns the key.
inline zdtest::Pkey FromData(const char* type, OSSL_PARAM_BLD* bld)
{
    // Big numbers and octet strings pushed into the builder are only referenced until this
    // conversion, so the caller's values must still be alive here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return zdtest::Pkey(key);
}

inline zdtest::Pkey RsaPublic(const Bytes& n, const Bytes& e)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // These locals own the numbers the builder points to; they last until FromData has returned.
    zdtest::Bn bn = zdtest::BnFromBytes(n), be = zdtest::BnFromBytes(e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get());
    return FromData("RSA", bld);
}

inline zdtest::Pkey Sm2Public(const Bytes& x, const Bytes& y)
{
    // An uncompressed point, 0x04 then x then y: 65 bytes for two 32-byte coordinates.
    Bytes pt = {0x04};
    pt.insert(pt.end(), x.begin(), x.end());
    pt.insert(pt.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // Length 0 makes OpenSSL measure the string itself.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
    return FromData("SM2", bld);
}

struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;

// OpenSSL's encryption of in (no IV for ECB), with or without PKCS#7 padding.
inline Bytes OsslEncrypt(EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool padded)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), nullptr);
    // Padding is a setting of the initialised context, so it follows the init. Without it the
    // input must be whole blocks.
    EVP_CIPHER_CTX_set_padding(ctx, padded ? 1 : 0);
    // Padding adds at most one block: 48 bytes under AES grow to 64, and 80 are reserved.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    // The last block goes behind the n bytes already written; with padding off nothing is added
    // and m stays 0.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

class CryptoModule : public Generate {
protected:
    // Makes both halves session objects. A failed ASSERT leaves only this helper, so a caller that
    // must stop needs ASSERT_NO_FATAL_FAILURE around it.
    void MakePair(CK_MECHANISM_TYPE type, const std::string& label, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& pri)
    {
        CK_MECHANISM mech{type, nullptr, 0};
        CK_ULONG bits = 2048;
        std::vector<CK_ATTRIBUTE> pubT = {{CKA_TOKEN, &kFalse, 1},
                                          {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        // Only RSA generation is given a size; other pairs are made from the first two attributes
        // alone.
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN)
            pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kFalse, 1},
                               {CKA_SIGN, &kTrue, 1},
                               {CKA_DECRYPT, &kTrue, 1},
                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        ASSERT_EQ(f->C_GenerateKeyPair(s, &mech, pubT.data(), pubT.size(), priT, 4, &pub, &pri), CKR_OK);
    }
    Bytes Sign(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        CK_MECHANISM mech{type, nullptr, 0};
        EXPECT_EQ(f->C_SignInit(h, &mech, key), CKR_OK);
        // Exactly the size of a signature by the 2048-bit RSA keys of MakePair; shorter ones are
        // cut to len.
        Bytes sig(256);
        CK_ULONG len = sig.size();
        EXPECT_EQ(f->C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len), CKR_OK);
        sig.resize(len);
        return sig;
    }
    // Returns the code instead of expecting success, so a test can also check for a refused key or
    // a bad signature.
    CK_RV Verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes data, Bytes sig)
    {
        CK_MECHANISM mech{type, nullptr, 0};
        CK_RV rv = f->C_VerifyInit(s, &mech, key);
        if (rv != CKR_OK)
            return rv;
        return f->C_Verify(s, data.data(), data.size(), sig.data(), sig.size());
    }
    Bytes Crypt(bool encrypt, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes in)
    {
        CK_MECHANISM mech{type, nullptr, 0};
        EXPECT_EQ(encrypt ? f->C_EncryptInit(s, &mech, key) : f->C_DecryptInit(s, &mech, key), CKR_OK);
        Bytes out(512);
        CK_ULONG len = out.size();
        CK_RV rv = encrypt ? f->C_Encrypt(s, in.data(), in.size(), out.data(), &len)
                           : f->C_Decrypt(s, in.data(), in.size(), out.data(), &len);
        EXPECT_EQ(rv, CKR_OK);
        // After a failure the result is empty, whatever len holds; FaultModule::SetUp relies on
        // this to notice a missing cipher text.
        out.resize(rv == CKR_OK ? len : 0);
        return out;
    }
    // A single-part call (C_Encrypt, C_Decrypt, C_Sign) that fails ends its
    // operation: the same call again finds none.
    void ExpectFailureEnds(CK_RV (*once)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR),
                           Bytes in)
    {
        // Ample room, because CKR_BUFFER_TOO_SMALL would leave the operation active and the second
        // call would then not find it ended.
        Bytes out(in.size() + 512);
        CK_ULONG len = out.size();
        EXPECT_NE(once(s, in.data(), in.size(), out.data(), &len), CKR_OK);
        // The first call may have changed len.
        len = out.size();
        EXPECT_EQ(once(s, in.data(), in.size(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    }
    // A session secret key of the given type and value for both directions.
    CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, Bytes value)
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        // With CKA_TOKEN false the key is gone once its session closes, which is why
        // FaultModule::Reload creates its AES key again.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_VALUE, value.data(), value.size()}, {CKA_ENCRYPT, &kTrue, 1},
                            {CKA_DECRYPT, &kTrue, 1},              {CKA_TOKEN, &kFalse, 1}};
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f->C_CreateObject(s, t, 6, &h), CKR_OK);
        return h;
    }
    // A session SM2 public key object of OpenSSL's key.
    CK_OBJECT_HANDLE Sm2PublicObject(const zdtest::Sm2Key& k)
    {
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE kt = CKK_SM2;
        // Only the public coordinates are handed over, so the module can verify and encrypt with
        // this object while the private half stays with OpenSSL.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &kt, sizeof kt},
                            {CKA_SM2_X, const_cast<uint8_t*>(k.pub.x), 32},
                            {CKA_SM2_Y, const_cast<uint8_t*>(k.pub.y), 32},
                            {CKA_VERIFY, &kTrue, 1},
                            {CKA_ENCRYPT, &kTrue, 1},
                            {CKA_TOKEN, &kFalse, 1}};
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f->C_CreateObject(s, t, 7, &h), CKR_OK);
        return h;
    }
};

}  // namespace keytest
