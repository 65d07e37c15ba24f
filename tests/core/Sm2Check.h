// OpenSSL's check of an SM2 signature r || s over SM3(Z(id) || msg).
#pragma once

#include <string>

#include "sm2_ossl.h"

// Splits the 64 bytes into two 32-byte integers, encodes them as the DER that EVP_DigestVerify
// expects, and verifies with the signer's id set. Any other length is false at once.
inline bool OsslSm2Verify(EVP_PKEY* key, const std::string& id, const zdtest::Bytes& msg, const zdtest::Bytes& rs)
{
    if (rs.size() != 64)
        return false;
    std::unique_ptr<ECDSA_SIG, zdtest::EcdsaSigFree> sig(ECDSA_SIG_new());
    // The signature takes over both numbers, hence release().
    ECDSA_SIG_set0(sig.get(), zdtest::BnFromBytes(zdtest::Bytes(rs.begin(), rs.begin() + 32)).release(),
                   zdtest::BnFromBytes(zdtest::Bytes(rs.begin() + 32, rs.end())).release());
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer, freed below.
    int derLen = i2d_ECDSA_SIG(sig.get(), &der);
    // The digest context borrows pctx: it goes first.
    zdtest::PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
    std::unique_ptr<EVP_MD_CTX, zdtest::MdCtxFree> md(EVP_MD_CTX_new());
    // Set before init, because Z(id) is hashed ahead of the message.
    EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), static_cast<int>(id.size()));
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key);
    bool ok = EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLen), msg.data(), msg.size()) == 1;
    OPENSSL_free(der);
    return ok;
}
