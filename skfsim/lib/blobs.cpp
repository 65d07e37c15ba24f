/*
 * Converts between the fixed-size key, cipher and signature structures of the interface and the
 * values the cryptographic code computes with. On the way in, a number is trimmed, held to the
 * length its key size allows and, for keys, passed to a back-end check; on the way out it is
 * right-aligned in its field with zeros in front. RsaPair and Sm2Pair build the record a container
 * stores, and RsaOfPair turns the RSA one back into a usable key. No state is kept between calls,
 * and bad input ends in a SAR error code.
 */
#include "blobs.h"

#include <cstring>

#include "der.h"

namespace skfsim {

namespace {

using crypto::PutRight;
using crypto::Trim;

// The value of a right-aligned field, which must fit its meaningful length.
SecureBytes FieldValue(const BYTE* field, std::size_t fieldLen, std::size_t maxLen) {
  SecureBytes v = Trim(field, fieldLen);
  // A field of zeros trims to nothing and is refused. For a 2048-bit key a modulus may use at most
  // 256 bytes, however wide the field is.
  Require(!v.empty() && v.size() <= maxLen, SAR_INVALIDPARAMERR);
  return v;
}

template <std::size_t N>
void CopyField(std::array<std::uint8_t, 32>& out, const BYTE (&field)[N]) {
  SecureBytes v = Trim(field, N);
  // Only the last 32 bytes of the field may carry a value. Unlike FieldValue, this accepts a field
  // of zeros.
  Require(v.size() <= 32, SAR_INVALIDPARAMERR);
  PutRight(out.data(), 32, v.data(), v.size());
}

template <std::size_t N>
void PutField(BYTE (&field)[N], const std::array<std::uint8_t, 32>& v) {
  std::memset(field, 0, N);
  // In a 64-byte field the value occupies bytes 32 to 63. The field must be at least 32 bytes wide
  // for this offset to be valid.
  std::memcpy(field + N - 32, v.data(), 32);
}

}  // namespace

void RequireRsaBits(ULONG bits) {
  // Requiring whole bytes makes the later divisions of the bit length by 8 exact.
  Require(bits >= kMinRsaBits && bits <= kMaxRsaBits && bits % 8 == 0, SAR_RSAMODULUSLENERR);
}

RSAPUBLICKEYBLOB RsaPubBlob(const crypto::RsaKey& p) {
  RSAPUBLICKEYBLOB blob{};
  blob.AlgID = SGD_RSA;
  blob.BitLen = crypto::RsaBits(p);
  PutRight(blob.Modulus, sizeof blob.Modulus, p.n.data(), p.n.size());
  PutRight(blob.PublicExponent, sizeof blob.PublicExponent, p.e.data(), p.e.size());
  return blob;
}

crypto::RsaKey RsaFromPubBlob(const RSAPUBLICKEYBLOB& blob) {
  RequireRsaBits(blob.BitLen);
  SecureBytes n = FieldValue(blob.Modulus, sizeof blob.Modulus, blob.BitLen / 8);
  // The public exponent may have up to 4 bytes; the common 65537 needs 3.
  SecureBytes e = FieldValue(blob.PublicExponent, sizeof blob.PublicExponent, 4);
  return crypto::RsaPublic(n.data(), n.size(), e.data(), e.size());
}

void FillRsaPrivBlob(const crypto::RsaKey& p, RSAPRIVATEKEYBLOB& blob) {
  // The structure belongs to the caller, so it is cleared first and none of its earlier contents
  // remain around the shorter numbers.
  std::memset(&blob, 0, sizeof blob);
  blob.AlgID = SGD_RSA;
  blob.BitLen = crypto::RsaBits(p);
  PutRight(blob.Modulus, sizeof blob.Modulus, p.n.data(), p.n.size());
  PutRight(blob.PublicExponent, sizeof blob.PublicExponent, p.e.data(), p.e.size());
  PutRight(blob.PrivateExponent, sizeof blob.PrivateExponent, p.d.data(), p.d.size());
  PutRight(blob.Prime1, sizeof blob.Prime1, p.p.data(), p.p.size());
  PutRight(blob.Prime2, sizeof blob.Prime2, p.q.data(), p.q.size());
  PutRight(blob.Prime1Exponent, sizeof blob.Prime1Exponent, p.dp.data(), p.dp.size());
  PutRight(blob.Prime2Exponent, sizeof blob.Prime2Exponent, p.dq.data(), p.dq.size());
  PutRight(blob.Coefficient, sizeof blob.Coefficient, p.qinv.data(), p.qinv.size());
}

crypto::RsaKey RsaFromPrivBlob(const RSAPRIVATEKEYBLOB& blob) {
  RequireRsaBits(blob.BitLen);
  // The primes and the values derived from them may take half the modulus length at most: 128
  // bytes for a 2048-bit key, where k is 256.
  const std::size_t k = blob.BitLen / 8, h = k / 2;
  crypto::RsaKey p;
  p.n = FieldValue(blob.Modulus, sizeof blob.Modulus, k);
  p.e = FieldValue(blob.PublicExponent, sizeof blob.PublicExponent, 4);
  p.d = FieldValue(blob.PrivateExponent, sizeof blob.PrivateExponent, k);
  p.p = FieldValue(blob.Prime1, sizeof blob.Prime1, h);
  p.q = FieldValue(blob.Prime2, sizeof blob.Prime2, h);
  p.dp = FieldValue(blob.Prime1Exponent, sizeof blob.Prime1Exponent, h);
  p.dq = FieldValue(blob.Prime2Exponent, sizeof blob.Prime2Exponent, h);
  p.qinv = FieldValue(blob.Coefficient, sizeof blob.Coefficient, h);
  // The steps above limit only the length of each number; whether the numbers fit together is left
  // to this check.
  crypto::RsaCheckPair(p);
  return p;
}

crypto::RsaKey RsaFromLenientDer(const std::uint8_t* data, std::size_t len) {
  der::Reader outer(data, len);
  auto seq = outer.Next(der::kSequence);
  Require(seq.has_value(), SAR_INDATAERR);
  // Reading continues inside the sequence only, and nothing after it is ever looked at.
  der::Reader r(seq->p, seq->n);
  auto version = r.UnsignedInteger();
  // PKCS#1 uses version 0 for a key with two primes, the only form the eight fields below can
  // hold.
  Require(version && version->n == 1 && version->p[0] == 0, SAR_INDATAERR);
  crypto::RsaKey p;
  // The order of this list is the order in which the integers appear in the structure, so it must
  // not be rearranged.
  for (SecureBytes* f : {&p.n, &p.e, &p.d, &p.p, &p.q, &p.dp, &p.dq, &p.qinv}) {
    auto v = r.UnsignedInteger();
    Require(v.has_value(), SAR_INDATAERR);
    f->assign(v->p, v->p + v->n);
  }
  crypto::RsaCheckPair(p);
  return p;
}

ECCPUBLICKEYBLOB EccPubBlob(const crypto::Sm2Pub& pub) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  PutField(blob.XCoordinate, pub.x);
  PutField(blob.YCoordinate, pub.y);
  return blob;
}

