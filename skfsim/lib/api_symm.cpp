// Session keys, block ciphers, MACs and digests.
#include <cstring>

#include "blobs.h"
#include "scope.h"

using namespace skfsim;

namespace {

using Kind = CipherStream::Kind;

// A key, hash or MAC lives on its device: a removed device takes it along.
void RequirePresent(const std::shared_ptr<DevConn>& conn) { DeviceTx tx(conn); }

// Runs one step on a copy of the operation and keeps the copy only when the
// output went out: a size query, a short buffer or an error change nothing.
void StreamStep(std::unique_ptr<CipherStream>& op, const BYTE* in, ULONG n, bool final, BYTE* out,
                ULONG* pulLen) {
  // An empty operation means that none was started or that the last one was finished. This is also
  // how a finished MAC refuses further data.
  Require(op != nullptr, SAR_NOTINITIALIZEERR);
  Require(in != nullptr || n == 0, SAR_INVALIDPARAMERR);
  Require(n <= kMaxBufferInput, SAR_INDATALENERR);
  auto next = std::make_unique<CipherStream>(*op);
  // The step really runs even for a size query, so the length reported is the exact one for this
  // input and not an estimate.
  SecureBytes res = next->Step(in, n, final);
  // A null length pointer means that the caller expects no output, as in SKF_MacUpdate; the result
  // is then dropped and the step is kept.
  if (pulLen) {
    if (!PutOut(res.data(), res.size(), out, pulLen)) return;
  }
  // A finished operation is discarded, so a key needs a new Init before its next message, while
  // its handle stays valid.
  if (final)
    op.reset();
  else
    op = std::move(next);
}

std::shared_ptr<KeyHandle> KeyFor(HANDLE hKey, Kind kind) {
  auto k = Get<KeyHandle>(hKey, HKind::Key);
  RequirePresent(k->conn);
  // The direction must match the one given at Init: after SKF_EncryptInit, a call to
  // SKF_DecryptUpdate ends here.
  Require(k->op && k->opKind == kind, SAR_NOTINITIALIZEERR);
  return k;
}

void CipherInit(HANDLE hKey, Kind kind, const BLOCKCIPHERPARAM& param) {
  auto k = Get<KeyHandle>(hKey, HKind::Key);
  RequirePresent(k->conn);
  // An operation still in progress on this key is replaced without notice. The new stream is built
  // before the old one is released, so parameters that the constructor rejects leave the old
  // operation usable.
  k->op = std::make_unique<CipherStream>(*k->algo, k->key, kind, param);
  k->opKind = kind;
}

void CipherCall(HANDLE hKey, Kind kind, const BYTE* in, ULONG n, bool final, BYTE* out, ULONG* pulLen) {
  Require(pulLen != nullptr, SAR_INVALIDPARAMERR);
  // The pointer returned by KeyFor lives until the end of this statement, which keeps the key
  // object alive while its stream is being worked on.
  StreamStep(KeyFor(hKey, kind)->op, in, n, final, out, pulLen);
}

std::shared_ptr<HashHandle> HashFor(HANDLE hHash) {
  auto h = Get<HashHandle>(hHash, HKind::Hash);
  RequirePresent(h->conn);
  Require(h->ctx != nullptr, SAR_HASHOBJERR);  // already finished
  return h;
}

void HashUpdate(HashHandle& h, const BYTE* data, ULONG len) {
  Require(data != nullptr || len == 0, SAR_INVALIDPARAMERR);
  Require(len <= kMaxBufferInput, SAR_INDATALENERR);
  // An empty update is accepted, even with a null pointer, and changes nothing.
  if (len) h.ctx->Update(data, len);
}

// A size query or short buffer leaves the hash running.
void HashFinal(HashHandle& h, BYTE* out, ULONG* pulLen) {
  Require(pulLen != nullptr, SAR_INVALIDPARAMERR);
  // The room has to be saved before the needed size overwrites it. For SM3 with a room of 20, the
  // caller gets 32 in the length variable together with the error.
  ULONG room = *pulLen;
  *pulLen = static_cast<ULONG>(h.outLen);
  if (!out) return;
  Require(room >= h.outLen, SAR_BUFFER_TOO_SMALL);
  h.ctx->Final(out);
  // Dropping the context marks the hash as finished; from then on HashFor refuses the handle,
  // which stays open until SKF_CloseHandle.
  h.ctx.reset();
}

// Unlike KeyFor, this does not test for a running operation, because StreamStep does so for its
// callers.
std::shared_ptr<MacHandle> MacFor(HANDLE hMac) {
  auto m = Get<MacHandle>(hMac, HKind::Mac);
  RequirePresent(m->conn);
  return m;
}

}  // namespace

