/*
 * Turns an SKF algorithm identifier into a cipher row and runs data through that cipher, as a
 * stream or in one call. Start checks the parameters and picks mode and IV when a CipherStream is
 * built; Step then gathers input in pending_ and passes whole blocks to the cipher. The step with
 * final set settles the padding or the MAC and ends the stream. EcbCrypt works without a stream,
 * and PutOut hands results to callers under the SKF length rule.
 */
#include "symm.h"

#include <cstring>

namespace skfsim {

namespace {

// A row holds identifier, cipher, key length, block length (both in bytes) and the CBC flag. 0x402
// and 0x410 both run SM4 in CBC mode; the two TripleDes pairs differ in key length, 16 or 24.
constexpr CipherSpec kCiphers[] = {
    {0x00000401, crypto::BlockAlg::Sm4, 16, 16, false},
    {0x00000402, crypto::BlockAlg::Sm4, 16, 16, true},
    {0x00000410, crypto::BlockAlg::Sm4, 16, 16, true},
    {0x00000801, crypto::BlockAlg::Des, 8, 8, false},
    {0x00000802, crypto::BlockAlg::Des, 8, 8, true},
    {0x00001001, crypto::BlockAlg::TripleDes, 16, 8, false},
    {0x00001002, crypto::BlockAlg::TripleDes, 16, 8, true},
    {0x00002001, crypto::BlockAlg::TripleDes, 24, 8, false},
    {0x00002002, crypto::BlockAlg::TripleDes, 24, 8, true},
    {0x00004001, crypto::BlockAlg::Aes, 16, 16, false},
    {0x00004002, crypto::BlockAlg::Aes, 16, 16, true},
    {0x00008001, crypto::BlockAlg::Aes, 24, 16, false},
    {0x00008002, crypto::BlockAlg::Aes, 24, 16, true},
    {0x00010001, crypto::BlockAlg::Aes, 32, 16, false},
    {0x00010002, crypto::BlockAlg::Aes, 32, 16, true},
};

// SSF33 is not published: the stand-in runs SM4 under its identifiers, for
// tests of callers only.
constexpr CipherSpec kSsf33StandIn[] = {
    {0x00000201, crypto::BlockAlg::Sm4, 16, 16, false},
    {0x00000202, crypto::BlockAlg::Sm4, 16, 16, true},
    {0x00000210, crypto::BlockAlg::Sm4, 16, 16, true},
};

crypto::BlockCipher NewCipher(const CipherSpec& algo, bool cbc, bool encrypt, const SecureBytes& key,
                              const std::uint8_t* iv) {
  Require(key.size() == algo.keyLen, SAR_INVALIDPARAMERR);
  return crypto::BlockCipher(algo.cipher, key.data(), key.size(), encrypt, cbc, iv);
}

crypto::BlockCipher Start(const CipherSpec& algo, const SecureBytes& key, CipherStream::Kind kind,
                          const BLOCKCIPHERPARAM& param) {
  using Kind = CipherStream::Kind;
  Require(param.PaddingType <= SKF_PKCS5_PADDING, SAR_INVALIDPARAMERR);
  // A MAC is chained even under an ECB identifier, so 0x401 yields a CBC-MAC. For plain ECB the
  // vector below stays zero and param.IVLen is not looked at.
  bool cbc = algo.cbc || kind == Kind::Mac;
  std::uint8_t iv[MAX_IV_LEN] = {};
  if (cbc) {
    // A MAC may start from the zero vector; a CBC cipher needs its IV.
    bool zeroOk = kind == Kind::Mac && param.IVLen == 0;
    Require(zeroOk || param.IVLen == algo.blockLen, SAR_INVALIDPARAMERR);
    if (!zeroOk) std::memcpy(iv, param.IV, algo.blockLen);
  }
  return NewCipher(algo, cbc, kind != Kind::Decrypt, key, iv);
}

}  // namespace

const CipherSpec& LookupCipher(ULONG alg, bool ssf33StandIn) {
  for (const auto& c : kCiphers)
    if (c.alg == alg) return c;
  // Without the flag 0x202 ends in SAR_NOTSUPPORTYETERR; with it the same identifier gives SM4 in
  // CBC mode.
  if (ssf33StandIn)
    for (const auto& c : kSsf33StandIn)
      if (c.alg == alg) return c;
  Fail(SAR_NOTSUPPORTYETERR);
}

CipherStream::CipherStream(const CipherSpec& algo, const SecureBytes& key, Kind kind,
                           const BLOCKCIPHERPARAM& param)
    : spec_(algo),
      kind_(kind),
      padding_(param.PaddingType == SKF_PKCS5_PADDING),
      cipher_(Start(algo, key, kind, param)) {
}

CipherStream::CipherStream(const CipherStream& o)
    : spec_(o.spec_),
      kind_(o.kind_),
      padding_(o.padding_),
      cipher_(o.cipher_),
      pending_(o.pending_),
      lastBlock_(o.lastBlock_) {}

SecureBytes CipherStream::Crypt(const std::uint8_t* in, std::size_t n) {
  SecureBytes out(n);
  if (n) cipher_.Run(in, out.data(), n);
  return out;
}

SecureBytes CipherStream::Step(const std::uint8_t* in, std::size_t n, bool final) {
  const std::size_t b = spec_.blockLen;
  pending_.insert(pending_.end(), in, in + n);
  if (final && padding_ && kind_ != Kind::Decrypt) {
    // Aligned data gets a whole block of padding, so that there is always padding to remove: with
    // 16-byte blocks, 5 pending bytes get 11 bytes of 0x0b and 16 get 16 of 0x10.
    std::size_t pad = b - pending_.size() % b;
    pending_.insert(pending_.end(), pad, static_cast<std::uint8_t>(pad));
  }
  std::size_t take = pending_.size() / b * b;
  // Decryption with padding keeps the last block until the end, where the
  // padding is checked and removed.
  if (kind_ == Kind::Decrypt && padding_ && !final && take == pending_.size() && take > 0) take -= b;
  if (final) Require(take == pending_.size(), SAR_INDATALENERR);
  SecureBytes out = Crypt(pending_.data(), take);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
  if (kind_ == Kind::Mac) {
    // A step may complete no block, so the last cipher block is kept across steps instead of being
    // read from the final output.
    if (out.size() >= b) lastBlock_.assign(out.end() - static_cast<std::ptrdiff_t>(b), out.end());
    if (!final) return {};
    Require(lastBlock_.size() == b, SAR_INDATALENERR);  // no data at all
    return lastBlock_;
  }
  if (final && kind_ == Kind::Decrypt && padding_) {
    Require(!out.empty(), SAR_INDATALENERR);
    std::uint8_t pad = out.back();
    // out holds at least one block here, so a pad of at most b cannot reach before its start.
    Require(pad >= 1 && pad <= b, SAR_DECRYPTPADERR);
    for (std::size_t i = out.size() - pad; i < out.size(); ++i)
      Require(out[i] == pad, SAR_DECRYPTPADERR);
    out.resize(out.size() - pad);
  }
  return out;
}

bool PutOut(const std::uint8_t* data, std::size_t n, BYTE* out, ULONG* pulLen) {
  Require(pulLen != nullptr, SAR_INVALIDPARAMERR);
  // The capacity is read before the needed size overwrites it: 20 bytes for a room of 16 leave 20
  // in *pulLen and throw.
  ULONG room = *pulLen;
  *pulLen = static_cast<ULONG>(n);
  if (!out) return false;
  Require(room >= n, SAR_BUFFER_TOO_SMALL);
  if (n) std::memcpy(out, data, n);
  return true;
}

SecureBytes EcbCrypt(const CipherSpec& algo, const SecureBytes& key, bool encrypt,
                     const std::uint8_t* in, std::size_t n) {
  Require(n % algo.blockLen == 0, SAR_INDATALENERR);
  // The mode is fixed to ECB whatever algo.cbc says, hence no IV.
  crypto::BlockCipher c = NewCipher(algo, false, encrypt, key, nullptr);
  SecureBytes out(n);
  if (n) c.Run(in, out.data(), n);
  return out;
}

}  // namespace skfsim
