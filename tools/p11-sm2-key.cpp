// p11-sm2-key: makes an SM2 signature key pair on the first token of a
// PKCS#11 module with the vendor mechanism (pkcs11-tool has no way to ask
// for it) unless a public key of that label is there already, and writes
// the public key as a DER SubjectPublicKeyInfo that OpenSSL reads.
//   p11-sm2-key MODULE PIN LABEL ID-HEX OUT.der
// Prints "generated" or "found" and the public key's CKA_ID in hex.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "P11Client.h"

namespace {

using Bytes = std::vector<unsigned char>;

// SEQUENCE { SEQUENCE { id-ecPublicKey, SM2 }, BIT STRING 04 x y }, up to the point.
const unsigned char kSpkiHead[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                   0x02, 0x01, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x82,
                                   0x2d, 0x03, 0x42, 0x00, 0x04};

// Turns each pair of digits into one byte appended to out, so "0a1f" gives 0x0a, 0x1f. Empty or
// odd-length text is refused before anything is stored, but a bad pair further on leaves the
// earlier bytes in out, so use it only after true.
bool FromHex(const char* hex, Bytes& out)
{
    size_t n = strlen(hex);
    if (n == 0 || n % 2)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        out.push_back(static_cast<unsigned char>(strtoul(pair, &end, 16)));
        // strtoul stops at the first character it can't use: for "1g" end rests on the g, not on
        // the closing zero.
        if (*end)
            return false;
    }
    return true;
}

// Asks twice: with a null pValue the module reports only the length, then v is sized to it and the
// second call fills it.
CK_RV GetValue(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t, Bytes& v)
{
    CK_ATTRIBUTE a{t, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(s, o, &a, 1);
    if (rv != CKR_OK)
        return rv;
    v.resize(a.ulValueLen);
    a.pValue = v.data();
    return f->C_GetAttributeValue(s, o, &a, 1);
}

// label and id come by value because the attribute templates need non-const pointers to them.
int Run(const P11Client& c, std::string label, Bytes id, const char* outPath)
{
    CK_FUNCTION_LIST* f = c.f();
    CK_SESSION_HANDLE s = c.session();
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE sm2 = CKK_SM2;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                           {CKA_KEY_TYPE, &sm2, sizeof sm2},
                           {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE pub = 0;
    CK_ULONG count = 0;
    CK_RV rv = f->C_FindObjectsInit(s, find, 3);
    if (rv == CKR_OK)
        rv = f->C_FindObjects(s, &pub, 1, &count);
    // The search is ended even after an error, and rv is left alone so that the first failure is
    // the one reported.
    f->C_FindObjectsFinal(s);
    if (rv != CKR_OK)
        return c.Fail("C_FindObjects", rv);
    const char* what = "found";
    // An existing key is used as it is; the ID given on the command line matters only for a new
    // pair.
    if (count == 0) {
        CK_BBOOL yes = CK_TRUE;
        CK_MECHANISM mech{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        // CKA_TOKEN keeps the pair on the token; without it the keys would go when the session
        // closes.
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_VERIFY, &yes, 1},
                               {CKA_LABEL, label.data(), label.size()},
                               {CKA_ID, id.data(), id.size()}};
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &yes, 1},
                               {CKA_SIGN, &yes, 1},
                               {CKA_LABEL, label.data(), label.size()},
                               {CKA_ID, id.data(), id.size()}};
        CK_OBJECT_HANDLE pri = 0;
        if ((rv = f->C_GenerateKeyPair(s, &mech, pubT, 4, priT, 5, &pub, &pri)) != CKR_OK)
            return c.Fail("C_GenerateKeyPair", rv);
        what = "generated";
    }
    Bytes x, y, objId;
    if ((rv = GetValue(f, s, pub, CKA_SM2_X, x)) != CKR_OK || (rv = GetValue(f, s, pub, CKA_SM2_Y, y)) != CKR_OK)
        return c.Fail("C_GetAttributeValue (the public point)", rv);
    // The lengths in kSpkiHead are fixed, so only 32-byte coordinates fit: 0x42 is 66, one
    // unused-bits byte, the 04 and 64 bytes of point. The whole file is 27 + 64 = 91 bytes.
    if (x.size() != 32 || y.size() != 32)
        return c.Fail("the public point's length", CKR_GENERAL_ERROR);
    if ((rv = GetValue(f, s, pub, CKA_ID, objId)) != CKR_OK)
        return c.Fail("C_GetAttributeValue (CKA_ID)", rv);
    FILE* out = fopen(outPath, "wb");
    if (!out) {
        perror(outPath);
        return 1;
    }
    bool ok = fwrite(kSpkiHead, sizeof kSpkiHead, 1, out) == 1 && fwrite(x.data(), 32, 1, out) == 1 &&
              fwrite(y.data(), 32, 1, out) == 1;
    // fclose comes first in the test so that the file is closed even after a failed write;
    // buffered data may also fail only here.
    if (fclose(out) != 0 || !ok) {
        perror(outPath);
        return 1;
    }
    printf("%s ", what);
    for (unsigned char b : objId)
        printf("%02x", b);
    printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Bytes id;
    if (argc != 6 || !FromHex(argv[4], id)) {
        fprintf(stderr, "usage: p11-sm2-key MODULE PIN LABEL ID-HEX OUT.der\n");
        return 2;
    }
    P11Client c("p11-sm2-key");
    if (int status = c.Open(argv[1]))
        return status;
    std::string pin = argv[2];
    // The login has to precede Run, which creates a private key object on the token.
    CK_RV rv = c.f()->C_Login(c.session(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    if (rv != CKR_OK)
        return c.Fail("C_Login", rv);
    return Run(c, argv[3], id, argv[5]);
}
