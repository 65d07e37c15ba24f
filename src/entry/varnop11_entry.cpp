// Entry functions of the library as a whole, slots and tokens.
#include <cstring>
#include <mutex>
#include <thread>

#include "device/Devlib.h"
#include "entry/EntryLock.h"
#include "core/SessionObj.h"
#include "core/SlotTokenObj.h"
#include "log/Log.h"
#include "entry/varnop11.h"
#include "platform/Platform.h"

namespace {

// Built by the compiler, never written: any thread may read it at any time.
constexpr CK_FUNCTION_LIST kEntryList = {
    {2, 20},
#define ZD_ENTRY(name, args) &i##name,
    CK_PKCS11_FUNCTIONS(ZD_ENTRY)
#undef ZD_ENTRY
};

// C_Initialize and C_Finalize of racing threads run one after the other.
std::mutex g_initLock;

// Fork: no C_Initialize or C_Finalize runs across it, and the library is
// at rest (see CP11libObj::BeforeFork).
void ForkPrepare()
{
    // The same order as in iC_Finalize, which holds g_initLock before it takes the library's lock;
    // the reverse order could deadlock with it. The two handlers that follow the fork undo the
    // steps in reverse.
    g_initLock.lock();
    CP11libObj::BeforeFork();
}

void ForkParent()
{
    CP11libObj::AfterForkInParent();
    g_initLock.unlock();
}

void ForkChild()
{
    // The child's one thread is the copy of the thread that locked g_initLock in ForkPrepare, so
    // it is the one to unlock it. Without this the child's first iC_Initialize would wait for
    // ever.
    CP11libObj::AfterForkInChild();
    g_initLock.unlock();
}

// The failure line "[fn] Op[code]" of an operation, and the code.
CK_RV Failed(const char* fn, const char* op, CK_RV rv, SrcLoc where = SrcLoc::current())
{
    // The default for where is taken at the call, so the line names the step in iC_Initialize that
    // failed and not this helper.
    LogFailure(fn, op, rv, where);
    return rv;
}

}  // namespace

void RegisterForkHandling()
{
    plat::OnFork(ForkPrepare, ForkParent, ForkChild);
}

// Runs three steps on the library object, each only when the one before gave CKR_OK; the first
// failure is logged under the step's name and returned. It uses no EntryLock, since the mutex that
// EntryLock takes is set up by the second step. g_initLock keeps racing callers apart instead.
CK_RV iC_Initialize(CK_VOID_PTR pInitArgs)
{
    static const char* fn = "iC_Initialize";
    P11_IN(fn);
    P11_LOG(LOG_INFO, "[%s] %s (%s:%d)", fn, "VRTQ DOVI V1.0.2 PKCS#11", P11_SRC);
    // Taken before the object is fetched, so that an iC_Finalize in another thread cannot release
    // the instance between GetInstance() and the last step.
    std::lock_guard<std::mutex> guard(g_initLock);
    std::shared_ptr<CP11libObj> lib = CP11libObj::GetInstance();
    if (!lib) {
        P11_LOG(LOG_ERROR, "[%s] pP11lib == NULL (%s:%d)", fn, P11_SRC);
        return CKR_FUNCTION_FAILED;
    }
    // The arguments come before the mutex: in PKCS#11 they can carry the application's own mutex
    // functions, which CreateP11Mutex then has to know. Guarded turns an exception into a return
    // code, for example std::bad_alloc into CKR_HOST_MEMORY.
    CK_RV rv = Guarded([&] { return lib->SetInitArgs(pInitArgs); });
    if (rv != CKR_OK)
        return Failed(fn, "SetInitArgs", rv);
    rv = Guarded([&] { return lib->CreateP11Mutex(); });
    if (rv != CKR_OK)
        return Failed(fn, "CreateP11Mutex", rv);
    rv = lib->CompleteInit();
    if (rv != CKR_OK)
        return Failed(fn, "CompleteInit", rv);
    P11_RETURN(fn);
    return CKR_OK;
}

