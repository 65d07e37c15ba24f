// What must not depend on the cryptographic back-end the simulator was
// built with: the stored key forms (a device made by one build opens in the
// other) and SM2 cipher texts of any message, checked against OpenSSL.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <cstring>

#include "ossl_check.h"
#include "sim_fixture.h"

namespace skfsim::test {
namespace {

class BackendTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    OpenUserSession();
  }

  ContainerRec& Stored(DeviceRec& d, const char* name) {
    for (auto& c : d.apps.at(0).containers)
      if (c.name == name) return c;
    throw std::runtime_error("no container");
  }
};

Buf Bn(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) <= 0) throw std::runtime_error(param);
  Buf out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

// The RSAPUBLICKEYBLOB image of an OpenSSL key.
Bytes RsaPubImage(EVP_PKEY* key) {
  RSAPUBLICKEYBLOB b{};
  b.AlgID = SGD_RSA;
  b.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
  Buf n = Bn(key, OSSL_PKEY_PARAM_RSA_N), e = Bn(key, OSSL_PKEY_PARAM_RSA_E);
  std::memcpy(b.Modulus + sizeof b.Modulus - n.size(), n.data(), n.size());
  std::memcpy(b.PublicExponent + sizeof b.PublicExponent - e.size(), e.data(), e.size());
  auto* p = reinterpret_cast<const std::uint8_t*>(&b);
  return Bytes(p, p + sizeof b);
}

// Keys made by the library are stored in the forms OpenSSL itself writes:
// the RSAPrivateKey DER re-encodes to the same bytes and agrees with the
// public blob, the SM2 scalar gives the stored point.
TEST_F(BackendTest, StoredKeysAreInOpenSslsOwnForms) {
  HCONTAINER rsa = NewContainer("r"), sm2 = NewContainer("s");
  RSAPUBLICKEYBLOB rpub{};
  ECCPUBLICKEYBLOB epub{};
  for (ULONG bits : {1024u, 1032u}) {
    ASSERT_EQ(SKF_GenRSAKeyPair(rsa, bits, &rpub), SAR_OK) << bits;
    EXPECT_EQ(rpub.BitLen, bits);
    auto dev = LoadState(DeviceDir(root_, kDev));
    ASSERT_TRUE(dev.has_value());
    const KeyPairRec& k = Stored(*dev, "r").sign;
    const unsigned char* p = k.priv.data();
    Key key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(k.priv.size())));
    ASSERT_TRUE(key) << "stored RSA key is not DER OpenSSL reads";
    EXPECT_EQ(p, k.priv.data() + k.priv.size());
    Buf again = RsaDer(key.get());
    EXPECT_EQ(again, Buf(k.priv.begin(), k.priv.end())) << "not the canonical encoding";
    EXPECT_EQ(RsaPubImage(key.get()), k.pub);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(bits));
  }

  ASSERT_EQ(SKF_GenECCKeyPair(sm2, SGD_SM2_1, &epub), SAR_OK);
  auto dev = LoadState(DeviceDir(root_, kDev));
  const KeyPairRec& k = Stored(*dev, "s").sign;
  ASSERT_EQ(k.priv.size(), 32u);
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* q = EC_POINT_new(g);
  BIGNUM* d = BN_bin2bn(k.priv.data(), 32, nullptr);
  ASSERT_EQ(EC_POINT_mul(g, q, d, nullptr, nullptr, nullptr), 1);
  unsigned char oct[65];
  ASSERT_EQ(EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, nullptr), 65u);
  EXPECT_EQ(std::memcmp(oct + 1, epub.XCoordinate + 32, 32), 0);
  EXPECT_EQ(std::memcmp(oct + 33, epub.YCoordinate + 32, 32), 0);
  EXPECT_EQ(std::memcmp(k.pub.data(), &epub, sizeof epub), 0);
  BN_clear_free(d);
  EC_POINT_free(q);
  EC_GROUP_free(g);
}

