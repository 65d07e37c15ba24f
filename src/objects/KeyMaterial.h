// Attributes whose values may be key material: they never reach a log and
// never leave a sensitive key. The attribute rules decide which they are.
#pragma once

#include "objects/P11Object.h"

inline bool IsKeyMaterialAttribute(CK_ATTRIBUTE_TYPE type)
{
    return attrrule::IsKeyMaterial(type);
}
