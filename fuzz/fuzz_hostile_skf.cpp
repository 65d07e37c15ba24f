// A fixed script of PKCS#11 calls (initialisation, slots, token
// information, a session, login, a search, attribute reads, a signature,
// finalisation) over a hostile SKF library whose every answer (result
// codes, claimed lengths, name lists, DEVINFO, file contents, public-key
// and signature blobs) comes from the input. Nothing may crash or leak, and
// every result is a defined CKR_ value or an SKF code handed on.
#include <string>
#include <vector>

#include "ModuleFuzz.h"

using fuzz::Check;

namespace {

// Errors pass as readily as CKR_OK; only a code that DefinedResult rejects reaches Fail. Callers
// that depend on success therefore still test rv themselves.
void Expect(CK_RV rv)
{
    if (!fuzz::DefinedResult(rv)) {
        char what[64];
        snprintf(what, sizeof what, "an undefined result 0x%lx", static_cast<unsigned long>(rv));
        fuzz::Fail(what);
    }
}

const CK_ATTRIBUTE_TYPE kRead[] = {CKA_CLASS,   CKA_KEY_TYPE, CKA_LABEL,    CKA_ID,       CKA_VALUE,
                                   CKA_MODULUS, CKA_EC_POINT, CKA_SUBJECT, CKA_PUBLIC_EXPONENT};

// Reads each type in kRead by the two-call convention: a null pValue asks for the length, then a
// buffer of that length takes the value. A type that fails is skipped, so the others are still
// tried.
void ReadAttributes(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h)
{
    for (CK_ATTRIBUTE_TYPE type : kRead) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV rv = p->C_GetAttributeValue(s, h, &a, 1);
        Expect(rv);
        // The length can stem from the hostile library, so values over 1 MiB are not fetched;
        // otherwise one claimed length could exhaust memory.
        if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > (1u << 20))
            continue;
        std::string v(a.ulValueLen, '\0');
        a.pValue = v.data();
        Expect(p->C_GetAttributeValue(s, h, &a, 1));
        // The second call overwrites ulValueLen, so the bound is the buffer's own size, not the
        // length answered first.
        Check(a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen <= v.size(),
              "an attribute longer than its buffer");
    }
}

void Sign(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key)
{
    CK_KEY_TYPE kt = 0;
    CK_ATTRIBUTE a{CKA_KEY_TYPE, &kt, sizeof kt};
    if (p->C_GetAttributeValue(s, key, &a, 1) != CKR_OK)
        return;
    // Any key type other than CKK_RSA is tried with the SM2 mechanism; a refusal by C_SignInit
    // just ends the attempt.
    CK_MECHANISM mech{kt == CKK_RSA ? CKM_SHA256_RSA_PKCS : CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    CK_RV rv = p->C_SignInit(s, &mech, key);
    Expect(rv);
    if (rv != CKR_OK)
        return;
    CK_BYTE data[] = "hostile";
    CK_ULONG len = 0;
    // A null signature buffer only asks for the length and keeps the operation active, so the
    // second C_Sign needs no new C_SignInit.
    rv = p->C_Sign(s, data, sizeof data, nullptr, &len);
    Expect(rv);
    if (rv != CKR_OK || len > 4096)
        return;
    std::vector<CK_BYTE> sig(len);
    Expect(p->C_Sign(s, data, sizeof data, sig.data(), &len));
    Check(len <= sig.size(), "a signature longer than its buffer");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartModule("hostile", fuzz::Skf::Hostile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::SetHostileInput(data, size);
    CK_FUNCTION_LIST* p = fuzz::P11();
    CK_RV rv = p->C_Initialize(nullptr);
    Expect(rv);
    if (rv != CKR_OK) {
        // The input belongs to the caller only during this call, so each way out drops the
        // pointer.
        fuzz::SetHostileInput(nullptr, 0);
        return 0;
    }
    CK_ULONG n = 0;
    Expect(rv = p->C_GetSlotList(CK_TRUE, nullptr, &n));
    // Caps the allocation whatever count was claimed: n = 40 gives room for 16, and a refusal for
    // too little room is an accepted result.
    std::vector<CK_SLOT_ID> slots(n < 16 ? n : 16);
    CK_ULONG room = slots.size();
    if (rv == CKR_OK && room) {
        Expect(rv = p->C_GetSlotList(CK_TRUE, slots.data(), &room));
        Check(rv != CKR_OK || room <= slots.size(), "more slots than room");
        slots.resize(rv == CKR_OK ? room : 0);
    }
    // Both slot numbers are asked for whatever the list answered, so absent slots are exercised
    // too.
    for (CK_SLOT_ID id : {CK_SLOT_ID(1), CK_SLOT_ID(2)}) {
        CK_SLOT_INFO si;
        CK_TOKEN_INFO ti;
        Expect(p->C_GetSlotInfo(id, &si));
        Expect(p->C_GetTokenInfo(id, &ti));
    }
    CK_SESSION_HANDLE s = 0;
    rv = p->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    Expect(rv);
    if (rv == CKR_OK) {
        std::string pin = fuzz::kUserPin;
        // The login may fail; the search and reads then run without it.
        Expect(p->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()));
        rv = p->C_FindObjectsInit(s, nullptr, 0);
        Expect(rv);
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        if (rv == CKR_OK) {
            rv = p->C_FindObjects(s, found, 16, &count);
            Expect(rv);
            Check(rv != CKR_OK || count <= 16, "more objects than room");
            // After a failure the handles in found may be unset, so none is used.
            if (rv != CKR_OK)
                count = 0;
            Expect(p->C_FindObjectsFinal(s));
        }
        for (CK_ULONG i = 0; i < count; ++i) {
            ReadAttributes(p, s, found[i]);
            CK_OBJECT_CLASS cls = 0;
            CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
            if (p->C_GetAttributeValue(s, found[i], &a, 1) == CKR_OK && cls == CKO_PRIVATE_KEY)
                Sign(p, s, found[i]);
        }
        Expect(p->C_Logout(s));
        Expect(p->C_CloseSession(s));
    }
    // Unlike the calls before it, this one must succeed: the next input calls C_Initialize again
    // in the same process.
    Check(p->C_Finalize(nullptr) == CKR_OK, "C_Finalize failed");
    fuzz::SetHostileInput(nullptr, 0);
    return 0;
}
