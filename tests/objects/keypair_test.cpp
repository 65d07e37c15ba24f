// C_GenerateKeyPair on a simulated key, through the module: pairs in
// containers, read back from the device, deleted with their containers.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <iterator>

#include "GenerateFixture.h"
#include "skf.h"

using namespace keytest;

namespace {

// Names of the containers the simulated key holds.
std::vector<std::string> DeviceContainers()
{
    // Asks the SKF library directly and not the module under test, so the result is independent of
    // what the module believes. A failed connection or application also gives an empty list.
    std::vector<std::string> out;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    if (SKF_ConnectDev(const_cast<char*>("key1"), &dev) != SAR_OK)
        return out;
    if (SKF_OpenApplication(dev, const_cast<char*>("ZEMO-Application"), &app) == SAR_OK) {
        // The names come one after another, each ended by a zero byte, and an empty name ends the
        // list: "ab", 0, "cd", 0, 0 gives two names. The loop relies on that last zero.
        char names[2048] = {};
        ULONG len = sizeof names;
        if (SKF_EnumContainer(app, names, &len) == SAR_OK)
            for (const char* n = names; *n; n += strlen(n) + 1)
                out.push_back(n);
        // Handles are released in the reverse order of opening: application, then device.
        SKF_CloseApplication(app);
    }
    SKF_DisConnectDev(dev);
    return out;
}

// The public key of a container's pair as the simulated key holds it.
Bytes DevicePublicKey(const std::string& label, bool rsa, bool sign = true)
{
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cont = nullptr;
    Bytes out;
    if (SKF_ConnectDev(const_cast<char*>("key1"), &dev) != SAR_OK)
        return out;
    if (SKF_OpenApplication(dev, const_cast<char*>("ZEMO-Application"), &app) == SAR_OK) {
        char names[2048] = {};
        ULONG len = sizeof names;
        SKF_EnumContainer(app, names, &len);
        // Container names begin with the label (a kind-1 name carries the ID after it).
        for (const char* n = names; *n; n += strlen(n) + 1) {
            // rfind with position 0 tests for a prefix. The container is opened only when its name
            // matches, so a skipped name leaves no handle to close.
            if (std::string(n).rfind(label, 0) != 0 || SKF_OpenContainer(app, const_cast<char*>(n), &cont) != SAR_OK)
                continue;
            // The blob layout differs by algorithm, so the buffer has the size of the structure
            // read below.
            Bytes blob(rsa ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB));
            ULONG blen = blob.size();
            // TRUE selects the container's signature pair, FALSE its encryption pair.
            if (SKF_ExportPublicKey(cont, sign ? TRUE : FALSE, blob.data(), &blen) == SAR_OK) {
                if (rsa) {
                    RSAPUBLICKEYBLOB b;
                    memcpy(&b, blob.data(), sizeof b);
                    // The modulus sits at the end of its fixed-size field, so the last BitLen / 8
                    // bytes are taken: 128 bytes for a 1024-bit key.
                    out.assign(b.Modulus + sizeof b.Modulus - b.BitLen / 8, b.Modulus + sizeof b.Modulus);
                } else {
                    ECCPUBLICKEYBLOB b;
                    memcpy(&b, blob.data(), sizeof b);
                    // SM2 coordinates have 32 bytes and fill the second half of their 64-byte
                    // fields. X then Y gives 64 bytes, the same order that PublicValue builds.
                    out.assign(b.XCoordinate + 32, b.XCoordinate + 64);
                    out.insert(out.end(), b.YCoordinate + 32, b.YCoordinate + 64);
                }
            }
            SKF_CloseContainer(cont);
            // The first container with the prefix decides, even if its export failed; the result
            // is then empty.
            break;
        }
        SKF_CloseApplication(app);
    }
    SKF_DisConnectDev(dev);
    return out;
}

}  // namespace

