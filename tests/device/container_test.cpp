// Key pairs and certificates in containers: CESafeDev driven directly on a
// simulated key, every result checked again through the key's own SKF API
// (and signatures with OpenSSL or the module's SM2).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "DevProcess.h"
#include "ModuleLoader.h"
#include "common/ModuleSettings.h"
#include "crypto/sm2.h"
#include "device/ESafeDev.h"
#include "device/KeyRecords.h"
#include "device/TokenStore.h"
#include "log/Log.h"
#include "skf.h"
#include "skfsim_ext.h"

using testsupport::Module;
using Bytes = std::vector<uint8_t>;

namespace {

// The application that Skf opens by name for its own checks; it has to exist on the token once
// InitTestToken has run.
const char* const kApp = "ZEMO-Application";
const char* const kUserPin = "907153";
// Expected results in the range that PKCS#11 leaves to vendors, which has the top bit set.
constexpr CK_RV kPairExists = 0x8000020D, kOtherAlg = 0x80000068, kBadKeyType = 0x80000210;
// An SKF error reaches the caller as its SAR code with the top bit set, so a test builds the
// expected value by OR-ing 0x80000000 into the code. ImportHoldsTheDeviceLock does the same with
// SAR_TIMEOUTERR.
constexpr CK_RV kNoSignPair = SAR_KEYNOTFOUNTERR | 0x80000000u;

Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The test's own connection to the simulated key, to check what the
// device layer did.
class Skf {
public:
    // Uses EXPECT because gtest's fatal ASSERT macros cannot be used in a constructor. After a
    // failed step the object still exists, with the handles it did not get left null.
    Skf()
    {
        EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("key1"), &_dev), SAR_OK);
        EXPECT_EQ(SKF_OpenApplication(_dev, const_cast<char*>(kApp), &_app), SAR_OK);
        ULONG retry = 0;
        EXPECT_EQ(SKF_VerifyPIN(_app, USER_TYPE, const_cast<char*>(kUserPin), &retry), SAR_OK);
    }
    // Closes from the inside out: container, application, then connection. Handles that were never
    // obtained are null and skipped.
    ~Skf()
    {
        if (_cont)
            SKF_CloseContainer(_cont);
        if (_app)
            SKF_CloseApplication(_app);
        if (_dev)
            SKF_DisConnectDev(_dev);
    }
    // The object owns its handles; a copy would close them a second time.
    Skf(const Skf&) = delete;
    Skf& operator=(const Skf&) = delete;

    // The key returns the names one after another, each ended by a zero byte, with one more zero
    // byte after the last. "a\0b\0\0" therefore gives {"a", "b"}. The buffer starts zeroed, so an
    // empty list ends the loop at its first test.
    std::vector<std::string> Containers()
    {
        char buf[4096] = {};
        ULONG n = sizeof buf;
        EXPECT_EQ(SKF_EnumContainer(_app, buf, &n), SAR_OK);
        std::vector<std::string> out;
        for (const char* p = buf; *p; p += strlen(p) + 1)
            out.emplace_back(p);
        return out;
    }
    // Opens a container by its plain name (zero-filled, as kind 1 wants).
    HCONTAINER Open(const std::string& name)
    {
        // One container is open at a time. The handle returned stays owned by this object and is
        // good only until the next call of Open, so callers must not close or keep it.
        if (_cont)
            SKF_CloseContainer(_cont);
        // Cleared before the new attempt, so that a failed open does not leave the closed handle
        // to be closed again.
        _cont = nullptr;
        char buf[80] = {};
        // At most 64 of the 80 zeroed bytes are filled, so the name is always zero-terminated.
        memcpy(buf, name.data(), name.size() < 64 ? name.size() : 64);
        EXPECT_EQ(SKF_OpenContainer(_app, buf, &_cont), SAR_OK) << name;
        return _cont;
    }
    ULONG Type(const std::string& name)
    {
        // Starts at a value no test expects, so a type that was never filled in cannot pass for a
        // real one.
        ULONG t = 99;
        EXPECT_EQ(SKF_GetContainerType(Open(name), &t), SAR_OK);
        return t;
    }
    // The public-key blob of a pair, or empty when it is not there.
    Bytes PublicKey(const std::string& name, bool sign)
    {
        Bytes b(2048);
        // Capacity on the way in, real length on the way out.
        ULONG n = static_cast<ULONG>(b.size());
        if (SKF_ExportPublicKey(Open(name), sign, b.data(), &n) != SAR_OK)
            return {};
        b.resize(n);
        return b;
    }
    Bytes Certificate(const std::string& name, bool sign)
    {
        Bytes b(8192);
        ULONG n = static_cast<ULONG>(b.size());
        if (SKF_ExportCertificate(Open(name), sign, b.data(), &n) != SAR_OK)
            return {};
        b.resize(n);
        return b;
    }
    // Lent to tests that call the SKF API themselves, such as the one that takes the device lock;
    // the connection stays owned here.
    DEVHANDLE dev() const { return _dev; }

private:
    DEVHANDLE _dev = nullptr;
    HAPPLICATION _app = nullptr;
    HCONTAINER _cont = nullptr;
};

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Makes a throwaway key with the exponent the caller picks, so that imports can be tried with both
// a long and a short one. If generation fails, k stays null and the result is empty.
Pkey RsaKey(unsigned bits, unsigned long e)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    BIGNUM* bn = BN_new();
    BN_set_word(bn, e);
    EVP_PKEY* k = nullptr;
    // The size and exponent can be set only after the context has been initialised for key
    // generation.
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, bn);
    EVP_PKEY_keygen(ctx, &k);
    // The set1 call took its own copy of the exponent, so this one is still ours to free.
    BN_free(bn);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(k);
}

// Writes one number of the key big-endian at the right end of its field, with zeros in front. The
// exponent 65537 becomes 01 00 01 in the last three bytes. An ASSERT that fails here ends Put
// only; PriRecord still goes on to the next field.
void Put(const EVP_PKEY* k, const char* param, uint8_t* field, size_t size)
{
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k, param, &bn), 1) << param;
    // BN_bn2binpad returns the padded size, or -1 when the number is too long for the field, so
    // this also catches a key that does not fit the record.
    ASSERT_EQ(BN_bn2binpad(bn, field, static_cast<int>(size)), static_cast<int>(size));
    BN_clear_free(bn);
}

