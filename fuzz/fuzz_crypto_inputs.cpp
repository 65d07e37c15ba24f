// Cipher texts and signatures from the input through the module's
// decryption (RSA PKCS#1 v1.5 and SM2 private keys on the simulated key's
// token) and verification (RSA and SM2 public keys, raw and with SHA-256 or
// SM3). A verification answers CKR_OK only for a real signature: the
// module's own signature of the data, unchanged.
//
// Input: operation byte, data length byte, the data, then the cipher text or
// signature (or, when the operation byte's high bit is set, a mask XORed
// onto the module's own signature of the data).
#include <string>
#include <vector>

#include "ModuleFuzz.h"

using fuzz::Check;

namespace {

CK_BBOOL kTrue = CK_TRUE;

struct Pair {
    CK_OBJECT_HANDLE pub = 0, pri = 0;
};

CK_OBJECT_HANDLE FindByLabel(CK_SESSION_HANDLE s, const std::string& label, CK_OBJECT_CLASS cls)
{
    CK_FUNCTION_LIST* p = fuzz::P11();
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    Check(p->C_FindObjectsInit(s, t, 2) == CKR_OK && p->C_FindObjects(s, &h, 1, &n) == CKR_OK &&
              p->C_FindObjectsFinal(s) == CKR_OK && n == 1,
          "a key of the token is not found");
    return h;
}

Pair Keys(CK_SESSION_HANDLE s, const std::string& label)
{
    return {FindByLabel(s, label, CKO_PUBLIC_KEY), FindByLabel(s, label, CKO_PRIVATE_KEY)};
}

void Generate(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE type, const std::string& label)
{
    CK_ULONG bits = 1024;
    CK_MECHANISM mech{type, nullptr, 0};
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &kTrue, 1},
                                     {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                     {CKA_VERIFY, &kTrue, 1},
                                     {CKA_ENCRYPT, &kTrue, 1}};
    if (type == CKM_RSA_PKCS_KEY_PAIR_GEN)
        pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &kTrue, 1},
                          {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                          {CKA_SIGN, &kTrue, 1},
                          {CKA_DECRYPT, &kTrue, 1}};
    CK_OBJECT_HANDLE a = 0, b = 0;
    CK_RV rv = fuzz::P11()->C_GenerateKeyPair(s, &mech, pub.data(), pub.size(), pri, 4, &a, &b);
    if (rv != CKR_OK) {
        fprintf(stderr, "C_GenerateKeyPair(%s): 0x%lx\n", label.c_str(), static_cast<unsigned long>(rv));
        fuzz::Fail("the token's key pair could not be made");
    }
}

// The module's own signature of data; the result of the signing.
CK_RV Sign(CK_SESSION_HANDLE s, CK_MECHANISM* mech, CK_OBJECT_HANDLE key, std::string data, std::string& sig)
{
    CK_FUNCTION_LIST* p = fuzz::P11();
    sig.assign(512, '\0');
    CK_ULONG len = sig.size();
    Check(p->C_SignInit(s, mech, key) == CKR_OK, "C_SignInit failed");
    CK_RV rv = p->C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(),
                         reinterpret_cast<CK_BYTE_PTR>(sig.data()), &len);
    sig.resize(rv == CKR_OK ? len : 0);
    return rv;
}

