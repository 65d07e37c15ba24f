// Certificates made with OpenSSL for the tests of the object model.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace testcerts {

using Bytes = std::vector<uint8_t>;

// Builds signed X.509 certificates from short specifications and turns OpenSSL objects into DER
// bytes. MakeCert fills a certificate from a CertSpec and signs it with the one key that Key keeps
// for the process; Der and CertDer then encode it. The smart pointers free their objects through
// the OpenSSL function named in their type.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

struct CertSpec {
    const char* name;
    std::string serialHex;  // as BN_hex2bn reads it, "-" for negative
    const char* notBefore;  // ASN1_TIME_set_string: UTCTime or GeneralizedTime
    const char* notAfter;
    const char* subjectCn;
    const char* issuerCn;
};

inline EVP_PKEY* Key()
{
    // Made on the first call and shared afterwards; callers borrow the pointer and must not free
    // it.
    static KeyPtr key(EVP_EC_gen("P-256"));
    return key.get();
}

inline X509Ptr MakeCert(const CertSpec& s)
{
    X509Ptr x(X509_new());
    // Versions are encoded from zero, so 2 means X.509 v3.
    X509_set_version(x.get(), 2);
    // Null makes BN_hex2bn allocate the number, which is freed below.
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, s.serialHex.c_str());
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    ASN1_TIME_set_string(X509_getm_notBefore(x.get()), s.notBefore);
    ASN1_TIME_set_string(X509_getm_notAfter(x.get()), s.notAfter);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(s.subjectCn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(s.issuerCn), -1, -1, 0);
    X509_set_pubkey(x.get(), Key());
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(x.get(), Key(), EVP_sha256());
    return x;
}

template <class T, int (*I2D)(const T*, unsigned char**)>
Bytes Der(const T* v)
{
    // Null makes the encoder allocate the buffer; a negative result gives empty bytes.
    unsigned char* p = nullptr;
    int n = I2D(v, &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

inline Bytes CertDer(const X509* x)
{
    return Der<X509, i2d_X509>(x);
}

}  // namespace testcerts
