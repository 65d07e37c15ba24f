// Key-pair import as an envelope, session keys and the vendor decryption
// functions, in the call sequences the device layer uses.
#include <cstring>

#include "ossl_check.h"
#include "sim_fixture.h"

namespace skfsim::test {
namespace {

// Brings outside key pairs into a container as envelopes and uses OpenSSL to show that the device
// really holds them. The order is fixed: the container makes a signature pair, a session key is
// exported under its public half, that session key encrypts the new private key, and the import
// opens it all with the private signature key. The result becomes the encryption pair, unless the
// container was told to replace its signature pair. SetUp leaves a user session and an empty
// container in cont_.
class ImportTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    OpenUserSession();
    cont_ = NewContainer();
  }
  // Encrypts data with a session-key handle, SM4-ECB, the given padding.
  Buf EncryptWith(HANDLE key, const Buf& data, ULONG padding) {
    BLOCKCIPHERPARAM p{};
    p.PaddingType = padding;
    EXPECT_EQ(SKF_EncryptInit(key, p), SAR_OK);
    ULONG len = 0;
    // The first call, with no output buffer, asks for the length. The second may report another
    // length, hence the resize after it.
    EXPECT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), nullptr, &len), SAR_OK);
    Buf out(len);
    EXPECT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), out.data(), &len),
              SAR_OK);
    out.resize(len);
    // The handle is used up here, so callers must not use or close key afterwards.
    SKF_CloseHandle(key);
    return out;
  }
  // The envelope of an SM2 pair wrapped for the container's signature key.
  Buf Envelope(EVP_PKEY* pair) {
    ECCPUBLICKEYBLOB signPub{};
    ULONG len = sizeof signPub;
    EXPECT_EQ(SKF_ExportPublicKey(cont_, TRUE, reinterpret_cast<BYTE*>(&signPub), &len), SAR_OK);
    // A zeroed byte buffer and not a struct variable, because the ciphertext at the end of the
    // blob is of variable length.
    Buf env(389, 0);
    auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
    HANDLE key = nullptr;
    // Gives the same session key in two forms: wrapped inside the envelope for the import, and as
    // a handle for encrypting the private key. Only the container's own signature key can open the
    // wrapped form.
    EXPECT_EQ(SKF_ECCExportSessionKey(cont_, SGD_SMS4_ECB, &signPub, &e->ECCCipherBlob, &key), SAR_OK);
    // The private key sits in a 64-byte field, exactly four cipher blocks, so no padding is needed
    // and the result fits cbEncryptedPriKey.
    Buf enc = EncryptWith(key, Sm2PrivateField(pair), SKF_NO_PADDING);
    EXPECT_EQ(enc.size(), 64u);
    std::memcpy(e->cbEncryptedPriKey, enc.data(), 64);
    e->Version = 1;
    // Must name the algorithm the session key was exported with above.
    e->ulSymmAlgID = SGD_SMS4_ECB;
    e->ulBits = 256;
    // The public key travels unencrypted, and the import checks it against the decrypted private
    // key.
    e->PubKey = Sm2Blob(pair);
    return env;
  }
  HCONTAINER cont_ = nullptr;
};

