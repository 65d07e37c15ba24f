#include "symm.h"

#include <cstring>

namespace skfsim {

namespace {

constexpr CipherSpec kCiphers[] = {
    {0x00000401, "SM4-ECB", "SM4-CBC", 16, 16, false},
    {0x00000402, "SM4-ECB", "SM4-CBC", 16, 16, true},
    {0x00000410, "SM4-ECB", "SM4-CBC", 16, 16, true},
    {0x00000801, "DES-ECB", "DES-CBC", 8, 8, false},
    {0x00000802, "DES-ECB", "DES-CBC", 8, 8, true},
    {0x00001001, "DES-EDE-ECB", "DES-EDE-CBC", 16, 8, false},
    {0x00001002, "DES-EDE-ECB", "DES-EDE-CBC", 16, 8, true},
    {0x00002001, "DES-EDE3-ECB", "DES-EDE3-CBC", 24, 8, false},
    {0x00002002, "DES-EDE3-ECB", "DES-EDE3-CBC", 24, 8, true},
    {0x00004001, "AES-128-ECB", "AES-128-CBC", 16, 16, false},
    {0x00004002, "AES-128-ECB", "AES-128-CBC", 16, 16, true},
    {0x00008001, "AES-192-ECB", "AES-192-CBC", 24, 16, false},
    {0x00008002, "AES-192-ECB", "AES-192-CBC", 24, 16, true},
    {0x00010001, "AES-256-ECB", "AES-256-CBC", 32, 16, false},
    {0x00010002, "AES-256-ECB", "AES-256-CBC", 32, 16, true},
};

// SSF33 is not published: the stand-in runs SM4 under its identifiers, for
// tests of callers only.
constexpr CipherSpec kSsf33StandIn[] = {
    {0x00000201, "SM4-ECB", "SM4-CBC", 16, 16, false},
    {0x00000202, "SM4-ECB", "SM4-CBC", 16, 16, true},
    {0x00000210, "SM4-ECB", "SM4-CBC", 16, 16, true},
};

struct CipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

EVP_CIPHER* Fetch(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(ossl::Lib(), name, nullptr);
  Require(c != nullptr, SAR_NOTSUPPORTYETERR);  // e.g. no legacy provider for DES
  return c;
}

ossl::CipherCtx NewCtx(const CipherSpec& algo, bool cbc, bool encrypt, const SecureBytes& key,
                       const std::uint8_t* iv) {
  std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(Fetch(cbc ? algo.cbcName : algo.ecbName));
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Require(ctx != nullptr, SAR_MEMORYERR);
  Require(key.size() == algo.keyLen, SAR_INVALIDPARAMERR);
  Require(EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), cbc ? iv : nullptr,
                             encrypt ? 1 : 0, nullptr) > 0,
          SAR_FAIL);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

}  // namespace

const CipherSpec& LookupCipher(ULONG alg, bool ssf33StandIn) {
  for (const auto& c : kCiphers)
    if (c.alg == alg) return c;
  if (ssf33StandIn)
    for (const auto& c : kSsf33StandIn)
      if (c.alg == alg) return c;
  Fail(SAR_NOTSUPPORTYETERR);
}

CipherStream::CipherStream(const CipherSpec& algo, const SecureBytes& key, Kind kind,
                           const BLOCKCIPHERPARAM& param)
    : spec_(algo), kind_(kind), padding_(param.PaddingType == SKF_PKCS5_PADDING) {
  Require(param.PaddingType <= SKF_PKCS5_PADDING, SAR_INVALIDPARAMERR);
  bool cbc = algo.cbc || kind == Kind::Mac;
  std::uint8_t iv[MAX_IV_LEN] = {};
  if (cbc) {
    // A MAC may start from the zero vector; a CBC cipher needs its IV.
    bool zeroOk = kind == Kind::Mac && param.IVLen == 0;
    Require(zeroOk || param.IVLen == algo.blockLen, SAR_INVALIDPARAMERR);
    if (!zeroOk) std::memcpy(iv, param.IV, algo.blockLen);
  }
  ctx_ = NewCtx(algo, cbc, kind != Kind::Decrypt, key, iv);
}

CipherStream::CipherStream(const CipherStream& o)
    : spec_(o.spec_),
      kind_(o.kind_),
      padding_(o.padding_),
      ctx_(EVP_CIPHER_CTX_new()),
      pending_(o.pending_),
      lastBlock_(o.lastBlock_) {
  Require(ctx_ && EVP_CIPHER_CTX_copy(ctx_.get(), o.ctx_.get()) > 0, SAR_MEMORYERR);
}

SecureBytes CipherStream::Crypt(const std::uint8_t* in, std::size_t n) {
  SecureBytes out(n);
  int len = 0;
  if (n) Require(EVP_CipherUpdate(ctx_.get(), out.data(), &len, in, static_cast<int>(n)) > 0, SAR_FAIL);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

SecureBytes CipherStream::Step(const std::uint8_t* in, std::size_t n, bool final) {
  const std::size_t b = spec_.blockLen;
  pending_.insert(pending_.end(), in, in + n);
  if (final && padding_ && kind_ != Kind::Decrypt) {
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
    if (out.size() >= b) lastBlock_.assign(out.end() - static_cast<std::ptrdiff_t>(b), out.end());
    if (!final) return {};
    Require(lastBlock_.size() == b, SAR_INDATALENERR);  // no data at all
    return lastBlock_;
  }
  if (final && kind_ == Kind::Decrypt && padding_) {
    Require(!out.empty(), SAR_INDATALENERR);
    std::uint8_t pad = out.back();
    Require(pad >= 1 && pad <= b, SAR_DECRYPTPADERR);
    for (std::size_t i = out.size() - pad; i < out.size(); ++i)
      Require(out[i] == pad, SAR_DECRYPTPADERR);
    out.resize(out.size() - pad);
  }
  return out;
}

bool PutOut(const std::uint8_t* data, std::size_t n, BYTE* out, ULONG* pulLen) {
  Require(pulLen != nullptr, SAR_INVALIDPARAMERR);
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
  ossl::CipherCtx ctx = NewCtx(algo, false, encrypt, key, nullptr);
  SecureBytes out(n);
  int len = 0;
  if (n) Require(EVP_CipherUpdate(ctx.get(), out.data(), &len, in, static_cast<int>(n)) > 0, SAR_FAIL);
  return out;
}

}  // namespace skfsim