RsaPriRecord PriRecord(const EVP_PKEY* k)
{
    RsaPriRecord r{};
    r.bits = static_cast<uint32_t>(EVP_PKEY_get_bits(k));
    Put(k, OSSL_PKEY_PARAM_RSA_N, r.modulus, sizeof r.modulus);
    Put(k, OSSL_PKEY_PARAM_RSA_E, r.publicExponent, sizeof r.publicExponent);
    Put(k, OSSL_PKEY_PARAM_RSA_D, r.privateExponent, sizeof r.privateExponent);
    Put(k, OSSL_PKEY_PARAM_RSA_FACTOR1, r.prime1, sizeof r.prime1);
    Put(k, OSSL_PKEY_PARAM_RSA_FACTOR2, r.prime2, sizeof r.prime2);
    Put(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, r.exponent1, sizeof r.exponent1);
    Put(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, r.exponent2, sizeof r.exponent2);
    Put(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.coefficient, sizeof r.coefficient);
    return r;
}

// Takes the public half out of a private record. Working from the record rather than the key lets
// a test alter a field first and get a public record with the same alteration.
RsaPubRecord PubRecord(const RsaPriRecord& p)
{
    RsaPubRecord r{};
    r.bits = p.bits;
    memcpy(r.modulus, p.modulus, sizeof r.modulus);
    memcpy(r.publicExponent, p.publicExponent, sizeof r.publicExponent);
    return r;
}

// A PKCS#1 v1.5 signature of the container's signature key, checked with
// the OpenSSL key.
bool RsaSignsAs(Skf& skf, const std::string& name, const EVP_PKEY* k)
{
    uint8_t data[20] = {1, 2, 3, 4, 5};
    uint8_t sig[256];
    ULONG n = sizeof sig;
    // False both when the container has no usable signature key and when it holds a different key
    // from k.
    if (SKF_RSASignData(skf.Open(name), data, sizeof data, sig, &n) != SAR_OK)
        return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(k), nullptr);
    // No digest is set on the context, so OpenSSL compares the 20 bytes as they stand and expects
    // no DigestInfo around them.
    bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify(ctx, sig, n, data, sizeof data) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// A fresh SM2 pair made outside the key, in the module's own form. Record and Blob turn it into
// what the import calls take and what the key exports.
struct Sm2Key {
    SM2PrivateKeyRecord pri{};
    SM2PublicKeyRecord pub{};
    Sm2Key() { EXPECT_EQ(VR_SM2_GenKey(&pri, &pub), 0u); }
    Sm2PriRecord Record() const
    {
        Sm2PriRecord r{};
        r.bits = 256;
        memcpy(r.d, pri.d, 32);
        return r;
    }
    // The ECCPUBLICKEYBLOB the device would hold.
    Bytes Blob() const
    {
        // Each coordinate field has 64 bytes and a 256-bit value sits in the last 32. Zeroing the
        // rest matters because tests compare the whole blob, byte for byte, with the exported one.
        ECCPUBLICKEYBLOB b{};
        b.BitLen = 256;
        memcpy(b.XCoordinate + 32, pub.x, 32);
        memcpy(b.YCoordinate + 32, pub.y, 32);
        return Bytes(reinterpret_cast<uint8_t*>(&b), reinterpret_cast<uint8_t*>(&b) + sizeof b);
    }
};

// Has the container sign a 32-byte value and verifies it in software with pub. Success shows that
// the private half in the container belongs to that public key, which comparing exported public
// keys alone would not.
bool Sm2SignsAs(Skf& skf, const std::string& name, const SM2PublicKeyRecord& pub)
{
    uint8_t e[32] = {9, 8, 7};
    ECCSIGNATUREBLOB sig{};
    if (SKF_ECCSignData(skf.Open(name), e, sizeof e, &sig) != SAR_OK)
        return false;
    uint8_t rs[64];
    // The blob keeps r and s right-aligned in 64-byte fields; the verifier wants the two 32-byte
    // values back to back.
    memcpy(rs, sig.r + 32, 32);
    memcpy(rs + 32, sig.s + 32, 32);
    return VR_SM2_Verify(&pub, e, 32, rs, 64) == 0;
}

