// SM2 services and session keys.
#include <cstring>

#include "blobs.h"
#include "scope.h"

using namespace skfsim;

namespace {

// Accepted as "SM2 signature" by SKF_GenECCKeyPair: the GM/T 0006 value
// and the GM/T 0016-2012 table value.
bool IsSm2SignAlg(ULONG alg) { return alg == SGD_SM2_1 || alg == SGD_SM2_1_2012; }

// Shared by SKF_ECCVerify and SKF_ExtECCVerify, which therefore behave alike. The public key comes
// from the caller, and no container or login is involved.
void Verify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pub, BYTE* data, ULONG len, ECCSIGNATUREBLOB* sig) {
  RequireArgs({static_cast<void*>(pub), static_cast<void*>(sig)});
  auto e = DigestValue(data, len);
  DevScope s(hDev);
  // There is no yes-or-no output: a signature that does not match is reported as the error
  // SAR_HASHNOTEQUALERR.
  Require(crypto::Sm2Verify(PubFromBlob(*pub), e.data(), SigFromBlob(*sig)), SAR_HASHNOTEQUALERR);
}

// Decryption of a cipher blob with a scalar; the size query needs no key
// work since the plain text is as long as C2.
void DecryptBlob(const SecureBytes& d, const ECCCIPHERBLOB& blob, BYTE* out, ULONG* pulLen) {
  Require(pulLen != nullptr, SAR_INVALIDPARAMERR);
  crypto::Sm2Cipher c = CipherFromBlob(blob);
  // A null out asks for the size: a blob with a CipherLen of 16 sets the length to 16 and nothing
  // is decrypted.
  if (!out) {
    *pulLen = blob.CipherLen;
    return;
  }
  // Checked before any key work: a buffer of 10 bytes for a CipherLen of 16 fails here.
  Require(*pulLen >= blob.CipherLen, SAR_BUFFER_TOO_SMALL);
  SecureBytes plain = crypto::Sm2Decrypt(d.data(), c);
  PutOut(plain.data(), plain.size(), out, pulLen);
}

void DecryptWith(HCONTAINER hContainer, ULONG usage, ECCCIPHERBLOB* blob, BYTE* out, ULONG* pulLen) {
  Require(blob != nullptr, SAR_INVALIDPARAMERR);
  ContScope s(hContainer);
  // Runs ahead of the size query in DecryptBlob, so asking for the length needs the login as well,
  // and so does the key lookup below.
  s.RequireUser();
  DecryptBlob(PairForUsage(s.cont, usage, KeyAlg::Sm2).priv, *blob, out, pulLen);
}

}  // namespace

extern "C" {

ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  return Run(__func__, [&] {
    Require(pBlob != nullptr, SAR_INVALIDPARAMERR);
    Require(IsSm2SignAlg(ulAlgId), SAR_INVALIDPARAMERR);
    ContScope s(hContainer);
    s.RequireUser();
    RequireType(s.cont, SKF_CONTAINER_ECC);
    SecureBytes d;
    crypto::Sm2Pub pub;
    crypto::Sm2Generate(d, pub);
    // Only the signature pair is replaced; the encryption pair stays as it is.
    s.cont.sign = Sm2Pair(d, pub);
    s.cont.type = SKF_CONTAINER_ECC;
    // Saved before the public key is handed out, so the caller does not get one whose private half
    // was not stored.
    s.Save();
    *pBlob = EccPubBlob(pub);
  });
}

