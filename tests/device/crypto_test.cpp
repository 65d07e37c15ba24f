// Cryptography on the device: CESafeDev driven directly on a simulated key.
// Signatures are checked with OpenSSL (RSA) and the module's SM2 against
// the public keys the device exports; decryption takes what OpenSSL
// encrypted; the ciphers are checked against OpenSSL's, and the simulated
// key's open handles are counted so that no operation leaves one behind.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DevProcess.h"
#include "ModuleLoader.h"
#include "common/ModuleSettings.h"
#include "crypto/sm2.h"
#include "device/ESafeDev.h"
#include "log/Log.h"
#include "skf.h"
#include "skfsim_ext.h"

using testsupport::Module;
using Bytes = std::vector<uint8_t>;

namespace {

const char* const kUserPin = "907153";

// Single DES is in OpenSSL's legacy provider; both are unloaded at exit.
struct Providers {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Once a provider is loaded explicitly, OpenSSL stops loading the default one on its own.
    // Without this line AES, RSA and SM2 could not be fetched after the legacy provider is in.
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    ~Providers()
    {
        OSSL_PROVIDER_unload(legacy);
        OSSL_PROVIDER_unload(base);
    }
};

void LoadProviders()
{
    // A function-local static is built on the first call only, so SetUp can call this for every
    // test and the providers are loaded once per process.
    static Providers p;
}

// Tests compare this count with one taken earlier in the same test, not with zero, so whatever the
// fixture itself keeps open does not disturb the result.
ULONG OpenHandles()
{
    ULONG n = 0;
    EXPECT_EQ(SKFEX_SimOpenHandles(&n), SAR_OK);
    return n;
}

// Byte i is seed + 7 * i modulo 256, so Pattern(3, 3) is 03 0A 11. As 7 is odd, no value comes
// back within 256 bytes, and a block that is swapped, repeated or lost changes the result. The
// same arguments give the same bytes each time.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

std::string Hex(const Bytes& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// These deleters let the handles be freed on each way out of a test, including the early return
// that a failed ASSERT makes.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// An OpenSSL key from public values: RSA modulus and exponent, or the SM2 point.
Pkey PublicKey(bool rsa, const Bytes& first, const Bytes& second)
{
    // None of the OpenSSL calls here is checked. When the values do not make a key, k stays null
    // and the caller gets an empty Pkey, which is why tests assert on the result before using it.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // Declared outside the branch because the builder keeps only a pointer to the pushed bytes.
    // The buffer, like the two BIGNUMs, must live until OSSL_PARAM_BLD_to_param has copied the
    // values.
    Bytes point;
    if (rsa) {
        n = BN_bin2bn(first.data(), static_cast<int>(first.size()), nullptr);
        e = BN_bin2bn(second.data(), static_cast<int>(second.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        // 0x04 marks an uncompressed point: the prefix, 32 bytes of x and 32 of y make 65 bytes.
        point.push_back(0x04);
        point.insert(point.end(), first.begin(), first.end());
        point.insert(point.end(), second.begin(), second.end());
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "SM2", nullptr));
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // For SM2 both are still null, which BN_free accepts.
    BN_free(n);
    BN_free(e);
    return Pkey(k);
}

Bytes OsslEncrypt(EVP_PKEY* k, const Bytes& plain, bool rsa)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(k, nullptr));
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    // Only RSA needs a padding choice. SM2 encryption runs with OpenSSL's defaults.
    if (rsa) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    }
    // The first call, with a null output, gives only an upper bound for the size. The second
    // stores the real length in n, and the buffer is cut to it. For SM2 the two can differ, since
    // the DER integers inside vary in length.
    size_t n = 0;
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()), 1);
    Bytes out(n);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &n, plain.data(), plain.size()), 1);
    out.resize(n);
    return out;
}

// One DER element: its tag's contents at p, advancing p.
Bytes DerTake(const uint8_t*& p, uint8_t tag)
{
    // The element must be well-formed DER, because no end pointer is passed and the length found
    // is taken as it stands. A wrong tag is reported as a test failure, but reading goes on.
    EXPECT_EQ(*p, tag);
    ++p;
    size_t len = *p++;
    // With the top bit set, the low seven bits say how many length bytes follow, most significant
    // first. 81 8A gives k = 1 and a length of 138; a plain 20 is a length of 32.
    if (len & 0x80) {
        size_t k = len & 0x7F;
        len = 0;
        while (k--)
            len = (len << 8) | *p++;
    }
    Bytes v(p, p + len);
    p += len;
    return v;
}

// Brings a DER integer to exactly 32 bytes. DER puts a zero in front when the top bit is set,
// giving 33 bytes, and drops leading zeros otherwise, giving 31 or fewer. The first case is
// stripped and the second padded on the left. The value itself must fit 32 bytes, or the count in
// the insert would wrap around.
Bytes Coordinate(Bytes v)
{
    while (v.size() > 32 && v[0] == 0)
        v.erase(v.begin());
    v.insert(v.begin(), 32 - v.size(), 0);
    return v;
}

