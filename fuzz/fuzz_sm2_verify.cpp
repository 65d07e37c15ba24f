// SM2 signature verification in software, on every field back-end, with
// any public point, value and signature.
//
// Input: mode byte; mode 0: bytes folded into a known good signature and
// its value (so that near misses are tried); mode 1: point, value and
// signature all from the input, the signature of any length.
#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "sm2.h"
#include "sm2_point.h"

using fuzz::Check;
using fuzz::Hex;

namespace {

constexpr uint32_t kMismatch = 1005, kInvalid = 1111;

// The example of GM/T 0003: public key, e = SM3(Z || M), r || s.
struct Known {
    SM2PublicKeyRecord pub{256, {}, {}};
    uint8_t e[32], sig[64];
    Known()
    {
        Hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020", pub.x, 32);
        Hex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13", pub.y, 32);
        Hex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640", e, 32);
        Hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"
            "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA",
            sig, 64);
    }
};

// Every back-end that runs on this CPU gives the same answer.
void CheckBackends(const SM2PublicKeyRecord& pub, const uint8_t* e, const uint8_t* sig, uint32_t rv)
{
    for (size_t b = 0; b < zd::crypto::sm2::FieldBackendCount(); ++b)
        if (zd::crypto::sm2::GetFieldBackend(b).runs())
            Check(zd::crypto::sm2::VerifyWith(b, pub, e, sig) == rv, "field back-ends disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Known known;
    if (size < 1)
        return 0;
    const int mode = data[0] & 1;
    ++data;
    --size;
    if (mode == 0) {
        uint8_t e[32], sig[64];
        memcpy(e, known.e, 32);
        memcpy(sig, known.sig, 64);
        for (size_t i = 0; i < size && i < 96; ++i)
            (i < 64 ? sig[i] : e[i - 64]) ^= data[i];
        uint32_t rv = VR_SM2_Verify(&known.pub, e, 32, sig, 64);
        bool same = memcmp(e, known.e, 32) == 0 && memcmp(sig, known.sig, 64) == 0;
        // Nobody here knows the private key: only the example verifies.
        Check((rv == 0) == same, same ? "the known signature fails" : "an altered signature verifies");
        Check(rv == 0 || rv == kMismatch || rv == kInvalid, "an answer outside the documented ones");
        CheckBackends(known.pub, e, sig, rv);
        return 0;
    }
    if (size < 1 + 64 + 32)
        return 0;
    const uint32_t sigLen = data[0];
    SM2PublicKeyRecord pub{256, {}, {}};
    memcpy(pub.x, data + 1, 32);
    memcpy(pub.y, data + 33, 32);
    const uint8_t* e = data + 65;
    std::vector<uint8_t> sig(data + 97, data + size);
    const uint32_t len = std::min<uint32_t>(sigLen, static_cast<uint32_t>(sig.size()));
    uint32_t rv = VR_SM2_Verify(&pub, e, 32, sig.data(), len);
    Check(rv == 0 || rv == kMismatch || rv == kInvalid, "an answer outside the documented ones");
    if (len != 64) {
        Check(rv == kInvalid, "a signature of other than 64 bytes taken");
        return 0;
    }
    CheckBackends(pub, e, sig.data(), rv);
    // The same for the known point: a forgery would show here.
    uint32_t kv = VR_SM2_Verify(&known.pub, e, 32, sig.data(), 64);
    Check(kv != 0 || (memcmp(e, known.e, 32) == 0 && memcmp(sig.data(), known.sig, 64) == 0),
          "a signature of the known key verifies");
    return 0;
}
