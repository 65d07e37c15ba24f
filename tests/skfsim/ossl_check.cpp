/*
 * Does with OpenSSL what the simulated device does, so that tests can compare the two
 * independently. Key builders turn SKF blobs into OpenSSL keys and back, and the other functions
 * sign, verify, encrypt, decrypt and hash with them. The recurring work is layout: SKF blobs keep
 * 32-byte SM2 numbers at the end of 64-byte fields, while OpenSSL wants DER or plain octets. Setup
 * failures mostly throw through one helper, whereas a signature that does not verify is returned
 * as false.
 */
#include "ossl_check.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>

namespace skfsim::test {

namespace {

// OpenSSL reports failure as zero or as a negative number, so both throw.
void Check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(what);
}

// Takes over the builder and frees it. The finished key keeps its own copy of the values, so the
// parameters can go as well.
Key FromParams(const char* alg, OSSL_PARAM_BLD* bld, int sel) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
  EVP_PKEY* k = nullptr;
  Check(EVP_PKEY_fromdata_init(ctx), "fromdata_init");
  Check(EVP_PKEY_fromdata(ctx, &k, sel, params), "fromdata");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Key(k);
}

// DER of SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING c }.
Buf Sm2CipherDer(const ECCCIPHERBLOB& b) {
  // Lengths below 128 take one byte; longer ones take 82 and two bytes, so 300 is written as 82 01
  // 2C. Two bytes hold at most 65535.
  auto tlv = [](unsigned char tag, const Buf& v) {
    Buf out{tag};
    if (v.size() < 128) {
      out.push_back(static_cast<unsigned char>(v.size()));
    } else {
      out.push_back(0x82);
      out.push_back(static_cast<unsigned char>(v.size() >> 8));
      out.push_back(static_cast<unsigned char>(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  auto integer = [&](const unsigned char* p) {
    Buf v(p, p + 32);
    while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    // A DER INTEGER is signed, so a leading byte of 80 or more needs a zero in front to stay
    // positive. A full 32-byte coordinate then takes 33 bytes.
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return tlv(0x02, v);
  };
  Buf body = integer(b.XCoordinate + 32);
  Buf y = integer(b.YCoordinate + 32);
  body.insert(body.end(), y.begin(), y.end());
  Buf h = tlv(0x04, Buf(b.HASH, b.HASH + 32));
  body.insert(body.end(), h.begin(), h.end());
  Buf c = tlv(0x04, Buf(b.Cipher, b.Cipher + b.CipherLen));
  body.insert(body.end(), c.begin(), c.end());
  return tlv(0x30, body);
}

}  // namespace

Key Sm2Public(const ECCPUBLICKEYBLOB& blob) {
  // The leading 04 marks an uncompressed point, followed by 32 bytes of X and 32 of Y.
  unsigned char oct[65] = {0x04};
  std::memcpy(oct + 1, blob.XCoordinate + 32, 32);
  std::memcpy(oct + 33, blob.YCoordinate + 32, 32);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct);
  return FromParams("SM2", bld, EVP_PKEY_PUBLIC_KEY);
}

Key RsaPublic(const RSAPUBLICKEYBLOB& blob) {
  std::size_t k = blob.BitLen / 8;
  // The modulus sits at the end of its 256-byte field: with 1024 bits, k is 128 and reading starts
  // at offset 128; with 2048 bits it starts at 0.
  BIGNUM* n = BN_bin2bn(blob.Modulus + 256 - k, static_cast<int>(k), nullptr);
  BIGNUM* e = BN_bin2bn(blob.PublicExponent, 4, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  Key key = FromParams("RSA", bld, EVP_PKEY_PUBLIC_KEY);
  // The builder holds n and e by reference until the parameters are made, so they may be freed
  // only after that call.
  BN_free(n);
  BN_free(e);
  return key;
}

Key NewSm2() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }
Key NewRsa(int bits) { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))); }

ECCPUBLICKEYBLOB Sm2Blob(EVP_PKEY* key) {
  unsigned char oct[65];
  size_t len = 0;
  Check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct, &len), "pub");
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  // Skips the point's format byte. The upper half of each field stays zero from the initialisation
  // above.
  std::memcpy(blob.XCoordinate + 32, oct + 1, 32);
  std::memcpy(blob.YCoordinate + 32, oct + 33, 32);
  return blob;
}

Buf Sm2PrivateField(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  Check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), "priv");
  Buf field(64, 0);
  // Padding to 32 bytes keeps leading zeros, so a short private number still ends at the end of
  // the field.
  BN_bn2binpad(d, field.data() + 32, 32);
  BN_clear_free(d);
  return field;
}

// Expects e to be the finished SM2 digest, since this call hashes nothing itself; the signer's
// identity must already be part of it.
bool VerifySm2Digest(EVP_PKEY* key, const Buf& e, const ECCSIGNATUREBLOB& sig) {
  ECDSA_SIG* s = ECDSA_SIG_new();
  // The signature object takes ownership of both numbers, so freeing it later frees them too.
  ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(s, &der);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) > 0 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(len), e.data(), e.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return ok;
}

