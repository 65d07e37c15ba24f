// Session-key ciphers against OpenSSL: every identifier, ECB and CBC,
// padding, streaming, MAC, and the SSF33 answers.
#include <openssl/provider.h>

#include <cstring>

#include "ossl_check.h"
#include "sim_fixture.h"

namespace skfsim::test {
namespace {

// One algorithm under test: the SKF identifier, OpenSSL's name for the same cipher, and the key
// and block sizes in bytes.
struct Alg {
  ULONG id;
  const char* name;
  std::size_t key, block;
};

// The low byte of each identifier is 1 for ECB and 2 for CBC, which IsCbc relies on. A new row has
// to keep to that.
const Alg kAlgs[] = {
    {0x401, "SM4-ECB", 16, 16},          {0x402, "SM4-CBC", 16, 16},
    {0x801, "DES-ECB", 8, 8},            {0x802, "DES-CBC", 8, 8},
    {0x1001, "DES-EDE-ECB", 16, 8},      {0x1002, "DES-EDE-CBC", 16, 8},
    {0x2001, "DES-EDE3-ECB", 24, 8},     {0x2002, "DES-EDE3-CBC", 24, 8},
    {0x4001, "AES-128-ECB", 16, 16},     {0x4002, "AES-128-CBC", 16, 16},
    {0x8001, "AES-192-ECB", 24, 16},     {0x8002, "AES-192-CBC", 24, 16},
    {0x10001, "AES-256-ECB", 32, 16},    {0x10002, "AES-256-CBC", 32, 16},
};

class CipherTest : public SimTest, public ::testing::WithParamInterface<Alg> {
 protected:
  static void SetUpTestSuite() {
    // Single DES is in the legacy provider for the reference side too.
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    // Loading a provider by hand stops OpenSSL from loading its default one by itself, so both are
    // loaded explicitly.
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
  }
  static void TearDownTestSuite() {
    OSSL_PROVIDER_unload(legacy_);
    OSSL_PROVIDER_unload(default_);
  }
  static inline OSSL_PROVIDER* default_ = nullptr;
  static inline OSSL_PROVIDER* legacy_ = nullptr;
  // A connection is enough for session keys: these tests neither authenticate nor open an
  // application.
  void SetUp() override {
    SimTest::SetUp();
    dev_ = Connect();
  }
  // The call takes no key length, so the buffer must hold as many bytes as the algorithm needs.
  // Inside this class the name hides the Key type of ossl_check.h.
  HANDLE Key(const Alg& a, const Buf& key) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(key.data()), a.id, &h), SAR_OK);
    return h;
  }
  // An empty iv leaves IVLen at 0, as the ECB cases need. A longer one must fit the IV field,
  // since it is copied without a check.
  static BLOCKCIPHERPARAM Param(const Buf& iv, ULONG padding) {
    BLOCKCIPHERPARAM p{};
    if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = padding;
    return p;
  }
};

bool IsCbc(const Alg& a) { return (a.id & 0xFF) == 2; }

