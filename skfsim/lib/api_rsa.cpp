// RSA services.
#include "blobs.h"
#include "scope.h"

using namespace skfsim;

namespace {

// Output of a key operation that the key sizes at k: a size query or a
// short buffer is answered before any key work is done, and the result is
// copied by its own length against the caller's room.
class KeyOutput {
 public:
  // The caller's room is read here, once, because Wanted overwrites the same variable with the
  // needed size.
  KeyOutput(BYTE* out, ULONG* pulLen) : out_(out), len_(pulLen) {
    Require(pulLen != nullptr, SAR_INVALIDPARAMERR);
    room_ = *pulLen;
  }
  // False for a size query, which is answered with k.
  bool Wanted(std::size_t k) {
    *len_ = static_cast<ULONG>(k);
    if (!out_) return false;
    // The length variable already holds k here, so a caller whose buffer is too short still learns
    // the size to bring.
    Require(room_ >= k, SAR_BUFFER_TOO_SMALL);
    return true;
  }
  // Call this only after Wanted has returned true. It first puts the caller's original room back
  // into the length variable, which Wanted had replaced with k, so that PutOut measures the result
  // against the real buffer.
  template <class C>
  void Put(const C& result) {
    *len_ = room_;
    PutOut(result.data(), result.size(), out_, len_);
  }

 private:
  BYTE* out_;
  ULONG* len_;
  // Buffer size as the caller gave it, kept because the variable behind len_ changes during the
  // call.
  ULONG room_ = 0;
};

// Applies the bare RSA operation for both external-key calls, with priv choosing the private or
// the public half. The key comes from the caller, so neither a container nor a login is involved.
void RawOperation(DEVHANDLE hDev, crypto::RsaKey key, bool priv, BYTE* in, ULONG inLen, BYTE* out,
                  ULONG* pulLen) {
  Require(in != nullptr, SAR_INVALIDPARAMERR);
  DevScope s(hDev);
  std::size_t k = crypto::RsaSize(key);
  // Without padding the input has to fill the modulus exactly: a 2048-bit key takes 256 bytes, no
  // more and no fewer.
  Require(inLen == k, SAR_INDATALENERR);
  KeyOutput o(out, pulLen);
  if (!o.Wanted(k)) return;
  o.Put(crypto::RsaRaw(key, priv, in, inLen));
}

// Private-key decryption with PKCS#1 v1.5 padding removed on the device.
void DecryptWith(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                 ULONG usage) {
  RequireArgs({static_cast<void*>(pbIn), static_cast<void*>(pulOutLen)});
  ContScope s(hContainer);
  s.RequireUser();
  // The usage value selects which of the container's pairs does the decryption, and a pair of
  // another algorithm does not qualify.
  crypto::RsaKey key = RsaOfPair(PairForUsage(s.cont, usage, KeyAlg::Rsa));
  Require(ulInLen == static_cast<ULONG>(crypto::RsaSize(key)), SAR_INDATALENERR);
  // KeyOutput is not used here because the length of the plaintext is known only once the padding
  // is off. A size query therefore costs a full private-key operation, and it gets the exact
  // length rather than k.
  SecureBytes plain = crypto::RsaDecryptPkcs1(key, pbIn, ulInLen);
  PutOut(plain.data(), plain.size(), pbOut, pulOutLen);
}

}  // namespace