// Marks the library finalized under its lock, drops the shared instance, then waits for the
// object's last owner to let go. PKCS#11 reserves the argument, so a value other than NULL is
// refused before anything is touched.
CK_RV iC_Finalize(CK_VOID_PTR pReserved)
{
    static const char* fn = "iC_Finalize";
    P11_IN(fn);
    if (pReserved) {
        P11_LOG(LOG_ERROR, "[%s] pReserved != NULL_PTR (%s:%d)", fn, P11_SRC);
        return CKR_ARGUMENTS_BAD;
    }
    // Held until the return, the wait at the end included: an iC_Initialize of another thread
    // starts only when the old object is gone.
    std::lock_guard<std::mutex> guard(g_initLock);
    // A weak pointer can tell when the object dies without keeping it alive itself.
    std::weak_ptr<CP11libObj> finalized;
    {
        // Waits until calls in progress have left; no new one gets in after.
        EntryLock lock(fn);
        if (lock.Result() != CKR_OK)
            return lock.Result();
        lock.Lib()->SetFinalized();
        // The shared pointer that GetInstance() returns is a temporary and ends with this
        // statement; kept in a variable that lives on, it would make the wait below endless.
        finalized = CP11libObj::GetInstance();
    }
    // Has to stay outside the block above. The EntryLock there owns a reference to the object and
    // unlocks its mutex on leaving, and both must be done before this thread waits for the object
    // to expire.
    CP11libObj::ReleaseInstance();
    // A call that took the object just before is on its way out; the object
    // (sessions, devices, the application's mutex) is gone before we return.
    while (!finalized.expired())
        std::this_thread::yield();
    P11_RETURN(fn);
    return CKR_OK;
}

CK_RV iC_GetInfo(CK_INFO_PTR pInfo)
{
    static const char* fn = "iC_GetInfo";
    P11_IN(fn);
    if (!pInfo) {
        P11_LOG(LOG_ERROR, "[%s] pInfo == NULL_PTR (%s:%d)", fn, P11_SRC);
        return CKR_ARGUMENTS_BAD;
    }
    // On the library object DeviceWatch remembers no slot, so GetInfo runs without a check for a
    // lost device and its result is returned as it is.
    return OnLibrary(fn, "GetInfo", [&](CP11libObj& lib, EntryLock&) { return lib.GetInfo(pInfo); });
}

// Hands out the static table without a lock or a library object, so an application can call it
// before C_Initialize, as PKCS#11 asks. The const is cast away only because the standard's type
// has none: the table must not be written.
CK_RV iC_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    static const char* fn = "iC_GetFunctionList";
    P11_IN(fn);
    if (!ppFunctionList) {
        P11_LOG(LOG_ERROR, "[%s] ppFunctionList is NULL (%s:%d)", fn, P11_SRC);
        return CKR_ARGUMENTS_BAD;
    }
    *ppFunctionList = const_cast<CK_FUNCTION_LIST*>(&kEntryList);
    P11_RETURN(fn);
    return CKR_OK;
}

CK_RV iC_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    static const char* fn = "iC_GetSlotList";
    P11_IN(fn);
    // pSlotList may be NULL, which in PKCS#11 asks for the number of slots, so only the count
    // pointer is checked.
    if (!pulCount) {
        P11_LOG(LOG_ERROR, "[%s] pulCount == NULL_PTR (%s:%d)", fn, P11_SRC);
        return CKR_ARGUMENTS_BAD;
    }
    P11_LOG(LOG_INFO, "[%s] tokenPresent(%d) pulCount(%lu) (%s:%d)", fn, tokenPresent, *pulCount,
            P11_SRC);
    return OnLibrary(
        fn, "GetSlotList",
        [&](CP11libObj& lib, EntryLock&) { return lib.GetSlotList(tokenPresent, pSlotList, pulCount); },
        [&] {
            // Runs after the lock is released and only on success. Where CK_SLOT_ID has 8 bytes, a
            // count of 3 gives a dump of 24 bytes.
            P11_HEX(pSlotList, sizeof(CK_SLOT_ID) * *pulCount, "[%s] %s(%d) (%s:%d)", fn,
                    "(unsigned char *)pSlotList", static_cast<int>(sizeof(CK_SLOT_ID) * *pulCount), P11_SRC);
        });
}

