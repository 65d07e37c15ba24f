// The PKCS#11 side of the module benchmark: loading a module, a token made
// ready with a logged-in user, and the calls timed. The same code drives our
// module and SoftHSM2, so that neither gets a harness of its own.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cryptoki.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// Ends in an exception whose text carries the code in hex, padded to eight digits: 0xa0 reads
// 0x000000a0.
[[noreturn]] inline void Failed(CK_RV rv, const std::string& what)
{
    char code[32];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(rv));
    throw std::runtime_error(what + " failed: " + code);
}

inline void Check(CK_RV rv, const std::string& what)
{
    if (rv != CKR_OK)
        Failed(rv, what);
}

// For the calls timed: the message is built only when the call fails.
inline void Check(CK_RV rv, const char* who, const char* what)
{
    if (rv != CKR_OK)
        Failed(rv, std::string(who) + " " + what);
}

// The PKCS#11 prototypes take non-const pointers, hence the cast. The result borrows from s, which
// must outlive the call, and carries no length.
inline CK_UTF8CHAR_PTR Utf8(const std::string& s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

// A PKCS#11 library loaded and initialised with operating-system locking;
// finalised and unloaded with the object.
class P11Lib {
public:
    explicit P11Lib(const std::string& path)
    {
        // RTLD_LOCAL keeps the symbols of two modules loaded side by side from resolving into each
        // other; RTLD_NOW makes an unresolved symbol fail here and not in the middle of a timing.
        _handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!_handle)
            throw std::runtime_error("dlopen " + path + ": " + dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(_handle, "C_GetFunctionList"));
        // The destructor does not run when the constructor throws, so this path and the
        // C_Initialize one unload the library themselves.
        if (!get || get(&_f) != CKR_OK || !_f) {
            dlclose(_handle);
            throw std::runtime_error("C_GetFunctionList of " + path);
        }
        // Zeroed, so there are no mutex callbacks and the reserved pointer is null; with the flag
        // alone the library uses the system's locks.
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        CK_RV rv = _f->C_Initialize(&args);
        if (rv != CKR_OK) {
            dlclose(_handle);
            Check(rv, "C_Initialize of " + path);
        }
    }
    ~P11Lib()
    {
        // Finalise first: the function list belongs to the library and must not be used after
        // dlclose.
        _f->C_Finalize(nullptr);
        dlclose(_handle);
    }
    P11Lib(const P11Lib&) = delete;
    P11Lib& operator=(const P11Lib&) = delete;
    CK_FUNCTION_LIST* f() const { return _f; }

private:
    void* _handle = nullptr;
    CK_FUNCTION_LIST* _f = nullptr;
};

// A token with its user logged in on a read/write session.
struct Peer {
    std::string name;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE s = 0;
};

// Initialises the token of the first slot that has one, sets the user PIN
// through the officer and logs the user in.
inline Peer ReadyToken(const std::string& name, CK_FUNCTION_LIST* f, const std::string& so, const std::string& user)
{
    Peer p{name, f, 0, 0};
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    // n goes in as the room in entries and comes back as the count. More than 16 slots give
    // CKR_BUFFER_TOO_SMALL, and Check throws.
    Check(f->C_GetSlotList(CK_TRUE, slots, &n), name + " C_GetSlotList");
    if (n == 0)
        throw std::runtime_error(name + ": no slot with a token");
    std::string label = "bench";
    // C_InitToken takes no label length: it reads 32 bytes padded with blanks, here "bench" and 27
    // spaces.
    label.resize(32, ' ');
    Check(f->C_InitToken(slots[0], Utf8(so), so.size(), Utf8(label)), name + " C_InitToken");
    // SoftHSM2 moves an initialised token to a new slot: find it by label.
    n = 16;
    // The first call left its count in n, so the full room is set again: the list may have grown.
    Check(f->C_GetSlotList(CK_TRUE, slots, &n), name + " C_GetSlotList");
    bool found = false;
    for (CK_ULONG i = 0; i < n && !found; ++i) {
        CK_TOKEN_INFO info{};
        // A slot whose info cannot be read is passed over. The whole field is compared, as it has
        // no terminator, and the first match wins.
        if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) &&
            std::string(reinterpret_cast<char*>(info.label), sizeof info.label) == label) {
            p.slot = slots[i];
            found = true;
        }
    }
    if (!found)
        throw std::runtime_error(name + ": the initialised token is not listed");
    Check(f->C_OpenSession(p.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &p.s),
          name + " C_OpenSession");
    // C_InitPIN needs the officer logged in on a read/write session. The login state belongs to
    // the token, so the officer must log out before the user can log in.
    Check(f->C_Login(p.s, CKU_SO, Utf8(so), so.size()), name + " C_Login SO");
    Check(f->C_InitPIN(p.s, Utf8(user), user.size()), name + " C_InitPIN");
    Check(f->C_Logout(p.s), name + " C_Logout");
    // Holds for the application's other sessions on this token too, so Sign and Verify can be
    // given one without a login of its own.
    Check(f->C_Login(p.s, CKU_USER, Utf8(user), user.size()), name + " C_Login user");
    return p;
}

