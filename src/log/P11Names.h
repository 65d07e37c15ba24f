// Names of PKCS#11 codes for the call trace.
#pragma once

#include "cryptoki.h"

// A name by value: the text lives as long as the temporary, which covers
// the log call it is passed to, and no two threads share a buffer.
struct NameText {
    char text[48];
    const char* c_str() const { return text; }
};

NameText ClassName(CK_OBJECT_CLASS value);
NameText AttributeName(CK_ATTRIBUTE_TYPE value);
NameText MechanismName(CK_MECHANISM_TYPE value);
NameText StateName(CK_STATE value);
NameText ResultName(CK_RV value);
