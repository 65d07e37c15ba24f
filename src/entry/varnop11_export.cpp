// The exported C_* functions of the library, slots, tokens, sessions and
// objects: each traces its call into the agent log around its entry function.
#include <cstring>

#include "entry/AgentTrace.h"
#include "log/P11Names.h"

using agent::Ptr;

namespace {

// Built by the compiler, never written: any thread may read it at any time.
constexpr CK_FUNCTION_LIST kExportList = {
    {2, 20},
#define ZD_EXPORT(name, args) &name,
    CK_PKCS11_FUNCTIONS(ZD_EXPORT)
#undef ZD_EXPORT
};

}  // namespace

// Expands to several statements, so it must stand at the start of a function body and never under
// a bare if. It declares fn, which FINISH and the trace lines rely on, and logScope, which lives
// until the function returns.
#define FN(name) static const char* fn = #name; LogLevelScope logScope; agent::In(fn, AG_SRC)
// Leaves the enclosing function on any result but CKR_OK, so code after it may rely on success.
// The argument is evaluated twice: pass a variable, not a call, or the operation would run again
// on failure.
#define FINISH(rv) if ((rv) != CKR_OK) return agent::Fail(fn, rv, AG_SRC)

// Does not go through iC_GetFunctionList, because that would hand out the iC_* table. With
// kExportList an application that calls through the list still passes the traced C_* functions.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    FN(C_GetFunctionList);
    if (!ppFunctionList) {
        // This path writes its own message and returns directly, so the usual line from
        // agent::Fail does not appear.
        AGENT_LOG(LOG_ERROR, "[%s] ppFunctionList is NULL (%s:%d)", fn, AG_SRC);
        return CKR_ARGUMENTS_BAD;
    }
    // The interface hands out a non-const pointer; callers only read the list.
    *ppFunctionList = const_cast<CK_FUNCTION_LIST*>(&kExportList);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    FN(C_Initialize);
    // Dumped before the call, so the arguments are in the log even when initialisation fails.
    agent::Dump(fn, "(CK_C_INITIALIZE_ARGS_PTR)pInitArgs", pInitArgs, sizeof(CK_C_INITIALIZE_ARGS),
                AG_SRC);
    // AG_CALL looks up IDX_C_Initialize in the readiness table first. If start-up has not filled
    // that entry, rv is CKR_FUNCTION_FAILED and iC_Initialize is not entered.
    CK_RV rv = AG_CALL(C_Initialize, pInitArgs);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    FN(C_Finalize);
    // pReserved is passed on untraced; iC_Finalize refuses a non-null value with
    // CKR_ARGUMENTS_BAD.
    CK_RV rv = AG_CALL(C_Finalize, pReserved);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    FN(C_GetInfo);
    // AGENT_LOG evaluates its arguments only when the level is enabled, so nothing with a side
    // effect may be placed in them. Only the address is shown here, as the structure is not filled
    // yet.
    AGENT_LOG(LOG_INFO, "[%s] pInfo(%#lx) (%s:%d)", fn, Ptr(pInfo), AG_SRC);
    CK_RV rv = AG_CALL(C_GetInfo, pInfo);
    FINISH(rv);
    // The sizeof takes only the type of *pInfo and does not read through the pointer.
    agent::Dump(fn, "pInfo", pInfo, sizeof *pInfo, AG_SRC);
    if (pInfo) {
        // Both version bytes are printed as plain decimal numbers, so {2, 20} appears as 2.20.
        AGENT_LOG(LOG_INFO, "[%s]    cryptokiVersion: %d.%d (%s:%d)", fn, pInfo->cryptokiVersion.major,
                  pInfo->cryptokiVersion.minor, AG_SRC);
        // The field is padded with blanks and has no terminator, so its size must go along. The
        // returned Text is a temporary that lives until the end of the full expression, long
        // enough for WriteLog; do not keep the c_str() pointer in a variable.
        AGENT_LOG(LOG_INFO, "[%s]     manufacturerID: %s (%s:%d)", fn,
                  agent::Field(pInfo->manufacturerID, sizeof pInfo->manufacturerID).c_str(), AG_SRC);
        AGENT_LOG(LOG_INFO, "[%s] libraryDescription: %s (%s:%d)", fn,
                  agent::Field(pInfo->libraryDescription, sizeof pInfo->libraryDescription).c_str(),
                  AG_SRC);
        AGENT_LOG(LOG_INFO, "[%s]              flags: %#lx (%s:%d)", fn, pInfo->flags, AG_SRC);
        AGENT_LOG(LOG_INFO, "[%s]     libraryVersion: %d.%d (%s:%d)", fn, pInfo->libraryVersion.major,
                  pInfo->libraryVersion.minor, AG_SRC);
    }
    return agent::Ok(fn, AG_SRC);
}

