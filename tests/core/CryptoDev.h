// A token in memory whose private keys are OpenSSL keys: it signs and
// decrypts as the device does (PKCS#1 v1.5 padding on the device, SM2
// signatures r || s over a 32-byte value, SM2 cipher texts 0x04 x y C2 C3)
// and hashes with OpenSSL. Failures on demand, open hashes counted.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>
#include <string>

#include "StoreDev.h"
#include "sm2_ossl.h"

// Stands in for a device whose RSA and SM2 private keys are held by the test, running the
// cryptography in OpenSSL. A private key call looks up the object's index in rsaKeys, then in
// sm2Keys, computes the result into a local buffer and hands it out through Give. A hash handle is
// an OpenSSL digest context that passes from HashInit through HashUpdate and HashFinal to
// HashRelease, which alone frees it. The keys are borrowed pointers, so they must outlive their
// use here.
class CryptoDev : public StoreDev {
public:
    std::map<uint32_t, EVP_PKEY*> rsaKeys;               // by device index, not owned
    std::map<uint32_t, const zdtest::Sm2Key*> sm2Keys;  // by device index, not owned
    int openHashes = 0;
    // The hash update of this number (counting from 1) fails with failRv.
    int failHashUpdate = 0;
    // Runs on across all hashes and is not reset here: with failHashUpdate at 3, two updates of
    // one hash and the first of the next make that next hash fail.
    int hashUpdates = 0;
    Bytes lastSigned;  // the value of the last PriKeySign

    CK_RV HashInit(DevHandle, CK_MECHANISM_TYPE type, HashHandle& h) override
    {
        const EVP_MD* md = type == CKM_SHA_1 ? EVP_sha1() : type == CKM_SHA256 ? EVP_sha256()
                           : type == CKM_SM3   ? EVP_sm3()
                                               : nullptr;
        if (!md)
            return CKR_MECHANISM_INVALID;
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c, md, nullptr);
        h = c;
        ++openHashes;
        return CKR_OK;
    }
    CK_RV HashUpdate(HashHandle h, CK_BYTE_PTR p, CK_ULONG n) override
    {
        // A failing update is counted too, but its data never reaches the digest, and the context
        // stays open until HashRelease.
        if (++hashUpdates == failHashUpdate)
            return failRv;
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(h), p, n);
        return CKR_OK;
    }
    CK_RV HashFinal(HashHandle h, CK_BYTE_PTR out, CK_ULONG_PTR len) override
    {
        unsigned int n = 0;
        // Finishing leaves the context allocated, so openHashes drops only on release.
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(h), out, &n);
        *len = n;
        return CKR_OK;
    }
    void HashRelease(HashHandle h) override
    {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(h));
        --openHashes;
    }

    CK_RV PriKeySign(DevHandle, const DevObjRef& ref, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                     CK_ULONG_PTR outLen) override
    {
        const uint32_t index = ref.index;
        if (failOn == "PriKeySign")
            return failRv;
        // Recorded after the forced failure but before the key lookup, so a call with an unknown
        // index still replaces it.
        lastSigned.assign(in, in + inLen);
        Bytes sig;
        if (rsaKeys.count(index)) {
            zdtest::PkeyCtx c(EVP_PKEY_CTX_new(rsaKeys[index], nullptr));
            EVP_PKEY_sign_init(c.get());
            EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING);
            size_t n = 512;
            sig.resize(n);
            // No digest is set on the context, so OpenSSL pads the input as it stands; a
            // DigestInfo prefix has to come from the caller.
            if (EVP_PKEY_sign(c.get(), sig.data(), &n, in, inLen) != 1)
                return 0x8000000Bul;
            sig.resize(n);
        } else if (sm2Keys.count(index)) {
            if (inLen != 32)
                return 0x8000000Bul;
            sig = zdtest::SignDigest(*sm2Keys[index], Bytes(in, in + inLen));
        } else {
            return CKR_KEY_HANDLE_INVALID;
        }
        return Give(sig, out, outLen);
    }
    CK_RV PriKeyDec(DevHandle, const DevObjRef& ref, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLen) override
    {
        const uint32_t index = ref.index;
        if (failOn == "PriKeyDec")
            return failRv;
        Bytes plain;
        if (rsaKeys.count(index)) {
            zdtest::PkeyCtx c(EVP_PKEY_CTX_new(rsaKeys[index], nullptr));
            EVP_PKEY_decrypt_init(c.get());
            EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING);
            // Room for a 4096-bit key; n comes back as the real plain text length and trims the
            // buffer.
            size_t n = 512;
            plain.resize(n);
            if (EVP_PKEY_decrypt(c.get(), plain.data(), &n, in, inLen) != 1)
                return 0x8000000Cul;
            plain.resize(n);
        } else if (sm2Keys.count(index)) {
            auto p = zdtest::OpenSslDecrypt(*sm2Keys[index], Bytes(in, in + inLen));
            if (!p)
                return 0x8000000Cul;
            plain = *p;
        } else {
            return CKR_KEY_HANDLE_INVALID;
        }
        return Give(plain, out, outLen);
    }

private:
    static CK_RV Give(const Bytes& v, CK_BYTE_PTR out, CK_ULONG_PTR outLen)
    {
        // A null out only asks for the length. A 64-byte signature offered 10 bytes sets *outLen
        // to 64 and copies nothing.
        if (out && *outLen < v.size()) {
            *outLen = v.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        if (out)
            memcpy(out, v.data(), v.size());
        *outLen = v.size();
        return CKR_OK;
    }
};