namespace {

struct PairCase {
    const char* what;
    CK_MECHANISM_TYPE mech;
    // 0 leaves CKA_MODULUS_BITS out of the template, as for SM2, whose key size is fixed.
    CK_ULONG bits;
    std::string label;
};

// The first three letters of the labels, "big", "sma" and "sm2", serve as IDs and must stay
// distinct. Several tests take the SM2 case by its position, kPairs[2], so the order matters too.
const PairCase kPairs[] = {{"RSA 2048", CKM_RSA_PKCS_KEY_PAIR_GEN, 2048, "big-rsa"},
                           {"RSA 1024", CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, "small-rsa"},
                           {"SM2", CKM_SM2_KEY_PAIR_GEN, 0, "sm2-pair"}};

// The CKA_ID of a case's objects: its first three letters, "#1" for the signature pair.
Bytes Id(const PairCase& c, bool signPair)
{
    // For "big-rsa" this gives "big#1" for the signature pair and "big" for the encryption pair.
    std::string id = c.label.substr(0, 3) + (signPair ? "#1" : "");
    return Bytes(id.begin(), id.end());
}

}  // namespace

// Adds pair generation to the fixture. The helpers call through f and s, so a test can point both
// at another module instance and reuse them unchanged.
class GeneratePair : public Generate {
protected:
    // A pair as pkcs11-tool asks for it: signing and decryption, on the token.
    CK_RV MakePair(const PairCase& c, CK_BBOOL token, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& pri)
    {
        CK_MECHANISM mech{c.mech, nullptr, 0};
        CK_ULONG bits = c.bits;
        // Containers are found by label or ID: each case has its own.
        std::string id = c.label.substr(0, 3);
        // The attributes hold pointers to the parameters and locals of this function, which stay
        // alive until the call below returns.
        std::vector<CK_ATTRIBUTE> pubT = {{CKA_TOKEN, &token, 1},
                                          {CKA_LABEL, const_cast<char*>(c.label.data()), c.label.size()},
                                          {CKA_ID, id.data(), id.size()}};
        if (c.bits)
            pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &token, 1},
                               {CKA_PRIVATE, &kTrue, 1},
                               {CKA_SIGN, &kTrue, 1},
                               {CKA_DECRYPT, &kTrue, 1},
                               {CKA_LABEL, const_cast<char*>(c.label.data()), c.label.size()},
                               {CKA_ID, id.data(), id.size()}};
        // The 6 is the number of entries in priT and has to follow any change there.
        return f->C_GenerateKeyPair(s, &mech, pubT.data(), pubT.size(), priT, 6, &pub, &pri);
    }
    // The public key as the module reads it: modulus, or X then Y.
    Bytes PublicValue(CK_OBJECT_HANDLE o, bool rsa)
    {
        if (rsa)
            return Get(o, CKA_MODULUS);
        // The two coordinates are joined so that the result can be compared with DevicePublicKey
        // directly.
        Bytes v = Get(o, CKA_SM2_X), y = Get(o, CKA_SM2_Y);
        v.insert(v.end(), y.begin(), y.end());
        return v;
    }
};