struct KeyPair {
    CK_OBJECT_HANDLE pub = 0, pri = 0;
};

// With token false the keys are session objects, gone when the session closes; with true they stay
// on the token.
inline KeyPair GenerateRsa2048(const Peer& p, bool token)
{
    CK_BBOOL yes = CK_TRUE, tok = token ? CK_TRUE : CK_FALSE;
    CK_ULONG bits = 2048;
    CK_BYTE e[] = {0x01, 0x00, 0x01};
    CK_BYTE id[] = {0x01};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &tok, 1},
                           {CKA_VERIFY, &yes, 1},
                           {CKA_ID, id, sizeof id},
                           {CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, e, sizeof e}};
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &tok, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, id, sizeof id}};
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    KeyPair k;
    Check(p.f->C_GenerateKeyPair(p.s, &mech, pubT, 5, priT, 4, &k.pub, &k.pri), p.name + " RSA-2048 generation");
    return k;
}

// A session carries one signing operation at a time, so s is separate from p.s: callers signing in
// parallel can bring a session each.
inline Bytes Sign(const Peer& p, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data)
{
    CK_MECHANISM mech{type, nullptr, 0};
    Check(p.f->C_SignInit(s, &mech, key), p.name.c_str(), "C_SignInit");
    // Enough for RSA keys up to 4096 bits. len goes in as the room and comes back as the length,
    // 256 for RSA-2048, to which the buffer is cut.
    Bytes sig(512);
    CK_ULONG len = sig.size();
    Check(p.f->C_Sign(s, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len), p.name.c_str(), "C_Sign");
    sig.resize(len);
    return sig;
}

// A signature that does not match ends in an exception, since C_Verify reports it as an error
// code.
inline void Verify(const Peer& p, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
                   const Bytes& data, const Bytes& sig)
{
    CK_MECHANISM mech{type, nullptr, 0};
    Check(p.f->C_VerifyInit(s, &mech, key), p.name.c_str(), "C_VerifyInit");
    Check(p.f->C_Verify(s, const_cast<CK_BYTE*>(data.data()), data.size(), const_cast<CK_BYTE*>(sig.data()),
                        sig.size()),
          p.name.c_str(), "C_Verify");
}

inline void GetInfo(const Peer& p)
{
    CK_INFO info;
    Check(p.f->C_GetInfo(&info), p.name.c_str(), "C_GetInfo");
}

inline void GenerateRandom32(const Peer& p)
{
    CK_BYTE buf[32];
    Check(p.f->C_GenerateRandom(p.s, buf, sizeof buf), p.name.c_str(), "C_GenerateRandom");
}

inline Bytes Attribute(const Peer& p, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
{
    // A null pValue asks for the length alone; the second call fills the buffer, and the last
    // resize follows the length it answers.
    CK_ATTRIBUTE a{type, nullptr, 0};
    Check(p.f->C_GetAttributeValue(p.s, o, &a, 1), p.name + " C_GetAttributeValue");
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    Check(p.f->C_GetAttributeValue(p.s, o, &a, 1), p.name + " C_GetAttributeValue");
    v.resize(a.ulValueLen);
    return v;
}

inline bool HasMechanism(const Peer& p, CK_MECHANISM_TYPE type)
{
    CK_ULONG n = 0;
    Check(p.f->C_GetMechanismList(p.slot, nullptr, &n), p.name + " C_GetMechanismList");
    std::vector<CK_MECHANISM_TYPE> list(n);
    Check(p.f->C_GetMechanismList(p.slot, list.data(), &n), p.name + " C_GetMechanismList");
    for (CK_ULONG i = 0; i < n; ++i)
        if (list[i] == type)
            return true;
    return false;
}

}  // namespace bench
