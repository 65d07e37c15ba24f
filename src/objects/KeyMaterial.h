// Attributes whose values may be key material: they never reach a log and
// never leave a sensitive key.
#pragma once

#include "cryptoki.h"

inline bool IsKeyMaterialAttribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_SM2_D:
        return true;
    default:
        return false;
    }
}