extern "C" {

ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
  return Run(__func__, [&] {
    Require(pBlob != nullptr, SAR_INVALIDPARAMERR);
    RequireRsaBits(ulBitsLen);
    DevScope s(hDev);
    // The new pair goes to the caller, private half included, and is not stored in any container.
    crypto::RsaKey key = crypto::RsaGenerate(ulBitsLen);
    FillRsaPrivBlob(key, *pBlob);
  });
}

ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  return Run(__func__, [&] {
    Require(pBlob != nullptr, SAR_INVALIDPARAMERR);
    RequireRsaBits(ulBitsLen);
    ContScope s(hContainer);
    s.RequireUser();
    RequireType(s.cont, SKF_CONTAINER_RSA);
    crypto::RsaKey key = crypto::RsaGenerate(ulBitsLen);
    // Any signature pair already in the container is replaced. The caller's blob is filled only
    // after Save, so a failed save does not hand out a public key that was never stored.
    s.cont.sign = RsaPair(key);
    s.cont.type = SKF_CONTAINER_RSA;
    s.Save();
    *pBlob = RsaPubBlob(key);
  });
}

ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                  ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                  ULONG ulEncryptedDataLen) {
  return Run(__func__, [&] {
    RequireArgs({pbWrappedKey, pbEncryptedData});
    ContScope s(hContainer);
    s.RequireUser();
    RequireType(s.cont, SKF_CONTAINER_RSA);
    const CipherSpec& algo = LookupCipher(ulSymAlgId, s.Ssf33());
    // The call has no parameter for an initialisation vector and the data are decrypted block by
    // block with EcbCrypt, so a CBC algorithm is refused.
    Require(!algo.cbc, SAR_INVALIDPARAMERR);
    // The session key comes wrapped under the current signature key.
    crypto::RsaKey wrapKey = RsaOfPair(SignPair(s.cont, KeyAlg::Rsa));
    Require(ulWrappedKeyLen == static_cast<ULONG>(crypto::RsaSize(wrapKey)), SAR_INDATALENERR);
    SecureBytes sessionKey = crypto::RsaDecryptPkcs1(wrapKey, pbWrappedKey, ulWrappedKeyLen);
    // The unwrapped key must be exactly as long as the chosen cipher needs. A mismatch counts as
    // bad data, not as a bad length, since the wrapped input had the right size.
    Require(sessionKey.size() == algo.keyLen, SAR_INDATAERR);
    Require(ulEncryptedDataLen > 0, SAR_INDATALENERR);
    SecureBytes der = EcbCrypt(algo, sessionKey, false, pbEncryptedData, ulEncryptedDataLen);
    // Bytes left behind the key structure by block padding do no harm, because the lenient reader
    // ignores whatever follows it.
    crypto::RsaKey key = RsaFromLenientDer(der.data(), der.size());
    // The key size can be checked only now, as it is not known until the decrypted structure has
    // been read.
    RequireRsaBits(crypto::RsaBits(key));
    StoreImported(s, RsaPair(key), SKF_CONTAINER_RSA);
  });
}

ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                             BYTE* pbSignature, ULONG* pulSignLen) {
  return Run(__func__, [&] {
    Require(pbData != nullptr, SAR_INVALIDPARAMERR);
    ContScope s(hContainer);
    s.RequireUser();
    // Sizes come from the key itself, not from what its stored blob says.
    crypto::RsaKey key = RsaOfPair(SignPair(s.cont, KeyAlg::Rsa));
    std::size_t k = crypto::RsaSize(key);
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key (k = 256) signs up to 245
    // bytes. No hash is computed here; the caller passes the data to be padded.
    Require(ulDataLen >= 1 && ulDataLen <= k - 11, SAR_INDATALENERR);
    KeyOutput o(pbSignature, pulSignLen);
    // The login, the key lookup and the data length are checked before this point, so even a size
    // query fails if one of them is wrong.
    if (!o.Wanted(k)) return;
    o.Put(crypto::RsaSignPkcs1(key, pbData, ulDataLen));
  });
}

ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                           ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(pRSAPubKeyBlob), static_cast<void*>(pbData),
                 static_cast<void*>(pbSignature)});
    DevScope s(hDev);
    crypto::RsaKey key = RsaFromPubBlob(*pRSAPubKeyBlob);
    std::size_t k = crypto::RsaSize(key);
    // The data limit matches the one for signing, and the signature must be as long as the
    // modulus.
    Require(ulDataLen >= 1 && ulDataLen <= k - 11 && ulSignLen == k, SAR_INDATALENERR);
    // A signature that does not match is reported through the error code, so SAR_OK is the only
    // answer that means it verified.
    Require(crypto::RsaVerifyPkcs1(key, pbData, ulDataLen, pbSignature, ulSignLen),
            SAR_HASHNOTEQUALERR);
  });
}

ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                     HANDLE* phSessionKey) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(pPubKey), static_cast<void*>(phSessionKey)});
    // No login is required, since only the caller's public key is used. The container serves to
    // reach the device connection on which the session key will live.
    ContScope s(hContainer);
    const CipherSpec& algo = LookupCipher(ulAlgId, s.Ssf33());
    crypto::RsaKey key = RsaFromPubBlob(*pPubKey);
    KeyOutput o(pbData, pulDataLen);
    // On a size query no session key is made and the handle variable is left alone; the key and
    // its handle come with the call that supplies a buffer.
    if (!o.Wanted(crypto::RsaSize(key))) return;
    SecureBytes sessionKey(algo.keyLen);
    crypto::Random(sessionKey.data(), sessionKey.size());
    // The wrapped key is delivered before the handle is created, so a failure here leaves no open
    // handle behind. The key bytes must also be encrypted before they are moved into the handle.
    o.Put(crypto::RsaEncryptPkcs1(key, sessionKey.data(), sessionKey.size()));
    *phSessionKey = NewSessionKey(s.h->app->conn, algo, std::move(sessionKey));
  });
}

ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                       BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                       ULONG* pulOutputLen) {
  return Run(__func__, [&] {
    Require(pRSAPubKeyBlob != nullptr, SAR_INVALIDPARAMERR);
    // The blob is converted while the arguments are being evaluated, so a malformed key is
    // reported before the device handle or the input is looked at.
    RawOperation(hDev, RsaFromPubBlob(*pRSAPubKeyBlob), false, pbInput, ulInputLen, pbOutput,
                 pulOutputLen);
  });
}

ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                       BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                       ULONG* pulOutputLen) {
  return Run(__func__, [&] {
    Require(pRSAPriKeyBlob != nullptr, SAR_INVALIDPARAMERR);
    // The conversion also runs the consistency check on the private key, so a blob whose parts are
    // rejected never reaches the operation.
    RawOperation(hDev, RsaFromPrivBlob(*pRSAPriKeyBlob), true, pbInput, ulInputLen, pbOutput,
                 pulOutputLen);
  });
}

ULONG DEVAPI SKFEX_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                              ULONG* pulOutLen, ULONG ulKeyUsage) {
  return Run(__func__, [&] { DecryptWith(hContainer, pbIn, ulInLen, pbOut, pulOutLen, ulKeyUsage); });
}

ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                            ULONG* pulOutLen) {
  return Run(__func__, [&] {
    // Same path as SKFEX_RSADecrypt, with the usage fixed to encryption instead of chosen by the
    // caller.
    DecryptWith(hContainer, pbIn, ulInLen, pbOut, pulOutLen, SKF_KEYUSAGE_ENCRYPT);
  });
}

}  // extern "C"