ECCSIGNATUREBLOB SignSm2Message(EVP_PKEY* key, const std::string& id, const Buf& msg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  // SM2 hashes the identity and public key ahead of the message, so the identity has to be set
  // before signing is initialised.
  Check(EVP_PKEY_CTX_set1_id(pctx, id.data(), static_cast<int>(id.size())), "set1_id");
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  Check(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key), "sign init");
  // Enough for the longest case: two INTEGERs of 35 bytes with their headers and a 2-byte SEQUENCE
  // header make 72.
  unsigned char der[80];
  size_t len = sizeof der;
  Check(EVP_DigestSign(md, der, &len, msg.data(), msg.size()), "sign");
  EVP_MD_CTX_free(md);
  // Attaching this context to the digest context did not hand it over, so it is freed separately,
  // after its user.
  EVP_PKEY_CTX_free(pctx);
  const unsigned char* p = der;
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  ECCSIGNATUREBLOB blob{};
  BN_bn2binpad(ECDSA_SIG_get0_r(s), blob.r + 32, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), blob.s + 32, 32);
  ECDSA_SIG_free(s);
  return blob;
}

// No digest is named, so data is compared with the unpadded signature content as it stands; a
// caller that wants a DigestInfo must include it in data.
bool VerifyRsaPkcs1(EVP_PKEY* key, const Buf& data, const Buf& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

Buf Sm2EncryptToBlob(EVP_PKEY* key, const Buf& msg) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Check(EVP_PKEY_encrypt_init(ctx), "enc init");
  // The DER adds two numbers, a 32-byte hash and headers to the message, which fits well within
  // 200 bytes.
  Buf der(msg.size() + 200);
  size_t len = der.size();
  Check(EVP_PKEY_encrypt(ctx, der.data(), &len, msg.data(), msg.size()), "encrypt");
  EVP_PKEY_CTX_free(ctx);
  // Parse the DER by hand: SEQUENCE { INTEGER, INTEGER, OCTET STRING, OCTET STRING }.
  std::size_t pos = 0;
  // Reads one element at pos and moves past it. For the SEQUENCE, pos stays at the start of the
  // content so that the next calls read its members. A length byte of 82 means two length bytes
  // follow.
  auto next = [&](unsigned char tag) {
    if (der[pos++] != tag) throw std::runtime_error("bad der");
    std::size_t n = der[pos++];
    if (n & 0x80) {
      std::size_t k = n & 0x7F;
      n = 0;
      while (k--) n = (n << 8) | der[pos++];
    }
    Buf v(der.begin() + static_cast<long>(pos), der.begin() + static_cast<long>(pos + n));
    if (tag != 0x30) pos += n;
    return v;
  };
  next(0x30);
  Buf x = next(0x02), y = next(0x02), h = next(0x04), c = next(0x04);
  // The 164 bytes cover two 64-byte coordinates, the 32-byte hash and the length field; the
  // ciphertext follows directly.
  Buf blob(164 + c.size(), 0);
  auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  auto right = [](unsigned char* field, Buf v) {
    while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
    // Aligns the number to the end of the field: a 33-byte INTEGER has lost its sign byte and
    // starts at 32, while a 31-byte one starts at 33.
    std::memcpy(field + 64 - v.size(), v.data(), v.size());
  };
  right(b->XCoordinate, x);
  right(b->YCoordinate, y);
  std::memcpy(b->HASH, h.data(), 32);
  b->CipherLen = static_cast<ULONG>(c.size());
  std::memcpy(b->Cipher, c.data(), c.size());
  return blob;
}

Buf Sm2DecryptBlob(EVP_PKEY* key, const ECCCIPHERBLOB& blob) {
  Buf der = Sm2CipherDer(blob);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Check(EVP_PKEY_decrypt_init(ctx), "dec init");
  // The plaintext is shorter than the DER around it, so this is room enough; len then gives the
  // real size.
  Buf out(der.size());
  size_t len = out.size();
  Check(EVP_PKEY_decrypt(ctx, out.data(), &len, der.data(), der.size()), "decrypt");
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

Buf RsaEncrypt(EVP_PKEY* key, const Buf& msg) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Check(EVP_PKEY_encrypt_init(ctx), "enc init");
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // Holds one RSA block for keys of up to 4096 bits.
  Buf out(512);
  size_t len = out.size();
  Check(EVP_PKEY_encrypt(ctx, out.data(), &len, msg.data(), msg.size()), "rsa encrypt");
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

Buf RsaDer(EVP_PKEY* key) {
  unsigned char* p = nullptr;
  // With a null pointer OpenSSL allocates the output itself, so it is copied and then released
  // here.
  int len = i2d_PrivateKey(key, &p);
  Buf out(p, p + len);
  OPENSSL_free(p);
  return out;
}

Buf Digest(const char* name, const Buf& data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // Room for the longest common digests, such as SHA-512; the result is cut to the actual length.
  Buf out(64);
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), "digest");
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

// Runs the whole input through one cipher in either direction. An empty iv is passed as null, for
// modes such as ECB. With pad off, a block mode needs whole blocks, or the final step throws.
Buf Cipher(const char* name, bool enc, const Buf& key, const Buf& iv, const Buf& in, bool pad) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!c) throw std::runtime_error(std::string("no cipher ") + name);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Check(EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0, nullptr), "init");
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  // Padding can add up to one block: 20 bytes under a 16-byte block cipher give 16 from the update
  // and 16 from the final step.
  Buf out(in.size() + 32);
  int l1 = 0, l2 = 0;
  Check(EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), static_cast<int>(in.size())), "update");
  Check(EVP_CipherFinal_ex(ctx, out.data() + l1, &l2), "final");
  out.resize(static_cast<std::size_t>(l1 + l2));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

}  // namespace skfsim::test
