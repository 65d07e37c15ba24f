// Module start-up, the exported C_* functions and the iC_* entry functions.
#pragma once

#include "common/ModuleSettings.h"
#include "cryptoki.h"

// The entry functions, exported under their C++ (decorated) names.
#define ZD_DECLARE_ENTRY(name, args) CK_EXPORT_SPEC CK_RV i##name args;
CK_PKCS11_FUNCTIONS(ZD_DECLARE_ENTRY)
#undef ZD_DECLARE_ENTRY

// Position of each function in the function lists.
enum FunctionIndex {
#define ZD_INDEX(name, args) IDX_##name,
    CK_PKCS11_FUNCTIONS(ZD_INDEX)
#undef ZD_INDEX
    IDX_COUNT
};
static_assert(IDX_COUNT == CK_FUNCTION_COUNT);


// True once start-up has readied the exported function.
bool FunctionReady(FunctionIndex idx);

// At start-up: a forked child starts with the library uninitialised.
void RegisterForkHandling();