// Used in two ways under PKCS#11: with a null pSlotList to ask for the count, then with a buffer.
// The [in] count is the room the caller offers and the [out] count is what the library reports,
// both read from *pulCount.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    FN(C_GetSlotList);
    AGENT_LOG(LOG_INFO, "[%s] [in]tokenPresent(%d) pSlotList(%#lx) pulCount(%s) (%s:%d)", fn,
              tokenPresent, Ptr(pSlotList), agent::Count(pulCount).c_str(), AG_SRC);
    CK_RV rv = AG_CALL(C_GetSlotList, tokenPresent, pSlotList, pulCount);
    FINISH(rv);
    AGENT_LOG(LOG_INFO, "[%s] [out]pulCount(%s) (%s:%d)", fn, agent::Count(pulCount).c_str(), AG_SRC);
    // The count is turned into bytes: 3 slots with an 8-byte CK_SLOT_ID give a dump of 24 bytes.
    // This relies on FINISH above, as after a failure the count need not match what the buffer
    // holds.
    if (pulCount)
        agent::Dump(fn, "pSlotList", pSlotList, sizeof(CK_SLOT_ID) * *pulCount, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    FN(C_GetSlotInfo);
    AGENT_LOG(LOG_INFO, "[%s] slotID(%lu) (%s:%d)", fn, slotID, AG_SRC);
    // A null pInfo is refused by the entry function with CKR_ARGUMENTS_BAD, so the output lines
    // below are then never reached.
    CK_RV rv = AG_CALL(C_GetSlotInfo, slotID, pInfo);
    FINISH(rv);
    agent::Dump(fn, "pInfo", pInfo, sizeof *pInfo, AG_SRC);
    if (pInfo) {
        // At 64 characters this is the longest text field passed to agent::Field in these
        // functions, and it fits the 80 bytes of Text with its terminator. A longer field would
        // need a larger Text.
        AGENT_LOG(LOG_INFO, "[%s] slotDescription: %s (%s:%d)", fn,
                  agent::Field(pInfo->slotDescription, sizeof pInfo->slotDescription).c_str(), AG_SRC);
        AGENT_LOG(LOG_INFO, "[%s]  manufacturerID: %s (%s:%d)", fn,
                  agent::Field(pInfo->manufacturerID, sizeof pInfo->manufacturerID).c_str(), AG_SRC);
        AGENT_LOG(LOG_INFO, "[%s]           flags: %#lx (%s:%d)", fn, pInfo->flags, AG_SRC);
        AGENT_LOG(LOG_INFO, "[%s] hardwareVersion: %d.%d (%s:%d)", fn, pInfo->hardwareVersion.major,
                  pInfo->hardwareVersion.minor, AG_SRC);
        AGENT_LOG(LOG_INFO, "[%s] firmwareVersion: %d.%d (%s:%d)", fn, pInfo->firmwareVersion.major,
                  pInfo->firmwareVersion.minor, AG_SRC);
    }
    return agent::Ok(fn, AG_SRC);
}

