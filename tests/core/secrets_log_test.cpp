// A whole session of a token at the most detailed log level: PINs, the
// device authentication key, private key components, secret key values and
// plain texts reach no log file, in text, in hex or in the log's hex dump;
// nor are the PINs kept in the clear in the simulated key's own files.
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "CryptoModule.h"

using namespace keytest;

namespace {

struct Secret {
    std::string what;
    Bytes value;
};

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string HexText(const Bytes& b, bool upper)
{
    static const char* lower = "0123456789abcdef";
    static const char* capital = "0123456789ABCDEF";
    const char* digits = upper ? capital : lower;
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The bytes of every hex dump row of a log ("[pid|tid]  0010  xx xx ..."),
// joined in the order written: a value the dump splits over rows is whole here.
std::string DumpBytes(const std::string& log)
{
    static const std::regex row(R"(^\[\d+\|\d+\]  [0-9a-f]{4} ((?: {1,2}[0-9a-f]{2}){1,16}))");
    std::string out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, row))
            continue;
        std::istringstream cells(m[1].str());
        std::string cell;
        while (cells >> cell)
            out += static_cast<char>(std::stoi(cell, nullptr, 16));
    }
    return out;
}

// What is searched for: the whole value when short, else every piece of
// twelve bytes at steps of four, so that part of a key is caught as well.
std::vector<Bytes> Pieces(const Bytes& v)
{
    constexpr size_t kPiece = 12;
    if (v.size() <= kPiece)
        return {v};
    std::vector<Bytes> out;
    for (size_t i = 0; i + kPiece <= v.size(); i += 4)
        out.emplace_back(v.begin() + static_cast<long>(i), v.begin() + static_cast<long>(i + kPiece));
    return out;
}

// Where a secret shows in a text: raw, as hex either case, or in the dump rows.
std::string Found(const std::string& text, const std::string& dump, const Bytes& piece, bool withDump)
{
    const std::string raw(piece.begin(), piece.end());
    if (text.find(raw) != std::string::npos)
        return "as it is";
    if (text.find(HexText(piece, false)) != std::string::npos)
        return "in lower-case hex";
    if (text.find(HexText(piece, true)) != std::string::npos)
        return "in upper-case hex";
    if (withDump && dump.find(raw) != std::string::npos)
        return "in a hex dump";
    return "";
}

std::string ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file under dir, by path.
std::vector<std::pair<std::string, std::string>> FilesUnder(const std::string& dir)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.emplace_back(e.path().string(), ReadFile(e.path()));
    return out;
}

std::vector<Bytes> RsaComponents(EVP_PKEY* key)
{
    std::vector<Bytes> out;
    for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                             OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, name, &bn);
        Bytes v(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, v.data());
        BN_clear_free(bn);
        out.push_back(v);
    }
    return out;
}

constexpr const char* kDefaultAuthKey = "8642097531864209";

class SecretsInLogs : public ::testing::TestWithParam<std::string> {
protected:
    // The flow, on a module whose device authentication key is authKey
    // (empty: the module's default). Returns the secrets it used.
    void Flow(Module& m, const std::string& authKey)
    {
        f = m.list();
        ASSERT_EQ(m.Ctl("create key1" + (authKey.empty() ? std::string() : " --auth-key " + authKey)), 0);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        secrets.push_back({"device authentication key", Of(authKey.empty() ? kDefaultAuthKey : authKey)});

        // PINs: the security officer's set at initialisation and changed, the
        // user's set by the officer and changed by the user.
        const std::string so1 = "So#Pin4417", so2 = "So#Pin8826", user1 = "Us#Pin3390", user2 = "Us#Pin6152";
        for (const std::string& pin : {so1, so2, user1, user2})
            pins.push_back({"PIN " + pin, Of(pin)});
        std::string label = "Secrets" + std::string(25, ' ');
        ASSERT_EQ(f->C_InitToken(1, P(kSo), kSo.size(), P(label)), CKR_OK);
        s = Open(true);
        ASSERT_EQ(f->C_Login(s, CKU_SO, P(kSo), kSo.size()), CKR_OK);
        ASSERT_EQ(f->C_SetPIN(s, P(kSo), kSo.size(), P(so1), so1.size()), CKR_OK);
        ASSERT_EQ(f->C_Logout(s), CKR_OK);
        ASSERT_EQ(f->C_Login(s, CKU_SO, P(so1), so1.size()), CKR_OK);
        ASSERT_EQ(f->C_InitPIN(s, P(user1), user1.size()), CKR_OK);
        ASSERT_EQ(f->C_SetPIN(s, P(so1), so1.size(), P(so2), so2.size()), CKR_OK);
        ASSERT_EQ(f->C_Logout(s), CKR_OK);
        // A wrong PIN is a secret too: someone's mistyped PIN.
        const std::string wrong = "Wr#Pin5561";
        pins.push_back({"wrong PIN", Of(wrong)});
        EXPECT_EQ(f->C_Login(s, CKU_USER, P(wrong), wrong.size()), CKR_PIN_INCORRECT);
        ASSERT_EQ(f->C_Login(s, CKU_USER, P(user1), user1.size()), CKR_OK);
        ASSERT_EQ(f->C_SetPIN(s, P(user1), user1.size(), P(user2), user2.size()), CKR_OK);
        ASSERT_EQ(f->C_Logout(s), CKR_OK);
        ASSERT_EQ(f->C_Login(s, CKU_USER, P(user2), user2.size()), CKR_OK);

        ASSERT_NO_FATAL_FAILURE(Generated());
        ASSERT_NO_FATAL_FAILURE(ImportedRsa());
        ASSERT_NO_FATAL_FAILURE(ImportedSm2());
        ASSERT_NO_FATAL_FAILURE(SecretKeys());
        ASSERT_NO_FATAL_FAILURE(DataObject());
        ASSERT_EQ(f->C_Logout(s), CKR_OK);
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        secrets.insert(secrets.end(), pins.begin(), pins.end());
    }