crypto::Sm2Pub PubFromBlob(const ECCPUBLICKEYBLOB& blob) {
  Require(blob.BitLen == 256, SAR_INVALIDPARAMERR);
  crypto::Sm2Pub pub;
  CopyField(pub.x, blob.XCoordinate);
  CopyField(pub.y, blob.YCoordinate);
  crypto::Sm2CheckPoint(pub);
  return pub;
}

SecureBytes ScalarFromBlob(const ECCPRIVATEKEYBLOB& blob) {
  Require(blob.BitLen == 256, SAR_INVALIDPARAMERR);
  SecureBytes v = Trim(blob.PrivateKey, sizeof blob.PrivateKey);
  Require(v.size() <= 32, SAR_INVALIDPARAMERR);
  SecureBytes d(32, 0);
  PutRight(d.data(), 32, v.data(), v.size());
  // The computed public key is thrown away; the call is made because it fails for a scalar outside
  // the valid range.
  crypto::Sm2PubOf(d.data());  // range check
  return d;
}

// The ciphertext sits at the end of the structure and varies in length, so the caller must provide
// kCipherBlobHeader plus its size: 264 bytes for 100 bytes of ciphertext. That room cannot be
// checked here.
void FillCipherBlob(const crypto::Sm2Cipher& c, ECCCIPHERBLOB& blob) {
  PutField(blob.XCoordinate, c.x);
  PutField(blob.YCoordinate, c.y);
  std::memcpy(blob.HASH, c.hash.data(), 32);
  blob.CipherLen = static_cast<ULONG>(c.c2.size());
  if (!c.c2.empty()) std::memcpy(blob.Cipher, c.c2.data(), c.c2.size());
}