// Dumps an output structure after a successful call.
template <typename T>
void DumpInfo(const char* fn, const T* pInfo, SrcLoc where = SrcLoc::current())
{
    // The size comes from the type of pInfo, so one template serves the slot, token and mechanism
    // structures.
    P11_HEX(pInfo, sizeof *pInfo, "[%s] %s(%d) (%s:%d)", fn, "(unsigned char *)pInfo",
            static_cast<int>(sizeof *pInfo), P11_AT(where));
}

CK_RV iC_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    static const char* fn = "iC_GetSlotInfo";
    P11_IN(fn);
    P11_LOG(LOG_INFO, "[%s] slotID(%lu) (%s:%d)", fn, slotID, P11_SRC);
    if (!pInfo)
        return ArgumentsBad(fn);
    return OnSlot(
        fn, slotID, "GetSlotInfo",
        [&](CSlotTokenObj& slot, EntryLock& lock) {
            // Applications poll this to see a key come or go.
            lock.Lib()->RefreshSlotList();
            // The device is asked by its name, while iC_GetMechanismInfo below passes the slot's
            // handle _hDev.
            return slot._pDevlib->GetSlotInfo(slot._DevName, pInfo);
        },
        [&] { DumpInfo(fn, pInfo); });
}

CK_RV iC_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    static const char* fn = "iC_GetTokenInfo";
    P11_IN(fn);
    P11_LOG(LOG_INFO, "[%s] slotID(%lu) (%s:%d)", fn, slotID, P11_SRC);
    if (!pInfo)
        return ArgumentsBad(fn);
    return OnSlot(
        fn, slotID, "GetTokenInfo",
        [&](CSlotTokenObj& slot, EntryLock& lock) {
            // Refreshed before the token is read, and inside the watched work: if the refresh
            // moves the slot's epoch, DeviceWatch::After ends the sessions from before.
            lock.Lib()->RefreshSlotList();
            return slot.GetTokenInfo(pInfo);
        },
        [&] { DumpInfo(fn, pInfo); });
}

CK_RV iC_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                          CK_ULONG_PTR pulCount)
{
    static const char* fn = "iC_GetMechanismList";
    P11_IN(fn);
    if (!pulCount) {
        P11_LOG(LOG_ERROR, "[%s] pulCount == NULL_PTR (%s:%d)", fn, P11_SRC);
        return CKR_ARGUMENTS_BAD;
    }
    P11_LOG(LOG_INFO, "[%s] [in]slotID(%lu) pulCount(%lu) (%s:%d)", fn, slotID, *pulCount, P11_SRC);
    // A NULL pMechanismList is passed on, as PKCS#11 uses it to ask for the count. The [out] line
    // is written only on success, so it shows the count the slot reported.
    return OnSlot(
        fn, slotID, "GetMechanismList",
        [&](CSlotTokenObj& slot, EntryLock&) { return slot.GetMechanismList(pMechanismList, pulCount); },
        [&] { P11_LOG(LOG_TRACE, "[%s] [out]pulCount(%lu) (%s:%d)", fn, *pulCount, P11_SRC); });
}