    // Random bytes: values made by a pattern would overlap one another.
    static Bytes Random(size_t n)
    {
        Bytes b(n);
        EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
        return b;
    }
    // A text to encrypt, a secret; what is signed or digested is not (the
    // trace shows it, as it shows the signature).
    Bytes Plain(const std::string& what, size_t n)
    {
        Bytes p = Random(n);
        secrets.push_back({"plain text " + what, p});
        return p;
    }

    CK_SESSION_HANDLE Open(bool rw)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h), CKR_OK);
        return h;
    }

    Bytes Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes data)
    {
        CK_MECHANISM mech{type, nullptr, 0};
        EXPECT_EQ(f->C_SignInit(s, &mech, key), CKR_OK);
        Bytes sig(256);
        CK_ULONG len = sig.size();
        EXPECT_EQ(f->C_Sign(s, data.data(), data.size(), sig.data(), &len), CKR_OK);
        sig.resize(len);
        return sig;
    }
    Bytes Crypt(bool encrypt, CK_MECHANISM mech, CK_OBJECT_HANDLE key, Bytes in)
    {
        EXPECT_EQ(encrypt ? f->C_EncryptInit(s, &mech, key) : f->C_DecryptInit(s, &mech, key), CKR_OK);
        Bytes out(in.size() + 512);
        CK_ULONG len = out.size();
        CK_RV rv = encrypt ? f->C_Encrypt(s, in.data(), in.size(), out.data(), &len)
                           : f->C_Decrypt(s, in.data(), in.size(), out.data(), &len);
        EXPECT_EQ(rv, CKR_OK);
        out.resize(rv == CKR_OK ? len : 0);
        return out;
    }

    // Generated pairs: their private values never leave the key; what they
    // sign and decrypt is known.
    void Generated()
    {
        for (bool sm2 : {false, true}) {
            CK_MECHANISM mech{sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_ULONG bits = 2048;
            std::string label = sm2 ? "gen-sm2" : "gen-rsa";
            std::vector<CK_ATTRIBUTE> pubT = {{CKA_TOKEN, &kTrue, 1},
                                              {CKA_ENCRYPT, &kTrue, 1},
                                              {CKA_LABEL, label.data(), label.size()}};
            if (!sm2)
                pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
            CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kTrue, 1},
                                   {CKA_SIGN, &kTrue, 1},
                                   {CKA_DECRYPT, &kTrue, 1},
                                   {CKA_LABEL, label.data(), label.size()}};
            CK_OBJECT_HANDLE pub = 0, pri = 0;
            ASSERT_EQ(f->C_GenerateKeyPair(s, &mech, pubT.data(), pubT.size(), priT, 4, &pub, &pri), CKR_OK);
            EXPECT_FALSE(Sign(sm2 ? CKM_SM2_SM3_SIGN_VERIFY : CKM_SHA256_RSA_PKCS, pri, Random(48)).empty());
            CK_MECHANISM crypt{sm2 ? CKM_SM2_CRYPT : CKM_RSA_PKCS, nullptr, 0};
            Bytes plain = Plain(label + " encrypted", 40);
            EXPECT_EQ(Crypt(false, crypt, pri, Crypt(true, crypt, pub, plain)), plain);
        }
    }

    void ImportedRsa()
    {
        zdtest::Pkey key(EVP_RSA_gen(2048));
        std::vector<Bytes> n = RsaComponents(key.get());
        const char* names[] = {"n", "e", "d", "p", "q", "dp", "dq", "qinv"};
        for (size_t i = 2; i < n.size(); ++i)
            secrets.push_back({std::string("RSA ") + names[i], n[i]});
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        std::string label = "imported-rsa";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_PRIVATE, &kTrue, 1},
                            {CKA_SIGN, &kTrue, 1},
                            {CKA_DECRYPT, &kTrue, 1},
                            {CKA_LABEL, label.data(), label.size()},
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
        CK_OBJECT_CLASS pubCls = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE pt[] = {{CKA_CLASS, &pubCls, sizeof pubCls},
                             {CKA_KEY_TYPE, &type, sizeof type},
                             {CKA_TOKEN, &kFalse, 1},
                             {CKA_ENCRYPT, &kTrue, 1},
                             {CKA_MODULUS, n[0].data(), n[0].size()},
                             {CKA_PUBLIC_EXPONENT, n[1].data(), n[1].size()}};
        CK_OBJECT_HANDLE pub = 0;
        ASSERT_EQ(f->C_CreateObject(s, pt, std::size(pt), &pub), CKR_OK);
        EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS, pri, Random(64)).size(), 256u);
        Bytes plain = Plain("imported RSA encrypted", 32);
        CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(Crypt(false, pkcs, pri, Crypt(true, pkcs, pub, plain)), plain);
    }

    void ImportedSm2()
    {
        zdtest::Sm2Key k = zdtest::NewSm2Key();
        secrets.push_back({"SM2 d", k.d});
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_SM2;
        std::string label = "imported-sm2";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_PRIVATE, &kTrue, 1},
                            {CKA_SIGN, &kTrue, 1},
                            {CKA_DECRYPT, &kTrue, 1},
                            {CKA_LABEL, label.data(), label.size()},
                            {CKA_SM2_X, k.pub.x, 32},
                            {CKA_SM2_Y, k.pub.y, 32},
                            {CKA_SM2_D, k.d.data(), k.d.size()}};
        CK_OBJECT_HANDLE pri = 0;
        ASSERT_EQ(f->C_CreateObject(s, t, std::size(t), &pri), CKR_OK);
        // Only the import: the simulated key uses no imported SM2 key (0x0A00001B).
        EXPECT_NE(pri, 0u);
    }

    // Secret keys of known values: ciphers both ways, one read back (it may
    // be), one wrapped by another and unwrapped.
    void SecretKeys()
    {
        struct {
            CK_KEY_TYPE type;
            CK_MECHANISM_TYPE mech;
            size_t len, block;
        } kinds[] = {{CKK_AES, CKM_AES_CBC_PAD, 16, 16}, {CKK_DES3, CKM_DES3_CBC_PAD, 24, 8}};
        for (const auto& k : kinds) {
            Bytes value = Random(k.len);
            secrets.push_back({"secret key " + std::to_string(k.type), value});
            CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
            CK_KEY_TYPE type = k.type;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_KEY_TYPE, &type, sizeof type},
                                {CKA_VALUE, value.data(), value.size()}, {CKA_ENCRYPT, &kTrue, 1},
                                {CKA_DECRYPT, &kTrue, 1},            {CKA_WRAP, &kTrue, 1},
                                {CKA_UNWRAP, &kTrue, 1},             {CKA_EXTRACTABLE, &kTrue, 1},
                                {CKA_SENSITIVE, &kFalse, 1},         {CKA_TOKEN, &kFalse, 1}};
            CK_OBJECT_HANDLE key = 0;
            ASSERT_EQ(f->C_CreateObject(s, t, std::size(t), &key), CKR_OK);
            Bytes iv = Random(k.block);
            CK_MECHANISM mech{k.mech, iv.data(), iv.size()};
            Bytes plain = Plain("under secret key " + std::to_string(k.type), 45);
            EXPECT_EQ(Crypt(false, mech, key, Crypt(true, mech, key, plain)), plain);
            // Read back by the application: its answer stays out of the log.
            Bytes got(k.len);
            CK_ATTRIBUTE a{CKA_VALUE, got.data(), got.size()};
            EXPECT_EQ(f->C_GetAttributeValue(s, key, &a, 1), CKR_OK);
            EXPECT_EQ(got, value);
            if (k.type != CKK_AES)
                continue;
            CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
            CK_ULONG n = 0;
            ASSERT_EQ(f->C_WrapKey(s, &ecb, key, key, nullptr, &n), CKR_OK);
            Bytes wrapped(n);
            ASSERT_EQ(f->C_WrapKey(s, &ecb, key, key, wrapped.data(), &n), CKR_OK);
            CK_ATTRIBUTE u[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                                {CKA_TOKEN, &kFalse, 1}};
            CK_OBJECT_HANDLE copy = 0;
            ASSERT_EQ(f->C_UnwrapKey(s, &ecb, key, wrapped.data(), n, u, 3, &copy), CKR_OK);
            EXPECT_EQ(f->C_DestroyObject(s, copy), CKR_OK);
        }
        CK_MECHANISM sm3{CKM_SM3, nullptr, 0};
        Bytes digested = Random(70), out(32);
        CK_ULONG n = out.size();
        ASSERT_EQ(f->C_DigestInit(s, &sm3), CKR_OK);
        EXPECT_EQ(f->C_Digest(s, digested.data(), digested.size(), out.data(), &n), CKR_OK);
    }

    // A private data object: its value written, found and read back.
    void DataObject()
    {
        const std::string value = "DataSecret#80317-private";
        secrets.push_back({"private data value", Of(value)});
        CK_OBJECT_CLASS cls = CKO_DATA;
        std::string label = "private-data";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_PRIVATE, &kTrue, 1},
                            {CKA_LABEL, label.data(), label.size()},
                            {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE o = 0;
        ASSERT_EQ(f->C_CreateObject(s, t, std::size(t), &o), CKR_OK);
        CK_ATTRIBUTE find{CKA_LABEL, label.data(), label.size()};
        ASSERT_EQ(f->C_FindObjectsInit(s, &find, 1), CKR_OK);
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG count = 0;
        ASSERT_EQ(f->C_FindObjects(s, &found, 1, &count), CKR_OK);
        ASSERT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
        ASSERT_EQ(count, 1u);
        std::string got(value.size(), '\0');
        CK_ATTRIBUTE a{CKA_VALUE, got.data(), got.size()};
        ASSERT_EQ(f->C_GetAttributeValue(s, found, &a, 1), CKR_OK);
        EXPECT_EQ(got, value);
    }

    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE s = 0;
    std::vector<Secret> secrets, pins;
};

