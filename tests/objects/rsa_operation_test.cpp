// RSA public-key operations of the key object in software, checked with
// OpenSSL's signatures: the key prepared once serves later operations and is
// made again when the key's values change.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "objects/RSAKey.h"
#include "ossl.h"

namespace {

using zdtest::Bytes;
using zdtest::Pkey;
using zdtest::PkeyCtx;

Bytes Param(const EVP_PKEY* key, const char* name)
{
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(key, name, &v);
    zdtest::Bn owned(v);
    return zdtest::BnToBytes(v, static_cast<size_t>(BN_num_bytes(v)));
}

// An OpenSSL key pair and a PKCS#1 v1.5 signature of data by it.
struct Signer {
    explicit Signer(size_t bits) : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits)) {}
    Bytes Sign(const Bytes& data) const
    {
        PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        EVP_PKEY_sign_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
        size_t len = sig.size();
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, data.data(), data.size()), 1);
        sig.resize(len);
        return sig;
    }
    Pkey key;
};

void SetPublic(CRSAPubKeyObj& obj, const Bytes& n, const Bytes& e)
{
    CK_ATTRIBUTE t[] = {{CKA_MODULUS, const_cast<uint8_t*>(n.data()), n.size()},
                        {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(e.data()), e.size()}};
    ASSERT_EQ(obj.SetAttribute(t, 2), CKR_OK);
}

void SetPublic(CRSAPubKeyObj& obj, const Signer& s)
{
    SetPublic(obj, Param(s.key.get(), OSSL_PKEY_PARAM_RSA_N), Param(s.key.get(), OSSL_PKEY_PARAM_RSA_E));
}

std::unique_ptr<CKeyOperation> StartVerify(const CRSAPubKeyObj& obj, const Bytes& data)
{
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    std::unique_ptr<CKeyOperation> op;
    EXPECT_EQ(obj.NewOperation(CKA_VERIFY, mech, OpDevice{}, op), CKR_OK);
    if (op) {
        EXPECT_EQ(op->Update(data.data(), data.size()), CKR_OK);
    }
    return op;
}

CK_RV Verify(const CRSAPubKeyObj& obj, const Bytes& data, const Bytes& sig)
{
    auto op = StartVerify(obj, data);
    return op ? op->VerifyFinal(sig.data(), sig.size()) : CKR_GENERAL_ERROR;
}

class RsaPublicOperation : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        first_ = std::make_unique<Signer>(2048);
        second_ = std::make_unique<Signer>(2048);
    }
    static void TearDownTestSuite()
    {
        first_.reset();
        second_.reset();
    }
    static std::unique_ptr<Signer> first_, second_;
    const Bytes data_ = Bytes(35, 0x5A);
};

std::unique_ptr<Signer> RsaPublicOperation::first_, RsaPublicOperation::second_;

TEST_F(RsaPublicOperation, KeyPreparedOnceServesLaterOperations)
{
    CRSAPubKeyObj obj;
    SetPublic(obj, *first_);
    const Bytes sig = first_->Sign(data_);
    Bytes changed = sig;
    changed[changed.size() / 2] ^= 0x01;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Verify(obj, data_, sig), CKR_OK) << i;
        EXPECT_EQ(Verify(obj, data_, changed), CKR_SIGNATURE_INVALID) << i;
        EXPECT_EQ(Verify(obj, Bytes(35, 0x5B), sig), CKR_SIGNATURE_INVALID) << i;
    }
}

// A changed modulus reaches the operations started after the change, never
// one already running.
TEST_F(RsaPublicOperation, ChangedKeyIsPreparedAgain)
{
    CRSAPubKeyObj obj;
    SetPublic(obj, *first_);
    const Bytes sig1 = first_->Sign(data_), sig2 = second_->Sign(data_);
    ASSERT_EQ(Verify(obj, data_, sig1), CKR_OK);
    auto running = StartVerify(obj, data_);
    ASSERT_TRUE(running);

    SetPublic(obj, *second_);
    EXPECT_EQ(Verify(obj, data_, sig2), CKR_OK);
    EXPECT_EQ(Verify(obj, data_, sig1), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(running->VerifyFinal(sig1.data(), sig1.size()), CKR_OK);

    SetPublic(obj, *first_);
    EXPECT_EQ(Verify(obj, data_, sig1), CKR_OK);
    EXPECT_EQ(Verify(obj, data_, sig2), CKR_SIGNATURE_INVALID);
}

// A modulus that is no RSA modulus (even) starts, and its signatures fail,
// as before the key was prepared; a valid key after it prepares again.
TEST_F(RsaPublicOperation, KeyThatDoesNotPrepareFailsItsSignatures)
{
    CRSAPubKeyObj obj;
    Bytes n = Param(first_->key.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = Param(first_->key.get(), OSSL_PKEY_PARAM_RSA_E);
    const Bytes sig = first_->Sign(data_);
    SetPublic(obj, *first_);
    ASSERT_EQ(Verify(obj, data_, sig), CKR_OK);
    n.back() &= 0xFE;
    SetPublic(obj, n, e);
    EXPECT_EQ(Verify(obj, data_, sig), CKR_SIGNATURE_INVALID);
    SetPublic(obj, *first_);
    EXPECT_EQ(Verify(obj, data_, sig), CKR_OK);
}

// Sessions on several threads start and finish operations on one key at
// once: they share its prepared form.
TEST_F(RsaPublicOperation, ThreadsShareThePreparedKey)
{
    CRSAPubKeyObj obj;
    SetPublic(obj, *first_);
    const Bytes sig = first_->Sign(data_);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (Verify(obj, data_, sig) != CKR_OK)
                    ++failures;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