// The data is three blocks and 5 bytes, so padding always has work to do: 53 bytes become 64 with
// 16-byte blocks, and 29 become 32 with 8-byte blocks.
TEST_P(CipherTest, MatchesOpenSslOneShotAndStreaming) {
  const Alg a = GetParam();
  Buf key(a.key), iv(IsCbc(a) ? a.block : 0), data(3 * a.block + 5);
  // The bytes all differ, so the parts of a two-key or three-key DES key differ too and a mix-up
  // between them would show.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x10 + i * 3);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(0xA0 + i);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  Buf expect = Cipher(a.name, true, key, iv, data, true);

  HANDLE h = Key(a, key);
  ASSERT_EQ(SKF_EncryptInit(h, Param(iv, SKF_PKCS5_PADDING)), SAR_OK);
  ULONG len = 0;
  // A null output only asks for the size. The operation stays open, so the same data can be
  // encrypted next without another init.
  ASSERT_EQ(SKF_Encrypt(h, data.data(), static_cast<ULONG>(data.size()), nullptr, &len), SAR_OK);
  EXPECT_EQ(len, expect.size());
  Buf out(len);
  ASSERT_EQ(SKF_Encrypt(h, data.data(), static_cast<ULONG>(data.size()), out.data(), &len), SAR_OK);
  EXPECT_EQ(out, expect);

  // Streaming decryption: updates give whole blocks, the last block waits
  // for the final, which removes the padding.
  ASSERT_EQ(SKF_DecryptInit(h, Param(iv, SKF_PKCS5_PADDING)), SAR_OK);
  Buf plain;
  std::size_t off = 0;
  // The steps cut across block borders on purpose. With 16-byte blocks the 64 bytes go in as 15,
  // 18 and 31; the first piece holds no whole block.
  for (std::size_t step : {a.block - 1, a.block + 2, expect.size()}) {
    std::size_t n = std::min(step, expect.size() - off);
    BYTE buf[128];
    ULONG l = sizeof buf;
    ASSERT_EQ(SKF_DecryptUpdate(h, expect.data() + off, static_cast<ULONG>(n), buf, &l), SAR_OK);
    EXPECT_EQ(l % a.block, 0u);
    plain.insert(plain.end(), buf, buf + l);
    off += n;
  }
  // After all 64 bytes are in, 48 have come out: the last block may be padding, so it is held
  // back.
  EXPECT_EQ(plain.size(), expect.size() - a.block);
  ULONG l = 0;
  ASSERT_EQ(SKF_DecryptFinal(h, nullptr, &l), SAR_OK);
  // The size query already gives the exact length without the padding, 5 bytes for both block
  // sizes, and does not end the operation.
  EXPECT_EQ(l, data.size() % a.block);
  BYTE tail[32];
  // l now holds 5 from the query and must be set back to the capacity of tail.
  l = sizeof tail;
  ASSERT_EQ(SKF_DecryptFinal(h, tail, &l), SAR_OK);
  plain.insert(plain.end(), tail, tail + l);
  EXPECT_EQ(plain, data);
  // The final that delivered data closed the operation, so another one is refused.
  EXPECT_EQ(SKF_DecryptFinal(h, tail, &l), SAR_NOTINITIALIZEERR);

  // Without padding the data must be whole blocks.
  Buf blocks(data.begin(), data.begin() + static_cast<long>(2 * a.block));
  ASSERT_EQ(SKF_EncryptInit(h, Param(iv, SKF_NO_PADDING)), SAR_OK);
  len = static_cast<ULONG>(out.size());
  // The refusal leaves the operation open: the next call succeeds without a new init.
  EXPECT_EQ(SKF_Encrypt(h, data.data(), static_cast<ULONG>(a.block + 1), out.data(), &len), SAR_INDATALENERR);
  ASSERT_EQ(SKF_Encrypt(h, blocks.data(), static_cast<ULONG>(blocks.size()), out.data(), &len), SAR_OK);
  EXPECT_EQ(Buf(out.begin(), out.begin() + len), Cipher(a.name, true, key, iv, blocks, false));
  SKF_CloseHandle(h);
}

// Test names may hold only letters, digits and underscores, so the hyphenated cipher names won't
// do. The identifier is used in decimal: 0x401 becomes Id1025.
INSTANTIATE_TEST_SUITE_P(AllIds, CipherTest, ::testing::ValuesIn(kAlgs),
                         [](const auto& info) { return "Id" + std::to_string(info.param.id); });

using CipherRules = CipherTest;