TEST_F(ImportTest, EccEnvelopeNeedsASignatureKeyToUnwrap) {
  Key pair = NewSm2();
  Buf env(389, 0);
  auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
  e->Version = 1;
  e->ulSymmAlgID = SGD_SMS4_ECB;
  e->ulBits = 256;
  // The length of an SM4 key, so that the header is plausible and the missing signature pair is
  // what gets refused.
  e->ECCCipherBlob.CipherLen = 16;
  EXPECT_EQ(SKF_ImportECCKeyPair(cont_, e), static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
}

TEST_F(ImportTest, EccEnvelopeRoundTripLandsAsEncryptionPair) {
  ECCPUBLICKEYBLOB signPub{};
  ASSERT_EQ(SKF_GenECCKeyPair(cont_, SGD_SM2_1, &signPub), SAR_OK);
  Key pair = NewSm2();
  Buf env = Envelope(pair.get());
  ASSERT_EQ(SKF_ImportECCKeyPair(cont_, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())), SAR_OK);

  ECCPUBLICKEYBLOB encPub{}, again{};
  ULONG len = sizeof encPub;
  // FALSE asks for the encryption pair and TRUE for the signature pair.
  ASSERT_EQ(SKF_ExportPublicKey(cont_, FALSE, reinterpret_cast<BYTE*>(&encPub), &len), SAR_OK);
  ECCPUBLICKEYBLOB expect = Sm2Blob(pair.get());
  EXPECT_EQ(std::memcmp(&encPub, &expect, sizeof expect), 0);
  len = sizeof again;
  ASSERT_EQ(SKF_ExportPublicKey(cont_, TRUE, reinterpret_cast<BYTE*>(&again), &len), SAR_OK);
  EXPECT_EQ(std::memcmp(&again, &signPub, sizeof signPub), 0) << "the signature pair stays";

  // OpenSSL encrypts to the imported key; the device decrypts with usage 1.
  Buf msg = {'d', 'a', 't', 'a'};
  Buf blob = Sm2EncryptToBlob(pair.get(), msg);
  BYTE out[16];
  // len goes in as the room in out and comes back as the length written, so it is set again before
  // the next decryption.
  len = sizeof out;
  ASSERT_EQ(SKFEX_ECCDecrypt(cont_, SKF_KEYUSAGE_ENCRYPT, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), out, &len),
            SAR_OK);
  EXPECT_EQ(Buf(out, out + len), msg);
  len = sizeof out;
  EXPECT_EQ(SKFEX_ECCDecrypt(cont_, SKF_KEYUSAGE_SIGN, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), out, &len),
            static_cast<ULONG>(SAR_INDATAERR)) << "the signature key cannot open it";
  EXPECT_EQ(SKFEX_ECCDecrypt(cont_, 3, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), out, &len),
            SAR_INVALIDPARAMERR);
}

TEST_F(ImportTest, EccEnvelopeWithMismatchedPublicKeyChangesNothing) {
  ECCPUBLICKEYBLOB signPub{};
  ASSERT_EQ(SKF_GenECCKeyPair(cont_, SGD_SM2_1, &signPub), SAR_OK);
  Key pair = NewSm2(), other = NewSm2();
  Buf env = Envelope(pair.get());
  // Swapped after wrapping: the private key still decrypts correctly, and only the comparison of
  // the two halves can find the mismatch.
  reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())->PubKey = Sm2Blob(other.get());
  EXPECT_EQ(SKF_ImportECCKeyPair(cont_, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())),
            static_cast<ULONG>(SAR_INDATAERR));
  ULONG len = 0;
  // The refused import must not leave an encryption pair behind, not even in part.
  EXPECT_EQ(SKF_ExportPublicKey(cont_, FALSE, nullptr, &len), static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
}

TEST_F(ImportTest, ImportSignKeyPairOnReplacesTheSignaturePair) {
  ECCPUBLICKEYBLOB fresh{};
  ASSERT_EQ(SKF_GenECCKeyPair(cont_, SGD_SM2_1, &fresh), SAR_OK);
  Key pair = NewSm2();
  Buf env = Envelope(pair.get());
  // The envelope is wrapped for the signature key generated above. The import opens it with that
  // key and then puts the new pair in its place.
  ASSERT_EQ(SKF_ImportSignKeyPairOn(cont_), SAR_OK);
  ASSERT_EQ(SKF_ImportECCKeyPair(cont_, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())), SAR_OK);
  ULONG len = 0;
  // The pair went to the signature side only, so there is still no encryption key.
  EXPECT_EQ(SKF_ExportPublicKey(cont_, FALSE, nullptr, &len), static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
  Buf e = Digest("SM3", {'m'});
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF_ECCSignData(cont_, e.data(), 32, &sig), SAR_OK);
  EXPECT_TRUE(VerifySm2Digest(pair.get(), e, sig)) << "signs with the imported key";
}