// Each secret searched for in each file; every place it shows is a failure.
void ExpectNowhere(const std::vector<std::pair<std::string, std::string>>& files, const std::vector<Secret>& secrets,
                   bool withDump)
{
    for (const auto& [path, text] : files) {
        const std::string dump = withDump ? DumpBytes(text) : std::string();
        for (const Secret& secret : secrets)
            for (const Bytes& piece : Pieces(secret.value)) {
                std::string where = Found(text, dump, piece, withDump);
                if (!where.empty()) {
                    ADD_FAILURE() << secret.what << " " << where << " in " << path;
                    break;
                }
            }
    }
}

}  // namespace

TEST_P(SecretsInLogs, NoSecretOfAWholeSessionReachesTheLogsOrThePinsTheKeysFiles)
{
    const std::string authKey = GetParam();
    std::vector<std::string> settings = {"loglevel=5"};
    if (!authKey.empty())
        settings.push_back("devauthkey=" + authKey);
    Module m(settings);
    ASSERT_NO_FATAL_FAILURE(Flow(m, authKey));
    auto logs = FilesUnder(m.logDir());
    ASSERT_GE(logs.size(), 2u);
    // The level shows: the dump rows are there to be searched.
    size_t dumped = 0;
    for (const auto& file : logs)
        dumped += DumpBytes(file.second).size();
    EXPECT_GT(dumped, 1000u);
    ExpectNowhere(logs, secrets, true);
    // The key keeps its own keys by design, but no PIN in the clear.
    auto stored = FilesUnder(m.skfRoot());
    ASSERT_FALSE(stored.empty());
    ExpectNowhere(stored, pins, false);
}