// CipherRules is an alias of the parameterized fixture, used here for plain tests. They have no
// parameter, so they must not call GetParam and build their own Alg instead.
TEST_F(CipherRules, BadPaddingShortBuffersAndIvAreRefusedWithoutChangingState) {
  Alg sm4{0x402, "SM4-CBC", 16, 16};
  Buf key(16, 7), iv(16, 9), data(20, 1);
  HANDLE h = Key(sm4, key);
  // An 8-byte IV does not fit a cipher with 16-byte blocks. After the refusal the same key handle
  // still takes a valid init.
  BLOCKCIPHERPARAM bad = Param(Buf(8, 0), SKF_PKCS5_PADDING);
  EXPECT_EQ(SKF_EncryptInit(h, bad), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_EncryptInit(h, Param(iv, SKF_PKCS5_PADDING)), SAR_OK);
  BYTE out[64];
  // 20 bytes are padded to 32, so 16 is too small. The call reports 32 in len, and the retry uses
  // that value as its capacity without a new init.
  ULONG len = 16;
  EXPECT_EQ(SKF_Encrypt(h, data.data(), 20, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 32u);
  ASSERT_EQ(SKF_Encrypt(h, data.data(), 20, out, &len), SAR_OK);
  // Decrypting with no padding expected leaves the pad in place; with the
  // wrong key the padding check fails.
  HANDLE other = Key(sm4, Buf(16, 8));
  ASSERT_EQ(SKF_DecryptInit(other, Param(iv, SKF_PKCS5_PADDING)), SAR_OK);
  BYTE plain[64];
  ULONG pl = sizeof plain;
  // A wrong key can give valid padding by chance, about once in 256. Key, IV and data are fixed
  // here, so the result is the same on each run.
  EXPECT_EQ(SKF_Decrypt(other, out, 32, plain, &pl), SAR_DECRYPTPADERR);
  EXPECT_EQ(SKF_EncryptUpdate(h, data.data(), 16, out, &len), SAR_NOTINITIALIZEERR) << "final ended it";
  HANDLE none = nullptr;
  Buf k(16, 1);
  // These identifiers are refused when the key is set, before any cipher is started.
  EXPECT_EQ(SKF_SetSymmKey(dev_, k.data(), 0x404, &none), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
  EXPECT_EQ(SKF_SetSymmKey(dev_, k.data(), 0x101, &none), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
  EXPECT_EQ(SKF_SetSymmKey(dev_, k.data(), 0x201, &none), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
}

TEST_F(CipherRules, Ssf33StandInRunsSm4UnderSsf33Ids) {
  // MakeDevice takes a plain function pointer, so this lambda must not capture anything.
  MakeDevice("SIM-33", [](DeviceRec& d) { d.ssf33StandIn = true; });
  DEVHANDLE h = Connect("SIM-33");
  Buf key(16, 5), data(32, 6);
  HANDLE k = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(h, key.data(), SGD_SSF33_ECB, &k), SAR_OK);
  ASSERT_EQ(SKF_EncryptInit(k, Param({}, SKF_NO_PADDING)), SAR_OK);
  BYTE out[32];
  ULONG len = 32;
  ASSERT_EQ(SKF_Encrypt(k, data.data(), 32, out, &len), SAR_OK);
  EXPECT_EQ(Buf(out, out + 32), Cipher("SM4-ECB", true, key, {}, data, false));
  // TearDown disconnects only dev_, so this second connection is closed here.
  SKF_DisConnectDev(h);
}

TEST_F(CipherRules, CbcMacIsTheLastCipherBlock) {
  // The key is set under an ECB identifier, yet the MAC chains its blocks: the reference below is
  // CBC with the same key and IV.
  Alg sm4{0x401, "SM4-ECB", 16, 16};
  Buf key(16, 3), iv(16, 0), data(48);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 5);
  HANDLE k = Key(sm4, key);
  BLOCKCIPHERPARAM p = Param(iv, SKF_NO_PADDING);
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(k, &p, &mac), SAR_OK);
  // Splitting the 48 bytes into 20 and 28 leaves 4 bytes over after the first block, which must be
  // carried into the next update.
  ASSERT_EQ(SKF_MacUpdate(mac, data.data(), 20), SAR_OK);
  ASSERT_EQ(SKF_MacUpdate(mac, data.data() + 20, 28), SAR_OK);
  BYTE out[16];
  ULONG len = sizeof out;
  ASSERT_EQ(SKF_MacFinal(mac, out, &len), SAR_OK);
  Buf cbc = Cipher("SM4-CBC", true, key, iv, data, false);
  EXPECT_EQ(Buf(out, out + 16), Buf(cbc.end() - 16, cbc.end()));
  HANDLE mac2 = nullptr;
  // The same key handle serves a second MAC after the first is finished.
  ASSERT_EQ(SKF_MacInit(k, &p, &mac2), SAR_OK);
  // Without padding, 47 bytes are not a whole number of 16-byte blocks.
  EXPECT_EQ(SKF_Mac(mac2, data.data(), 47, out, &len), SAR_INDATALENERR);
}

}  // namespace
}  // namespace skfsim::test