crypto::Sm2Cipher CipherFromBlob(const ECCCIPHERBLOB& blob) {
  // The length comes from the caller and decides how many bytes are read below, so it is limited
  // before anything is copied.
  Require(blob.CipherLen <= kMaxEccInput, SAR_INDATALENERR);
  crypto::Sm2Cipher c;
  CopyField(c.x, blob.XCoordinate);
  CopyField(c.y, blob.YCoordinate);
  std::memcpy(c.hash.data(), blob.HASH, 32);
  c.c2.assign(blob.Cipher, blob.Cipher + blob.CipherLen);
  return c;
}

void FillSigBlob(const crypto::Sm2Sig& s, ECCSIGNATUREBLOB& blob) {
  PutField(blob.r, s.r);
  PutField(blob.s, s.s);
}

// Only the width of r and s is checked here, not whether their values are in range.
crypto::Sm2Sig SigFromBlob(const ECCSIGNATUREBLOB& blob) {
  crypto::Sm2Sig s;
  CopyField(s.r, blob.r);
  CopyField(s.s, blob.s);
  return s;
}

std::array<std::uint8_t, 32> DigestValue(const BYTE* data, ULONG len) {
  Require(data != nullptr, SAR_INVALIDPARAMERR);
  Require(len >= 1 && len <= 32, SAR_INDATALENERR);
  std::array<std::uint8_t, 32> e{};
  // A shorter value is treated as a number: 20 bytes land at offsets 12 to 31, after 12 zero
  // bytes.
  std::memcpy(e.data() + 32 - len, data, len);
  return e;
}

KeyPairRec RsaPair(const crypto::RsaKey& key) {
  KeyPairRec pair;
  pair.alg = KeyAlg::Rsa;
  pair.priv = crypto::RsaToDer(key);
  RSAPUBLICKEYBLOB blob = RsaPubBlob(key);
  auto* p = reinterpret_cast<const std::uint8_t*>(&blob);
  // The public half is stored as the raw bytes of the interface structure, so a change to that
  // structure's layout also changes the stored records.
  pair.pub.assign(p, p + sizeof blob);
  return pair;
}

KeyPairRec Sm2Pair(const SecureBytes& d, const crypto::Sm2Pub& pub) {
  KeyPairRec pair;
  pair.alg = KeyAlg::Sm2;
  // For SM2 the private half is the bare scalar, whereas RsaPair stores DER; alg tells a reader
  // which of the two it has.
  pair.priv = d;
  ECCPUBLICKEYBLOB blob = EccPubBlob(pub);
  auto* p = reinterpret_cast<const std::uint8_t*>(&blob);
  pair.pub.assign(p, p + sizeof blob);
  return pair;
}

// Only the private half is read, and alg is not tested, so the caller must already know that the
// pair is RSA.
crypto::RsaKey RsaOfPair(const KeyPairRec& pair) {
  return crypto::RsaFromDer(pair.priv.data(), pair.priv.size());
}

}  // namespace skfsim
