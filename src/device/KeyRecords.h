// The key records that key objects hand to ImportPubKey and ImportPriKey:
// fixed layouts, every number big-endian and right-aligned in its field,
// the bit count a 32-bit value in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
struct RsaPubRecord {
    uint32_t bits;
    uint8_t modulus[256];
    uint8_t publicExponent[256];
};

struct RsaPriRecord {
    uint32_t bits;
    uint8_t modulus[256];
    uint8_t publicExponent[256];
    uint8_t privateExponent[256];
    uint8_t prime1[128];
    uint8_t prime2[128];
    uint8_t exponent1[128];
    uint8_t exponent2[128];
    uint8_t coefficient[128];
};

struct Sm2PubRecord {
    uint32_t bits;
    uint8_t x[32];
    uint8_t y[32];
};

struct Sm2PriRecord {
    uint32_t bits;
    uint8_t d[32];
    uint8_t reserved[64];
};
#pragma pack(pop)

static_assert(sizeof(RsaPubRecord) == 516);
static_assert(offsetof(RsaPubRecord, modulus) == 4 && offsetof(RsaPubRecord, publicExponent) == 260);
static_assert(sizeof(RsaPriRecord) == 1412);
static_assert(offsetof(RsaPriRecord, privateExponent) == 516 && offsetof(RsaPriRecord, prime1) == 772);
static_assert(offsetof(RsaPriRecord, coefficient) == 1284);
static_assert(sizeof(Sm2PubRecord) == 68 && offsetof(Sm2PubRecord, y) == 36);
static_assert(sizeof(Sm2PriRecord) == 100 && offsetof(Sm2PriRecord, d) == 4);

// Puts a big-endian number right-aligned into a field, leading zeros of the
// value dropped; false when it does not fit.
inline bool PutRightAligned(uint8_t* field, size_t width, const uint8_t* value, size_t len)
{
    while (len > 0 && *value == 0) {
        ++value;
        --len;
    }
    if (len > width)
        return false;
    memset(field, 0, width - len);
    if (len)
        memcpy(field + width - len, value, len);
    return true;
}
