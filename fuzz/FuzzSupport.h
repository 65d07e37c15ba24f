// What the fuzz targets share: invariants (a broken one stops the run as a
// crash) and fixed values written in hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

[[noreturn]] inline void Fail(const char* what)
{
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

inline void Check(bool ok, const char* what)
{
    if (!ok)
        Fail(what);
}

// Hex digits as a big-endian number right-aligned in n bytes.
inline void Hex(const char* s, uint8_t* out, size_t n)
{
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    size_t len = strlen(s) / 2;
    Check(len <= n, "a hex value longer than its field");
    memset(out, 0, n);
    for (size_t i = 0; i < len; ++i)
        out[n - len + i] = static_cast<uint8_t>(v(s[2 * i]) << 4 | v(s[2 * i + 1]));
}

}  // namespace fuzz
