// Session and object handles.
#pragma once

#include <atomic>

#include "cryptoki.h"

// Each family of handles counts up from 1 for the life of the process, so a
// handle is never handed out twice: a stale handle finds nothing instead of
// reaching whatever took its place. Addresses never reach the caller.
template <class Family>
CK_ULONG NextHandle()
{
    static std::atomic<CK_ULONG> last{0};
    CK_ULONG h;
    do
        h = last.fetch_add(1, std::memory_order_relaxed) + 1;
    while (h == CK_INVALID_HANDLE);  // only after the 32-bit counter wraps
    return h;
}