// Traces the structure twice after a success: as raw bytes, then field by field. The text fields
// and versions have their own lines, while the ten numeric limits go through a table.
CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    FN(C_GetTokenInfo);
    AGENT_LOG(LOG_INFO, "[%s] slotID(%lu) (%s:%d)", fn, slotID, AG_SRC);
    CK_RV rv = AG_CALL(C_GetTokenInfo, slotID, pInfo);
    FINISH(rv);
    agent::Dump(fn, "pInfo", pInfo, sizeof *pInfo, AG_SRC);
    // Returns early so that the reference below is never bound to a null pointer.
    if (!pInfo)
        return agent::Ok(fn, AG_SRC);
    const CK_TOKEN_INFO& t = *pInfo;
    AGENT_LOG(LOG_INFO, "[%s]                label: %s (%s:%d)", fn,
              agent::Field(t.label, sizeof t.label).c_str(), AG_SRC);
    AGENT_LOG(LOG_INFO, "[%s]       manufacturerID: %s (%s:%d)", fn,
              agent::Field(t.manufacturerID, sizeof t.manufacturerID).c_str(), AG_SRC);
    AGENT_LOG(LOG_INFO, "[%s]                model: %s (%s:%d)", fn,
              agent::Field(t.model, sizeof t.model).c_str(), AG_SRC);
    AGENT_LOG(LOG_INFO, "[%s]         serialNumber: %s (%s:%d)", fn,
              agent::Field(t.serialNumber, sizeof t.serialNumber).c_str(), AG_SRC);
    AGENT_LOG(LOG_INFO, "[%s]                flags: %#lx (%s:%d)", fn, t.flags, AG_SRC);
    // Pairs each ready-aligned format with its value. The table works because all these fields are
    // CK_ULONG and so share %lu; a field of another type needs its own log call.
    struct {
        const char* format;
        CK_ULONG value;
    } counts[] = {
        {"[%s]    ulMaxSessionCount: %lu (%s:%d)", t.ulMaxSessionCount},
        {"[%s]       ulSessionCount: %lu (%s:%d)", t.ulSessionCount},
        {"[%s]  ulMaxRwSessionCount: %lu (%s:%d)", t.ulMaxRwSessionCount},
        {"[%s]     ulRwSessionCount: %lu (%s:%d)", t.ulRwSessionCount},
        {"[%s]          ulMaxPinLen: %lu (%s:%d)", t.ulMaxPinLen},
        {"[%s]          ulMinPinLen: %lu (%s:%d)", t.ulMinPinLen},
        {"[%s]  ulTotalPublicMemory: %lu (%s:%d)", t.ulTotalPublicMemory},
        {"[%s]   ulFreePublicMemory: %lu (%s:%d)", t.ulFreePublicMemory},
        {"[%s] ulTotalPrivateMemory: %lu (%s:%d)", t.ulTotalPrivateMemory},
        {"[%s]  ulFreePrivateMemory: %lu (%s:%d)", t.ulFreePrivateMemory},
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is not a literal here, so the compiler does not check it against the arguments.
    // Every entry must take exactly fn, the value, the file and the line, in that order. A limit
    // set to CK_UNAVAILABLE_INFORMATION prints as 18446744073709551615 where CK_ULONG has 64 bits.
    for (const auto& c : counts)
        AGENT_LOG(LOG_INFO, c.format, fn, c.value, AG_SRC);
#pragma GCC diagnostic pop
    AGENT_LOG(LOG_INFO, "[%s]      hardwareVersion: %d.%d (%s:%d)", fn, t.hardwareVersion.major,
              t.hardwareVersion.minor, AG_SRC);
    AGENT_LOG(LOG_INFO, "[%s]      firmwareVersion: %d.%d (%s:%d)", fn, t.firmwareVersion.major,
              t.firmwareVersion.minor, AG_SRC);
    // A fixed character field like the label, printed as text and not converted to a time.
    AGENT_LOG(LOG_INFO, "[%s]              utcTime: %s (%s:%d)", fn,
              agent::Field(t.utcTime, sizeof t.utcTime).c_str(), AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

// Follows the same count-then-buffer use as C_GetSlotList, and adds a line with the name of each
// mechanism after the raw dump.
CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount)
{
    FN(C_GetMechanismList);
    AGENT_LOG(LOG_INFO, "[%s] [in]slotID(%lu) pMechanismList(%#lx) pulCount(%s) (%s:%d)", fn, slotID,
              Ptr(pMechanismList), agent::Count(pulCount).c_str(), AG_SRC);
    CK_RV rv = AG_CALL(C_GetMechanismList, slotID, pMechanismList, pulCount);
    FINISH(rv);
    // Written at LOG_TRACE, while the [in] line uses LOG_INFO, so the configured level can show
    // one without the other.
    AGENT_LOG(LOG_TRACE, "[%s] [out]pulCount(%s) (%s:%d)", fn, agent::Count(pulCount).c_str(), AG_SRC);
    if (pulCount) {
        agent::Dump(fn, "pMechanismList", pMechanismList, sizeof(CK_MECHANISM_TYPE) * *pulCount,
                    AG_SRC);
        // The pointer is part of the loop condition because a pure count query succeeds with a
        // count but no array; no names are printed then.
        for (CK_ULONG i = 0; pMechanismList && i < *pulCount; ++i)
            AGENT_LOG(LOG_INFO, "[%s] pMechanismList[%i]: %s(%#lx) (%s:%d)", fn, static_cast<int>(i),
                      MechanismName(pMechanismList[i]).c_str(), pMechanismList[i], AG_SRC);
    }
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    FN(C_GetMechanismInfo);
    // The mechanism is shown by name here, while iC_GetMechanismInfo logs the same type as a
    // number.
    AGENT_LOG(LOG_INFO, "[%s] slotID(%lu) type(%s) (%s:%d)", fn, slotID, MechanismName(type).c_str(),
              AG_SRC);
    CK_RV rv = AG_CALL(C_GetMechanismInfo, slotID, type, pInfo);
    FINISH(rv);
    agent::Dump(fn, "pInfo", pInfo, sizeof *pInfo, AG_SRC);
    if (pInfo) {
        AGENT_LOG(LOG_INFO, "[%s] ulMaxKeySize: %lu (%s:%d)", fn, pInfo->ulMaxKeySize, AG_SRC);
        AGENT_LOG(LOG_INFO, "[%s] ulMinKeySize: %lu (%s:%d)", fn, pInfo->ulMinKeySize, AG_SRC);
        AGENT_LOG(LOG_INFO, "[%s]        flags: %#lx (%s:%d)", fn, pInfo->flags, AG_SRC);
    }
    return agent::Ok(fn, AG_SRC);
}

// The trace holds the slot and the label only. Neither the PIN nor its length is written, and a
// new log line here must keep to that.
CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    FN(C_InitToken);
    AGENT_LOG(LOG_INFO, "[%s] slotID(%lu) (%s:%d)", fn, slotID, AG_SRC);
    // The label is 32 bytes by definition and not a C string, so the dump does not stop at a NUL.
    agent::Dump(fn, "pLabel", pLabel, 32, AG_SRC);
    CK_RV rv = AG_CALL(C_InitToken, slotID, pPin, ulPinLen, pLabel);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    FN(C_InitPIN);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%lu) (%s:%d)", fn, hSession, AG_SRC);
    CK_RV rv = AG_CALL(C_InitPIN, hSession, pPin, ulPinLen);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

