// Signatures, SM2 encryption and digests, checked with independent OpenSSL
// calls.
#include <cstring>

#include "ossl_check.h"
#include "sim_fixture.h"

namespace skfsim::test {
namespace {

// The base SetUp runs first, then the user session is opened, then the container is made in it, so
// each test starts with cont_ ready for key generation and signing.
class SignTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    OpenUserSession();
    cont_ = NewContainer();
  }
  HCONTAINER cont_ = nullptr;
};

Buf Bytes(const std::string& s) { return Buf(s.begin(), s.end()); }

TEST_F(SignTest, Sm2SignatureVerifiesInOpenSsl) {
  ECCPUBLICKEYBLOB pub{};
  // Key generation returns the public key and SKF_ExportPublicKey reads it back; TRUE asks for the
  // signing pair. The two blobs must agree in each byte, unused leading bytes of the coordinates
  // included.
  ASSERT_EQ(SKF_GenECCKeyPair(cont_, SGD_SM2_1, &pub), SAR_OK);
  ECCPUBLICKEYBLOB exported{};
  ULONG len = sizeof exported;
  ASSERT_EQ(SKF_ExportPublicKey(cont_, TRUE, reinterpret_cast<BYTE*>(&exported), &len), SAR_OK);
  EXPECT_EQ(std::memcmp(&pub, &exported, sizeof pub), 0);
  // Unary plus makes a temporary copy: EXPECT_EQ takes references, and those cannot bind to a
  // member of a packed struct.
  EXPECT_EQ(+pub.BitLen, 256u);
  Key key = Sm2Public(pub);
  Buf e = Digest("SM3", Bytes("message"));
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF_ECCSignData(cont_, e.data(), 32, &sig), SAR_OK);
  EXPECT_TRUE(VerifySm2Digest(key.get(), e, sig));
  // Flipping one digest bit must fail in both verifiers. The second XOR below restores e, so the
  // last verification shows that pub and sig were sound all along.
  e[0] ^= 1;
  EXPECT_FALSE(VerifySm2Digest(key.get(), e, sig));
  EXPECT_EQ(SKF_ECCVerify(dev_, &pub, e.data(), 32, &sig), static_cast<ULONG>(SAR_HASHNOTEQUALERR));
  e[0] ^= 1;
  EXPECT_EQ(SKF_ECCVerify(dev_, &pub, e.data(), 32, &sig), SAR_OK);
  // The length alone has to cause the refusal, before any read: e holds 32 bytes, not 33.
  EXPECT_EQ(SKF_ECCSignData(cont_, e.data(), 33, &sig), static_cast<ULONG>(SAR_INDATALENERR));
  // The 2012 table's value for SM2 signature is taken too.
  ASSERT_EQ(SKF_GenECCKeyPair(cont_, SGD_SM2_1_2012, &pub), SAR_OK);
  // SGD_SM2_3 names SM2 encryption, which is no algorithm for a signing pair.
  EXPECT_EQ(SKF_GenECCKeyPair(cont_, SGD_SM2_3, &pub), SAR_INVALIDPARAMERR);
}

TEST_F(SignTest, Sm3WithZValueMatchesOpenSslPreprocessing) {
  Key key = NewSm2();
  ECCPUBLICKEYBLOB pub = Sm2Blob(key.get());
  const std::string id = "1234567812345678";
  Buf msg = Bytes("the quick brown fox");
  ECCSIGNATUREBLOB sig = SignSm2Message(key.get(), id, msg);
  HANDLE h = nullptr;
  // Given a public key and an ID, the hash starts with Z, the SM3 of ID, curve parameters and
  // public key, and the message follows. The result is the e that SM2 signs, so OpenSSL's
  // signature verifies below only if both sides computed the same Z.
  ASSERT_EQ(SKF_DigestInit(dev_, SGD_SM3, &pub, reinterpret_cast<BYTE*>(const_cast<char*>(id.data())),
                           static_cast<ULONG>(id.size()), &h),
            SAR_OK);
  ASSERT_EQ(SKF_DigestUpdate(h, msg.data(), static_cast<ULONG>(msg.size())), SAR_OK);
  BYTE e[32];
  ULONG len = sizeof e;
  ASSERT_EQ(SKF_DigestFinal(h, e, &len), SAR_OK);
  EXPECT_EQ(SKF_ExtECCVerify(dev_, &pub, e, 32, &sig), SAR_OK);
  EXPECT_EQ(SKF_DigestUpdate(h, e, 1), SAR_HASHOBJERR) << "a finished hash takes no more data";
}

// Pairs the SKF algorithm identifier with OpenSSL's name for the same digest; len is in bytes.
struct DigestCase {
  ULONG alg;
  const char* name;
  ULONG len;
};