CK_RV iC_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    static const char* fn = "iC_GetMechanismInfo";
    P11_IN(fn);
    P11_LOG(LOG_INFO, "[%s] slotID(%lu) type(%lu) (%s:%d)", fn, slotID, type, P11_SRC);
    if (!pInfo)
        return ArgumentsBad(fn);
    return OnSlot(
        fn, slotID, "GetMechInfo",
        [&](CSlotTokenObj& slot, EntryLock&) {
            // The device is asked only for a mechanism the slot lists.
            CK_RV rv = slot.CheckMechanism(type);
            // When the check fails its code is the result, pInfo stays as it was, and the log line
            // still says GetMechInfo.
            return rv == CKR_OK ? slot._pDevlib->GetMechInfo(slot._hDev, type, pInfo) : rv;
        },
        [&] { DumpInfo(fn, pInfo); });
}

CK_RV iC_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                   CK_UTF8CHAR_PTR pLabel)
{
    static const char* fn = "iC_InitToken";
    P11_IN(fn);
    // An empty PIN is refused here, while iC_InitPIN and iC_SetPIN leave a length of zero to the
    // session.
    if (!pPin || ulPinLen == 0 || !pLabel)
        return ArgumentsBad(fn);
    // PKCS#11 gives the label as 32 blank-padded bytes without a terminator, so the length is
    // fixed and the caller must supply all 32. The PIN stays out of the log.
    P11_HEX(pLabel, 32, "[%s] %s(%d) (%s:%d)", fn, "pLabel", 32, P11_SRC);
    return OnSlot(fn, slotID, "InitToken", [&](CSlotTokenObj& slot, EntryLock&) {
        return slot.InitToken(pPin, ulPinLen, pLabel);
    });
}

CK_RV iC_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    static const char* fn = "iC_InitPIN";
    P11_IN(fn);
    // Zero is the invalid handle of PKCS#11 and counts as a bad argument. Another unknown handle
    // passes this test and gets CKR_SESSION_HANDLE_INVALID from the lookup.
    if (hSession == 0 || !pPin)
        return ArgumentsBad(fn);
    return OnSession(fn, hSession, "InitPIN",
                     [&](CSessionObj& s, EntryLock&) { return s.InitPIN(pPin, ulPinLen); });
}

CK_RV iC_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    static const char* fn = "iC_SetPIN";
    P11_IN(fn);
    if (hSession == 0 || !pOldPin || !pNewPin)
        return ArgumentsBad(fn);
    // The failure line carries the name of the session method, ModifyPIN, and not that of the
    // entry function.
    return OnSession(fn, hSession, "ModifyPIN", [&](CSessionObj& s, EntryLock&) {
        return s.ModifyPIN(pOldPin, ulOldLen, pNewPin, ulNewLen);
    });
}

CK_RV iC_ModifyTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pLabel)
{
    static const char* fn = "iC_ModifyTokenLabel";
    P11_IN(fn);
    if (!pLabel)
        return ArgumentsBad(fn);
    // The label comes without a length; SetLabel gets the pointer alone.
    return OnSlot(fn, slotID, "ModifyTokenLabel",
                  [&](CSlotTokenObj& slot, EntryLock&) { return slot.SetLabel(pLabel); });
}

// The three functions the library does not support: no argument is looked
// at and no library object is needed.
#define ZD_NOT_SUPPORTED(name, params)          \
    CK_RV i##name params                        \
    {                                           \
        static const char* fn = "i" #name;      \
        P11_IN(fn);                             \
        P11_RETURN(fn);                         \
        return CKR_FUNCTION_NOT_SUPPORTED;      \
    }
// This line defines iC_GetFunctionStatus, with "iC_GetFunctionStatus" as its log name: the macro
// pastes an i before the name for the function and joins the same two as strings for the trace.
// The answer is the same before C_Initialize as after it.
ZD_NOT_SUPPORTED(C_GetFunctionStatus, (CK_SESSION_HANDLE))
ZD_NOT_SUPPORTED(C_CancelFunction, (CK_SESSION_HANDLE))
ZD_NOT_SUPPORTED(C_WaitForSlotEvent, (CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR))
#undef ZD_NOT_SUPPORTED