// A token on a simulated key of the given kind, opened by CESafeDev with
// the user logged in.
class Containers : public ::testing::Test {
protected:
    void SetUp() override { Start("0x11"); }
    void TearDown() override
    {
        // Comes first so that a fault a test left behind cannot strike while the device is being
        // closed. The handle is null if Start or Open did not get that far.
        SKFEX_SimClearFaults();
        if (_h)
            _lib.CloseDev(_h);
    }
    // Sets up the token, then the library's environment, then the opened and logged-in device;
    // each step needs the one before. It is separate from SetUp so that a derived fixture can
    // choose another kind.
    void Start(const std::string& kind)
    {
        // Another suite of this program may have pointed the log elsewhere.
        Process().LogHere();
        ASSERT_NO_FATAL_FAILURE(InitTestToken(_m, "--kind " + kind));
        ASSERT_EQ(_lib.InitDevEnv(), CKR_OK);
        Open();
    }
    void Open()
    {
        ASSERT_EQ(_lib.OpenDev("key1", _h), CKR_OK);
        // Login takes a non-const pointer, hence a local copy of the PIN.
        std::string pin = kUserPin;
        ASSERT_EQ(_lib.Login(_h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
    }
    // Gives the test a new handle and a new login on the same token, to show that what follows
    // does not rest on the old handle.
    void Reopen()
    {
        _lib.CloseDev(_h);
        // If OpenDev then fails, TearDown must not close the old handle a second time.
        _h = nullptr;
        Open();
    }
    // The handle points at the device layer's own record, which lets tests look at the staged key
    // halves. Valid only while the device is open.
    DevRecord& Dev() { return *static_cast<DevRecord*>(_h); }

    CK_RV Gen(CK_KEY_TYPE type, bool enc, const std::string& label, const std::string& id, CK_ULONG bits = 1024)
    {
        _pub = _pri = 0;
        return _lib.GenKeyPair(_h, type, enc, bits, label.c_str(), reinterpret_cast<const CK_BYTE*>(id.data()),
                               id.size(), _pub, _pri);
    }
    CK_RV ImportPri(CK_KEY_TYPE type, const std::string& label, const std::string& id, const void* rec)
    {
        _index = 0;
        return _lib.ImportPriKey(_h, type, label.c_str(), reinterpret_cast<const CK_BYTE*>(id.data()), id.size(), rec,
                                 _index);
    }
    CK_RV ImportPub(CK_KEY_TYPE type, const std::string& label, const std::string& id, const void* rec)
    {
        _index = 0;
        return _lib.ImportPubKey(_h, type, label.c_str(), reinterpret_cast<const CK_BYTE*>(id.data()), id.size(), rec,
                                 _index);
    }
    CK_RV WriteCert(const std::string& label, const std::string& id, const Bytes& cert)
    {
        _index = 0;
        return _lib.WriteCert(_h, label.c_str(), reinterpret_cast<const CK_BYTE*>(id.data()), id.size(), cert.data(),
                              cert.size(), _index);
    }
    // The public key as GetPubKey gives it.
    std::pair<Bytes, Bytes> PubKey(uint32_t index, CK_RV expect = CKR_OK)
    {
        Bytes a(512), b(512);
        CK_ULONG na = 0, nb = 0;
        EXPECT_EQ(_lib.GetPubKey(_h, index, a.data(), &na, b.data(), &nb), expect);
        a.resize(expect == CKR_OK ? na : 0);
        b.resize(expect == CKR_OK ? nb : 0);
        return {a, b};
    }
    // The records as the device layer reads them: CESafeDev keeps its store
    // to itself, so the test reads through one of its own on the same library.
    std::vector<ContAttr> Records()
    {
        CSkfApi api;
        EXPECT_TRUE(api.Load(SkfLibPath().c_str()));
        CTokenStore store(api);
        AttrImage image;
        EXPECT_EQ(store.ReadObjAttr(Dev(), image), CKR_OK);
        return image.UsedConts();
    }

    Module _m;
    CESafeDev _lib;
    DevHandle _h = nullptr;
    // Results of the last call: _pub and _pri are set by Gen, _index by imports and WriteCert. An
    // import therefore leaves the indexes of an earlier Gen in place.
    uint32_t _pub = 0, _pri = 0, _index = 0;
};

// The point GetPubKey gives, as a device blob.
Bytes EccBlob(const std::pair<Bytes, Bytes>& xy)
{
    ECCPUBLICKEYBLOB b{};
    b.BitLen = 256;
    memcpy(b.XCoordinate + 32, xy.first.data(), 32);
    memcpy(b.YCoordinate + 32, xy.second.data(), 32);
    return Bytes(reinterpret_cast<uint8_t*>(&b), reinterpret_cast<uint8_t*>(&b) + sizeof b);
}

Bytes RsaModulus(const Bytes& blob)
{
    RSAPUBLICKEYBLOB b;
    memcpy(&b, blob.data(), sizeof b);
    // The modulus is right-aligned in 256 bytes, so a 1024-bit key starts at 256 - 1024 / 8 = 128.
    // The blob passed in must be a complete one, not the empty result of a missing key.
    return Bytes(b.Modulus + 256 - b.BitLen / 8, b.Modulus + 256);
}

}  // namespace

// Both algorithms run on one token, so the second container is also made beside an existing one.
TEST_F(Containers, SignaturePairThenEncryptionPairOfEachAlgorithm)
{
    struct {
        CK_KEY_TYPE type;
        CK_ULONG bits;
        ULONG skfType;
        const char* label;
    } cases[] = {{CKK_RSA, 1024, SKF_CONTAINER_RSA, "rsa"}, {CKK_SM2, 256, SKF_CONTAINER_ECC, "sm2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string id = std::string("id-") + c.label;
        // The "#1" is not kept as part of the ID, so the encryption pair made below under the
        // plain ID finds the same container.
        ASSERT_EQ(Gen(c.type, false, c.label, id + "#1", c.bits), CKR_OK);
        Skf skf;
        EXPECT_EQ(skf.Type(c.label), c.skfType);
        // An index is put together from three parts. The top byte is 2 for the signature pair and
        // 1 for the encryption pair, the next is 1 for a public key, 2 for a private key and 3 for
        // a certificate, and the low byte is the container's number. In container 5, the signature
        // private key would be 0x02020005.
        const uint32_t n = _pub & 0xFF;
        EXPECT_EQ(_pub, 0x02010000u | n);
        EXPECT_EQ(_pri, 0x02020000u | n);
        Bytes sign = skf.PublicKey(c.label, true);
        ASSERT_FALSE(sign.empty());
        EXPECT_TRUE(skf.PublicKey(c.label, false).empty());
        auto got = PubKey(_pub);
        if (c.type == CKK_SM2)
            EXPECT_EQ(EccBlob(got), sign);
        else {
            EXPECT_EQ(got.first, RsaModulus(sign));
            // The exponent comes back without leading zeros: 65537 is three bytes, not a padded
            // field.
            EXPECT_EQ(got.second, (Bytes{1, 0, 1}));
        }
        // The same pair again is refused, whichever name finds it.
        EXPECT_EQ(Gen(c.type, false, c.label, id + "#1", c.bits), kPairExists);
        EXPECT_EQ(Gen(c.type, false, "", id + "#1", c.bits), kPairExists);

        // The encryption pair goes into the same container, sealed under
        // the signature pair.
        ASSERT_EQ(Gen(c.type, true, c.label, id, c.bits), CKR_OK);
        EXPECT_EQ(_pub, 0x01010000u | n);
        EXPECT_EQ(_pri, 0x01020000u | n);
        Bytes enc = skf.PublicKey(c.label, false);
        ASSERT_FALSE(enc.empty());
        // A really new pair, and the signature pair beside it unchanged.
        EXPECT_NE(enc, sign);
        EXPECT_EQ(skf.PublicKey(c.label, true), sign);
        if (c.type == CKK_SM2)
            EXPECT_EQ(EccBlob(PubKey(_pub)), enc);
        else
            EXPECT_EQ(PubKey(_pub).first, RsaModulus(enc));
        EXPECT_EQ(Gen(c.type, true, c.label, id, c.bits), kPairExists);
    }
    // Four pairs, but one record for each container.
    EXPECT_EQ(Records().size(), 2u);
}

// Sizes and key types the device layer does not take are refused before they leave anything
// behind: the token ends with the one container that worked.
TEST_F(Containers, Rsa2048AndRefusedArguments)
{
    ASSERT_EQ(Gen(CKK_RSA, false, "big", "big#1", 2048), CKR_OK);
    EXPECT_EQ(PubKey(_pub).first.size(), 256u);
    EXPECT_EQ(Gen(CKK_RSA, false, "odd", "odd#1", 1000), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(Gen(CKK_RSA, false, "odd", "odd#1", 4096), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(Gen(CKK_DES3, false, "des", "des#1"), kBadKeyType);
    Skf skf;
    EXPECT_EQ(skf.Containers(), (std::vector<std::string>{"big"}));
}

TEST_F(Containers, EncryptionPairNeedsTheSignaturePair)
{
    // In a new container: refused, and no container is left behind.
    EXPECT_EQ(Gen(CKK_SM2, true, "e", "e"), kNoSignPair);
    EXPECT_EQ(Gen(CKK_RSA, true, "e", "e"), kNoSignPair);
    Sm2Key k;
    Sm2PriRecord rec = k.Record();
    // The private half is refused at once instead of waiting for a public half, because the pair
    // could not be stored anyway.
    EXPECT_EQ(ImportPri(CKK_SM2, "e", "e", &rec), kNoSignPair);
    Skf skf;
    EXPECT_TRUE(skf.Containers().empty());
    EXPECT_TRUE(Records().empty());
}

// The first pair fixes a container's algorithm, and later requests for the other one are refused.
TEST_F(Containers, ContainerOfTheOtherAlgorithm)
{
    ASSERT_EQ(Gen(CKK_RSA, false, "r", "r#1"), CKR_OK);
    // The signature pair exists here too, yet the answer names the algorithm, so that check comes
    // before the one for an existing pair.
    EXPECT_EQ(Gen(CKK_SM2, false, "r", "r#1"), kOtherAlg);
    EXPECT_EQ(Gen(CKK_SM2, true, "r", "r"), kOtherAlg);
    Sm2Key k;
    Sm2PriRecord rec = k.Record();
    EXPECT_EQ(ImportPri(CKK_SM2, "r", "r", &rec), kOtherAlg);
    Skf skf;
    EXPECT_EQ(skf.Type("r"), ULONG(SKF_CONTAINER_RSA));
}

// The SM2 private record carries no public key, so a pair can be written only when both halves
// have come in. The first call succeeds and keeps its half in memory; the second writes the pair,
// whichever half comes first.
TEST_F(Containers, Sm2PrivateThenPublicLandsAtTheSecondCall)
{
    Sm2Key k;
    Sm2PriRecord pri = k.Record();
    ASSERT_EQ(ImportPri(CKK_SM2, "imp", "k#1", &pri), CKR_OK);
    const uint32_t n = _index & 0xFF;
    // The first half already gets its final index, although no key is in the container yet.
    EXPECT_EQ(_index, 0x02020000u | n);
    Skf skf;
    EXPECT_EQ(skf.Type("imp"), ULONG(SKF_CONTAINER_EMPTY));  // nothing on the token yet
    EXPECT_EQ(Dev().staged.priLen, sizeof(ECCPRIVATEKEYBLOB));

    ASSERT_EQ(ImportPub(CKK_SM2, "imp", "k#1", &k.pub), CKR_OK);
    EXPECT_EQ(_index, 0x02010000u | n);
    EXPECT_EQ(skf.PublicKey("imp", true), k.Blob());
    EXPECT_TRUE(Sm2SignsAs(skf, "imp", k.pub));
    // The staged halves are wiped once used.
    EXPECT_TRUE(Dev().staged.Empty());
    // Checks the bytes themselves as well as Empty(), since a private key must not linger in
    // memory once it has been written.
    EXPECT_EQ(Dev().staged.pri, (std::array<uint8_t, 4096>{}));

    // The encryption pair of the same container, public half first.
    Sm2Key e;
    Sm2PriRecord epri = e.Record();
    // The staging area is free again after the first pair, so a second one can go through it for
    // the same container.
    ASSERT_EQ(ImportPub(CKK_SM2, "imp", "k", &e.pub), CKR_OK);
    EXPECT_TRUE(skf.PublicKey("imp", false).empty());
    ASSERT_EQ(ImportPri(CKK_SM2, "imp", "k", &epri), CKR_OK);
    EXPECT_EQ(_index, 0x01020000u | n);
    EXPECT_EQ(skf.PublicKey("imp", false), e.Blob());
    EXPECT_EQ(skf.PublicKey("imp", true), k.Blob());
}

// There is one staging area for the device, not one for each container. A half that does not
// belong with the one waiting replaces it, so halves sent in turn for two containers do not add
// up.
TEST_F(Containers, StagedHalvesBelongToTheirContainerAndPair)
{
    Sm2Key a, b;
    Sm2PriRecord apri = a.Record();
    ASSERT_EQ(ImportPri(CKK_SM2, "A", "a#1", &apri), CKR_OK);
    // A half for another container discards A's private half.
    ASSERT_EQ(ImportPub(CKK_SM2, "B", "b#1", &b.pub), CKR_OK);
    Skf skf;
    EXPECT_TRUE(skf.PublicKey("B", true).empty());
    EXPECT_EQ(Dev().staged.priLen, 0u);
    EXPECT_EQ(Dev().staged.pri, (std::array<uint8_t, 4096>{}));
    // If A's private half had survived the call for B, this would complete the pair. Instead the
    // public half waits alone until the private one is sent again.
    ASSERT_EQ(ImportPub(CKK_SM2, "A", "a#1", &a.pub), CKR_OK);
    EXPECT_TRUE(skf.PublicKey("A", true).empty());
    ASSERT_EQ(ImportPri(CKK_SM2, "A", "a#1", &apri), CKR_OK);
    EXPECT_EQ(skf.PublicKey("A", true), a.Blob());
}

TEST_F(Containers, Sm2HalvesThatAreNoPairAreRefused)
{
    Sm2Key a, b;
    Sm2PriRecord apri = a.Record();
    ASSERT_EQ(ImportPri(CKK_SM2, "m", "m#1", &apri), CKR_OK);
    // The halves are checked against each other before anything is written. A mismatch drops both,
    // so the next import starts from nothing.
    EXPECT_EQ(ImportPub(CKK_SM2, "m", "m#1", &b.pub), CKR_ATTRIBUTE_VALUE_INVALID);
    Skf skf;
    EXPECT_TRUE(skf.PublicKey("m", true).empty());
    EXPECT_TRUE(Dev().staged.Empty());
    // A point off the curve never gets staged.
    SM2PublicKeyRecord bad = b.pub;
    // Changes y by one, the lowest bit of its last byte, so the point no longer satisfies the
    // curve equation.
    bad.y[31] ^= 1;
    EXPECT_EQ(ImportPub(CKK_SM2, "m", "m#1", &bad), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(Dev().staged.Empty());
}

TEST_F(Containers, ImportIntoAPairThatExists)
{
    ASSERT_EQ(Gen(CKK_SM2, false, "g", "g#1"), CKR_OK);
    Skf skf;
    Bytes held = skf.PublicKey("g", true);
    Sm2Key k;
    Sm2PriRecord pri = k.Record();
    EXPECT_EQ(ImportPri(CKK_SM2, "g", "g#1", &pri), kPairExists);
    EXPECT_EQ(ImportPub(CKK_SM2, "g", "g#1", &k.pub), kPairExists);
    EXPECT_EQ(skf.PublicKey("g", true), held);
    // The pair's own public key is there already: found, nothing written.
    SM2PublicKeyRecord same{};
    same.bitLen = 256;
    // In the exported blob x starts after the 4-byte length and 32 bytes of padding, at 36; y
    // starts 64 bytes later, at 100.
    memcpy(same.x, held.data() + 4 + 32, 32);
    memcpy(same.y, held.data() + 68 + 32, 32);
    ASSERT_EQ(ImportPub(CKK_SM2, "g", "g#1", &same), CKR_OK);
    // The result is the index of the public key Gen made, and the half is not staged, since
    // nothing is left to wait for.
    EXPECT_EQ(_index, 0x02010000u | (_pub & 0xFF));
    EXPECT_TRUE(Dev().staged.Empty());
}

// An RSA private record also carries the modulus and public exponent, so unlike SM2 the private
// half is enough to write the pair. The two exponents check that the length is right for both
// three bytes and one.
TEST_F(Containers, RsaImportAndItsExponent)
{
    struct {
        unsigned long e;
        Bytes exponent;
    } cases[] = {{65537, {1, 0, 1}}, {3, {3}}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e);
        std::string label = "rsa" + std::to_string(i++);
        Pkey sign = RsaKey(1024, c.e), enc = RsaKey(1024, c.e);
        RsaPriRecord spri = PriRecord(sign.get()), epri = PriRecord(enc.get());
        RsaPubRecord spub = PubRecord(spri);
        // The public half only waits for the private one.
        ASSERT_EQ(ImportPub(CKK_RSA, label, label + "#1", &spub), CKR_OK);
        Skf skf;
        EXPECT_TRUE(skf.PublicKey(label, true).empty());
        ASSERT_EQ(ImportPri(CKK_RSA, label, label + "#1", &spri), CKR_OK);
        // Saved because the next import overwrites _index.
        uint32_t index = _index;
        EXPECT_EQ(index & 0xFFFFFF00u, 0x02020000u);
        EXPECT_TRUE(RsaSignsAs(skf, label, sign.get()));
        // GetPubKey also takes the index of the private half and gives the public key of its pair.
        auto got = PubKey(index);
        EXPECT_EQ(got.first, Bytes(spri.modulus + 128, spri.modulus + 256));
        EXPECT_EQ(got.second, c.exponent);
        // The encryption pair, private half alone.
        ASSERT_EQ(ImportPri(CKK_RSA, label, label, &epri), CKR_OK);
        EXPECT_EQ(RsaModulus(skf.PublicKey(label, false)), Bytes(epri.modulus + 128, epri.modulus + 256));
        EXPECT_EQ(PubKey(_index).second, c.exponent);
        EXPECT_TRUE(Dev().staged.Empty());
    }
}

TEST_F(Containers, RsaRecordsThatCannotBeImported)
{
    Pkey k = RsaKey(1024, 65537), other = RsaKey(1024, 65537);
    RsaPriRecord pri = PriRecord(k.get());
    RsaPubRecord pub = PubRecord(PriRecord(other.get()));
    // An exponent of five bytes does not fit the device's four.
    RsaPriRecord wide = pri;
    // Byte 251 is the fifth from the end of the 256-byte field, so 01 00 01 becomes 01 00 01 00
    // 01.
    wide.publicExponent[251] = 1;
    EXPECT_EQ(ImportPri(CKK_RSA, "w", "w#1", &wide), CKR_ATTRIBUTE_VALUE_INVALID);
    RsaPubRecord widePub = PubRecord(wide);
    EXPECT_EQ(ImportPub(CKK_RSA, "w", "w#1", &widePub), CKR_ATTRIBUTE_VALUE_INVALID);
    Skf skf;
    // The exponent is checked before a container is made, so neither refusal leaves one.
    EXPECT_TRUE(skf.Containers().empty());
    // A staged public half of another key: nothing reaches the token.
    ASSERT_EQ(ImportPub(CKK_RSA, "x", "x#1", &pub), CKR_OK);
    EXPECT_EQ(ImportPri(CKK_RSA, "x", "x#1", &pri), CKR_ATTRIBUTE_VALUE_INVALID);
    // Container x does exist, made when the public half was staged, but it holds no key. The
    // mismatch also empties the staging area.
    EXPECT_TRUE(skf.PublicKey("x", true).empty());
    EXPECT_TRUE(Dev().staged.Empty());
}

TEST_F(Containers, DeletesThatCannotDeleteSaySo)
{
    ASSERT_EQ(Gen(CKK_SM2, false, "d", "d#1"), CKR_OK);
    const uint32_t signPri = _pri;
    // Built by hand from the container's number, since deleting needs the certificate's index and
    // a generated pair reports only its key indexes.
    const uint32_t signCert = 0x02030000u | (signPri & 0xFF);
    ASSERT_EQ(Gen(CKK_SM2, true, "d", "d"), CKR_OK);
    const uint32_t encPri = _pri;
    const uint32_t encCert = 0x01030000u | (encPri & 0xFF);
    // The content is not parsed; any bytes within the size limit will do.
    ASSERT_EQ(WriteCert("d", "d#1", B("certificate bytes")), CKR_OK);
    Skf skf;
    // The encryption half and a certificate go only with their container.
    EXPECT_EQ(_lib.DeletePriKey(_h, encPri), CKR_FUNCTION_FAILED);
    EXPECT_EQ(_lib.DeleteCert(_h, signCert), CKR_FUNCTION_FAILED);
    // A refused delete must leave the key and the certificate as they were.
    EXPECT_FALSE(skf.PublicKey("d", false).empty());
    EXPECT_EQ(skf.Certificate("d", true), B("certificate bytes"));
    // No certificate there: nothing stays, nothing to refuse.
    EXPECT_EQ(_lib.DeleteCert(_h, encCert), CKR_OK);

    // The signature half takes the container and its record.
    EXPECT_EQ(_lib.DeletePriKey(_h, signPri), CKR_OK);
    EXPECT_TRUE(skf.Containers().empty());
    EXPECT_TRUE(Records().empty());
    // Once the container is gone, so are its encryption pair and certificate, and deleting them
    // again succeeds because the wanted state is already there.
    EXPECT_EQ(_lib.DeletePriKey(_h, encPri), CKR_OK);
    EXPECT_EQ(_lib.DeleteCert(_h, signCert), CKR_OK);
    // The freed number serves the next container.
    ASSERT_EQ(Gen(CKK_SM2, false, "n", "n#1"), CKR_OK);
    // Numbers are reused, so an index kept from before a delete can later name an object in
    // another container.
    EXPECT_EQ(_pri & 0xFF, signPri & 0xFF);
}

TEST_F(Containers, CertificatesOfBothPairs)
{
    ASSERT_EQ(Gen(CKK_RSA, false, "c", "abc#1"), CKR_OK);
    const uint32_t n = _pri & 0xFF;
    Bytes sign = B("signature certificate"), enc = B("encryption certificate");
    ASSERT_EQ(WriteCert("", "abc#1", sign), CKR_OK);
    EXPECT_EQ(_index, 0x02030000u | n);
    Skf skf;
    EXPECT_EQ(skf.Certificate("c", true), sign);
    EXPECT_TRUE(skf.Certificate("c", false).empty());
    ASSERT_EQ(WriteCert("", "abc", enc), CKR_OK);
    EXPECT_EQ(_index, 0x01030000u | n);
    EXPECT_EQ(skf.Certificate("c", false), enc);

    Bytes out(2048);
    CK_ULONG len = out.size();
    ASSERT_EQ(_lib.ReadCert(_h, 0x02030000u | n, out.data(), &len), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), sign);
    len = 3;
    EXPECT_EQ(_lib.ReadCert(_h, 0x01030000u | n, out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, enc.size());

    // No key pair of that ID: nowhere to keep it.
    EXPECT_EQ(WriteCert("", "nobody#1", sign), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(WriteCert("", "abc#1", Bytes(2001, 0x30)), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(skf.Certificate("c", true), sign);
}

TEST_F(Containers, HowRequestsFindTheirContainer)
{
    // An empty label or ID matches no container.
    ASSERT_EQ(Gen(CKK_SM2, false, "", "only-id#1"), CKR_OK);
    const uint32_t first = _pri & 0xFF;
    // If two empty labels counted as equal, this would find the first container and fail with
    // kPairExists. The pair with empty IDs below tests the same for IDs.
    ASSERT_EQ(Gen(CKK_SM2, false, "", "other-id#1"), CKR_OK);
    EXPECT_NE(_pri & 0xFF, first);
    ASSERT_EQ(Gen(CKK_SM2, false, "only-label", ""), CKR_OK);
    const uint32_t third = _pri & 0xFF;
    ASSERT_EQ(Gen(CKK_SM2, false, "another-label", ""), CKR_OK);
    EXPECT_NE(_pri & 0xFF, third);
    EXPECT_EQ(Records().size(), 4u);

    // An ID match wins over a label match.
    Reopen();
    // Empties the token for the second half. Deleting the signature private key takes the whole
    // container with it.
    for (const ContAttr& c : Records())
        ASSERT_EQ(_lib.DeletePriKey(_h, 0x02020000u | c.Index), CKR_OK);
    ASSERT_EQ(Gen(CKK_SM2, false, "L1", "i1#1"), CKR_OK);
    ASSERT_EQ(Gen(CKK_SM2, false, "L2", "i2#1"), CKR_OK);
    const uint32_t second = _pri & 0xFF;
    // The label names the first container and the ID the second, so the index shows which of the
    // two decided.
    ASSERT_EQ(WriteCert("L1", "i2#1", B("cert")), CKR_OK);
    EXPECT_EQ(_index & 0xFF, second);
    Skf skf;
    EXPECT_EQ(skf.Certificate("L2", true), B("cert"));
    EXPECT_TRUE(skf.Certificate("L1", true).empty());
}

TEST_F(Containers, LabelsAndIdsAgainstTheirFields)
{
    std::string longLabel(100, 'x');
    longLabel += "-tail";
    ASSERT_EQ(Gen(CKK_SM2, false, longLabel, "long#1"), CKR_OK);
    Skf skf;
    // The container's name is the label cut to its field; the record keeps it whole.
    EXPECT_EQ(skf.Containers(), (std::vector<std::string>{std::string(63, 'x')}));
    std::vector<ContAttr> recs = Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(FieldText(recs[0].Label, sizeof recs[0].Label), longLabel);
    // Found by the whole label again.
    EXPECT_EQ(Gen(CKK_SM2, false, longLabel, "other#1"), kPairExists);

    // 127 bytes is the longest a label or ID may be. For an ID the limit counts without the "#1",
    // as the two cases with 128 and 127 bytes show.
    EXPECT_EQ(Gen(CKK_SM2, false, std::string(128, 'l'), "x#1"), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Gen(CKK_SM2, false, "x", std::string(128, 'i') + "#1"), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(WriteCert("x", std::string(128, 'i'), B("c")), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(skf.Containers().size(), 1u);
    // An ID of 127 bytes fills its field; with "#1" it is still the signature pair's.
    std::string id127(127, 'i');
    ASSERT_EQ(Gen(CKK_SM2, false, "full", id127 + "#1"), CKR_OK);
    recs = Records();
    ASSERT_EQ(recs.size(), 2u);
    // The stored ID is read by its length, because at 127 bytes its end should not be looked for
    // by other means; the "#1" is not part of it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(recs[1].id), recs[1].idLen), id127);
}

TEST_F(Containers, ImportHoldsTheDeviceLock)
{
    Sm2Key k;
    Sm2PriRecord pri = k.Record();
    ASSERT_EQ(ImportPri(CKK_SM2, "l", "l#1", &pri), CKR_OK);
    ASSERT_EQ(SKFEX_SimSetFault("SKF_LockDev", SAR_TIMEOUTERR, 1), SAR_OK);
    // A lock not had in time is the device's failure, and nothing is done.
    EXPECT_EQ(ImportPub(CKK_SM2, "l", "l#1", &k.pub), CKR_DEVICE_ERROR);
    Skf skf;
    EXPECT_TRUE(skf.PublicKey("l", true).empty());
    // The lock is given back after an import: another connection takes it at once.
    ASSERT_EQ(ImportPri(CKK_SM2, "l", "l#1", &pri), CKR_OK);
    ASSERT_EQ(ImportPub(CKK_SM2, "l", "l#1", &k.pub), CKR_OK);
    EXPECT_EQ(skf.PublicKey("l", true), k.Blob());
    EXPECT_EQ(SKF_LockDev(skf.dev(), 0), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(skf.dev()), SAR_OK);
}

TEST_F(Containers, NoPrivateKeyMaterialInTheLog)
{
    // The log directory is shared with other tests, so only what is added after this point is
    // searched.
    const std::string before = testsupport::ReadLogs(Process().logDir);
    Pkey rsa = RsaKey(1024, 65537);
    RsaPriRecord rpri = PriRecord(rsa.get());
    ASSERT_EQ(ImportPri(CKK_RSA, "r", "r#1", &rpri), CKR_OK);
    Sm2Key k;
    Sm2PriRecord spri = k.Record();
    ASSERT_EQ(ImportPri(CKK_SM2, "s", "s#1", &spri), CKR_OK);
    ASSERT_EQ(ImportPub(CKK_SM2, "s", "s#1", &k.pub), CKR_OK);
    std::string log = testsupport::ReadLogs(Process().logDir).substr(before.size());
    // Without this check the test would pass on an empty log and prove nothing.
    ASSERT_NE(log.find("ImportPriKey"), std::string::npos);  // the log was written at this level
    // Every hex byte the log holds, in order.
    Bytes dumped;
    // Picks out two hex digits standing alone, which is how a spaced dump shows a byte. Joining
    // them ignores line breaks and separators, so a key split over several lines of a dump is
    // still found.
    std::regex hex("\\b[0-9a-fA-F]{2}\\b");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), hex); it != std::sregex_iterator(); ++it)
        dumped.push_back(static_cast<uint8_t>(std::stoul(it->str(), nullptr, 16)));
    auto contains = [&](const uint8_t* p, size_t n) {
        return std::search(dumped.begin(), dumped.end(), p, p + n) != dumped.end();
    };
    // Eight bytes from the middle of each secret are enough to recognise it. The offsets have to
    // lie past the zeros that pad a right-aligned field, since a run of zeros could turn up in any
    // dump.
    const struct {
        const char* what;
        const uint8_t* p;
    } secrets[] = {{"d", rpri.privateExponent + 200}, {"p", rpri.prime1 + 100}, {"q", rpri.prime2 + 100}, {"sm2 d", spri.d + 8}};
    for (const auto& s : secrets)
        EXPECT_FALSE(contains(s.p, 8)) << s.what;
}

// Labels and IDs of containers survive a reopening on every kind of device.
class ContainerKinds : public Containers, public ::testing::WithParamInterface<const char*> {
protected:
    // Replaces the base SetUp instead of calling it, so the token is made once, with the kind
    // under test.
    void SetUp() override { Start(GetParam()); }
};

TEST_P(ContainerKinds, LabelAndIdSurviveAReopening)
{
    ASSERT_EQ(Gen(CKK_SM2, false, "kept label", "kept-id#1"), CKR_OK);
    const uint32_t n = _pri & 0xFF;
    Reopen();
    // One write finds the container by ID alone and the next by label alone, so both must have
    // come back after the reopening.
    ASSERT_EQ(WriteCert("", "kept-id#1", B("by id")), CKR_OK);
    EXPECT_EQ(_index, 0x02030000u | n);
    ASSERT_EQ(WriteCert("kept label", "", B("by label")), CKR_OK);
    // An empty ID has no "#1", so this certificate lands on the encryption side and does not
    // overwrite the first.
    EXPECT_EQ(_index, 0x01030000u | n);
    EXPECT_EQ(PubKey(0x02010000u | n).first.size(), 32u);
    Skf skf;
    // Both writes used the existing container; neither made another.
    EXPECT_EQ(skf.Containers(), (std::vector<std::string>{"kept label"}));
}

TEST_P(ContainerKinds, Kind1NamesCarryOnlyPrintableIds)
{
    // Only kind "1" refuses these two, the unprintable bytes in an ID and the "@" in a label. The
    // other kinds must accept both.
    CK_RV expect = std::string(GetParam()) == "1" ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
    EXPECT_EQ(Gen(CKK_SM2, false, "bin", std::string("\x01\x02", 2) + "#1"), expect);
    EXPECT_EQ(Gen(CKK_SM2, false, "at@sign", "at#1"), expect);
}

// Each TEST_P above runs once for each of these kinds; the text is passed on unchanged after
// "--kind ".
INSTANTIATE_TEST_SUITE_P(Kinds, ContainerKinds, ::testing::Values("1", "0x11", "7"));

namespace {

// The containers of a kind-1 device are renamed by the number the device
// gave each, and found by the label and identifier their names carry.
class KindOneContainers : public Containers {
protected:
    void SetUp() override { Start("1"); }

    struct Pair {
        std::string label, id;
        uint32_t pri = 0, pub = 0;
        std::pair<Bytes, Bytes> key;  // x and y as generated
        // This program's names of it, as its objects keep them.
        DevObjRef Ref(CESafeDev& lib, DevHandle h, uint32_t index) const { return {index, lib.MadeName(h, index)}; }
    };
    Pair Make(const std::string& label, const std::string& id)
    {
        Pair p;
        p.label = label;
        p.id = id;
        EXPECT_EQ(Gen(CKK_SM2, false, label, id), CKR_OK) << label;
        p.pri = _pri;
        p.pub = _pub;
        p.key = PubKey(_pub);
        return p;
    }
    // A signature of the pair's private key checks with its key as generated.
    bool SignsAs(const Pair& p, const DevObjRef& ref)
    {
        uint8_t e[32] = {7, 7, 7};
        uint8_t sig[64];
        CK_ULONG n = sizeof sig;
        if (_lib.PriKeySign(_h, ref, e, sizeof e, sig, &n) != CKR_OK || n != sizeof sig)
            return false;
        SM2PublicKeyRecord pub{};
        pub.bitLen = 256;
        memcpy(pub.x, p.key.first.data(), 32);
        memcpy(pub.y, p.key.second.data(), 32);
        return VR_SM2_Verify(&pub, e, sizeof e, sig, sizeof sig) == 0;
    }
    // The label and ID each private key lists with.
    std::vector<std::pair<std::string, std::string>> Listed()
    {
        std::vector<DevObjInfo> d(kMaxDevObjects);
        CK_ULONG n = d.size();
        EXPECT_EQ(_lib.EnumDevObj(_h, CK_TRUE, d.data(), &n), CKR_OK);
        std::vector<std::pair<std::string, std::string>> out;
        for (CK_ULONG i = 0; i < n; ++i)
            out.emplace_back(std::string(reinterpret_cast<char*>(d[i].Label), d[i].LabelLen),
                             std::string(reinterpret_cast<char*>(d[i].ID), d[i].IDLen));
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

// A pair that is not the device's first container: relabelled, its ID
// changed, it still signs with its own key, lists as renamed after a new
// opening, and its destruction leaves the other pair whole.
TEST_F(KindOneContainers, APairIsRenamedAsItselfAndTheOtherStays)
{
    const Pair first = Make("first", "one#1");
    const Pair second = Make("second", "two#1");
    // Every step on the second pair by the names this program knows.
    auto modify = [&](const char* label, const char* id) {
        return _lib.ModifyDevObj(_h, second.Ref(_lib, _h, second.pri), label, reinterpret_cast<const CK_BYTE*>(id),
                                 strlen(id));
    };
    ASSERT_EQ(modify("second-b", "two#1"), CKR_OK);
    ASSERT_EQ(modify("second-b", "three#1"), CKR_OK);
    EXPECT_TRUE(SignsAs(second, second.Ref(_lib, _h, second.pri)));
    EXPECT_TRUE(SignsAs(first, first.Ref(_lib, _h, first.pri)));
    using Names = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Listed(), (Names{{"first", "one#1"}, {"second-b", "three#1"}}));
    Reopen();
    EXPECT_EQ(Listed(), (Names{{"first", "one#1"}, {"second-b", "three#1"}}));
    ASSERT_EQ(modify("second-c", "three#1"), CKR_OK);
    EXPECT_TRUE(SignsAs(second, second.Ref(_lib, _h, second.pri)));
    ASSERT_EQ(_lib.DeletePriKey(_h, second.Ref(_lib, _h, second.pri)), CKR_OK);
    Reopen();
    EXPECT_EQ(Listed(), (Names{{"first", "one#1"}}));
    EXPECT_TRUE(SignsAs(first, first.Ref(_lib, _h, first.pri)));
}

// A pair made, the device opened again and listed: the pair is there, with
// its label and ID, also when made where another pair was destroyed.
TEST_F(KindOneContainers, APairMadeIsListedAfterANewOpening)
{
    using Names = std::vector<std::pair<std::string, std::string>>;
    const Pair a = Make("a", "ida#1");
    Make("b", "idb#1");
    ASSERT_EQ(_lib.DeletePriKey(_h, a.Ref(_lib, _h, a.pri)), CKR_OK);
    const Pair c = Make("c", "idc#1");
    ASSERT_EQ(_lib.ModifyDevObj(_h, c.Ref(_lib, _h, c.pri), "c2", reinterpret_cast<const CK_BYTE*>("idc#1"), 5),
              CKR_OK);
    Reopen();
    EXPECT_EQ(Listed(), (Names{{"b", "idb#1"}, {"c2", "idc#1"}}));
    const Pair d = Make("d", "idd#1");
    ASSERT_EQ(_lib.ModifyDevObj(_h, d.Ref(_lib, _h, d.pri), "d2", reinterpret_cast<const CK_BYTE*>("idd#1"), 5),
              CKR_OK);
    Reopen();
    EXPECT_EQ(Listed(), (Names{{"b", "idb#1"}, {"c2", "idc#1"}, {"d2", "idd#1"}}));
}

// A kind-1 container keeps the name it was made with when it is relabelled:
// a new pair with its old label is made all the same and listed with it.
TEST_F(KindOneContainers, ALabelAContainerWasMadeWithIsFree)
{
    using Names = std::vector<std::pair<std::string, std::string>>;
    const Pair a = Make("k", "one#1");
    ASSERT_EQ(_lib.ModifyDevObj(_h, a.Ref(_lib, _h, a.pri), "k-old", reinterpret_cast<const CK_BYTE*>("one#1"), 5),
              CKR_OK);
    const Pair b = Make("k", "two#1");
    EXPECT_TRUE(SignsAs(b, b.Ref(_lib, _h, b.pri)));
    Reopen();
    EXPECT_EQ(Listed(), (Names{{"k", "two#1"}, {"k-old", "one#1"}}));
    EXPECT_TRUE(SignsAs(a, a.Ref(_lib, _h, a.pri)));
    EXPECT_TRUE(SignsAs(b, b.Ref(_lib, _h, b.pri)));
}
