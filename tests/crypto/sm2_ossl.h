// OpenSSL's SM2 as the reference for our tests and the vector generator.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <optional>
#include <string>

#include "ossl.h"
#include "sm2.h"

namespace zdtest {

struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Built on first use and kept for the whole run; callers borrow the pointer and must not free it.
inline const EC_GROUP* Sm2Group() {
  static Group g(EC_GROUP_new_by_curve_name(NID_sm2));
  return g.get();
}

inline Bytes GroupOrder() { return BnToBytes(EC_GROUP_get0_order(Sm2Group()), 32); }

inline Bytes FieldPrime() {
  Bn p(BN_new());
  // Only p is wanted; the null arguments skip the curve's coefficients.
  EC_GROUP_get_curve(Sm2Group(), p.get(), nullptr, nullptr, nullptr);
  return BnToBytes(p.get(), 32);
}

// k P (or k G without P) as x || y; empty for the point at infinity.
inline Bytes OpenSslMul(const Bytes& k, const Bytes* pxy = nullptr) {
  BnCtx ctx(BN_CTX_new());
  Point r(EC_POINT_new(Sm2Group()));
  // k is big-endian, as are the coordinates read and returned here.
  Bn kb = BnFromBytes(k);
  if (pxy == nullptr) {
    // EC_POINT_mul adds a multiple of G and a multiple of a given point. Here k takes the
    // generator's place; below, that place is null and k multiplies P.
    EC_POINT_mul(Sm2Group(), r.get(), kb.get(), nullptr, nullptr, ctx.get());
  } else {
    Point p(EC_POINT_new(Sm2Group()));
    // pxy must hold x and y of 32 bytes each, without a leading 04.
    Bn x = BnFromBytes(Bytes(pxy->begin(), pxy->begin() + 32));
    Bn y = BnFromBytes(Bytes(pxy->begin() + 32, pxy->end()));
    EC_POINT_set_affine_coordinates(Sm2Group(), p.get(), x.get(), y.get(), ctx.get());
    EC_POINT_mul(Sm2Group(), r.get(), nullptr, p.get(), kb.get(), ctx.get());
  }
  // Must come before the coordinates are read, since the point at infinity has none.
  if (EC_POINT_is_at_infinity(Sm2Group(), r.get())) return {};
  Bn x(BN_new()), y(BN_new());
  EC_POINT_get_affine_coordinates(Sm2Group(), r.get(), x.get(), y.get(), ctx.get());
  Bytes out = BnToBytes(x.get(), 32);
  const Bytes yb = BnToBytes(y.get(), 32);
  out.insert(out.end(), yb.begin(), yb.end());
  return out;
}

// One key pair in three forms: OpenSSL's handle, our public record, and the private number as 32
// big-endian bytes.
struct Sm2Key {
  Pkey pkey;
  SM2PublicKeyRecord pub{};
  Bytes d;
};

inline Sm2Key NewSm2Key() {
  Sm2Key k;
  k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  // An uncompressed point is 04 || x || y, 1 + 32 + 32 bytes; the copies below start past the 04.
  std::uint8_t pt[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len);
  k.pub.bitLen = 256;
  std::copy(pt + 1, pt + 33, k.pub.x);
  std::copy(pt + 33, pt + 65, k.pub.y);
  // Null makes OpenSSL allocate the number; it is wiped when freed because it is the private key.
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(k.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
  k.d = BnToBytes(d, 32);
  BN_clear_free(d);
  return k;
}

// DER integers vary in length, so r and s are padded to 32 bytes each to give a fixed 64. The
// parser advances the pointer it gets, hence the separate p.
inline Bytes SigToRs(const Bytes& der) {
  const std::uint8_t* p = der.data();
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  Bytes rs = BnToBytes(ECDSA_SIG_get0_r(sig.get()), 32);
  const Bytes s = BnToBytes(ECDSA_SIG_get0_s(sig.get()), 32);
  rs.insert(rs.end(), s.begin(), s.end());
  return rs;
}

// OpenSSL's signature of the 32-byte value e itself, as r || s.
inline Bytes SignDigest(const Sm2Key& key, const Bytes& e) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  EVP_PKEY_sign_init(ctx.get());
  // Ample room: two 256-bit integers take at most 2 + 2 * (2 + 33) = 72 bytes in DER.
  Bytes der(128);
  size_t len = der.size();
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), e.size()) != 1) return {};
  der.resize(len);
  return SigToRs(der);
}

// OpenSSL's signature of SM3(Z || msg) with Z over the given ID.
inline Bytes SignMessage(const Sm2Key& key, const std::string& id, const Bytes& msg) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  PkeyCtx pctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  // The ID has to be set before the digest starts, because Z is hashed ahead of the message.
  EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), static_cast<int>(id.size()));
  // Makes md use this context instead of creating its own; pctx still owns it.
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key.pkey.get());
  Bytes der(128);
  size_t len = der.size();
  if (EVP_DigestSign(md.get(), der.data(), &len, msg.data(), msg.size()) != 1) return {};
  der.resize(len);
  return SigToRs(der);
}

// Below 128 the length is a single byte; above, a first byte tells how many length bytes follow.
// 200 becomes 81 C8 and 300 becomes 82 01 2C. Lengths must stay below 65536.
inline void DerLength(Bytes& out, std::size_t n) {
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
}

// Appends to out, so a SEQUENCE is made by collecting its items in a body first and wrapping that.
inline void DerItem(Bytes& out, std::uint8_t tag, const Bytes& body) {
  out.push_back(tag);
  DerLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// The shortest form DER allows: leading zeros go, but one byte stays for the value 0, and a 00 is
// put in front when the top bit is set, which would mean a negative number. So 00 00 85 becomes 00
// 85. n must be at least 1.
inline Bytes DerInteger(const std::uint8_t* p, std::size_t n) {
  std::size_t skip = 0;
  while (skip + 1 < n && p[skip] == 0) ++skip;
  Bytes v(p + skip, p + n);
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  return v;
}

// OpenSSL decrypts the ASN.1 form SEQUENCE { x, y, C3, C2 }; ours is the
// raw 04 || x || y || C2 || C3.
inline std::optional<Bytes> OpenSslDecrypt(const Sm2Key& key, const Bytes& c1c2c3) {
  // The fixed parts take 1 + 64 + 32 = 97 bytes, so 101 bytes hold a 4-byte message. Shorter input
  // than 97 would wrap the subtraction, so callers must not pass it.
  const std::size_t mlen = c1c2c3.size() - 97;
  Bytes body;
  DerItem(body, 0x02, DerInteger(&c1c2c3[1], 32));
  DerItem(body, 0x02, DerInteger(&c1c2c3[33], 32));
  // C3 is last in our form but comes before C2 in the sequence, so it is taken from the end first.
  DerItem(body, 0x04, Bytes(c1c2c3.end() - 32, c1c2c3.end()));
  DerItem(body, 0x04, Bytes(c1c2c3.begin() + 65, c1c2c3.begin() + 65 + static_cast<long>(mlen)));
  Bytes der;
  DerItem(der, 0x30, body);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  EVP_PKEY_decrypt_init(ctx.get());
  // The plaintext is shorter than the encoding that carries it, so this is room enough.
  Bytes out(der.size());
  size_t len = out.size();
  // nullopt marks a refused ciphertext, distinct from an empty message.
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der.data(), der.size()) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace zdtest