TEST_F(ImportTest, RsaEnvelopeRoundTripWithLockedDevice) {
  // The device stays locked from key generation to import, so calls on the connection that holds
  // the lock must still go through.
  ASSERT_EQ(SKF_LockDev(dev_, 5000), SAR_OK);
  RSAPUBLICKEYBLOB signPub{};
  ASSERT_EQ(SKF_GenRSAKeyPair(cont_, 1024, &signPub), SAR_OK);
  Key pair = NewRsa(1024);
  BYTE wrapped[256];
  ULONG wlen = sizeof wrapped;
  HANDLE key = nullptr;
  // wlen goes in as the room of 256 bytes and comes back as 128, the size of a 1024-bit modulus.
  ASSERT_EQ(SKF_RSAExportSessionKey(cont_, SGD_SMS4_ECB, &signPub, wrapped, &wlen, &key), SAR_OK);
  EXPECT_EQ(wlen, 128u);
  // An RSA private key in DER has no fixed length, so it needs padding to full blocks, unlike the
  // SM2 field.
  Buf enc = EncryptWith(key, RsaDer(pair.get()), SKF_PKCS5_PADDING);
  ASSERT_EQ(SKF_ImportRSAKeyPair(cont_, SGD_SMS4_ECB, wrapped, wlen, enc.data(), static_cast<ULONG>(enc.size())),
            SAR_OK);
  ASSERT_EQ(SKF_UnlockDev(dev_), SAR_OK);

  RSAPUBLICKEYBLOB encPub{};
  ULONG len = sizeof encPub;
  ASSERT_EQ(SKF_ExportPublicKey(cont_, FALSE, reinterpret_cast<BYTE*>(&encPub), &len), SAR_OK);
  Key fromBlob = RsaPublic(encPub);
  EXPECT_EQ(EVP_PKEY_eq(fromBlob.get(), pair.get()), 1);

  Buf msg = {'k', 'e', 'y'};
  Buf c = RsaEncrypt(pair.get(), msg);
  BYTE out[128];
  len = 0;
  ASSERT_EQ(SKFEX_RSADecrypt(cont_, c.data(), static_cast<ULONG>(c.size()), nullptr, &len, SKF_KEYUSAGE_ENCRYPT),
            SAR_OK);
  // The length query already gives the true length of 3 bytes and not the upper limit of 128.
  EXPECT_EQ(len, 3u);
  len = sizeof out;
  ASSERT_EQ(SKFEX_RSADecrypt(cont_, c.data(), static_cast<ULONG>(c.size()), out, &len, SKF_KEYUSAGE_ENCRYPT), SAR_OK);
  EXPECT_EQ(Buf(out, out + len), msg);
  // The signature pair is another key, so the decryption itself fails.
  EXPECT_EQ(SKFEX_RSADecrypt(cont_, c.data(), static_cast<ULONG>(c.size()), out, &len, SKF_KEYUSAGE_SIGN),
            static_cast<ULONG>(SAR_RSADECERR));

  // Session keys wrapped for the encryption pair come back in.
  Buf sk(16, 0x42);
  // The session key is made and wrapped outside the device. Encrypting one block with the imported
  // handle and comparing it with OpenSSL's result under the raw key shows that the value arrived
  // intact.
  Buf w = RsaEncrypt(pair.get(), sk);
  HANDLE imported = nullptr;
  ASSERT_EQ(SKF_ImportSessionKey(cont_, SGD_SMS4_ECB, w.data(), static_cast<ULONG>(w.size()), &imported), SAR_OK);
  Buf block(16, 0x11);
  EXPECT_EQ(EncryptWith(imported, block, SKF_NO_PADDING), Cipher("SM4-ECB", true, sk, {}, block, false));
}

TEST_F(ImportTest, RsaEnvelopeWithGarbageIsRefused) {
  RSAPUBLICKEYBLOB signPub{};
  ASSERT_EQ(SKF_GenRSAKeyPair(cont_, 1024, &signPub), SAR_OK);
  BYTE wrapped[256];
  ULONG wlen = sizeof wrapped;
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_RSAExportSessionKey(cont_, SGD_SMS4_ECB, &signPub, wrapped, &wlen, &key), SAR_OK);
  // The wrapping is correct, so the session key can be recovered. The 64 bytes of 0x30 are no RSA
  // key, and 0x30 (48) is no valid padding for 16-byte blocks either, so the content is what gets
  // refused.
  Buf enc = EncryptWith(key, Buf(64, 0x30), SKF_NO_PADDING);
  EXPECT_EQ(SKF_ImportRSAKeyPair(cont_, SGD_SMS4_ECB, wrapped, wlen, enc.data(), static_cast<ULONG>(enc.size())),
            static_cast<ULONG>(SAR_INDATAERR));
  // With the same data, a CBC algorithm is refused as a parameter and not as bad data.
  EXPECT_EQ(SKF_ImportRSAKeyPair(cont_, SGD_SMS4_CBC, wrapped, wlen, enc.data(), static_cast<ULONG>(enc.size())),
            SAR_INVALIDPARAMERR);
  ULONG len = 0;
  EXPECT_EQ(SKF_ExportPublicKey(cont_, FALSE, nullptr, &len), static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
}

}  // namespace
}  // namespace skfsim::test
