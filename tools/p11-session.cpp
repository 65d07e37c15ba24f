// p11-session: opens a session on the first token of a PKCS#11 module, logs
// the user in and shows the session information before and after.
//   p11-session MODULE [PIN]   (the PIN may also come from ZD_USER_PIN)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "P11Client.h"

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
    P11Client c("p11-session");
    if (int status = c.Open(argv[1]))
        return status;
    CK_FUNCTION_LIST* f = c.f();
    CK_SESSION_HANDLE h = c.session();
    Show(f, h, "opened:");
    int status = 0;
    if (!pin.empty()) {
        CK_RV rv = f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        if (rv != CKR_OK) {
            status = c.Fail("C_Login", rv);
        } else {
            Show(f, h, "logged in:");
            f->C_Logout(h);
            Show(f, h, "logged out:");
        }
    }
    return status;
}
