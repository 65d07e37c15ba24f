// What both cryptographic back-ends share: CBC chaining, PKCS#1 v1.5
// padding, the RSAPrivateKey DER, SM2 encryption and Z. Done once here so
// that the bytes a device stores and hands out do not depend on the
// back-end.
#include <skf.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "crypto.h"
#include "der.h"

namespace skfsim::crypto {

namespace {

// The curve sm2p256v1 of GM/T 0003.5.
constexpr std::uint8_t kSm2N[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
// a is p - 3, so it differs from kSm2P only in its last byte, FC instead of FF. In this file a, b
// and the base point serve only as input to Sm2Z; the curve arithmetic is the back-end's.
constexpr std::uint8_t kSm2A[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
constexpr std::uint8_t kSm2B[32] = {
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
constexpr std::uint8_t kSm2Gx[32] = {
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
constexpr std::uint8_t kSm2Gy[32] = {
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// The field prime, used only for the range check in OnCurve.
constexpr std::uint8_t kSm2P[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Big-endian comparison of equal-length magnitudes.
int Compare(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  // The most significant byte comes first, so the first difference decides.
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

bool IsZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Coordinates of the field (below p; a curve equation alone holds modulo p
// for larger ones too) that satisfy the curve equation.
bool OnCurve(const Sm2Pub& pt) {
  // The range tests come first, so the back-end is asked only about reduced coordinates. A default
  // Sm2Pub (0, 0) does not satisfy the equation, because b is not 0.
  return Compare(pt.x.data(), kSm2P, 32) < 0 && Compare(pt.y.data(), kSm2P, 32) < 0 && backend::Sm2OnCurve(pt);
}

// 0 < k < limit, where limit is n - 1 for private keys and n for nonces.
bool ScalarBelow(const std::uint8_t* k32, bool privateKey) {
  std::uint8_t limit[32];
  std::memcpy(limit, kSm2N, 32);
  // d = n - 1 is left out because signing inverts 1 + d, which would be 0 modulo n. The limit then
  // ends in 0x22, and the strict comparison accepts n - 2 (ending in 0x21) as the largest private
  // key.
  if (privateKey) limit[31] -= 1;  // n ends in 0x23: no borrow
  return !IsZero(k32, 32) && Compare(k32, limit, 32) < 0;
}

void RandomScalar(std::uint8_t* k32, bool privateKey) {
  // Draws again instead of reducing modulo n, which would favour small values. n starts with
  // FFFFFFFE, so only about one draw in 2^32 is repeated.
  do Random(k32, 32);
  while (!ScalarBelow(k32, privateKey));
}

// The key stream of SM2 encryption: KDF(x2 || y2, n) with SM3.
SecureBytes Kdf(const Sm2Pub& p2, std::size_t n) {
  SecureBytes out;
  // Whole blocks are appended, so the buffer can overshoot n by up to 31 bytes. Reserving n + 32
  // keeps the inserts from reallocating: n = 40 takes two blocks, 64 bytes of the 72 reserved.
  out.reserve(n + 32);
  // The block counter starts at 1, not 0. For n = 0 no block is made and the stream is empty.
  for (std::uint32_t ct = 1; out.size() < n; ++ct) {
    Digest h(DigestAlg::Sm3);
    h.Update(p2.x.data(), 32);
    h.Update(p2.y.data(), 32);
    // The counter is hashed as four big-endian bytes whatever the host's byte order; another order
    // would give a stream no other SM2 implementation can reproduce.
    const std::uint8_t c[4] = {static_cast<std::uint8_t>(ct >> 24), static_cast<std::uint8_t>(ct >> 16),
                               static_cast<std::uint8_t>(ct >> 8), static_cast<std::uint8_t>(ct)};
    h.Update(c, 4);
    std::uint8_t block[32];
    h.Final(block);
    out.insert(out.end(), block, block + 32);
    Wipe(block, sizeof block);
  }
  out.resize(n);
  return out;
}

// C3 = SM3(x2 || M || y2).
std::array<std::uint8_t, 32> Check(const Sm2Pub& p2, const std::uint8_t* m, std::size_t n) {
  Digest h(DigestAlg::Sm3);
  h.Update(p2.x.data(), 32);
  if (n) h.Update(m, n);
  h.Update(p2.y.data(), 32);
  std::array<std::uint8_t, 32> out{};
  h.Final(out.data());
  return out;
}

std::size_t Bytes0(const SecureBytes& v) {
  // Length of a magnitude without its leading zeros: 00 00 C1 05 gives 2, and an empty or all-zero
  // value gives 0.
  std::size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return v.size() - i;
}

}  // namespace

std::array<std::uint8_t, 32> Sm3(const std::uint8_t* p, std::size_t n) {
  Digest d(DigestAlg::Sm3);
  d.Update(p, n);
  std::array<std::uint8_t, 32> out{};
  d.Final(out.data());
  return out;
}

std::array<std::uint8_t, 32> Sha256(const std::uint8_t* p, std::size_t n) {
  Digest d(DigestAlg::Sha256);
  d.Update(p, n);
  std::array<std::uint8_t, 32> out{};
  d.Final(out.data());
  return out;
}

void Wipe(void* p, std::size_t n) noexcept {
  // Lets callers pass a null pointer with length 0, which memset does not allow.
  if (n == 0) return;
  std::memset(p, 0, n);
  // The compiler must assume the asm reads the memory, so the memset is not
  // removed as dead; a byte loop through a volatile pointer did the same at
  // a tenth of the speed, and every state load wipes its buffers.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool Equal(const void* a, const void* b, std::size_t n) noexcept {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  std::uint8_t diff = 0;
  // Collects the differences of all n bytes instead of stopping at the first, so the running time
  // does not show where the inputs differ. For n = 0 the result is true.
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint8_t>(x[i] ^ y[i]);
  return diff == 0;
}

// ---- block ciphers ----

std::size_t BlockLen(BlockAlg alg) { return alg == BlockAlg::Des || alg == BlockAlg::TripleDes ? 8 : 16; }

BlockCipher::BlockCipher(BlockAlg alg, const std::uint8_t* key, std::size_t keyLen, bool encrypt,
                         bool cbc, const std::uint8_t* iv)
    : alg_(alg), key_(key, key + keyLen), encrypt_(encrypt), cbc_(cbc), block_(BlockLen(alg)) {
  // Two-key triple DES is the three-key one with K3 = K1.
  if (alg == BlockAlg::TripleDes && keyLen == 16) key_.insert(key_.end(), key, key + 8);
  // iv is read only for CBC, and then block_ bytes of it; ECB callers need not supply one.
  if (cbc) chain_.assign(iv, iv + block_);
  // Must follow the key extension above, since Ecb expects the 24-byte form for TripleDes.
  ecb_ = std::make_unique<Ecb>(alg_, key_.data(), key_.size(), encrypt_);
}

BlockCipher::BlockCipher(const BlockCipher& o)
    : alg_(o.alg_), key_(o.key_), encrypt_(o.encrypt_), cbc_(o.cbc_), block_(o.block_), chain_(o.chain_) {
  // Ecb cannot be copied, so the copy builds its own from the kept key_. With chain_ copied as
  // well, both objects continue from the same point and then run independently.
  ecb_ = std::make_unique<Ecb>(alg_, key_.data(), key_.size(), encrypt_);
}

void BlockCipher::Run(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  // There is no padding here: a partial block is refused before any output is written.
  Require(n % block_ == 0, SAR_INDATALENERR);
  if (!cbc_) return ecb_->Run(in, out, n);
  std::uint8_t buf[16];
  for (std::size_t off = 0; off < n; off += block_) {
    if (encrypt_) {
      for (std::size_t i = 0; i < block_; ++i) buf[i] = in[off + i] ^ chain_[i];
      ecb_->Run(buf, out + off, block_);
      // chain_ outlives the call, so data split over several Run calls encrypts to the same bytes
      // as in one call.
      std::memcpy(chain_.data(), out + off, block_);
    } else {
      // The cipher text block is saved because decrypting in place overwrites it, and it is the
      // chaining value for the next block.
      std::memcpy(buf, in + off, block_);  // in may be out
      ecb_->Run(buf, out + off, block_);
      for (std::size_t i = 0; i < block_; ++i) out[off + i] ^= chain_[i];
      std::memcpy(chain_.data(), buf, block_);
    }
  }
  Wipe(buf, sizeof buf);
}

// ---- SM2 ----

void Sm2Generate(SecureBytes& d, Sm2Pub& pub) {
  d.assign(32, 0);
  RandomScalar(d.data(), true);
  pub = backend::Sm2MulBase(d.data());
}

Sm2Pub Sm2PubOf(const std::uint8_t* d32) {
  Require(ScalarBelow(d32, true), SAR_INVALIDPARAMERR);
  return backend::Sm2MulBase(d32);
}

void Sm2CheckPoint(const Sm2Pub& pub) { Require(OnCurve(pub), SAR_INVALIDPARAMERR); }

Sm2Pub Sm2Mul(const std::uint8_t* k32, const Sm2Pub& p) {
  Sm2CheckPoint(p);
  // The nonce limit applies, so k = n - 1 is accepted here although it is refused as a private
  // key.
  Require(ScalarBelow(k32, false), SAR_INVALIDPARAMERR);
  return backend::Sm2MulPoint(k32, p);
}

Sm2Cipher Sm2Encrypt(const Sm2Pub& pub, const std::uint8_t* m, std::size_t n) {
  Sm2CheckPoint(pub);
  Sm2Cipher out;
  std::uint8_t k[32];
  for (;;) {
    RandomScalar(k, false);
    Sm2Pub c1 = backend::Sm2MulBase(k);
    // The recipient reaches the same point from C1, since d (k G) = k (d G). Both sides can
    // therefore derive the key stream without p2 being sent.
    Sm2Pub p2 = backend::Sm2MulPoint(k, pub);
    // IsZero is true for an empty range, so without the n > 0 test below an empty message would
    // loop forever.
    SecureBytes t = Kdf(p2, n);
    // An all-zero key stream would hand out the message: a new k.
    if (n > 0 && IsZero(t.data(), n)) continue;
    out.x = c1.x;
    out.y = c1.y;
    out.c2.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.c2[i] = m[i] ^ t[i];
    out.hash = Check(p2, m, n);
    Wipe(&p2, sizeof p2);
    break;
  }
  Wipe(k, sizeof k);
  return out;
}

SecureBytes Sm2Decrypt(const std::uint8_t* d32, const Sm2Cipher& c) {
  Require(ScalarBelow(d32, true), SAR_INVALIDPARAMERR);
  Sm2Pub c1{c.x, c.y};
  // C1 comes with the cipher text and must be on the curve before Sm2MulPoint may use it. OnCurve
  // is called directly so that a bad point is reported as a data error, not as the parameter error
  // of Sm2CheckPoint.
  Require(OnCurve(c1), SAR_INDATAERR);
  Sm2Pub p2 = backend::Sm2MulPoint(d32, c1);
  const std::size_t n = c.c2.size();
  SecureBytes t = Kdf(p2, n);
  Require(n == 0 || !IsZero(t.data(), n), SAR_INDATAERR);
  SecureBytes m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = c.c2[i] ^ t[i];
  // The hash covers the recovered message, so it can only be checked after decryption; on a
  // mismatch the throw keeps m from reaching the caller.
  auto u = Check(p2, m.data(), n);
  Wipe(&p2, sizeof p2);
  Require(Equal(u.data(), c.hash.data(), 32), SAR_INDATAERR);
  return m;
}

std::array<std::uint8_t, 32> Sm2Z(const Sm2Pub& pub, const std::uint8_t* id, std::size_t idLen) {
  // The length in bits must fit in 16 bits: 8191 bytes give 65528, while 8192 would give 65536 and
  // wrap to 0.
  Require(idLen < 8192, SAR_INVALIDPARAMERR);
  Digest h(DigestAlg::Sm3);
  const std::uint16_t entl = static_cast<std::uint16_t>(idLen * 8);
  // ENTL counts bits, not bytes: a 16-byte ID is hashed as 00 80.
  const std::uint8_t e[2] = {static_cast<std::uint8_t>(entl >> 8), static_cast<std::uint8_t>(entl)};
  h.Update(e, 2);
  if (idLen) h.Update(id, idLen);
  for (const std::uint8_t* v : {kSm2A, kSm2B, kSm2Gx, kSm2Gy, pub.x.data(), pub.y.data()}) h.Update(v, 32);
  std::array<std::uint8_t, 32> z{};
  h.Final(z.data());
  return z;
}

// ---- RSA ----

RsaKey RsaPublic(const std::uint8_t* n, std::size_t nlen, const std::uint8_t* e, std::size_t elen) {
  RsaKey key;
  key.n = Trim(n, nlen);
  key.e = Trim(e, elen);
  const bool eOne = key.e.size() == 1 && key.e[0] == 1;
  // The tests for empty come before back(), which needs an element. Because the values are trimmed
  // first, an exponent given as 00 00 01 is also recognised as 1 and refused.
  Require(!key.n.empty() && (key.n.back() & 1) && !key.e.empty() && (key.e.back() & 1) && !eOne,
          SAR_INVALIDPARAMERR);
  return key;
}

std::size_t RsaSize(const RsaKey& key) { return Bytes0(key.n); }

unsigned RsaBits(const RsaKey& key) {
  SecureBytes n = Trim(key.n.data(), key.n.size());
  if (n.empty()) return 0;
  // Full bytes below the top one, then the used bits of the top byte: 01 00 01 gives 2 * 8 + 1 =
  // 17.
  unsigned bits = static_cast<unsigned>(n.size() - 1) * 8;
  for (std::uint8_t top = n[0]; top; top >>= 1) ++bits;
  return bits;
}

SecureBytes RsaToDer(const RsaKey& key) {
  der::Writer w;
  const std::uint8_t zero = 0;
  w.Integer(&zero, 1);
  // The field order is that of PKCS#1 and must stay the same as in RsaFromDer, which assigns the
  // integers by position.
  for (const SecureBytes* f : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv})
    w.Integer(f->data(), f->size());
  return w.Sequence();
}

RsaKey RsaFromDer(const std::uint8_t* p, std::size_t n) {
  der::Reader outer(p, n);
  auto seq = outer.Next(der::kSequence);
  // Bytes after the sequence are refused here, and further elements inside it by the last check
  // below.
  Require(seq && outer.Consumed() == n, SAR_FAIL);
  der::Reader r(seq->p, seq->n);
  auto version = r.UnsignedInteger();
  Require(version && version->n == 1 && version->p[0] == 0, SAR_FAIL);
  RsaKey key;
  for (SecureBytes* f : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv}) {
    auto v = r.UnsignedInteger();
    Require(v.has_value(), SAR_FAIL);
    f->assign(v->p, v->p + v->n);
  }
  Require(r.Consumed() == seq->n, SAR_FAIL);
  return key;
}

SecureBytes RsaRaw(const RsaKey& key, bool priv, const std::uint8_t* in, std::size_t n) {
  SecureBytes mod = Trim(key.n.data(), key.n.size());
  Require(!mod.empty() && n == mod.size(), SAR_INDATALENERR);
  // Operations work modulo n, so an input of n or more would give the same result as its remainder
  // and could not be recovered.
  Require(Compare(in, mod.data(), n) < 0, SAR_INDATAERR);
  return priv ? backend::RsaPrivateOp(key, in, n) : backend::RsaPublicOp(key, in, n);
}

Bytes RsaSignPkcs1(const RsaKey& key, const std::uint8_t* m, std::size_t n) {
  const std::size_t k = RsaSize(key);
  // 11 is the three fixed bytes plus at least eight bytes of FF. k is tested first so that k - 11
  // cannot wrap.
  Require(k >= 11 && n <= k - 11, SAR_INDATAERR);
  SecureBytes em(k, 0xFF);
  em[0] = 0;
  em[1] = 1;
  // The block is 00 01 FF..FF 00 m. With k = 128 and n = 51 the separator is at index 76, after 74
  // bytes of FF, and m fills 77 to 127.
  em[k - n - 1] = 0;
  if (n) std::memcpy(em.data() + k - n, m, n);
  SecureBytes s = RsaRaw(key, true, em.data(), k);
  return Bytes(s.begin(), s.end());
}

bool RsaVerifyPkcs1(const RsaKey& key, const std::uint8_t* m, std::size_t n, const std::uint8_t* sig,
                    std::size_t slen) {
  const std::size_t k = RsaSize(key);
  if (k < 11 || n > k - 11 || slen != k) return false;
  SecureBytes em;
  try {
    em = RsaRaw(key, false, sig, slen);
  } catch (const SkfError&) {
    return false;  // not below the modulus
  }
  // Builds the one block a valid signature must yield and compares all of it, so no padding has to
  // be parsed and every byte counts.
  SecureBytes want(k, 0xFF);
  want[0] = 0;
  want[1] = 1;
  want[k - n - 1] = 0;
  if (n) std::memcpy(want.data() + k - n, m, n);
  return Equal(em.data(), want.data(), k);
}

Bytes RsaEncryptPkcs1(const RsaKey& key, const std::uint8_t* m, std::size_t n) {
  const std::size_t k = RsaSize(key);
  Require(k >= 11 && n <= k - 11, SAR_RSAENCERR);
  // The zero fill already supplies the leading 00 and the separator at k - n - 1.
  SecureBytes em(k, 0);
  em[1] = 2;
  // Non-zero padding bytes.
  for (std::size_t i = 2; i < k - n - 1; ++i) {
    // A zero here would be taken by RsaDecryptPkcs1 for the separator and cut the padding short.
    do Random(&em[i], 1);
    while (em[i] == 0);
  }
  if (n) std::memcpy(em.data() + k - n, m, n);
  try {
    // em starts with 00 and the trimmed modulus with a non-zero byte, so the block is below the
    // modulus, as RsaRaw requires.
    SecureBytes c = RsaRaw(key, false, em.data(), k);
    return Bytes(c.begin(), c.end());
  } catch (const SkfError&) {
    Fail(SAR_RSAENCERR);
  }
}

SecureBytes RsaDecryptPkcs1(const RsaKey& key, const std::uint8_t* c, std::size_t n) {
  const std::size_t k = RsaSize(key);
  Require(k >= 11 && n == k, SAR_RSADECERR);
  SecureBytes em;
  try {
    em = RsaRaw(key, true, c, n);
  } catch (const SkfError&) {
    Fail(SAR_RSADECERR);
  }
  // 00 02, at least eight non-zero bytes, 00, the message.
  Require(em[0] == 0 && em[1] == 2, SAR_RSADECERR);
  std::size_t sep = 2;
  while (sep < k && em[sep] != 0) ++sep;
  // Padding runs from index 2, so a separator at 10 or later means at least eight bytes of it; sep
  // == k means there was none. A separator in the last byte gives an empty message.
  Require(sep < k && sep >= 10, SAR_RSADECERR);
  return SecureBytes(em.begin() + static_cast<std::ptrdiff_t>(sep + 1), em.end());
}

// ---- helpers ----

void PutRight(std::uint8_t* field, std::size_t fieldLen, const std::uint8_t* v, std::size_t n) {
  while (n > 0 && *v == 0) {
    ++v;
    --n;
  }
  // Checked after the zeros are skipped, so a 33-byte value with a leading 00 still fits a 32-byte
  // field. The value zero fills the field with zeros.
  Require(n <= fieldLen, SAR_INDATALENERR);
  std::memset(field, 0, fieldLen - n);
  if (n) std::memcpy(field + fieldLen - n, v, n);
}

SecureBytes Trim(const std::uint8_t* p, std::size_t n) {
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  // An all-zero input gives an empty result, which RsaPublic, RsaBits and RsaRaw test for.
  return SecureBytes(p, p + n);
}

}  // namespace skfsim::crypto