// Unwraps in stages: the container's signature key opens the session key, the session key opens
// the private key field, and the scalar found there must produce the public key in the blob before
// the pair is stored.
ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  return Run(__func__, [&] {
    Require(pEnvelopedKeyBlob != nullptr, SAR_INVALIDPARAMERR);
    const ENVELOPEDKEYBLOB& env = *pEnvelopedKeyBlob;
    Require(env.Version == 1 && env.ulBits == 256, SAR_INVALIDPARAMERR);
    ContScope s(hContainer);
    s.RequireUser();
    RequireType(s.cont, SKF_CONTAINER_ECC);
    const CipherSpec& algo = LookupCipher(env.ulSymmAlgID, s.Ssf33());
    // The private key field is decrypted with EcbCrypt, so a CBC algorithm identifier is refused.
    Require(!algo.cbc, SAR_INVALIDPARAMERR);
    // SM2 cipher text C2 is as long as its plain text, so this settles the session key's length
    // before decryption: a 16-byte key needs a CipherLen of 16.
    Require(env.ECCCipherBlob.CipherLen == algo.keyLen, SAR_INDATALENERR);
    // The session key comes wrapped under the current signature key.
    const KeyPairRec& wrap = SignPair(s.cont, KeyAlg::Sm2);
    SecureBytes sessionKey = crypto::Sm2Decrypt(wrap.priv.data(), CipherFromBlob(env.ECCCipherBlob));
    SecureBytes field = EcbCrypt(algo, sessionKey, false, env.cbEncryptedPriKey, sizeof env.cbEncryptedPriKey);
    ECCPRIVATEKEYBLOB priv{};
    // Set up before the key is copied in, so priv is wiped on every way out, also when a later
    // check fails.
    WipeOnExit<ECCPRIVATEKEYBLOB> wipe(priv);
    priv.BitLen = 256;
    std::memcpy(priv.PrivateKey, field.data(), sizeof priv.PrivateKey);
    SecureBytes d = ScalarFromBlob(priv);
    crypto::Sm2Pub pub = PubFromBlob(env.PubKey);
    crypto::Sm2Pub derived = crypto::Sm2PubOf(d.data());
    // Refuses a pair whose halves do not belong together, as signatures made with d would not
    // verify under pub. Both coordinates are compared, since two points of the curve can share an
    // x.
    Require(derived.x == pub.x && derived.y == pub.y, SAR_INDATAERR);
    StoreImported(s, Sm2Pair(d, pub), SKF_CONTAINER_ECC);
  });
}

ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                             PECCSIGNATUREBLOB pSignature) {
  return Run(__func__, [&] {
    Require(pSignature != nullptr, SAR_INVALIDPARAMERR);
    auto e = DigestValue(pbData, ulDataLen);
    ContScope s(hContainer);
    s.RequireUser();
    FillSigBlob(crypto::Sm2Sign(SignPair(s.cont, KeyAlg::Sm2).priv.data(), e.data()), *pSignature);
  });
}

ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                           ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return Run(__func__, [&] { Verify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return Run(__func__, [&] { Verify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                            ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(pECCPriKeyBlob), static_cast<void*>(pSignature)});
    auto e = DigestValue(pbData, ulDataLen);
    DevScope s(hDev);
    // The temporary scalar lives until the end of the full expression, so the pointer from data()
    // stays valid throughout Sm2Sign.
    FillSigBlob(crypto::Sm2Sign(ScalarFromBlob(*pECCPriKeyBlob).data(), e.data()), *pSignature);
  });
}

ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                               BYTE* pbPlainText, ULONG ulPlainTextLen,
                               PECCCIPHERBLOB pCipherText) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(pECCPubKeyBlob), static_cast<void*>(pCipherText)});
    Require(pbPlainText != nullptr || ulPlainTextLen == 0, SAR_INVALIDPARAMERR);
    Require(ulPlainTextLen <= kMaxEccInput, SAR_INDATALENERR);
    DevScope s(hDev);
    crypto::Sm2Pub pub = PubFromBlob(*pECCPubKeyBlob);
    // No buffer size is passed in, so the caller must have made pCipherText large enough for a C2
    // of ulPlainTextLen bytes.
    FillCipherBlob(crypto::Sm2Encrypt(pub, pbPlainText, ulPlainTextLen), *pCipherText);
  });
}

ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                               PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                               ULONG* pulPlainTextLen) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(pECCPriKeyBlob), static_cast<void*>(pCipherText)});
    DevScope s(hDev);
    // A null pulPlainTextLen is refused inside DecryptBlob, not by RequireArgs above.
    DecryptBlob(ScalarFromBlob(*pECCPriKeyBlob), *pCipherText, pbPlainText, pulPlainTextLen);
  });
}

ULONG DEVAPI SKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG ulKeyUsage, PECCCIPHERBLOB pCipherText,
                              BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  // The caller picks the key through ulKeyUsage; SKF_ECCDecrypt is the same call with the usage
  // fixed to encryption.
  return Run(__func__, [&] { DecryptWith(hContainer, ulKeyUsage, pCipherText, pbPlainText, pulPlainTextLen); });
}

ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                            ULONG* pulPlainTextLen) {
  return Run(__func__, [&] {
    DecryptWith(hContainer, SKF_KEYUSAGE_ENCRYPT, pCipherText, pbPlainText, pulPlainTextLen);
  });
}