// Runs the same request twice for each algorithm: the first call fills the signature half of the
// container, the second the encryption half.
TEST_F(GeneratePair, SignatureFirstThenEncryptionPairInOneContainer)
{
    for (const PairCase& c : kPairs) {
        SCOPED_TRACE(c.what);
        bool rsa = c.mech == CKM_RSA_PKCS_KEY_PAIR_GEN;
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        ASSERT_EQ(MakePair(c, kTrue, pub, pri), CKR_OK);
        // The template asked for the bare ID, so the suffix here was added by the module.
        EXPECT_EQ(Get(pub, CKA_ID), Id(c, true));
        EXPECT_EQ(Get(pri, CKA_ID), Id(c, true));
        EXPECT_TRUE(Bool(pri, CKA_SIGN));
        EXPECT_TRUE(Bool(pri, CKA_DECRYPT));
        EXPECT_TRUE(Bool(pub, CKA_VERIFY));
        EXPECT_TRUE(Bool(pri, CKA_LOCAL));
        Bytes value = PublicValue(pub, rsa);
        // 2048 bits give 256 bytes and 1024 give 128; SM2 gives two coordinates of 32 bytes.
        EXPECT_EQ(value.size(), rsa ? c.bits / 8 : 64u);
        EXPECT_EQ(value, DevicePublicKey(c.label, rsa));
        // The private object carries the public numbers as well, and they must belong to the same
        // pair.
        EXPECT_EQ(PublicValue(pri, rsa), value);
        if (rsa) {
            EXPECT_EQ(Ulong(pub, CKA_MODULUS_BITS), c.bits);
        }
        CK_RV rv = CKR_OK;
        // Only the error code matters: the private number must not be readable.
        Get(pri, rsa ? CKA_PRIVATE_EXPONENT : CKA_SM2_D, &rv);
        EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);

        // The same names again: the container holds its signature pair, so
        // the encryption pair, which does not sign.
        CK_OBJECT_HANDLE pub2 = 0, pri2 = 0;
        ASSERT_EQ(MakePair(c, kTrue, pub2, pri2), CKR_OK);
        EXPECT_EQ(Get(pri2, CKA_ID), Id(c, false));
        EXPECT_FALSE(Bool(pri2, CKA_SIGN));
        EXPECT_TRUE(Bool(pri2, CKA_DECRYPT));
        EXPECT_FALSE(Bool(pub2, CKA_VERIFY));
        // Passing false for sign reads the encryption pair, and the next check shows that it is a
        // new key and not the first one again.
        EXPECT_EQ(PublicValue(pub2, rsa), DevicePublicKey(c.label, rsa, false));
        EXPECT_NE(PublicValue(pub2, rsa), value);
    }
}

namespace {

// A second instance of the module in this process: a copy of its file and
// of the SKF library beside it, so nothing of the first instance is shared
// but the simulated key, the configuration and the image folder.
class ModuleCopy {
public:
    // Copies the module and its SKF library into the given folder and loads the copy from there. A
    // dynamic loader gives back the loaded instance when asked for the same file again, so a
    // separate file is needed for separate globals.
    explicit ModuleCopy(const std::string& dir)
    {
        std::filesystem::path src(ZD_MODULE_PATH);
        std::filesystem::copy_file(src, dir + "/" + src.filename().string());
        // The SKF library keeps its file name and lies beside the copied module, as it does beside
        // the original.
        std::string skf = "ZEMO_DOVI_GMAPI" + src.extension().string();
        std::filesystem::copy_file(src.parent_path() / skf, dir + "/" + skf);
        _h = testsupport::OpenLibrary((dir + "/" + src.filename().string()).c_str());
        if (!_h)
            throw std::runtime_error(testsupport::LibraryError());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(testsupport::LibrarySymbol(_h, "C_GetFunctionList"));
        if (!get || get(&_list) != CKR_OK)
            throw std::runtime_error("C_GetFunctionList failed");
    }
    ~ModuleCopy()
    {
        // Finalize comes first because its code lives in the library that is unloaded next.
        _list->C_Finalize(nullptr);
        testsupport::CloseLibrary(_h);
    }
    // Two objects with the same handle would finalize and close it twice.
    ModuleCopy(const ModuleCopy&) = delete;
    ModuleCopy& operator=(const ModuleCopy&) = delete;
    CK_FUNCTION_LIST* list() const { return _list; }

private:
    void* _h = nullptr;
    CK_FUNCTION_LIST* _list = nullptr;
};

}  // namespace

