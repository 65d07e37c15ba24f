// p11-session: opens a session on the first token of a PKCS#11 module, logs
// the user in and shows the session information before and after.
//   p11-session MODULE [PIN]   (the PIN may also come from ZD_USER_PIN)
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cryptoki.h"

namespace {

const char* StateText(CK_STATE s)
{
    switch (s) {
    case CKS_RO_PUBLIC_SESSION: return "CKS_RO_PUBLIC_SESSION";
    case CKS_RO_USER_FUNCTIONS: return "CKS_RO_USER_FUNCTIONS";
    case CKS_RW_PUBLIC_SESSION: return "CKS_RW_PUBLIC_SESSION";
    case CKS_RW_USER_FUNCTIONS: return "CKS_RW_USER_FUNCTIONS";
    case CKS_RW_SO_FUNCTIONS: return "CKS_RW_SO_FUNCTIONS";
    default: return "unknown";
    }
}

int Fail(const char* what, CK_RV rv)
{
    fprintf(stderr, "p11-session: %s failed: 0x%08lx\n", what, rv);
    return 1;
}

void Show(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, const char* when)
{
    CK_SESSION_INFO si{};
    if (f->C_GetSessionInfo(h, &si) == CKR_OK)
        printf("%-13s slot %lu, state %s, flags 0x%lx, device error %lu\n", when, si.slotID,
               StateText(si.state), si.flags, si.ulDeviceError);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: p11-session MODULE [PIN]\n");
        return 2;
    }
    const char* envPin = getenv("ZD_USER_PIN");
    std::string pin = argc > 2 ? argv[2] : (envPin ? envPin : "");
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "p11-session: %s\n", dlerror());
        return 1;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (!get || get(&f) != CKR_OK)
        return Fail("C_GetFunctionList", CKR_GENERAL_ERROR);
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK)
        return Fail("C_Initialize", rv);
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    if ((rv = f->C_GetSlotList(CK_TRUE, slots, &n)) != CKR_OK || n == 0)
        return Fail("C_GetSlotList (no token)", rv);
    CK_SESSION_HANDLE h = 0;
    if ((rv = f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h)) != CKR_OK)
        return Fail("C_OpenSession", rv);
    Show(f, h, "opened:");
    int status = 0;
    if (!pin.empty()) {
        rv = f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        if (rv != CKR_OK) {
            status = Fail("C_Login", rv);
        } else {
            Show(f, h, "logged in:");
            f->C_Logout(h);
            Show(f, h, "logged out:");
        }
    }
    f->C_CloseSession(h);
    f->C_Finalize(nullptr);
    dlclose(lib);
    return status;
}