// Both PINs go straight to the entry function; the session handle is the only argument traced.
CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    FN(C_SetPIN);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%lu) (%s:%d)", fn, hSession, AG_SRC);
    CK_RV rv = AG_CALL(C_SetPIN, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession)
{
    FN(C_OpenSession);
    // Notify is a function pointer, which does not convert to const void* by itself, hence the
    // reinterpret_cast before Ptr.
    AGENT_LOG(LOG_INFO, "[%s] [in]slotID(%lu) flags(%#lx) pApplication(%#lx) Notify(%#lx) (%s:%d)", fn,
              slotID, flags, Ptr(pApplication), Ptr(reinterpret_cast<const void*>(Notify)), AG_SRC);
    CK_RV rv = AG_CALL(C_OpenSession, slotID, flags, pApplication, Notify, phSession);
    FINISH(rv);
    // The new handle exists only after a success, so it is read below FINISH and not with the [in]
    // values.
    if (phSession)
        AGENT_LOG(LOG_INFO, "[%s] [out]hSession(%#lx) (%s:%d)", fn, *phSession, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

// The functions whose trace is the session handle alone.
#define ZD_SESSION_ONLY(name)                                     \
    CK_RV name(CK_SESSION_HANDLE hSession)                        \
    {                                                             \
        FN(name);                                                 \
        AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) (%s:%d)", fn, hSession, AG_SRC); \
        CK_RV rv = AG_CALL(name, hSession);                       \
        FINISH(rv);                                               \
        return agent::Ok(fn, AG_SRC);                             \
    }
// The name is pasted into the log text, the readiness index and the entry function: C_Logout uses
// IDX_C_Logout and iC_Logout. Since __LINE__ takes the line where the macro is used, the trace
// lines from one such function carry the same line number. C_GetFunctionStatus and
// C_CancelFunction end in the failure line, as their entry functions return
// CKR_FUNCTION_NOT_SUPPORTED.
ZD_SESSION_ONLY(C_CloseSession)
ZD_SESSION_ONLY(C_Logout)
ZD_SESSION_ONLY(C_FindObjectsFinal)
ZD_SESSION_ONLY(C_GetFunctionStatus)
ZD_SESSION_ONLY(C_CancelFunction)
#undef ZD_SESSION_ONLY

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    FN(C_CloseAllSessions);
    // Takes a slot and not a session handle, which is why this function is not made by the macro
    // above.
    AGENT_LOG(LOG_INFO, "[%s] slotID(%lu) (%s:%d)", fn, slotID, AG_SRC);
    CK_RV rv = AG_CALL(C_CloseAllSessions, slotID);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    FN(C_GetSessionInfo);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) (%s:%d)", fn, hSession, AG_SRC);
    CK_RV rv = AG_CALL(C_GetSessionInfo, hSession, pInfo);
    FINISH(rv);
    agent::Dump(fn, "pInfo", pInfo, sizeof *pInfo, AG_SRC);
    if (pInfo) {
        AGENT_LOG(LOG_INFO, "[%s]        slotID: %lu (%s:%d)", fn, pInfo->slotID, AG_SRC);
        // The state is a number in the structure; StateName turns it into text, while the flags
        // and the device error stay in hex.
        AGENT_LOG(LOG_INFO, "[%s]         state: %s (%s:%d)", fn, StateName(pInfo->state).c_str(),
                  AG_SRC);
        AGENT_LOG(LOG_INFO, "[%s]         flags: %#lx (%s:%d)", fn, pInfo->flags, AG_SRC);
        AGENT_LOG(LOG_INFO, "[%s] ulDeviceError: %#lx (%s:%d)", fn, pInfo->ulDeviceError, AG_SRC);
    }
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG_PTR pulOperationStateLen)
{
    FN(C_GetOperationState);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) (%s:%d)", fn, hSession, AG_SRC);
    CK_RV rv = AG_CALL(C_GetOperationState, hSession, pOperationState, pulOperationStateLen);
    FINISH(rv);
    // The length is passed as a pointer, because it is an output that may be null. The false
    // argument means the state bytes are dumped and not just their header.
    agent::Output(fn, "pulOperationStateLen", "pOperationState", pOperationState,
                  pulOperationStateLen, false, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                          CK_OBJECT_HANDLE hAuthenticationKey)
{
    FN(C_SetOperationState);
    AGENT_LOG(LOG_INFO, "[%s] hEncryptionKey(%lu), hAuthenticationKey(%lu) (%s:%d)", fn,
              hEncryptionKey, hAuthenticationKey, AG_SRC);
    // Written before the call, so a state that the library refuses can still be compared with the
    // one C_GetOperationState logged.
    agent::Dump(fn, "pOperationState", pOperationState, ulOperationStateLen, AG_SRC);
    CK_RV rv = AG_CALL(C_SetOperationState, hSession, pOperationState, ulOperationStateLen,
                       hEncryptionKey, hAuthenticationKey);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen)
{
    FN(C_Login);
    // The PIN never reaches the trace.
    AGENT_LOG(LOG_INFO, "[%s] userType(%lu) hSession(%#lx) (%s:%d)", fn, userType, hSession, AG_SRC);
    // Only the user type and the session are traced, so a failed login shows up as its result code
    // alone.
    CK_RV rv = AG_CALL(C_Login, hSession, userType, pPin, ulPinLen);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject)
{
    FN(C_CreateObject);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) (%s:%d)", fn, hSession, AG_SRC);
    // The template is logged with its values before the call, so a template that the library
    // rejects is on record next to the failure line.
    agent::Template(fn, "pTemplate", pTemplate, ulCount, true, AG_SRC);
    CK_RV rv = AG_CALL(C_CreateObject, hSession, pTemplate, ulCount, phObject);
    FINISH(rv);
    // Placed after FINISH, because the handle is meaningful only once the object has been created.
    agent::Handle(fn, "phObject", phObject, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    FN(C_CopyObject);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) (%s:%d)", fn, hSession, AG_SRC);
    // For a copy the template holds only the attributes that are to differ from the source object,
    // so the trace does not show the whole new object.
    agent::Template(fn, "pTemplate", pTemplate, ulCount, true, AG_SRC);
    CK_RV rv = AG_CALL(C_CopyObject, hSession, hObject, pTemplate, ulCount, phNewObject);
    FINISH(rv);
    agent::Handle(fn, "phNewObject", phNewObject, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    FN(C_DestroyObject);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) hObject(%#lx) (%s:%d)", fn, hSession, hObject, AG_SRC);
    CK_RV rv = AG_CALL(C_DestroyObject, hSession, hObject);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    FN(C_GetObjectSize);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) hObject(%#lx) (%s:%d)", fn, hSession, hObject, AG_SRC);
    CK_RV rv = AG_CALL(C_GetObjectSize, hSession, hObject, pulSize);
    FINISH(rv);
    // Tests the pointer itself and writes "null" instead of reading through it.
    if (pulSize)
        AGENT_LOG(LOG_INFO, "[%s] pulSize(%lu) (%s:%d)", fn, *pulSize, AG_SRC);
    else
        AGENT_LOG(LOG_INFO, "[%s] pulSize(null) (%s:%d)", fn, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

// Here the template is output, so it is traced after the call. PKCS#11 lets this call fail in part
// and marks an unreadable attribute with a length of (CK_ULONG)-1; a value dump with such a length
// would run far past the buffer, so values are tied to CKR_OK.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    FN(C_GetAttributeValue);
    AGENT_LOG(LOG_INFO, "[%s] ulCount(%lu) hSession(%#lx) hObject(%#lx) pTemplate(%#lx) (%s:%d)", fn,
              ulCount, hSession, hObject, Ptr(pTemplate), AG_SRC);
    CK_RV rv = AG_CALL(C_GetAttributeValue, hSession, hObject, pTemplate, ulCount);
    // Values only after a success; a failure shows the types alone.
    agent::Template(fn, "pTemplate", pTemplate, ulCount, rv == CKR_OK, AG_SRC);
    // Stands after the template trace, unlike in the other functions, so that a failure still
    // shows which attribute types were asked for.
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    FN(C_SetAttributeValue);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) hObject(%#lx) (%s:%d)", fn, hSession, hObject, AG_SRC);
    // Unlike in C_GetAttributeValue the values are input, so they are complete before the call and
    // can be dumped whatever the result.
    agent::Template(fn, "pTemplate", pTemplate, ulCount, true, AG_SRC);
    CK_RV rv = AG_CALL(C_SetAttributeValue, hSession, hObject, pTemplate, ulCount);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    FN(C_FindObjectsInit);
    // The count is logged because 0 has a meaning of its own: under PKCS#11 an empty template
    // matches all objects the session can see.
    AGENT_LOG(LOG_INFO, "[%s] ulCount(%lu) hSession(%#lx) (%s:%d)", fn, ulCount, hSession, AG_SRC);
    agent::Template(fn, "pTemplate", pTemplate, ulCount, true, AG_SRC);
    CK_RV rv = AG_CALL(C_FindObjectsInit, hSession, pTemplate, ulCount);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

// Returns the next batch of a search begun by C_FindObjectsInit; under PKCS#11 the caller repeats
// it until the count is 0 and then calls C_FindObjectsFinal.
CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    FN(C_FindObjects);
    AGENT_LOG(LOG_INFO, "[%s] [in]hSession(%#lx) phObject(%#lx) ulMaxObjectCount(%lu) (%s:%d)", fn,
              hSession, Ptr(phObject), ulMaxObjectCount, AG_SRC);
    CK_RV rv = AG_CALL(C_FindObjects, hSession, phObject, ulMaxObjectCount, pulObjectCount);
    FINISH(rv);
    AGENT_LOG(LOG_INFO, "[%s] [out]pulObjectCount(%s) (%s:%d)", fn,
              agent::Count(pulObjectCount).c_str(), AG_SRC);
    // Bounded by both the reported count and the caller's room, so the trace cannot read past
    // phObject. With room for 10 and 3 found, it prints phObject[0] to phObject[2].
    for (CK_ULONG i = 0; phObject && pulObjectCount && i < *pulObjectCount && i < ulMaxObjectCount; ++i)
        AGENT_LOG(LOG_INFO, "[%s] phObject[%d][%#lx] (%s:%d)", fn, static_cast<int>(i), phObject[i],
                  AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    FN(C_WaitForSlotEvent);
    AGENT_LOG(LOG_INFO, "[%s] flags(0x%08lx) pSlot(%#lx) pRserved(%#lx) (%s:%d)", fn, flags, Ptr(pSlot),
              Ptr(pReserved), AG_SRC);
    // iC_WaitForSlotEvent looks at none of its arguments and returns CKR_FUNCTION_NOT_SUPPORTED,
    // so the trace ends with the failure line.
    CK_RV rv = AG_CALL(C_WaitForSlotEvent, flags, pSlot, pReserved);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_ModifyTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pLabel)
{
    FN(C_ModifyTokenLabel);
    // Room for 32 characters and a terminator. The initial text stays in place when pLabel is
    // null.
    char label[33] = "(null)";
    if (pLabel) {
        // Up to the first NUL and at most 32 characters.
        size_t n = 0;
        // The bound is tested before the byte is read, so a label of 32 characters without a
        // terminator is never read at index 32.
        while (n < 32 && pLabel[n])
            ++n;
        memcpy(label, pLabel, n);
        // memcpy adds no terminator. A label "Key" gives n = 3 and a NUL at index 3; a full one
        // gives n = 32 and uses the last byte of the array.
        label[n] = '\0';
    }
    AGENT_LOG(LOG_INFO, "[%s] SlotID(%lu) label(%s) (%s:%d)", fn, slotID, label, AG_SRC);
    // The caller's pointer goes on, not the local copy, which serves the log line alone. A null
    // label is thus still refused by the entry function.
    CK_RV rv = AG_CALL(C_ModifyTokenLabel, slotID, pLabel);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}
