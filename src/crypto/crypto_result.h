// Result codes of the software cryptography; callers pass them up with bit
// 31 set.
#pragma once

#include <cstdint>

constexpr std::uint32_t kCryptoOk = 0;
// RSA: a value not below the modulus, or a PKCS#1 block failing its checks.
constexpr std::uint32_t kRsaDataInvalid = 0x401;
// RSA: an input length that does not fit the modulus.
constexpr std::uint32_t kRsaLengthInvalid = 0x406;
// SM2: output room too small, or an empty message.
constexpr std::uint32_t kSm2BufferTooSmall = 1003;
// SM2: the signature does not match.
constexpr std::uint32_t kSm2SignatureMismatch = 1005;
// SM2: an invalid public point or a signature value out of range.
constexpr std::uint32_t kSm2Invalid = 1111;
// The operating system's random generator failed; the operation did not run.
constexpr std::uint32_t kCryptoRandomFailed = 0xFFFFFFFFu;