extern "C" {

ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(pbKey), static_cast<void*>(phKey)});
    DevScope s(hDev);
    // The call has no key length parameter. The number of bytes read comes from the cipher, so
    // pbKey must hold at least that many.
    const CipherSpec& algo = LookupCipher(ulAlgID, s.Dev().ssf33StandIn);
    *phKey = NewSessionKey(s.conn, algo, ToSecure(pbKey, algo.keyLen));
  });
}

ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return Run(__func__, [&] { CipherInit(hKey, Kind::Encrypt, EncryptParam); });
}

ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen) {
  return Run(__func__, [&] {
    // This is a final step, not a separate operation: after earlier updates it continues the same
    // stream with this last piece and then ends it.
    CipherCall(hKey, Kind::Encrypt, pbData, ulDataLen, true, pbEncryptedData, pulEncryptedLen);
  });
}

ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                               ULONG* pulEncryptedLen) {
  return Run(__func__, [&] {
    CipherCall(hKey, Kind::Encrypt, pbData, ulDataLen, false, pbEncryptedData, pulEncryptedLen);
  });
}

ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  return Run(__func__, [&] {
    // No new data are passed; the step only closes the stream and returns what is still due.
    CipherCall(hKey, Kind::Encrypt, nullptr, 0, true, pbEncryptedData, pulEncryptedDataLen);
  });
}

ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return Run(__func__, [&] { CipherInit(hKey, Kind::Decrypt, DecryptParam); });
}

ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                         ULONG* pulDataLen) {
  return Run(__func__, [&] {
    CipherCall(hKey, Kind::Decrypt, pbEncryptedData, ulEncryptedLen, true, pbData, pulDataLen);
  });
}

ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                               BYTE* pbData, ULONG* pulDataLen) {
  return Run(__func__, [&] {
    CipherCall(hKey, Kind::Decrypt, pbEncryptedData, ulEncryptedLen, false, pbData, pulDataLen);
  });
}

ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  return Run(__func__, [&] {
    CipherCall(hKey, Kind::Decrypt, nullptr, 0, true, pbDecryptedData, pulDecryptedDataLen);
  });
}

ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                            BYTE* pucID, ULONG ulIDLen, HANDLE* phHash) {
  return Run(__func__, [&] {
    Require(phHash != nullptr, SAR_INVALIDPARAMERR);
    // Restricting the algorithms here is what allows the choice below to treat everything other
    // than SM3 and SHA-1 as SHA-256.
    Require(ulAlgID == SGD_SM3 || ulAlgID == SGD_SHA1 || ulAlgID == SGD_SHA256, SAR_NOTSUPPORTYETERR);
    const crypto::DigestAlg alg = ulAlgID == SGD_SM3    ? crypto::DigestAlg::Sm3
                                  : ulAlgID == SGD_SHA1 ? crypto::DigestAlg::Sha1
                                                        : crypto::DigestAlg::Sha256;
    DevScope s(hDev);
    auto h = std::make_shared<HashHandle>();
    h->conn = s.conn;
    h->ctx = std::make_unique<crypto::Digest>(alg);
    h->outLen = h->ctx->Size();
    // SM3 with a public key and an ID starts with the signer's Z value.
    if (ulAlgID == SGD_SM3 && ulIDLen != 0) {
      // The key and the ID are needed only in this case. With an ID length of 0 both pointers are
      // ignored and the result is a plain SM3 hash.
      RequireArgs({static_cast<void*>(pPubKey), static_cast<void*>(pucID)});
      auto z = crypto::Sm2Z(PubFromBlob(*pPubKey), pucID, ulIDLen);
      // Z must go in before any message data, because SM2 signs the hash of Z followed by the
      // message.
      HashUpdate(*h, z.data(), static_cast<ULONG>(z.size()));
    }
    *phHash = AddHandle(h);
  });
}

ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                        ULONG* pulHashLen) {
  return Run(__func__, [&] {
    auto h = HashFor(hHash);
    Require(pulHashLen != nullptr, SAR_INVALIDPARAMERR);
    // The buffer is judged before the data are hashed. Otherwise a caller repeating the call after
    // a size query would have the same data counted twice.
    if (!pbHashData || *pulHashLen < h->outLen) {
      HashFinal(*h, pbHashData, pulHashLen);  // size answer only
      return;
    }
    HashUpdate(*h, pbData, ulDataLen);
    HashFinal(*h, pbHashData, pulHashLen);
  });
}

ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return Run(__func__, [&] { HashUpdate(*HashFor(hHash), pbData, ulDataLen); });
}

ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  return Run(__func__, [&] { HashFinal(*HashFor(hHash), pHashData, pulHashLen); });
}

ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(pMacParam), static_cast<void*>(phMac)});
    auto k = Get<KeyHandle>(hKey, HKind::Key);
    RequirePresent(k->conn);
    auto m = std::make_shared<MacHandle>();
    m->conn = k->conn;
    // The MAC gets a stream of its own, so it does not disturb an encryption or decryption in
    // progress on the same key.
    m->op = std::make_unique<CipherStream>(*k->algo, k->key, Kind::Mac, *pMacParam);
    *phMac = AddHandle(m);
  });
}

ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
  return Run(__func__, [&] {
    // This check cannot be left to StreamStep, which takes a null length as "no output wanted" and
    // would end the MAC with its value lost.
    Require(pulMacLen != nullptr, SAR_INVALIDPARAMERR);
    StreamStep(MacFor(hMac)->op, pbData, ulDataLen, true, pbMacData, pulMacLen);
  });
}

ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
  return Run(__func__, [&] { StreamStep(MacFor(hMac)->op, pbData, ulDataLen, false, nullptr, nullptr); });
}

ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  return Run(__func__, [&] {
    Require(pulMacDataLen != nullptr, SAR_INVALIDPARAMERR);
    StreamStep(MacFor(hMac)->op, nullptr, 0, true, pbMacData, pulMacDataLen);
  });
}

ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
  return Run(__func__, [&] {
    auto obj = FindHandle(hHandle);
    RequireKnown(obj && (obj->kind == HKind::Key || obj->kind == HKind::Hash || obj->kind == HKind::Mac));
    RemoveHandle(hHandle);
  });
}

}  // extern "C"