// OpenSSL's SM2 cipher text (DER of x, y, C3, C2) as 0x04 x y C2 C3.
Bytes Sm2C1C2C3(const Bytes& der)
{
    const uint8_t* p = der.data();
    // This call checks the outer tag but also moves p past the whole sequence, so p is set again
    // on the next line to the first element inside.
    DerTake(p, 0x30);
    // The header is a tag and a length byte, plus any further length bytes. A 1-byte plain text
    // gives a short sequence and offset 2; a 32-byte one gives more than 127 bytes of content, so
    // the length is written as 81 xx and the offset is 3.
    p = der.data() + 2 + ((der[1] & 0x80) ? (der[1] & 0x7F) : 0);
    // Declarators separated by commas are initialised from left to right, so x is taken from the
    // stream before y, and c3 before c2 below. Joining these calls as arguments of one function
    // would lose that order.
    Bytes x = Coordinate(DerTake(p, 0x02)), y = Coordinate(DerTake(p, 0x02));
    Bytes c3 = DerTake(p, 0x04), c2 = DerTake(p, 0x04);
    Bytes out{0x04};
    for (const Bytes* part : {&x, &y, &c2, &c3})
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

// OpenSSL's cipher for a case, or an empty name for none.
Bytes OsslCipher(const char* name, bool pad, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc)
{
    // A fetch finds the cipher in the loaded providers, the legacy one for single DES. If it is
    // missing, the test is marked as failed and an empty result comes back, so the null pointer is
    // not used.
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(c, nullptr) << name;
    if (!c)
        return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0, nullptr);
    // OpenSSL pads by default. Left on, it would add a whole extra block in the unpadded cases and
    // the comparison with the device would fail.
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    // The final writes behind the n bytes the update gave. Without padding it succeeds only if the
    // input was a whole number of blocks.
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    out.resize(static_cast<size_t>(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

// A token on a simulated key with the SSF33 stand-in, opened by CESafeDev
// with the user logged in.
class DeviceCrypto : public ::testing::Test {
protected:
    void SetUp() override
    {
        Process().LogHere();
        LoadProviders();
        // A failed ASSERT inside the helper returns from the helper only. The wrapper makes SetUp
        // stop too, so that no device is opened on a token that was not set up.
        ASSERT_NO_FATAL_FAILURE(InitTestToken(_m, "--ssf33-standin"));
        ASSERT_EQ(_lib.InitDevEnv(), CKR_OK);
        ASSERT_EQ(_lib.OpenDev("key1", _h), CKR_OK);
        // The login takes a pointer to non-const bytes, so the PIN is copied into a string of its
        // own instead of casting away the constant.
        std::string pin = kUserPin;
        ASSERT_EQ(_lib.Login(_h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
    }
    void TearDown() override
    {
        SKFEX_SimClearFaults();
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the device may never
        // have been opened and the handle may still be null.
        if (_h)
            _lib.CloseDev(_h);
    }

    // A pair in the container named label: its public and private indexes.
    struct Pair {
        uint32_t pub = 0, pri = 0;
    };
    // The label names the container and enc chooses the pair in it, so two calls with one label,
    // enc false and then true, give the signature and encryption pairs of the same container.
    // Their identifiers differ: "rsa#1" for the first and "rsa" for the second. A failure is
    // recorded without stopping the test, and the indexes may then be left at 0.
    Pair Gen(CK_KEY_TYPE type, bool enc, const std::string& label, CK_ULONG bits = 1024)
    {
        Pair p;
        std::string id = enc ? label : label + "#1";
        EXPECT_EQ(_lib.GenKeyPair(_h, type, enc, bits, label.c_str(), reinterpret_cast<const CK_BYTE*>(id.data()),
                                  id.size(), p.pub, p.pri),
                  CKR_OK);
        return p;
    }
    // Reads the exported key, modulus and exponent for RSA or x and y for SM2, and builds an
    // OpenSSL key from it. For SM2 it also fills _sm2Pub, which VR_SM2_Verify reads. Some tests
    // call it for that effect alone and drop the result. Each SM2 call overwrites the record, so
    // it must follow the pair whose signature is checked next.
    Pkey Public(CK_KEY_TYPE type, uint32_t pubIndex)
    {
        Bytes a(512), b(512);
        CK_ULONG na = 0, nb = 0;
        EXPECT_EQ(_lib.GetPubKey(_h, pubIndex, a.data(), &na, b.data(), &nb), CKR_OK);
        a.resize(na);
        b.resize(nb);
        if (type == CKK_SM2) {
            _sm2Pub.bitLen = 256;
            memcpy(_sm2Pub.x, a.data(), 32);
            memcpy(_sm2Pub.y, b.data(), 32);
        }
        return PublicKey(type == CKK_RSA, a, b);
    }
    // PriKeySign or PriKeyDec into room bytes; out holds what came back.
    CK_RV Run(decltype(&CESafeDev::PriKeySign) op, uint32_t index, const Bytes& in, Bytes& out, CK_ULONG room)
    {
        // The pointer type is taken from PriKeySign, so PriKeyDec fits only while both have the
        // same signature.
        out.assign(room, 0);
        CK_ULONG n = room;
        CK_RV rv = (_lib.*op)(_h, index, const_cast<CK_BYTE_PTR>(in.data()), in.size(), out.data(), &n);
        // On failure the output is emptied, so a caller cannot mistake old bytes for a result.
        // Tests that check the reported length or an untouched buffer therefore call the library
        // directly.
        out.resize(rv == CKR_OK ? n : 0);
        return rv;
    }
    CK_RV Sign(uint32_t index, const Bytes& data, Bytes& sig, CK_ULONG room = 512)
    {
        return Run(&CESafeDev::PriKeySign, index, data, sig, room);
    }
    CK_RV Decrypt(uint32_t index, const Bytes& in, Bytes& out, CK_ULONG room = 512)
    {
        return Run(&CESafeDev::PriKeyDec, index, in, out, room);
    }
    // A cipher run through the device in two updates and the final.
    CK_RV Crypt(bool enc, CK_KEY_TYPE type, CK_ULONG mode, CK_ULONG pad, const Bytes& key, const Bytes& iv,
                const Bytes& in, Bytes& out)
    {
        CipherHandle h = nullptr;
        CK_RV rv = enc ? _lib.SymKeyEncInit(_h, type, mode, pad, key.data(), key.size(), iv.data(), h)
                       : _lib.SymKeyDecInit(_h, type, mode, pad, key.data(), key.size(), iv.data(), h);
        if (rv != CKR_OK)
            return rv;
        // The 32 spare bytes are more than the one padding block, 16 bytes at most, that an
        // encryption can add.
        out.assign(in.size() + 32, 0);
        // For whole blocks of 8 or 16 bytes the cut never falls on a block boundary: 16 bytes
        // split into 9 and 7, 48 into 25 and 23. The device must carry a partial block from one
        // update to the next. Empty input gives two empty updates.
        size_t split = in.empty() ? 0 : in.size() / 2 + 1, done = 0;
        for (auto [p, n] : {std::pair{in.data(), split}, std::pair{in.data() + split, in.size() - split}}) {
            // Going in, room is the space left; coming back, it is the number of bytes written. It
            // is set afresh for each call, and done adds up the output.
            CK_ULONG room = out.size() - done;
            rv = enc ? _lib.SymKeyEncUpdate(h, const_cast<CK_BYTE_PTR>(p), n, out.data() + done, &room)
                     : _lib.SymKeyDecUpdate(h, const_cast<CK_BYTE_PTR>(p), n, out.data() + done, &room);
            if (rv != CKR_OK)
                return rv;
            done += room;
        }
        CK_ULONG room = out.size() - done;
        // No release follows a final. NoHandleOutlivesItsOperation expects the final to have given
        // up the handle itself.
        rv = enc ? _lib.SymKeyEncFinal(h, out.data() + done, &room) : _lib.SymKeyDecFinal(h, out.data() + done, &room);
        if (rv != CKR_OK)
            return rv;
        out.resize(done + room);
        return CKR_OK;
    }

    // Members are destroyed in reverse order, so the module declared first outlives the CESafeDev
    // object.
    Module _m;
    CESafeDev _lib;
    DevHandle _h = nullptr;
    SM2PublicKeyRecord _sm2Pub{};
};

}  // namespace

TEST_F(DeviceCrypto, RsaSignaturesVerifyWithTheExportedKey)
{
    for (CK_ULONG bits : {1024ul, 2048ul}) {
        SCOPED_TRACE(bits);
        const std::string label = "rsa" + std::to_string(bits);
        Pair p = Gen(CKK_RSA, false, label, bits);
        Pkey pub = Public(CKK_RSA, p.pub);
        ASSERT_TRUE(pub);
        const CK_ULONG k = bits / 8;
        Bytes data = Pattern(35, 3), sig;
        ASSERT_EQ(Sign(p.pri, data, sig), CKR_OK);
        ASSERT_EQ(sig.size(), k);
        // No digest is set on the context, so OpenSSL compares the bare 35 bytes with what the
        // padding encloses. The device must sign the data as given, without hashing it or putting
        // a digest identifier in front.
        PkeyCtx ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()), 1);

        // Sizing: a null buffer gets the length, a short one the length and
        // CKR_BUFFER_TOO_SMALL; the data must fit the padding.
        CK_ULONG n = 0;
        EXPECT_EQ(_lib.PriKeySign(_h, p.pri, data.data(), data.size(), nullptr, &n), CKR_OK);
        EXPECT_EQ(n, k);
        EXPECT_EQ(Sign(p.pri, data, sig, k - 1), CKR_BUFFER_TOO_SMALL);
        // Called directly this time, because Sign hides the length and the buffer on failure. The
        // 0xEE filling shows that a refused call wrote nothing, not even a partial signature.
        n = k - 1;
        Bytes room(k, 0xEE);
        EXPECT_EQ(_lib.PriKeySign(_h, p.pri, data.data(), data.size(), room.data(), &n), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, k);
        EXPECT_EQ(room, Bytes(k, 0xEE));
        // PKCS#1 v1.5 padding takes at least 11 bytes. With 1024 bits k is 128, so 117 bytes still
        // fit and 118 do not; with 2048 bits the limit is 245.
        EXPECT_EQ(Sign(p.pri, Pattern(k - 11, 1), sig), CKR_OK);
        EXPECT_EQ(Sign(p.pri, Pattern(k - 10, 1), sig), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(Sign(p.pri, Bytes{}, sig), CKR_DATA_LEN_RANGE);
    }
}

TEST_F(DeviceCrypto, Sm2SignsExactlyA32ByteValue)
{
    Pair p = Gen(CKK_SM2, false, "sm2");
    // Called only to fill _sm2Pub for the checks below.
    Public(CKK_SM2, p.pub);
    Bytes e = Pattern(32, 9), sig;
    ASSERT_EQ(Sign(p.pri, e, sig), CKR_OK);
    ASSERT_EQ(sig.size(), 64u);
    // VR_SM2_Verify returns 0 for a good signature. The 32 bytes go in as they are on both sides;
    // neither hashes them again here.
    EXPECT_EQ(VR_SM2_Verify(&_sm2Pub, e.data(), 32, sig.data(), 64), 0u);
    // Another value does not verify under it.
    Bytes other = Pattern(32, 10);
    EXPECT_NE(VR_SM2_Verify(&_sm2Pub, other.data(), 32, sig.data(), 64), 0u);

    // Both neighbours of 32 are tried, as well as empty input and twice the length, so a check for
    // a minimum or for a multiple of 32 would not pass.
    for (size_t len : {0u, 1u, 20u, 31u, 33u, 64u})
        EXPECT_EQ(Sign(p.pri, Pattern(len, 1), sig), CKR_DATA_LEN_RANGE) << len;
    CK_ULONG n = 0;
    EXPECT_EQ(_lib.PriKeySign(_h, p.pri, e.data(), 32, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 64u);
    Bytes room(64, 0xEE);
    n = 63;
    EXPECT_EQ(_lib.PriKeySign(_h, p.pri, e.data(), 32, room.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(room, Bytes(64, 0xEE));
}

TEST_F(DeviceCrypto, OnlyTheSignaturePairSigns)
{
    // SKF signs with the signature pair whatever it is asked: the
    // encryption key's signature would be another key's.
    for (CK_KEY_TYPE type : {CKK_RSA, CKK_SM2}) {
        SCOPED_TRACE(type);
        const std::string label = type == CKK_RSA ? "r" : "s";
        // The signature pair must exist too. With the encryption pair alone, a refusal could come
        // merely from there being nothing to sign with.
        Gen(type, false, label);
        Pair enc = Gen(type, true, label);
        Bytes sig;
        EXPECT_EQ(Sign(enc.pri, Pattern(32, 1), sig), CKR_KEY_FUNCTION_NOT_PERMITTED);
    }
    // A number no record has.
    Bytes sig;
    EXPECT_EQ(Sign(objindex::Make(objindex::kSignPair, objindex::kPrivateKey, 9), Pattern(32, 1), sig),
              DEV_ERR_SELF);
}

// The key objects name their key's type, so the device is not asked for it
// (nor for an RSA key's size): the results are those of the asking path,
// a short buffer still changes nothing, and a key of another type than
// named fails on the device instead of signing as something else.
TEST_F(DeviceCrypto, ANamedKeyTypeGivesTheSameResults)
{
    Pair rsa = Gen(CKK_RSA, false, "rsa", 2048);
    Pair rsaEnc = Gen(CKK_RSA, true, "rsa", 2048);
    Pair sm2 = Gen(CKK_SM2, false, "sm2");
    const Bytes data = Pattern(35, 3), e = Pattern(32, 9);
    // Unlike Run, this fills the buffer with 0xEE first, keeps it whole on failure and hands back
    // the length too, so a short-buffer call can be checked in full.
    auto signAs = [&](CK_KEY_TYPE t, uint32_t index, const Bytes& in, Bytes& out, CK_ULONG room) {
        out.assign(room, 0xEE);
        CK_ULONG n = room;
        CK_RV rv = _lib.PriKeySignAs(t, _h, index, const_cast<CK_BYTE_PTR>(in.data()), in.size(), out.data(), &n);
        out.resize(rv == CKR_OK ? n : room);
        return std::pair{rv, n};
    };

    Bytes asked, named;
    ASSERT_EQ(Sign(rsa.pri, data, asked), CKR_OK);
    ASSERT_EQ(signAs(CKK_RSA, rsa.pri, data, named, 512).first, CKR_OK);
    EXPECT_EQ(named, asked);  // PKCS#1 v1.5 signatures are deterministic
    // A 2048-bit signature takes 256 bytes, so 255 is the largest buffer that is too small.
    auto [rv, n] = signAs(CKK_RSA, rsa.pri, data, named, 255);
    EXPECT_EQ(rv, CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(named, Bytes(255, 0xEE));

    ASSERT_EQ(signAs(CKK_SM2, sm2.pri, e, named, 64).first, CKR_OK);
    // SM2 signatures contain a random part, so two of them cannot be compared byte for byte as the
    // RSA ones are. This one is verified with the public key instead.
    Public(CKK_SM2, sm2.pub);
    EXPECT_EQ(VR_SM2_Verify(&_sm2Pub, e.data(), 32, named.data(), 64), 0u);

    // The wrong type named: the device refuses, nothing comes out.
    EXPECT_NE(signAs(CKK_SM2, rsa.pri, e, named, 512).first, CKR_OK);
    // The 32-byte value is a legal input for both key types, so these refusals come from the type
    // and not from the length.
    EXPECT_NE(signAs(CKK_RSA, sm2.pri, e, named, 512).first, CKR_OK);

    const Bytes plain = Pattern(40, 0x41);
    // The temporary key lives until the end of the full declarator's initialiser, so the raw
    // pointer stays valid throughout the encryption.
    Bytes ct = OsslEncrypt(Public(CKK_RSA, rsaEnc.pub).get(), plain, true), out(512, 0);
    CK_ULONG len = out.size();
    ASSERT_EQ(_lib.PriKeyDecAs(CKK_RSA, _h, rsaEnc.pri, ct.data(), ct.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
    // A length the caller should have refused still fails on the device.
    Bytes shorter(ct.begin(), ct.end() - 1);
    // len was overwritten with the plain text's length by the call before, so it has to be set
    // back to the size of the buffer.
    len = out.size();
    EXPECT_NE(_lib.PriKeyDecAs(CKK_RSA, _h, rsaEnc.pri, shorter.data(), shorter.size(), out.data(), &len), CKR_OK);
}

TEST_F(DeviceCrypto, RsaDecryptsWhatOpenSslEncryptedToEitherPair)
{
    Pair sign = Gen(CKK_RSA, false, "rsa");
    Pair enc = Gen(CKK_RSA, true, "rsa");
    const Bytes plain = Pattern(40, 0x41);
    for (const Pair* p : {&enc, &sign}) {
        SCOPED_TRACE(p == &enc ? "enc" : "sign");
        Pkey pub = Public(CKK_RSA, p->pub);
        Bytes ct = OsslEncrypt(pub.get(), plain, true), out;
        ASSERT_EQ(ct.size(), 128u);
        ASSERT_EQ(Decrypt(p->pri, ct, out), CKR_OK);
        EXPECT_EQ(out, plain);
        // The length first, then too little room: nothing written.
        CK_ULONG n = 0;
        EXPECT_EQ(_lib.PriKeyDec(_h, p->pri, ct.data(), ct.size(), nullptr, &n), CKR_OK);
        // The length query must give the exact size, here 40, and not the modulus size of 128.
        // That size is known only once the padding has been removed.
        EXPECT_EQ(n, plain.size());
        Bytes room(plain.size(), 0xEE);
        n = plain.size() - 1;
        EXPECT_EQ(_lib.PriKeyDec(_h, p->pri, ct.data(), ct.size(), room.data(), &n), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, plain.size());
        EXPECT_EQ(room, Bytes(plain.size(), 0xEE));
        // Cipher texts of another length than the modulus.
        Bytes shorter(ct.begin(), ct.end() - 1);
        EXPECT_EQ(Decrypt(p->pri, shorter, out), CKR_ENCRYPTED_DATA_LEN_RANGE);
    }
    // The other pair's cipher text does not decrypt.
    Bytes ct = OsslEncrypt(Public(CKK_RSA, enc.pub).get(), plain, true), out;
    // Run leaves out empty when the decryption fails, so the second check holds then as well.
    CK_RV rv = Decrypt(sign.pri, ct, out);
    EXPECT_NE(rv, CKR_OK);
    EXPECT_NE(out, plain);
}

TEST_F(DeviceCrypto, Sm2DecryptsOpenSslCipherTextsInC1C2C3Order)
{
    Pair sign = Gen(CKK_SM2, false, "sm2");
    Pair enc = Gen(CKK_SM2, true, "sm2");
    for (const Pair* p : {&enc, &sign}) {
        SCOPED_TRACE(p == &enc ? "enc" : "sign");
        Pkey pub = Public(CKK_SM2, p->pub);
        ASSERT_TRUE(pub);
        for (size_t len : {1u, 32u, 100u}) {
            const Bytes plain = Pattern(len, static_cast<uint8_t>(len));
            Bytes ct = Sm2C1C2C3(OsslEncrypt(pub.get(), plain, false)), out;
            // The point takes 65 bytes and the hash 32, so the cipher text is 97 bytes longer than
            // the plain text.
            ASSERT_EQ(ct.size(), 97 + len);
            ASSERT_EQ(Decrypt(p->pri, ct, out), CKR_OK) << len;
            EXPECT_EQ(out, plain);
            // C3 where C2 should be is not the same cipher text.
            Bytes swapped(ct.size());
            // Builds 0x04 x y C3 C2 out of 0x04 x y C2 C3: the hash, at 65 + len in the source,
            // moves to 65, and the encrypted bytes follow at 97. The total length stays the same,
            // so only the order can make the decryption fail.
            memcpy(swapped.data(), ct.data(), 65);
            memcpy(swapped.data() + 65, ct.data() + 65 + len, 32);
            memcpy(swapped.data() + 97, ct.data() + 65, len);
            EXPECT_NE(Decrypt(p->pri, swapped, out), CKR_OK);
        }
        const Bytes plain = Pattern(20, 1);
        Bytes ct = Sm2C1C2C3(OsslEncrypt(pub.get(), plain, false)), out;
        CK_ULONG n = 0;
        EXPECT_EQ(_lib.PriKeyDec(_h, p->pri, ct.data(), ct.size(), nullptr, &n), CKR_OK);
        // The cipher text is 117 bytes here, and 117 - 97 = 20.
        EXPECT_EQ(n, 20u);
        Bytes room(20, 0xEE);
        n = 19;
        EXPECT_EQ(_lib.PriKeyDec(_h, p->pri, ct.data(), ct.size(), room.data(), &n), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, 20u);
        EXPECT_EQ(room, Bytes(20, 0xEE));
        // Too short to hold the point and hash, or a compressed point.
        EXPECT_EQ(Decrypt(p->pri, Bytes(ct.begin(), ct.begin() + 96), out), CKR_ENCRYPTED_DATA_LEN_RANGE);
        Bytes compressed = ct;
        // The length is still valid, so this gets past the length check and ends in another error
        // than the 96-byte input above.
        compressed[0] = 0x02;
        EXPECT_EQ(Decrypt(p->pri, compressed, out), DEV_ERR_SELF);
    }
}

TEST_F(DeviceCrypto, CiphersMatchOpenSslInEveryMode)
{
    struct Case {
        const char* name;  // OpenSSL's
        CK_KEY_TYPE type;
        size_t keyLen, block;
        // As the names beside them show, mode 1 is ECB and 2 is CBC. Padding 0x80 adds a pad and
        // 0x40 leaves the data as it is, so those inputs must be whole blocks.
        CK_ULONG mode, pad;
    } cases[] = {
        {"DES-ECB", CKK_DES, 8, 8, 1, 0x40},          {"DES-CBC", CKK_DES, 8, 8, 2, 0x40},
        {"DES-CBC", CKK_DES, 8, 8, 2, 0x80},          {"DES-EDE-ECB", CKK_DES2, 16, 8, 1, 0x40},
        {"DES-EDE-CBC", CKK_DES2, 16, 8, 2, 0x80},    {"DES-EDE3-ECB", CKK_DES3, 24, 8, 1, 0x40},
        {"DES-EDE3-CBC", CKK_DES3, 24, 8, 2, 0x40},   {"DES-EDE3-CBC", CKK_DES3, 24, 8, 2, 0x80},
        {"AES-128-ECB", CKK_AES, 16, 16, 1, 0x40},    {"AES-128-CBC", CKK_AES, 16, 16, 2, 0x40},
        {"AES-128-CBC", CKK_AES, 16, 16, 2, 0x80},    {"AES-192-ECB", CKK_AES, 24, 16, 1, 0x40},
        {"AES-192-CBC", CKK_AES, 24, 16, 2, 0x80},    {"AES-256-ECB", CKK_AES, 32, 16, 1, 0x40},
        {"AES-256-CBC", CKK_AES, 32, 16, 2, 0x40},    {"AES-256-CBC", CKK_AES, 32, 16, 2, 0x80},
        // The simulated key's SSF33 is SM4 under the SSF33 identifiers.
        {"SM4-ECB", CKK_SSF33, 16, 16, 1, 0x40},      {"SM4-CBC", CKK_SSF33, 16, 16, 2, 0x40},
        {"SM4-CBC", CKK_SSF33, 16, 16, 2, 0x80},      {"SM4-ECB", CKK_SSF33, 16, 16, 1, 0x80},
    };
    const ULONG before = OpenHandles();
    for (const Case& c : cases) {
        const bool pad = c.pad == 0x80;
        SCOPED_TRACE(std::string(c.name) + (pad ? " pad" : ""));
        const Bytes key = Pattern(c.keyLen, 0x11);
        const Bytes iv = c.mode == 2 ? Pattern(c.block, 0x77) : Bytes{};
        // Padded cases get 1 block, 3 blocks, 3 blocks and 5 bytes, and nothing at all, which must
        // still encrypt to one full block of padding. Unpadded cases get whole blocks only; their
        // third length repeats the second and the last is 2 blocks.
        for (size_t len : {c.block, 3 * c.block, 3 * c.block + (pad ? 5 : 0), size_t(pad ? 0 : c.block * 2)}) {
            const Bytes plain = Pattern(len, static_cast<uint8_t>(len));
            Bytes ct, back;
            ASSERT_EQ(Crypt(true, c.type, c.mode, c.pad, key, iv, plain, ct), CKR_OK) << len;
            // Equality with OpenSSL fixes the padding bytes as well. The round trip below would
            // also succeed with a private padding scheme that both directions share.
            EXPECT_EQ(ct, OsslCipher(c.name, pad, key, iv, plain, true)) << len;
            ASSERT_EQ(Crypt(false, c.type, c.mode, c.pad, key, iv, ct, back), CKR_OK) << len;
            EXPECT_EQ(back, plain) << len;
        }
    }
    EXPECT_EQ(OpenHandles(), before);
}

TEST_F(DeviceCrypto, CipherArgumentsAreCheckedBeforeTheDevice)
{
    const ULONG before = OpenHandles();
    // Longer than any IV length in the table, so the 17-byte case still points at valid memory.
    const Bytes iv = Pattern(32, 1);
    CipherHandle h = nullptr;
    struct {
        CK_KEY_TYPE type;
        size_t keyLen;
        CK_ULONG mode;
        const uint8_t* iv;
        // For CBC this must equal the block size, 16 for AES and 8 for DES. An IV that is too long
        // is refused like one that is too short, not cut.
        CK_ULONG ivLen;
        // A wrong key length is reported in two ways: a 20-byte AES key as an invalid mechanism, a
        // 7-byte DES key or a 16-byte triple DES key as a key size error.
        CK_RV want;
    } cases[] = {
        {CKK_AES, 20, 1, nullptr, 0, CKR_MECHANISM_INVALID},
        {CKK_AES, 16, 3, nullptr, 0, CKR_MECHANISM_INVALID},
        {CKK_RSA, 16, 1, nullptr, 0, CKR_MECHANISM_INVALID},
        {CKK_DES, 7, 1, nullptr, 0, CKR_KEY_SIZE_RANGE},
        {CKK_DES3, 16, 1, nullptr, 0, CKR_KEY_SIZE_RANGE},
        {CKK_AES, 16, 2, nullptr, 16, CKR_MECHANISM_PARAM_INVALID},
        {CKK_AES, 16, 2, iv.data(), 15, CKR_MECHANISM_PARAM_INVALID},
        {CKK_AES, 16, 2, iv.data(), 17, CKR_MECHANISM_PARAM_INVALID},
        {CKK_DES, 8, 2, iv.data(), 16, CKR_MECHANISM_PARAM_INVALID},
        {CKK_AES, 16, 2, iv.data(), 16, CKR_OK},
        {CKK_DES, 8, 2, iv.data(), 8, CKR_OK},
        // ECB reads no IV, whatever is passed.
        {CKK_AES, 16, 1, nullptr, 0, CKR_OK},
        {CKK_AES, 16, 1, nullptr, 5, CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.keyLen << "/" << c.mode << "/" << c.ivLen);
        const Bytes key = Pattern(c.keyLen, 2);
        for (bool enc : {true, false}) {
            h = nullptr;
            CK_RV rv = enc ? _lib.SymKeyEncInitIV(_h, c.type, c.mode, 0x40, key.data(), key.size(), c.iv, c.ivLen, h)
                           : _lib.SymKeyDecInitIV(_h, c.type, c.mode, 0x40, key.data(), key.size(), c.iv, c.ivLen, h);
            EXPECT_EQ(rv, c.want);
            // Only a successful init hands over a handle. The count at the end of the test shows
            // that the refused ones opened nothing.
            if (rv == CKR_OK)
                _lib.SymKeyRelease(h);
        }
    }
    // The form without a length still refuses a missing CBC IV.
    const Bytes key = Pattern(16, 2);
    EXPECT_EQ(_lib.SymKeyEncInit(_h, CKK_AES, 2, 0x40, key.data(), 16, nullptr, h), CKR_MECHANISM_PARAM_INVALID);
    // Keys by device handle do not exist here.
    EXPECT_EQ(_lib.SymKeyEncInit(_h, CKK_AES, 1, 0x40, static_cast<void*>(&h), nullptr, h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(_lib.SymKeyEncInit(_h, CKK_SSF33, 1, 0x40, static_cast<void*>(&h), nullptr, h), CKR_MECHANISM_INVALID);
    EXPECT_EQ(_lib.SymKeyDecInit(_h, CKK_AES, 1, 0x40, static_cast<void*>(&h), nullptr, h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(OpenHandles(), before);
}

TEST_F(DeviceCrypto, Ssf33NeedsADeviceThatHasIt)
{
    ASSERT_EQ(_m.Ctl("ssf33 key1 off"), 0);
    const ULONG before = OpenHandles();
    const Bytes key = Pattern(16, 2);
    CipherHandle h = nullptr;
    // The SKF error comes through with its top bit set, which puts it in PKCS#11's vendor-defined
    // range, away from the standard CKR codes.
    EXPECT_EQ(_lib.SymKeyEncInit(_h, CKK_SSF33, 1, 0x40, key.data(), 16, nullptr, h),
              SAR_NOTSUPPORTYETERR | 0x80000000u);
    EXPECT_EQ(OpenHandles(), before);
}

TEST_F(DeviceCrypto, ShortBuffersLeaveTheCipherRunning)
{
    // With 16-byte blocks, 40 bytes give 32 from the update and leave 8 waiting. The final pads
    // those to 16, for 48 bytes in all.
    const Bytes key = Pattern(16, 5), iv = Pattern(16, 6), plain = Pattern(40, 7);
    const Bytes want = OsslCipher("AES-128-CBC", true, key, iv, plain, true);
    CipherHandle h = nullptr;
    ASSERT_EQ(_lib.SymKeyEncInit(_h, CKK_AES, 2, 0x80, key.data(), 16, iv.data(), h), CKR_OK);
    Bytes out(64, 0);
    CK_ULONG n = 0;
    // A length query and a short buffer change nothing; the retry feeds
    // the data once.
    EXPECT_EQ(_lib.SymKeyEncUpdate(h, const_cast<CK_BYTE_PTR>(plain.data()), 40, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 32u);
    n = 31;
    EXPECT_EQ(_lib.SymKeyEncUpdate(h, const_cast<CK_BYTE_PTR>(plain.data()), 40, out.data(), &n),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    n = 64;
    ASSERT_EQ(_lib.SymKeyEncUpdate(h, const_cast<CK_BYTE_PTR>(plain.data()), 40, out.data(), &n), CKR_OK);
    ASSERT_EQ(n, 32u);
    CK_ULONG m = 0;
    EXPECT_EQ(_lib.SymKeyEncFinal(h, nullptr, &m), CKR_OK);
    EXPECT_EQ(m, 16u);
    m = 15;
    EXPECT_EQ(_lib.SymKeyEncFinal(h, out.data() + 32, &m), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(m, 16u);
    m = 32;
    ASSERT_EQ(_lib.SymKeyEncFinal(h, out.data() + 32, &m), CKR_OK);
    out.resize(32 + m);
    // Had the length query or the refused call fed the data, the retry would have encrypted it a
    // second time and the result would differ from OpenSSL's.
    EXPECT_EQ(out, want);
}

TEST_F(DeviceCrypto, NoHandleOutlivesItsOperation)
{
    Pair rsa = Gen(CKK_RSA, false, "rsa");
    Pair sm2 = Gen(CKK_SM2, false, "sm2");
    // Taken after the key pairs are made, so that only the operations in the loop count.
    const ULONG before = OpenHandles();
    const Bytes key = Pattern(16, 5), iv = Pattern(16, 6), block = Pattern(16, 7);
    // Each of the six cases runs 50 times, in turn, so each also starts from the state the one
    // before it left.
    for (int i = 0; i < 300; ++i) {
        CipherHandle h = nullptr;
        CK_ULONG n = 64;
        Bytes out(64);
        switch (i % 6) {
        case 0: {  // finished
            ASSERT_EQ(Crypt(true, CKK_AES, 2, 0x80, key, iv, block, out), CKR_OK);
            break;
        }
        case 1:  // abandoned after an update
            ASSERT_EQ(_lib.SymKeyEncInit(_h, CKK_AES, 1, 0x40, key.data(), 16, nullptr, h), CKR_OK);
            ASSERT_EQ(_lib.SymKeyEncUpdate(h, const_cast<CK_BYTE_PTR>(block.data()), 16, out.data(), &n), CKR_OK);
            _lib.SymKeyRelease(h);
            break;
        case 2:  // abandoned at once
            ASSERT_EQ(_lib.SymKeyDecInit(_h, CKK_DES3, 2, 0x80, Pattern(24, 1).data(), 24, iv.data(), h), CKR_OK);
            _lib.SymKeyRelease(h);
            break;
        case 3: {  // a final that fails: data not a whole block, no padding
            ASSERT_EQ(_lib.SymKeyEncInit(_h, CKK_AES, 1, 0x40, key.data(), 16, nullptr, h), CKR_OK);
            ASSERT_EQ(_lib.SymKeyEncUpdate(h, const_cast<CK_BYTE_PTR>(block.data()), 5, out.data(), &n), CKR_OK);
            n = 64;
            // No release follows, so a failing final must give up the handle too, or the count
            // after the switch would be one too high.
            EXPECT_NE(_lib.SymKeyEncFinal(h, out.data(), &n), CKR_OK);
            break;
        }
        case 4: {  // a padded decryption whose padding is wrong
            ASSERT_EQ(_lib.SymKeyDecInit(_h, CKK_AES, 1, 0x80, key.data(), 16, nullptr, h), CKR_OK);
            ASSERT_EQ(_lib.SymKeyDecUpdate(h, const_cast<CK_BYTE_PTR>(block.data()), 16, out.data(), &n), CKR_OK);
            n = 64;
            CK_RV rv = _lib.SymKeyDecFinal(h, out.data(), &n);
            (void)rv;  // a block of garbage may end in a valid pad by chance
            break;
        }
        case 5: {  // signatures, good and refused, and decryptions that fail
            Bytes sig;
            ASSERT_EQ(Sign(rsa.pri, Pattern(20, 1), sig), CKR_OK);
            ASSERT_EQ(Sign(sm2.pri, Pattern(32, 1), sig), CKR_OK);
            EXPECT_EQ(Sign(sm2.pri, Pattern(31, 1), sig), CKR_DATA_LEN_RANGE);
            EXPECT_EQ(Sign(rsa.pri, Pattern(20, 1), sig, 10), CKR_BUFFER_TOO_SMALL);
            // 128 bytes is the right length for a 1024-bit key, so the length check passes and the
            // failure comes from the decryption itself.
            EXPECT_NE(Decrypt(rsa.pri, Pattern(128, 1), sig), CKR_OK);
            // 120 bytes starting with 0x04 are long enough and look like an uncompressed point, so
            // neither the length check nor the prefix check stops this input early.
            EXPECT_NE(Decrypt(sm2.pri, Bytes(120, 4), sig), CKR_OK);
            break;
        }
        }
        // Checked after each operation and not once at the end, so the first leak stops the test;
        // i modulo 6 tells which case caused it.
        ASSERT_EQ(OpenHandles(), before) << "after operation " << i;
    }
}

TEST_F(DeviceCrypto, NoSecretReachesTheLog)
{
    Gen(CKK_RSA, false, "rsa");
    Pair enc = Gen(CKK_RSA, true, "rsa");
    // The length of the log so far is used below to cut off what SetUp and key generation wrote.
    // This relies on the log text only growing at its end.
    const std::string before = testsupport::ReadLogs(Process().logDir);
    const Bytes plain = Pattern(48, 0xA5), key = Pattern(32, 0x5A), iv = Pattern(16, 0x3C);
    Bytes ct, back, out;
    ASSERT_EQ(Crypt(true, CKK_AES, 2, 0x80, key, iv, plain, ct), CKR_OK);
    ASSERT_EQ(Crypt(false, CKK_AES, 2, 0x80, key, iv, ct, back), CKR_OK);
    ASSERT_EQ(back, plain);
    Bytes rsaCt = OsslEncrypt(Public(CKK_RSA, enc.pub).get(), plain, true);
    ASSERT_EQ(Decrypt(enc.pri, rsaCt, out), CKR_OK);
    ASSERT_EQ(out, plain);
    const std::string log = testsupport::ReadLogs(Process().logDir).substr(before.size());
    // With an empty log the searches below would succeed without proving anything.
    ASSERT_FALSE(log.empty());
    // The search text is the first 8 bytes of each secret, so for the plain text it is
    // "A5ACB3BAC1C8CFD6". A log line that holds the whole value as unbroken hexadecimal contains
    // it.
    for (const Bytes* secret : {&plain, &key}) {
        // Any 8 bytes of it, in either case of hexadecimal.
        std::string hex = Hex(Bytes(secret->begin(), secret->begin() + 8)), lower = hex;
        for (char& ch : lower)
            ch = static_cast<char>(tolower(ch));
        EXPECT_EQ(log.find(hex), std::string::npos);
        EXPECT_EQ(log.find(lower), std::string::npos);
    }
}
