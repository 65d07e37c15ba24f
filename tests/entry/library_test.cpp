// The library-level calls through the exported function list.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ModuleLoader.h"

using testsupport::Module;

namespace {

// Loads the PKCS#11 module and checks its library-level behaviour: the function lists it hands
// out, the state changes made by C_Initialize and C_Finalize, and which error wins when several
// could apply. Tests reach the module through its exported function list, and look symbols up by
// name where a table entry must be compared with its export. Each test has its own Module and
// starts with no C_Initialize call made, so a test that needs the library makes that call itself.
// The names below come from the same macro list as the functions, which keeps index i meaning one
// function throughout.
const char* const kExportedNames[] = {
#define NAME(name, args) #name,
    CK_PKCS11_FUNCTIONS(NAME)
#undef NAME
};

// The entry functions' exported names: the C++ names of the Itanium ABI, on
// Windows those MSVC gives them (exports.def).
#ifdef _WIN32
const char kIGetFunctionList[] = "?iC_GetFunctionList@@YAKPAPAUCK_FUNCTION_LIST@@@Z";
// In the MSVC names K is unsigned long and PAX a void pointer in its 32-bit form; a 64-bit build
// would encode pointers differently.
const char kIInitialize[] = "?iC_Initialize@@YAKPAX@Z";
const char kIModifyTokenLabel[] = "?iC_ModifyTokenLabel@@YAKKPAE@Z";
#else
// The encoding carries the parameter types: 18 is the length of iC_GetFunctionList and
// PP16CK_FUNCTION_LIST a pointer to a pointer to that struct. A changed signature therefore
// changes the name, and the symbol lookup has to change with it.
const char kIGetFunctionList[] = "_Z18iC_GetFunctionListPP16CK_FUNCTION_LIST";
const char kIInitialize[] = "_Z13iC_InitializePv";
const char kIModifyTokenLabel[] = "_Z19iC_ModifyTokenLabelmPh";
#endif

void* const* Entries(const CK_FUNCTION_LIST* list)
{
    // Views the struct from C_Initialize onwards as an array, which skips the version field in
    // front. This relies on the function pointers lying one after another without padding and
    // being as wide as void*.
    return reinterpret_cast<void* const*>(&list->C_Initialize);
}

}  // namespace