// The module's default device authentication key, and one of the key's own.
INSTANTIATE_TEST_SUITE_P(AuthKeys, SecretsInLogs, ::testing::Values(std::string(), std::string("Auth#Key73590264")));

// The search itself: each form a secret may take in a log is seen.
TEST(SecretsSearch, SeesEachFormOfAValue)
{
    const Bytes v = {0x01, 0xA2, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F, 0x42};
    // The dump splits it over two rows, the second after another line.
    std::string dump = "x [C_Sign] pData(17) (a.cpp:1)\n[12|34]  0000  01 a2 33 44 55 66 77 88  99 aa bb cc dd ee f0 0f"
                       "  ..3DUfw.........\n[12|34]  0010  42                                                B\n";
    EXPECT_EQ(Found(dump, DumpBytes(dump), v, true), "in a hex dump");
    EXPECT_EQ(Found("k=01a2334455667788", "", Bytes(v.begin(), v.begin() + 8), false), "in lower-case hex");
    EXPECT_EQ(Found("k=01A2334455667788", "", Bytes(v.begin(), v.begin() + 8), false), "in upper-case hex");
    EXPECT_EQ(Found("pin=Secret#1", "", Of("Secret#1"), false), "as it is");
    EXPECT_EQ(Found("nothing here", "", Of("Secret#1"), false), "");
    EXPECT_EQ(Pieces(v).size(), 2u);
}