TEST_F(SignTest, DigestsMatchOpenSslInPiecesAndWhole) {
  Buf data(1000);
  // The cast keeps the product modulo 256: i = 37 gives 259, stored as 3. Neighbouring bytes
  // differ, so a lost or shifted piece changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  for (const DigestCase& c : {DigestCase{SGD_SM3, "SM3", 32}, DigestCase{SGD_SHA1, "SHA1", 20},
                              DigestCase{SGD_SHA256, "SHA256", 32}}) {
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_DigestInit(dev_, c.alg, nullptr, nullptr, 0, &h), SAR_OK);
    // 300 bytes are four 64-byte blocks and 44 bytes over, so the second update has to continue a
    // partly filled block.
    ASSERT_EQ(SKF_DigestUpdate(h, data.data(), 300), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(h, data.data() + 300, 700), SAR_OK);
    ULONG len = 0;
    // Neither the length query with a null buffer nor the call with a buffer one byte short may
    // finish the hash: the third call on the same handle still has to deliver the digest.
    ASSERT_EQ(SKF_DigestFinal(h, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, c.len);
    Buf out(len);
    len = c.len - 1;
    EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    len = c.len;
    ASSERT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_OK);
    EXPECT_EQ(out, Digest(c.name, data)) << c.name;

    HANDLE whole = nullptr;
    ASSERT_EQ(SKF_DigestInit(dev_, c.alg, nullptr, nullptr, 0, &whole), SAR_OK);
    ASSERT_EQ(SKF_Digest(whole, data.data(), 1000, out.data(), &len), SAR_OK);
    EXPECT_EQ(out, Digest(c.name, data)) << c.name;
  }
  HANDLE h = nullptr;
  EXPECT_EQ(SKF_DigestInit(dev_, 0x08, nullptr, nullptr, 0, &h), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
}

TEST_F(SignTest, RsaSignatureVerifiesInOpenSsl) {
  // Both passes use one container, so the 2048-bit pair has to take the place of the 1024-bit one;
  // the signature length of 256 instead of 128 bytes shows which key signed.
  for (ULONG bits : {1024u, 2048u}) {
    RSAPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenRSAKeyPair(cont_, bits, &pub), SAR_OK);
    EXPECT_EQ(+pub.BitLen, bits);
    EXPECT_EQ(+pub.AlgID, static_cast<ULONG>(SGD_RSA));
    Key key = RsaPublic(pub);
    Buf data = Digest("SHA256", Bytes("payload"));
    ULONG len = 0;
    ASSERT_EQ(SKF_RSASignData(cont_, data.data(), 32, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, bits / 8);
    Buf sig(len);
    ASSERT_EQ(SKF_RSASignData(cont_, data.data(), 32, sig.data(), &len), SAR_OK);
    EXPECT_TRUE(VerifyRsaPkcs1(key.get(), data, sig));
    EXPECT_EQ(SKF_RSAVerify(dev_, &pub, data.data(), 32, sig.data(), len), SAR_OK);
    sig[5] ^= 1;
    EXPECT_EQ(SKF_RSAVerify(dev_, &pub, data.data(), 32, sig.data(), len), static_cast<ULONG>(SAR_HASHNOTEQUALERR));
    // PKCS#1 v1.5 padding takes at least 11 bytes. For 1024 bits that leaves 128 - 11 = 117 bytes
    // of data, and big has 118, the smallest size that must be refused.
    Buf big(bits / 8 - 10, 1);
    EXPECT_EQ(SKF_RSASignData(cont_, big.data(), static_cast<ULONG>(big.size()), sig.data(), &len),
              static_cast<ULONG>(SAR_INDATALENERR));
  }
  RSAPUBLICKEYBLOB pub{};
  EXPECT_EQ(SKF_GenRSAKeyPair(cont_, 1000, &pub), static_cast<ULONG>(SAR_RSAMODULUSLENERR));
  EXPECT_EQ(SKF_GenRSAKeyPair(cont_, 4096, &pub), static_cast<ULONG>(SAR_RSAMODULUSLENERR));
}

TEST_F(SignTest, ExtRsaKeyAndRawOperationsAreInverse) {
  RSAPRIVATEKEYBLOB priv{};
  ASSERT_EQ(SKF_GenExtRSAKey(dev_, 1024, &priv), SAR_OK);
  RSAPUBLICKEYBLOB pub{};
  // The private blob carries the public parts too. The whole 256-byte modulus field is copied,
  // whatever the key size, so the position of the number in it does not matter.
  pub.AlgID = priv.AlgID;
  pub.BitLen = priv.BitLen;
  std::memcpy(pub.Modulus, priv.Modulus, 256);
  std::memcpy(pub.PublicExponent, priv.PublicExponent, 4);
  Buf in(128, 0x33);
  // Raw RSA needs an input below the modulus. A 1024-bit modulus has its top bit set, so a zero
  // first byte is enough to ensure that.
  in[0] = 0;
  BYTE mid[128], back[128];
  ULONG len = 0;
  ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &pub, in.data(), 128, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 128u);
  ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &pub, in.data(), 128, mid, &len), SAR_OK);
  ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev_, &priv, mid, 128, back, &len), SAR_OK);
  EXPECT_EQ(Buf(back, back + 128), in);
  // The raw operation does no padding, so a block shorter than the modulus is refused, not
  // extended.
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &pub, in.data(), 127, mid, &len), static_cast<ULONG>(SAR_INDATALENERR));
  // OpenSSL's public key of the blob encrypts what the raw private step opens.
  Key key = RsaPublic(pub);
  Buf c = RsaEncrypt(key.get(), Bytes("hi"));
  ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev_, &priv, c.data(), 128, back, &len), SAR_OK);
  // The raw step leaves the PKCS#1 padding in place: 00 02, random bytes, 00, then the message.
  // The two bytes of "hi" therefore end the block, at 126 and 127.
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[1], 2);
  EXPECT_EQ(std::memcmp(back + 126, "hi", 2), 0);
}

