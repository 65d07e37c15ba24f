// The start of the small clients: the module loaded, the library
// initialised and a read/write session on the first slot with a token; all
// of it undone when the client goes.
#pragma once

#include <dlfcn.h>

#include <cstdio>

#include "cryptoki.h"

class P11Client {
public:
    explicit P11Client(const char* prog) : _prog(prog) {}
    ~P11Client()
    {
        if (_s)
            _f->C_CloseSession(_s);
        if (_initialized)
            _f->C_Finalize(nullptr);
        if (_lib)
            dlclose(_lib);
    }
    P11Client(const P11Client&) = delete;
    P11Client& operator=(const P11Client&) = delete;

    // 0, or 1 once the reason is on standard error.
    int Open(const char* module)
    {
        _lib = dlopen(module, RTLD_NOW | RTLD_LOCAL);
        if (!_lib) {
            fprintf(stderr, "%s: %s\n", _prog, dlerror());
            return 1;
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(_lib, "C_GetFunctionList"));
        if (!get || get(&_f) != CKR_OK)
            return Fail("C_GetFunctionList", CKR_GENERAL_ERROR);
        CK_RV rv = _f->C_Initialize(nullptr);
        if (rv != CKR_OK)
            return Fail("C_Initialize", rv);
        _initialized = true;
        CK_SLOT_ID slots[8];
        CK_ULONG n = 8;
        if ((rv = _f->C_GetSlotList(CK_TRUE, slots, &n)) != CKR_OK || n == 0)
            return Fail("C_GetSlotList (no token)", rv);
        if ((rv = _f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &_s)) != CKR_OK)
            return Fail("C_OpenSession", rv);
        return 0;
    }
    int Fail(const char* what, CK_RV rv) const
    {
        fprintf(stderr, "%s: %s failed: 0x%08lx\n", _prog, what, rv);
        return 1;
    }
    CK_FUNCTION_LIST* f() const { return _f; }
    CK_SESSION_HANDLE session() const { return _s; }

private:
    const char* _prog;
    void* _lib = nullptr;
    CK_FUNCTION_LIST* _f = nullptr;
    bool _initialized = false;
    CK_SESSION_HANDLE _s = 0;
};