TEST(FunctionList, ExportedListHoldsTheExportedFunctionsInOrder)
{
    Module m;
    EXPECT_EQ(m->version.major, 2);
    EXPECT_EQ(m->version.minor, 20);
    void* const* entries = Entries(m.list());
    // Compares by position, so two swapped members, or one missing from the middle, show up as
    // mismatches from that index on.
    for (int i = 0; i < CK_FUNCTION_COUNT; ++i)
        EXPECT_EQ(entries[i], m.symbol(kExportedNames[i])) << kExportedNames[i];
    EXPECT_EQ(reinterpret_cast<void*>(m->C_ModifyTokenLabel), m.symbol("C_ModifyTokenLabel"));
    EXPECT_EQ(m->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST(FunctionList, InternalListHoldsTheEntryFunctions)
{
    Module m;
    using GetList = CK_RV (*)(CK_FUNCTION_LIST**);
    auto iGet = reinterpret_cast<GetList>(m.symbol(kIGetFunctionList));
    // Stops here on a missing symbol, because the next line would call through a null pointer.
    ASSERT_NE(iGet, nullptr);
    EXPECT_EQ(iGet(nullptr), CKR_ARGUMENTS_BAD);
    CK_FUNCTION_LIST* internal = nullptr;
    ASSERT_EQ(iGet(&internal), CKR_OK);
    // The two tables must be separate objects; otherwise the comparisons below would only test the
    // exported list again.
    ASSERT_NE(internal, m.list());
    EXPECT_EQ(internal->version.major, 2);
    EXPECT_EQ(internal->version.minor, 20);
    EXPECT_EQ(reinterpret_cast<void*>(internal->C_Initialize), m.symbol(kIInitialize));
    EXPECT_EQ(reinterpret_cast<void*>(internal->C_ModifyTokenLabel),
              m.symbol(kIModifyTokenLabel));
    void* const* entries = Entries(internal);
    for (int i = 0; i < CK_FUNCTION_COUNT; ++i) {
        EXPECT_NE(entries[i], nullptr) << i;
        // An entry equal to the exported symbol would mean the internal list leads back to the
        // exported function instead of the entry function.
        EXPECT_NE(entries[i], m.symbol(kExportedNames[i])) << kExportedNames[i];
    }
    // The entry functions answer like the exported ones, without the trace.
    CK_INFO info;
    EXPECT_EQ(internal->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST(Library, GetInfoIsBlankPaddedAndExact)
{
    Module m;
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    // Fills the struct with a non-blank pattern, so that a byte the call leaves unwritten fails
    // the comparisons instead of passing by luck.
    memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(m->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    // The fields carry no terminating null, so the length 32 is given explicitly. The name has 19
    // characters and needs 13 blanks; the description below has 21 and needs 11.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
              std::string("VARNO KEYWORKS LTD.").append(32 - 19, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
              std::string("Varno PKCS#11 Library").append(32 - 21, ' '));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 0);
    EXPECT_EQ(m->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

// Every call that needs the library, before C_Initialize and after
// C_Finalize, with arguments that pass the checks.
struct GuardedCall {
    const char* name;
    // Runs the call only when invoked, so one table entry can be tried in different library
    // states.
    std::function<CK_RV(CK_FUNCTION_LIST*)> call;
};

// The argument buffers are static because the lambdas use them after this function has returned,
// and without capturing them. Every vector built here shares the same buffers.
std::vector<GuardedCall> GuardedCalls()
{
    static CK_INFO info;
    static CK_SLOT_INFO slotInfo;
    static CK_TOKEN_INFO tokenInfo;
    static CK_MECHANISM_INFO mechInfo;
    static CK_SESSION_INFO sessionInfo;
    static CK_ULONG count;
    static CK_SESSION_HANDLE session;
    static CK_BYTE pin[] = "123456";
    static CK_BYTE label[32];
    static CK_BYTE buf[64];
    static CK_ULONG len;
    static CK_MECHANISM mech = {CKM_SHA_1, nullptr, 0};
    // Handles are 1 rather than 0, since a zero handle is answered with CKR_ARGUMENTS_BAD before
    // the library state is looked at.
    return {
        {"C_Finalize", [](CK_FUNCTION_LIST* f) { return f->C_Finalize(nullptr); }},
        {"C_GetInfo", [](CK_FUNCTION_LIST* f) { return f->C_GetInfo(&info); }},
        {"C_GetSlotList", [](CK_FUNCTION_LIST* f) { return f->C_GetSlotList(CK_FALSE, nullptr, &count); }},
        {"C_GetSlotInfo", [](CK_FUNCTION_LIST* f) { return f->C_GetSlotInfo(1, &slotInfo); }},
        {"C_GetTokenInfo", [](CK_FUNCTION_LIST* f) { return f->C_GetTokenInfo(1, &tokenInfo); }},
        {"C_GetMechanismList",
         [](CK_FUNCTION_LIST* f) { return f->C_GetMechanismList(1, nullptr, &count); }},
        {"C_GetMechanismInfo",
         [](CK_FUNCTION_LIST* f) { return f->C_GetMechanismInfo(1, CKM_SHA_1, &mechInfo); }},
        {"C_InitToken", [](CK_FUNCTION_LIST* f) { return f->C_InitToken(1, pin, 6, label); }},
        {"C_InitPIN", [](CK_FUNCTION_LIST* f) { return f->C_InitPIN(1, pin, 6); }},
        {"C_SetPIN", [](CK_FUNCTION_LIST* f) { return f->C_SetPIN(1, pin, 6, pin, 6); }},
        {"C_ModifyTokenLabel", [](CK_FUNCTION_LIST* f) { return f->C_ModifyTokenLabel(1, label); }},
        {"C_OpenSession",
         [](CK_FUNCTION_LIST* f) { return f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session); }},
        {"C_CloseSession", [](CK_FUNCTION_LIST* f) { return f->C_CloseSession(1); }},
        {"C_CloseAllSessions", [](CK_FUNCTION_LIST* f) { return f->C_CloseAllSessions(1); }},
        {"C_GetSessionInfo", [](CK_FUNCTION_LIST* f) { return f->C_GetSessionInfo(1, &sessionInfo); }},
        {"C_Login", [](CK_FUNCTION_LIST* f) { return f->C_Login(1, CKU_USER, pin, 6); }},
        {"C_Logout", [](CK_FUNCTION_LIST* f) { return f->C_Logout(1); }},
        {"C_DigestInit", [](CK_FUNCTION_LIST* f) { return f->C_DigestInit(1, &mech); }},
        {"C_Digest", [](CK_FUNCTION_LIST* f) { return f->C_Digest(1, buf, 4, buf, &len); }},
        {"C_GenerateRandom", [](CK_FUNCTION_LIST* f) { return f->C_GenerateRandom(1, buf, 8); }},
        {"C_FindObjectsFinal", [](CK_FUNCTION_LIST* f) { return f->C_FindObjectsFinal(1); }},
    };
}

TEST(Library, CallsBeforeInitialiseAndAfterFinaliseAreRefused)
{
    Module m;
    for (const auto& c : GuardedCalls())
        EXPECT_EQ(c.call(m.list()), CKR_CRYPTOKI_NOT_INITIALIZED) << "before: " << c.name;
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(m->C_Finalize(nullptr), CKR_OK);
    // Being finalised must look the same as never having been initialised.
    for (const auto& c : GuardedCalls())
        EXPECT_EQ(c.call(m.list()), CKR_CRYPTOKI_NOT_INITIALIZED) << "after: " << c.name;
}

TEST(Library, ArgumentErrorsComeBeforeTheInitialisationCheck)
{
    Module m;
    CK_BYTE pin[] = "123456";
    CK_BYTE label[32] = {};
    CK_SESSION_INFO info;
    // The calls run while this array is being filled, with the library still uninitialised.
    // CKR_ARGUMENTS_BAD instead of CKR_CRYPTOKI_NOT_INITIALIZED thus proves the order of the
    // checks.
    struct {
        const char* name;
        CK_RV rv;
    } cases[] = {
        {"GetSlotInfo(NULL)", m->C_GetSlotInfo(1, nullptr)},
        {"GetTokenInfo(NULL)", m->C_GetTokenInfo(99, nullptr)},
        {"GetSlotList(NULL count)", m->C_GetSlotList(CK_FALSE, nullptr, nullptr)},
        {"GetMechanismList(NULL count)", m->C_GetMechanismList(1, nullptr, nullptr)},
        {"GetMechanismInfo(NULL)", m->C_GetMechanismInfo(1, CKM_SHA_1, nullptr)},
        {"InitToken(len 0, unknown slot)", m->C_InitToken(99, pin, 0, label)},
        {"InitToken(NULL label)", m->C_InitToken(1, pin, 6, nullptr)},
        {"InitPIN(handle 0)", m->C_InitPIN(0, pin, 6)},
        {"SetPIN(handle 0)", m->C_SetPIN(0, pin, 6, pin, 6)},
        {"SetPIN(NULL new)", m->C_SetPIN(1, pin, 6, nullptr, 6)},
        {"ModifyTokenLabel(NULL)", m->C_ModifyTokenLabel(1, nullptr)},
        {"Finalize(reserved)", m->C_Finalize(pin)},
        {"OpenSession(NULL handle)", m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr)},
        {"GetSessionInfo(handle 0)", m->C_GetSessionInfo(0, &info)},
        {"Login(NULL pin)", m->C_Login(1, CKU_USER, nullptr, 0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rv, CKR_ARGUMENTS_BAD) << c.name;
    // User type 2 is neither CKU_SO (0) nor CKU_USER (1). It has its own error code, which also
    // comes before the initialisation check.
    EXPECT_EQ(m->C_Login(1, 2, pin, 6), CKR_USER_TYPE_INVALID);
}

TEST(Library, UnsupportedFunctionsAnswerTheSameWithOrWithoutInitialisation)
{
    Module m;
    // Round 0 runs uninitialised and ends by initialising, so round 1 repeats the same calls on a
    // live library.
    for (int round = 0; round < 2; ++round) {
        CK_SLOT_ID slot = 0;
        EXPECT_EQ(m->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(m->C_CancelFunction(1), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(m->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        // The null mechanism is not reported as a bad argument: the answer does not depend on the
        // arguments.
        EXPECT_EQ(m->C_DeriveKey(1, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        if (round == 0) {
            ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        }
    }
}

TEST(Library, InitialiseTwiceAndFinaliseTwice)
{
    Module m;
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(m->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // Initialisations are not counted: one finalise ends the library even after two C_Initialize
    // calls, and the refused second call has not disturbed the first.
    EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(m->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // A new initialisation works on a fresh library object.
    EXPECT_EQ(m->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(m->C_GetInfo(&info), CKR_OK);
}

TEST(Slots, WithoutAnSkfLibraryThereAreNoSlots)
{
    Module m({"skflib=/nonexistent/ZEMO_DOVI_GMAPI.so"});
    // An SKF library that cannot be loaded does not make initialisation fail; it only leaves the
    // slot list empty.
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    for (CK_BBOOL present : {CK_FALSE, CK_TRUE}) {
        // Starts from a non-zero value, so the zero expected below must have been written by the
        // call.
        CK_ULONG n = 77;
        ASSERT_EQ(m->C_GetSlotList(present, nullptr, &n), CKR_OK);
        EXPECT_EQ(n, 0u);
        CK_SLOT_ID list[4] = {};
        // With a list buffer the count is also an input, its capacity, and the size query above
        // has just set it to 0.
        n = 4;
        ASSERT_EQ(m->C_GetSlotList(present, list, &n), CKR_OK);
        EXPECT_EQ(n, 0u);
    }
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_MECHANISM_INFO mechInfo;
    CK_ULONG n = 0;
    CK_BYTE label[32] = {};
    // The ul suffixes give all the values one type, which the braced list needs for its type to be
    // deduced.
    for (CK_SLOT_ID id : {0ul, 1ul, 4ul, 5ul}) {
        EXPECT_EQ(m->C_GetSlotInfo(id, &slotInfo), CKR_SLOT_ID_INVALID) << id;
        EXPECT_EQ(m->C_GetTokenInfo(id, &tokenInfo), CKR_SLOT_ID_INVALID) << id;
        EXPECT_EQ(m->C_GetMechanismList(id, nullptr, &n), CKR_SLOT_ID_INVALID) << id;
        EXPECT_EQ(m->C_GetMechanismInfo(id, CKM_SHA_1, &mechInfo), CKR_SLOT_ID_INVALID) << id;
        EXPECT_EQ(m->C_ModifyTokenLabel(id, label), CKR_SLOT_ID_INVALID) << id;
    }
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(m->C_CloseAllSessions(1), CKR_SLOT_ID_INVALID);
    // Calls that take a session handle report the handle, not the slot, as invalid.
    EXPECT_EQ(m->C_CloseSession(12345), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO si;
    EXPECT_EQ(m->C_GetSessionInfo(12345, &si), CKR_SESSION_HANDLE_INVALID);
}
