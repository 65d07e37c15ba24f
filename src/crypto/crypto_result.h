// Result codes of the software cryptography; callers pass them up with bit
// 31 set.
#pragma once

#include <cstdint>

constexpr std::uint32_t kCryptoOk = 0;
// RSA: a value not below the modulus, a PKCS#1 block failing its checks, or
// a key that is no RSA key (even modulus, exponent even or below 3).
constexpr std::uint32_t kRsaDataInvalid = 0x401;
// RSA: an input length that does not fit the modulus, output room too small
// for the opened data, or a bit length other than the modulus has.
constexpr std::uint32_t kRsaLengthInvalid = 0x406;
// SM2: output room too small, or an empty message.
constexpr std::uint32_t kSm2BufferTooSmall = 1003;
// SM2: the signature does not match.
constexpr std::uint32_t kSm2SignatureMismatch = 1005;
// SM2: an invalid public point, a signature value out of range, or a user
// ID too long for the Z value.
constexpr std::uint32_t kSm2Invalid = 1111;
// The operating system's random generator failed; the operation did not run.
constexpr std::uint32_t kCryptoRandomFailed = 0xFFFFFFFFu;