TEST_F(GeneratePair, TokenPairsAreListedByAnotherInstanceOfTheModule)
{
    // The public values as the first instance reads them, in the order of kPairs, to compare with
    // what the second one finds.
    std::vector<Bytes> values;
    for (const PairCase& c : kPairs) {
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        ASSERT_EQ(MakePair(c, kTrue, pub, pri), CKR_OK);
        values.push_back(PublicValue(pub, c.mech == CKM_RSA_PKCS_KEY_PAIR_GEN));
    }
    testsupport::TempDir dir;
    // Declared after dir and therefore destroyed before it, so the library is closed before the
    // folder object goes.
    ModuleCopy other(dir.path());
    // Different function lists show that the loader really made a second instance.
    ASSERT_NE(other.list(), m.list());
    // From here the fixture's helpers talk to the second instance, which needs its own
    // initialisation, session and login.
    f = other.list();
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    s = Open(true);
    for (size_t i = 0; i < std::size(kPairs); ++i) {
        const PairCase& c = kPairs[i];
        SCOPED_TRACE(c.what);
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_LABEL, const_cast<char*>(c.label.data()), c.label.size()}};
        std::vector<CK_OBJECT_HANDLE> found = Find(s, t, 2);
        // Each label has just its signature pair here, so one public key is expected.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(PublicValue(found[0], c.mech == CKM_RSA_PKCS_KEY_PAIR_GEN), values[i]);
        EXPECT_EQ(Get(found[0], CKA_ID), Id(c, true));
        EXPECT_TRUE(Bool(found[0], CKA_VERIFY));
        // The private half only for the user.
        cls = CKO_PRIVATE_KEY;
        // The template points at cls, so changing the variable turned the same search into one for
        // private keys. It has to run before the login below.
        EXPECT_TRUE(Find(s, t, 2).empty());
    }
    ASSERT_EQ(f->C_Login(s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    for (const PairCase& c : kPairs) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_LABEL, const_cast<char*>(c.label.data()), c.label.size()}};
        std::vector<CK_OBJECT_HANDLE> found = Find(s, t, 2);
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_TRUE(Bool(found[0], CKA_SIGN)) << c.what;
    }
    // The copy is unloaded at the end of this scope, so f must not go on pointing at its function
    // list.
    f = m.list();
}