// Whether a signature is the module's own. Not memcmp or ==: libFuzzer
// takes the operands of those into its dictionary, and an SM2 signature it
// learned that way came back whole in an input that carried no mask, where
// it is real but was taken for a forgery. The accumulated difference
// tells the fuzzer nothing of either.
bool Same(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

CK_SESSION_HANDLE g_session = 0;
Pair g_rsa, g_sm2;

const CK_MECHANISM_TYPE kVerify[] = {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SM2_SIGN_VERIFY,
                                     CKM_SM2_SM3_SIGN_VERIFY};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartModule("crypto", fuzz::Skf::Simulated);
    fuzz::InitSimulatedToken();
    CK_SESSION_HANDLE s = fuzz::OpenUserSession();
    Generate(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "fz-rsa");
    Generate(s, CKM_SM2_KEY_PAIR_GEN, "fz-sm2");
    Check(fuzz::P11()->C_Finalize(nullptr) == CKR_OK, "C_Finalize failed");
    // One session for the whole run: the inputs change nothing on the token,
    // and opening and logging in per input took most of the time.
    g_session = fuzz::OpenUserSession();
    g_rsa = Keys(g_session, "fz-rsa");
    g_sm2 = Keys(g_session, "fz-sm2");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    CK_FUNCTION_LIST* p = fuzz::P11();
    const CK_SESSION_HANDLE s = g_session;
    const Pair rsa = g_rsa, sm2 = g_sm2;
    const uint8_t op = in.U8();
    const std::string msg = in.Bytes(in.U8());
    std::string rest = in.Bytes(1024);
    if (op % 6 < 2) {
        // Decryption of any cipher text.
        const bool isRsa = op % 6 == 0;
        CK_MECHANISM mech{isRsa ? CKM_RSA_PKCS : CKM_SM2_CRYPT, nullptr, 0};
        CK_RV rv = p->C_DecryptInit(s, &mech, isRsa ? rsa.pri : sm2.pri);
        Check(rv == CKR_OK, "C_DecryptInit failed");
        std::string out(in.U8() & 1 ? 0 : 1100, '\0');
        CK_ULONG len = out.size();
        rv = p->C_Decrypt(s, reinterpret_cast<CK_BYTE_PTR>(rest.data()), rest.size(),
                          out.empty() ? nullptr : reinterpret_cast<CK_BYTE_PTR>(out.data()), &len);
        Check(fuzz::DefinedResult(rv), "C_Decrypt answered an undefined result");
        if (rv == CKR_OK && !out.empty())
            Check(len <= out.size() && len <= rest.size(), "a plain text longer than its room or cipher text");
        if (rv == CKR_OK && out.empty()) {
            // A size query leaves the operation active; end it.
            std::string full(len, '\0');
            rv = p->C_Decrypt(s, reinterpret_cast<CK_BYTE_PTR>(rest.data()), rest.size(),
                              reinterpret_cast<CK_BYTE_PTR>(full.data()), &len);
            Check(fuzz::DefinedResult(rv) && (rv != CKR_OK || len <= full.size()), "a plain text past its room");
        }
    } else {
        CK_MECHANISM mech{kVerify[op % 6 - 2], nullptr, 0};
        const bool isRsa = mech.mechanism == CKM_RSA_PKCS || mech.mechanism == CKM_SHA256_RSA_PKCS;
        std::string d = msg;
        if (mech.mechanism == CKM_SM2_SIGN_VERIFY)
            d.resize(32, '\x11');  // a digest
        // The module's own signature, where the input can match it: under a
        // mask, or an RSA signature of the modulus's length (deterministic).
        // Every other input has no way to be real.
        std::string own;
        const bool masked = op & 0x80;
        CK_RV signed_ = CKR_OK;
        if (masked || (isRsa && rest.size() == 128))
            signed_ = Sign(s, &mech, isRsa ? rsa.pri : sm2.pri, d, own);
        // Raw RSA takes 1 to the modulus less 11 bytes (the simulated key
        // refuses empty data); all else signs.
        const bool fits = !(mech.mechanism == CKM_RSA_PKCS && (d.empty() || d.size() > 128 - 11));
        if (signed_ != CKR_OK && fits) {
            fprintf(stderr, "C_Sign: 0x%lx\n", static_cast<unsigned long>(signed_));
            fuzz::Fail("the module's own signature failed");
        }
        std::string sig = rest;
        bool real = false;
        if (masked && signed_ == CKR_OK) {
            // The module's own signature with the input's mask over it.
            sig = own;
            for (size_t i = 0; i < sig.size() && i < rest.size(); ++i)
                sig[i] = static_cast<char>(sig[i] ^ rest[i]);
            real = Same(sig, own);
        } else if (isRsa) {
            real = signed_ == CKR_OK && !own.empty() && Same(sig, own);  // PKCS#1 v1.5 signatures are deterministic
        }
        Check(p->C_VerifyInit(s, &mech, isRsa ? rsa.pub : sm2.pub) == CKR_OK, "C_VerifyInit failed");
        CK_RV rv = p->C_Verify(s, reinterpret_cast<CK_BYTE_PTR>(d.data()), d.size(),
                               reinterpret_cast<CK_BYTE_PTR>(sig.data()), sig.size());
        Check(fuzz::DefinedResult(rv), "C_Verify answered an undefined result");
        if (real)
            Check(rv == CKR_OK, "the module's own signature does not verify");
        else
            Check(rv != CKR_OK, "a signature that is not real verified");
    }
    return 0;
}