TEST_F(SignTest, Sm2EncryptionInteroperatesWithOpenSsl) {
  Key key = NewSm2();
  ECCPUBLICKEYBLOB pub = Sm2Blob(key.get());
  Buf msg = Bytes("secret message for sm2");
  // 164 bytes come before the ciphertext: 64 + 64 for the point, 32 for the hash and 4 for
  // CipherLen.
  Buf blob(164 + msg.size());
  auto* cb = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &pub, msg.data(), static_cast<ULONG>(msg.size()), cb), SAR_OK);
  EXPECT_EQ(+cb->CipherLen, msg.size());
  EXPECT_EQ(Sm2DecryptBlob(key.get(), *cb), msg);

  ECCPRIVATEKEYBLOB priv{};
  priv.BitLen = 256;
  Buf field = Sm2PrivateField(key.get());
  std::memcpy(priv.PrivateKey, field.data(), 64);
  Buf theirs = Sm2EncryptToBlob(key.get(), msg);
  ULONG len = 0;
  ASSERT_EQ(SKF_ExtECCDecrypt(dev_, &priv, reinterpret_cast<ECCCIPHERBLOB*>(theirs.data()), nullptr, &len), SAR_OK);
  EXPECT_EQ(len, msg.size());
  Buf out(len);
  ASSERT_EQ(SKF_ExtECCDecrypt(dev_, &priv, reinterpret_cast<ECCCIPHERBLOB*>(theirs.data()), out.data(), &len), SAR_OK);
  EXPECT_EQ(out, msg);
  // A changed C2 does not authenticate.
  reinterpret_cast<ECCCIPHERBLOB*>(theirs.data())->Cipher[0] ^= 1;
  // C2 is the message XORed with a key stream, so the flipped bit only flips a message bit; the
  // hash in C3 is what reveals the change.
  EXPECT_EQ(SKF_ExtECCDecrypt(dev_, &priv, reinterpret_cast<ECCCIPHERBLOB*>(theirs.data()), out.data(), &len),
            static_cast<ULONG>(SAR_INDATAERR));

  // An empty message still yields C1 and C3 that decrypt to nothing.
  Buf empty(165);
  auto* eb = reinterpret_cast<ECCCIPHERBLOB*>(empty.data());
  ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &pub, nullptr, 0, eb), SAR_OK);
  EXPECT_EQ(+eb->CipherLen, 0u);
  // len goes in as the capacity, 4 of the 22 bytes of out, and has to come back as 0.
  len = 4;
  ASSERT_EQ(SKF_ExtECCDecrypt(dev_, &priv, eb, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 0u);
  // With no ciphertext, C3 still covers the shared point, so a changed hash is noticed here as
  // well.
  eb->HASH[0] ^= 1;
  EXPECT_EQ(SKF_ExtECCDecrypt(dev_, &priv, eb, out.data(), &len), static_cast<ULONG>(SAR_INDATAERR));
}

TEST_F(SignTest, ExtEccSignAndPointChecks) {
  ECCPRIVATEKEYBLOB priv{};
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF_GenExtECCKey(dev_, &priv, &pub), SAR_OK);
  Key key = Sm2Public(pub);
  Buf e = Digest("SM3", Bytes("x"));
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF_ExtECCSign(dev_, &priv, e.data(), 32, &sig), SAR_OK);
  EXPECT_TRUE(VerifySm2Digest(key.get(), e, sig));
  // The signature itself is still good for the old key. SAR_INVALIDPARAMERR instead of
  // SAR_HASHNOTEQUALERR shows that the point is checked before any verification.
  pub.YCoordinate[63] ^= 1;  // off the curve
  EXPECT_EQ(SKF_ECCVerify(dev_, &pub, e.data(), 32, &sig), SAR_INVALIDPARAMERR);
  ECCPRIVATEKEYBLOB zero{};
  // With the length set properly, the zero scalar is the one thing wrong: a private key has to be
  // at least 1.
  zero.BitLen = 256;
  EXPECT_EQ(SKF_ExtECCSign(dev_, &zero, e.data(), 32, &sig), SAR_INVALIDPARAMERR);
}

}  // namespace
}  // namespace skfsim::test