ULONG DEVAPI SKF_GenExtECCKey(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pPriBlob, ECCPUBLICKEYBLOB* pPubBlob) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(pPriBlob), static_cast<void*>(pPubBlob)});
    DevScope s(hDev);
    SecureBytes d;
    crypto::Sm2Pub pub;
    crypto::Sm2Generate(d, pub);
    // The scalar's 32 bytes, 256 bits, go in from offset 32; this memset is what leaves zeros in
    // the 32 bytes before them.
    std::memset(pPriBlob, 0, sizeof *pPriBlob);
    pPriBlob->BitLen = 256;
    std::memcpy(pPriBlob->PrivateKey + 32, d.data(), 32);
    *pPubBlob = EccPubBlob(pub);
  });
}

ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                     HANDLE* phSessionKey) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(pPubKey), static_cast<void*>(pData),
                 static_cast<void*>(phSessionKey)});
    ContScope s(hContainer);
    const CipherSpec& algo = LookupCipher(ulAlgId, s.Ssf33());
    crypto::Sm2Pub pub = PubFromBlob(*pPubKey);
    SecureBytes sessionKey(algo.keyLen);
    crypto::Random(sessionKey.data(), sessionKey.size());
    // Must run while sessionKey still holds the key: the next line moves it into the new handle,
    // which is made on the connection and not on the container.
    FillCipherBlob(crypto::Sm2Encrypt(pub, sessionKey.data(), sessionKey.size()), *pData);
    *phSessionKey = NewSessionKey(s.h->app->conn, algo, std::move(sessionKey));
  });
}

ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                  ULONG ulWrapedLen, HANDLE* phKey) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(pbWrapedData), static_cast<void*>(phKey)});
    ContScope s(hContainer);
    s.RequireUser();
    const CipherSpec& algo = LookupCipher(ulAlgId, s.Ssf33());
    // Here the encryption pair opens the session key, while SKF_ImportECCKeyPair uses the
    // signature pair.
    const KeyPairRec& pair = s.cont.enc;
    Require(pair.Present(), SAR_KEYNOTFOUNTERR);
    SecureBytes key;
    if (pair.alg == KeyAlg::Sm2) {
      // Has to come before the blob is read: the unsigned subtraction below would wrap for an
      // input shorter than the header. With 16 bytes after the header, a CipherLen of 16 passes
      // and 17 fails.
      Require(ulWrapedLen >= kCipherBlobHeader, SAR_INDATALENERR);
      const auto& blob = *reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData);
      Require(blob.CipherLen <= ulWrapedLen - kCipherBlobHeader, SAR_INDATALENERR);
      key = crypto::Sm2Decrypt(pair.priv.data(), CipherFromBlob(blob));
    } else {
      // For an RSA pair the whole input is one PKCS #1 cipher text, with no blob header.
      key = crypto::RsaDecryptPkcs1(RsaOfPair(pair), pbWrapedData, ulWrapedLen);
    }
    // Holds for both branches: a key that unwraps well but has the wrong size for ulAlgId, say 24
    // bytes where 16 are needed, is refused.
    Require(key.size() == algo.keyLen, SAR_INDATAERR);
    *phKey = NewSessionKey(s.h->app->conn, algo, std::move(key));
  });
}

// SM2 key agreement is not built: these answer as a token without it.
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG,
                                              HANDLE*) {
  return Run(__func__, [] { Fail(SAR_NOTSUPPORTYETERR); });
}

ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE, ULONG, ECCPUBLICKEYBLOB*,
                                                    ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*,
                                                    ULONG, BYTE*, ULONG, HANDLE*) {
  return Run(__func__, [] { Fail(SAR_NOTSUPPORTYETERR); });
}

// Like the two functions above, this fails without looking at its arguments, so the output handle
// keeps the caller's value.
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG,
                                    HANDLE*) {
  return Run(__func__, [] { Fail(SAR_NOTSUPPORTYETERR); });
}

}  // extern "C"