TEST_F(GeneratePair, DestroyingTheSignaturePairsPrivateKeyTakesTheContainer)
{
    const PairCase& c = kPairs[2];
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(MakePair(c, kTrue, pub, pri), CKR_OK);
    // Shows that the container exists, so that the empty list further down means it was removed.
    ASSERT_EQ(DeviceContainers().size(), 1u);
    // The public half cannot go alone: it says so and stays.
    EXPECT_NE(f->C_DestroyObject(s, pub), CKR_OK);
    EXPECT_EQ(Ulong(pub, CKA_CLASS), CKO_PUBLIC_KEY);
    ASSERT_EQ(f->C_DestroyObject(s, pri), CKR_OK);
    EXPECT_TRUE(DeviceContainers().empty());
    CK_ATTRIBUTE a{CKA_CLASS, nullptr, 0};
    // The public object disappears together with the private one, though just the private handle
    // was destroyed.
    EXPECT_EQ(f->C_GetAttributeValue(s, pub, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

// A session pair still occupies a container on the device. Four ways of ending it are tried in
// turn, and each must leave the device empty for the next.
TEST_F(GeneratePair, SessionPairsTakeTheirContainerWithThem)
{
    const PairCase& c = kPairs[2];
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    // Destroyed by the application.
    ASSERT_EQ(MakePair(c, kFalse, pub, pri), CKR_OK);
    // Unlike a secret key asked for the token, this pair is a session object because the template
    // said so.
    EXPECT_FALSE(Bool(pri, CKA_TOKEN));
    EXPECT_EQ(DeviceContainers().size(), 1u);
    EXPECT_EQ(PublicValue(pub, false), DevicePublicKey(c.label, false));
    ASSERT_EQ(f->C_DestroyObject(s, pri), CKR_OK);
    EXPECT_TRUE(DeviceContainers().empty());
    // Ended with the session, another staying open.
    CK_SESSION_HANDLE other = Open(true);
    // The other session is opened first, so closing s does not end the login; the pair must go
    // because its own session ends.
    ASSERT_EQ(MakePair(c, kFalse, pub, pri), CKR_OK);
    EXPECT_EQ(DeviceContainers().size(), 1u);
    ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
    EXPECT_TRUE(DeviceContainers().empty());
    // Ended with the last session.
    s = other;
    ASSERT_EQ(MakePair(c, kFalse, pub, pri), CKR_OK);
    // This was the last open session, and closing it also ends the login, which is why the next
    // step logs in again.
    ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
    EXPECT_TRUE(DeviceContainers().empty());
    // Ended with the logout.
    s = Open(true);
    ASSERT_EQ(f->C_Login(s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    ASSERT_EQ(MakePair(c, kFalse, pub, pri), CKR_OK);
    // The session stays open here, so it is the logout alone that removes the pair.
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    EXPECT_TRUE(DeviceContainers().empty());
}

TEST_F(GeneratePair, RefusedTemplates)
{
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    // Its size is the only thing wrong with this request; the label and ID are valid.
    PairCase big{"RSA 3072", CKM_RSA_PKCS_KEY_PAIR_GEN, 3072, "big"};
    EXPECT_EQ(MakePair(big, kTrue, pub, pri), CKR_ARGUMENTS_BAD);
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(f->C_GenerateKeyPair(s, &ec, nullptr, 0, nullptr, 0, &pub, &pri), CKR_MECHANISM_INVALID);
    // Neither refusal may leave an empty container behind.
    EXPECT_TRUE(DeviceContainers().empty());
}

namespace {

// The numbers of an RSA key that OpenSSL makes, big-endian.
std::vector<Bytes> RsaNumbers(int bits)
{
    // The order is modulus, public exponent, private exponent, two primes, two exponents and the
    // coefficient. The import test fills its template by these positions, so the two lists must
    // change together.
    std::vector<Bytes> out;
    EVP_PKEY* key = EVP_RSA_gen(bits);
    for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                             OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        // Null makes OpenSSL allocate the number, and it is cleared when freed because most of
        // these are private.
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, name, &bn);
        // The byte count leaves out leading zeros, so a number may be shorter than its usual size.
        Bytes v(BN_num_bytes(bn));
        BN_bn2bin(bn, v.data());
        BN_clear_free(bn);
        out.push_back(v);
    }
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

TEST_F(GeneratePair, ImportedRsaPrivateKeyLandsInItsContainer)
{
    std::vector<Bytes> n = RsaNumbers(1024);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    std::string label = "imported", id = "imp#1";
    // The key's numbers start at entry 6, so entry 6 + i holds n[i]; the second import below
    // relies on that offset and on the label being entry 4.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &kTrue, 1},
                        {CKA_PRIVATE, &kTrue, 1},
                        {CKA_LABEL, label.data(), label.size()},
                        {CKA_ID, id.data(), id.size()},
                        {CKA_MODULUS, n[0].data(), n[0].size()},
                        {CKA_PUBLIC_EXPONENT, n[1].data(), n[1].size()},
                        {CKA_PRIVATE_EXPONENT, n[2].data(), n[2].size()},
                        {CKA_PRIME_1, n[3].data(), n[3].size()},
                        {CKA_PRIME_2, n[4].data(), n[4].size()},
                        {CKA_EXPONENT_1, n[5].data(), n[5].size()},
                        {CKA_EXPONENT_2, n[6].data(), n[6].size()},
                        {CKA_COEFFICIENT, n[7].data(), n[7].size()}};
    CK_OBJECT_HANDLE pri = 0;
    ASSERT_EQ(f->C_CreateObject(s, t, std::size(t), &pri), CKR_OK);
    // The signature pair of the container named by the label holds the key.
    EXPECT_EQ(DevicePublicKey(label, true), n[0]);
    EXPECT_TRUE(Bool(pri, CKA_SIGN));
    // A non-zero index ties the object to one on the device.
    EXPECT_NE(Ulong(pri, CKA_OBJECT_INDEX), 0u);
    // Its private values are on the device only.
    CK_RV rv = CKR_OK;
    Get(pri, CKA_PRIVATE_EXPONENT, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);

    // No run of the private exponent reaches the log as a dump.
    std::string logs = m.logs();
    // Slides a window of four bytes over the exponent, so 128 bytes give 125 windows. Adding to i,
    // instead of subtracting from the size, keeps a short exponent from wrapping the unsigned
    // arithmetic.
    for (size_t i = 0; i + 4 <= n[2].size(); ++i) {
        char run[16];
        // The text is lower-case hex pairs with a space after each, 12 characters in all; a dump
        // in another format would not be found by this search.
        snprintf(run, sizeof run, "%02x %02x %02x %02x ", n[2][i], n[2][i + 1], n[2][i + 2], n[2][i + 3]);
        ASSERT_EQ(logs.find(run), std::string::npos) << "at " << i;
    }

    // A 1536-bit key reaches no container.
    std::vector<Bytes> odd = RsaNumbers(1536);
    label = "odd";
    // The string was given a new value, so the pointer and the length in the template are set
    // again.
    t[4] = {CKA_LABEL, label.data(), label.size()};
    // Entry types stay and just the values are replaced, which works because both keys list their
    // numbers in the same order.
    for (size_t i = 0; i < odd.size(); ++i)
        t[6 + i] = {t[6 + i].type, odd[i].data(), odd[i].size()};
    EXPECT_EQ(f->C_CreateObject(s, t, std::size(t), &pri), CKR_DATA_INVALID);
    // The one container left is that of the first import.
    EXPECT_EQ(DeviceContainers().size(), 1u);
}

// An SM2 pair made through the vendor mechanism is listed by OpenSC's
// pkcs11-tool in another process, with its label and the signature pair's ID.
TEST_F(GeneratePair, Sm2PairIsListedByPkcs11Tool)
{
#ifdef ZD_SANITIZED
    GTEST_SKIP() << "an uninstrumented pkcs11-tool cannot load a sanitizer build of the module";
#endif
#ifdef _WIN32
    GTEST_SKIP() << "pkcs11-tool and a POSIX shell are looked for on Linux only";
#endif
    // The shell's exit status tells whether the tool is on the path, so a machine without it skips
    // instead of failing.
    if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pkcs11-tool not installed";
    const PairCase& c = kPairs[2];
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(MakePair(c, kTrue, pub, pri), CKR_OK);
    // The tool reads the same simulated key and configuration (the environment).
    std::string cmd = std::string("pkcs11-tool --module '") + ZD_MODULE_PATH + "' --login --pin " + kUser + " -O 2>&1";
    // The command sends its error output into the same pipe, so the failure messages below show
    // what the tool complained about.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    // Reads until fread returns 0, so the tool can finish writing before pclose waits for its exit
    // status.
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << out;
    size_t first = out.find("label:      " + c.label);
    ASSERT_NE(first, std::string::npos) << out;
    // Searching again from one character after the first hit finds the second object with the same
    // label.
    EXPECT_NE(out.find("label:      " + c.label, first + 1), std::string::npos) << out;  // both halves
    Bytes id = Id(c, true);
    std::string hex;
    // The tool prints IDs as hex without separators: "sm2#1" becomes 736d322331.
    for (uint8_t b : id) {
        char h[3];
        snprintf(h, sizeof h, "%02x", b);
        hex += h;
    }
    EXPECT_NE(out.find("ID:         " + hex), std::string::npos) << out;
    EXPECT_NE(out.find("Private Key Object"), std::string::npos) << out;
    EXPECT_NE(out.find("Public Key Object"), std::string::npos) << out;
}
