// PKCS#1 v1.5 type 1 blocks opened with the software RSA public operation,
// with a fixed 1024-bit key.
//
// Input: mode byte; mode 0: the input is the opened block itself (made
// into a signature with the private exponent, so that every block shape is
// reached); mode 1: the input is the signature, of any length. Then the
// room the caller gives (1 byte), then the bytes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "rsa.h"

using fuzz::Check;
using fuzz::Hex;

namespace {

constexpr uint32_t kK = 128;

const char kModulus[] =
    "b5eb44d0386ea9474adddeea9fa214ed5ac931be6354bfc959804e7d02af4c225ab33315a6b2c7f674f2ddaf269eb62d"
    "3e3dbe5068b378bc1f0a10169d98e112ee843258b9e312c7369525c179f150a161aeab0c14af2f0b94aa30d9364d71d5"
    "2c6722bd023cfcf6fa2846d5415a6125ba464667a9f3dabf97fe5ff9f8162271";
const char kPrivate[] =
    "3b76b1c19610a60885b24c6148d8c41a69a886380363fa64a87ac62d1aa98e2b54966ac652fcf15be0125ae01bb1993e"
    "e4af6dfbfe9d5b83b269a9a49ad3140e7c374a45694bbf2d650aeaa79a951ce53965c8999060b8b4a103f57a5a322e4f"
    "18d421fd3646a11f79411143d816b2ebdd8e44085626deddcdd390cf22c1c579";

struct Keys {
    RsaPublicKeyRecord pub{}, priv{};
    RsaPublicKey prepared;
    Keys()
    {
        pub.bits = priv.bits = 1024;
        Hex(kModulus, pub.modulus, sizeof pub.modulus);
        Hex("010001", pub.exponent, sizeof pub.exponent);
        memcpy(priv.modulus, pub.modulus, sizeof pub.modulus);
        Hex(kPrivate, priv.exponent, sizeof priv.exponent);
        Check(RSA_PreparePublicKey(&prepared, &pub) == 0, "the fixed key");
    }
};

// What a type 1 block holds, or nothing when it is not one: 00 01, at least
// eight FF, 00, at least one data byte.
bool Unpad(const uint8_t* b, size_t k, std::vector<uint8_t>& data)
{
    if (k < 12 || b[0] != 0 || b[1] != 1)
        return false;
    size_t i = 2;
    while (i < k && b[i] == 0xFF)
        ++i;
    if (i - 2 < 8 || i >= k - 1 || b[i] != 0)
        return false;
    data.assign(b + i + 1, b + k);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Keys keys;
    if (size < 2)
        return 0;
    const int mode = data[0] & 1;
    const uint32_t room = data[1];
    data += 2;
    size -= 2;
    std::vector<uint8_t> sig;
    uint8_t block[kK];
    bool knownBlock = false;
    if (mode == 0) {
        // A short input stands for the block's end: a signature's data is
        // at the end, and the padding in front is what most inputs try.
        memset(block, 0xFF, kK);
        block[0] = 0x00;
        block[1] = 0x01;
        size_t n = std::min<size_t>(size, kK);
        memcpy(block + kK - n, data, n);
        // Only blocks below the modulus make a signature.
        if (memcmp(block, keys.pub.modulus + sizeof keys.pub.modulus - kK, kK) >= 0)
            return 0;
        sig.resize(kK);
        uint32_t len = kK;
        Check(RSA_PublicBlock(sig.data(), &len, block, kK, &keys.priv) == 0 && len == kK, "signing");
        knownBlock = true;
    } else {
        sig.assign(data, data + size);
    }

    std::vector<uint8_t> out(room + 1, 0xA5), out2(room + 1, 0xA5);
    uint32_t outLen = 0xDEADBEEF, outLen2 = 0xDEADBEEF;
    uint32_t rv = RSA_PublicDecryptWithPKCS(sig.data(), static_cast<uint32_t>(sig.size()), out.data(), room,
                                            &outLen, &keys.pub);
    uint32_t rv2 = RSA_PublicDecryptWithPKCS(sig.data(), static_cast<uint32_t>(sig.size()), out2.data(), room,
                                             &outLen2, &keys.prepared);
    Check(rv == rv2 && outLen == outLen2 && out == out2, "record and prepared key disagree");
    Check(out[room] == 0xA5, "written past the room");
    Check(rv == 0 || rv == 0x401 || rv == 0x406, "an answer outside the documented ones");
    if (sig.size() != kK) {
        Check(rv == 0x406 && outLen == 0xDEADBEEF, "a signature of the wrong length opened");
        return 0;
    }
    // The opened block, from the public operation alone.
    uint8_t opened[kK];
    uint32_t olen = kK;
    uint32_t brv = RSA_PublicBlock(opened, &olen, sig.data(), kK, &keys.pub);
    if (knownBlock)
        Check(brv == 0 && memcmp(opened, block, kK) == 0, "the public operation does not undo the private one");
    if (brv != 0) {
        Check(rv == brv, "a signature the public operation refuses opened");
        return 0;
    }
    std::vector<uint8_t> expect;
    bool valid = Unpad(opened, kK, expect);
    if (!valid) {
        Check(rv == 0x401 && outLen == 0xDEADBEEF, "a malformed block taken");
        return 0;
    }
    Check(outLen == expect.size(), "the data length differs from the block's");
    if (expect.size() > room) {
        Check(rv == 0x406 && std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; }),
              "data that does not fit was written");
        return 0;
    }
    Check(rv == 0 && memcmp(out.data(), expect.data(), expect.size()) == 0, "the data differs from the block's");
    // What was taken pads back to the same block.
    std::vector<uint8_t> again(kK, 0xFF);
    again[0] = 0;
    again[1] = 1;
    again[kK - outLen - 1] = 0;
    memcpy(again.data() + kK - outLen, out.data(), outLen);
    Check(memcmp(again.data(), opened, kK) == 0, "the data pads back to another block");
    return 0;
}
