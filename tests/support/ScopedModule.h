// The built module loaded for the life of one object and unloaded after it,
// on the configuration the environment names (ZEMO_DOVI_P11_CONF): for tests
// that need a module read its settings afresh, or none loaded across a fork.
#pragma once

#include "ModuleLoader.h"

namespace testsupport {

class ScopedModule {
public:
    ScopedModule() { _list = LoadModule(_handle); }
    ~ScopedModule()
    {
        _list->C_Finalize(nullptr);
        CloseLibrary(_handle);
    }
    ScopedModule(const ScopedModule&) = delete;
    ScopedModule& operator=(const ScopedModule&) = delete;
    CK_FUNCTION_LIST* operator->() const { return _list; }
    CK_FUNCTION_LIST* list() const { return _list; }

private:
    void* _handle = nullptr;
    CK_FUNCTION_LIST* _list = nullptr;
};

}  // namespace testsupport
