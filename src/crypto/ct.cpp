/*
 * Backs Declassify with an empty out-of-line call, so values return unchanged.
 */
#include "ct.h"

extern "C" void zd_crypto_declassify(void*, std::size_t) {}