// A device whose keys another build (or OpenSSL) wrote is served: keys put
// into the state file from OpenSSL sign, and OpenSSL verifies.
TEST_F(BackendTest, KeysWrittenByOpenSslSignOnTheDevice) {
  HCONTAINER rsa = NewContainer("r"), sm2 = NewContainer("s");
  Key rkey = NewRsa(1024), ekey = NewSm2();
  ASSERT_EQ(UpdateDevice(root_, kDev,
                         [&](DeviceRec& d) {
                           ContainerRec& r = Stored(d, "r");
                           Buf der = RsaDer(rkey.get());
                           r.type = SKF_CONTAINER_RSA;
                           r.sign.alg = KeyAlg::Rsa;
                           r.sign.priv.assign(der.begin(), der.end());
                           r.sign.pub = RsaPubImage(rkey.get());
                           ContainerRec& s = Stored(d, "s");
                           Buf field = Sm2PrivateField(ekey.get());
                           ECCPUBLICKEYBLOB pub = Sm2Blob(ekey.get());
                           auto* p = reinterpret_cast<const std::uint8_t*>(&pub);
                           s.type = SKF_CONTAINER_ECC;
                           s.sign.alg = KeyAlg::Sm2;
                           s.sign.priv.assign(field.end() - 32, field.end());
                           s.sign.pub.assign(p, p + sizeof pub);
                           return std::string();
                         }),
            "");

  const Buf data = {0x30, 0x21, 0x00, 0x01, 0x02, 0x03};
  BYTE sig[256];
  ULONG len = sizeof sig;
  ASSERT_EQ(SKF_RSASignData(rsa, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), sig, &len),
            SAR_OK);
  EXPECT_TRUE(VerifyRsaPkcs1(rkey.get(), data, Buf(sig, sig + len)));

  Buf e(32, 0);
  e[0] = 0;  // a digest with leading zero bytes keeps them
  e[1] = 0;
  e[31] = 0x5A;
  ECCSIGNATUREBLOB esig{};
  ASSERT_EQ(SKF_ECCSignData(sm2, e.data(), 32, &esig), SAR_OK);
  EXPECT_TRUE(VerifySm2Digest(ekey.get(), e, esig));
}

// SM2 encryption of messages that start with zero bytes, are one byte or
// none: the cipher text is as long as the message and OpenSSL decrypts it,
// and what OpenSSL encrypted decrypts whole.
TEST_F(BackendTest, Sm2CipherTextsOfAnyMessageInteroperate) {
  Key key = NewSm2();
  ECCPUBLICKEYBLOB pub = Sm2Blob(key.get());
  ECCPRIVATEKEYBLOB priv{};
  priv.BitLen = 256;
  Buf field = Sm2PrivateField(key.get());
  std::memcpy(priv.PrivateKey, field.data(), 64);
  Buf zeros16(16, 0);
  zeros16[15] = 1;
  const Buf cases[] = {{0x00, 0x00, 0x05}, {0x00}, {0x07}, zeros16, Buf(40, 0)};
  for (const Buf& msg : cases) {
    SCOPED_TRACE(msg.size());
    Buf blob(164 + msg.size() + 1);
    auto* cb = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &pub, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), cb),
              SAR_OK);
    ASSERT_EQ(+cb->CipherLen, msg.size());
    EXPECT_EQ(Sm2DecryptBlob(key.get(), *cb), msg);

    Buf theirs = Sm2EncryptToBlob(key.get(), msg);
    Buf out(msg.size() + 1);
    ULONG len = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_ExtECCDecrypt(dev_, &priv, reinterpret_cast<ECCCIPHERBLOB*>(theirs.data()), out.data(), &len),
              SAR_OK);
    out.resize(len);
    EXPECT_EQ(out, msg);
  }
}

}  // namespace
}  // namespace skfsim::test
