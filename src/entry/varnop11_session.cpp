// Entry functions of sessions, objects and cryptography.
#include "entry/EntryLock.h"
#include "core/SessionObj.h"
#include "core/SlotTokenObj.h"
#include "log/Log.h"
#include "log/P11Names.h"
#include "entry/varnop11.h"

namespace {

// A buffer given as NULL while its length says there is data.
bool Missing(const void* p, CK_ULONG len)
{
    // NULL with length 0 is an empty input and passes; NULL with length 5 is missing; a pointer
    // with length 0 passes too.
    return !p && len != 0;
}

// The argument line of the functions that take only a session.
void LogSessionArgument(const char* fn, CK_SESSION_HANDLE hSession, SrcLoc where = SrcLoc::current())
{
    // The handle is printed as a pointer, in the same form as the other lines of this file that
    // show a session, so one session can be followed through the log. The place is that of the
    // calling function.
    P11_LOG(LOG_INFO, "[%s] hSession(%p) (%s:%d)", fn, reinterpret_cast<void*>(hSession), P11_AT(where));
}

// Writes one line with the type name of each attribute. Values are left out, as they can hold key
// material.
void TraceTemplateTypes(const char* fn, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                        SrcLoc where = SrcLoc::current())
{
    // The NULL test stands in the loop condition because iC_FindObjectsInit traces before it
    // checks its arguments: a NULL template with a count of 3 must write nothing here and be
    // refused afterwards.
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i)
        P11_LOG(LOG_INFO, "[%s] pTemplate[%d].type(%s) (%s:%d)", fn, static_cast<int>(i),
                AttributeName(pTemplate[i].type).c_str(), P11_AT(where));
}

// For the calls whose last step may run in software alone: op may leave
// that step in a pending final, which then runs without the library lock
// (calls of other sessions go on meanwhile); the operation is ended under
// the lock again, CKR_SESSION_CLOSED when the session went meanwhile.
template <typename Op>
CK_RV OnSessionPending(const char* fn, CK_SESSION_HANDLE hSession, const char* failName, Op op,
                       SrcLoc where = SrcLoc::current())
{
    // Filled by op under the lock and run without it. Being declared before the lock, it is
    // destroyed after the lock has been released.
    CPendingFinal pending;
    // The lock keeps the library object alive while the final runs, so a
    // C_Finalize of another thread waits for it.
    EntryLock lock(fn, where);
    if (lock.Result() != CKR_OK)
        return lock.Result();
    // For an unknown handle the lookup has already unlocked, logged and set the result, so there
    // is nothing left to do but return it.
    CSessionObj* session = lock.Session(hSession);
    if (!session)
        return lock.Result();
    // Covers the work done under the first lock only. The pending step further down runs in
    // software and is not watched for a lost device.
    DeviceWatch watch(lock, *session);
    CK_RV rv = watch.Run([&] { return op(*session, &pending); });
    // From here until the lookup below the session pointer must not be used: another thread may
    // close the session in the meantime and the object would be gone.
    lock.Unlock();
    // When op failed or left nothing pending, the call is already complete and its result goes
    // straight to Finish, without taking the lock a second time.
    if (rv == CKR_OK && !pending.Empty()) {
        // Guarded because this step runs outside DeviceWatch::Run, which catches the exceptions of
        // the first part. Only what op stored in pending may be used here.
        rv = Guarded([&] { return pending.Run(); });
        // The same EntryLock is used again, so it is still the same library object that is locked.
        // If this fails the lock is not held, and the destructor leaves the mutex alone.
        if (lock.Lock() != CKR_OK)
            return lock.Result();
        // Asks the library directly and not through lock.Session(), which would log and set
        // CKR_SESSION_HANDLE_INVALID. The handle was valid when the call began, so a session gone
        // by now is reported as CKR_SESSION_CLOSED.
        session = lock.Lib()->GetSessionObj(hSession);
        // The result of the final is handed over even when it is a failure, so that the session
        // can end its operation in both cases. What EndPending returns is what the caller gets.
        rv = session ? session->EndPending(pending, rv) : CKR_SESSION_CLOSED;
        lock.Unlock();
    }
    return Finish(fn, failName, rv, NothingMore, where);
}

}  // namespace

// Gives the function its log name as fn, which the macros and calls after it use, and writes the
// entry line. It expands to two statements, so it belongs at the top of a function body and never
// behind an if without braces.
#define ZD_FN(name) static const char* fn = #name; P11_IN(fn)

// Has the slot make the session, gives it to the library and returns its handle. The failure name
// is NULL, so Finish writes no failure line and a refusal by the slot is passed on as a bare code.
CK_RV iC_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                     CK_SESSION_HANDLE_PTR phSession)
{
    ZD_FN(iC_OpenSession);
    P11_LOG(LOG_INFO, "[%s] slotID(%lu) flags(0x%08lx) pApplication(%p) Notify(%p) (%s:%d)", fn, slotID,
            flags, pApplication, reinterpret_cast<void*>(Notify), P11_SRC);
    if (!phSession)
        return ArgumentsBad(fn);
    // Kept outside the work because the success line needs the handle after the session has moved
    // to the library and the lock is gone.
    CK_SESSION_HANDLE h = 0;
    return OnSlot(
        fn, slotID, nullptr,
        [&](CSlotTokenObj& slot, EntryLock& lock) {
            // Owns the session until the library takes it. On an early return or an exception it
            // frees whatever OpenSession has put in it.
            std::unique_ptr<CSessionObj> session;
            CK_RV rv = slot.OpenSession(flags, session);
            if (rv != CKR_OK)
                return rv;
            // These fields and the handle have to be dealt with before the move below, which
            // leaves the local pointer empty.
            session->_pApplication = pApplication;
            session->_Notify = Notify;
            h = session->GetHandle();
            // The library owns the session from here on. The caller's handle is written only after
            // this step: if adding throws, Guarded turns it into an error code and *phSession is
            // left untouched.
            lock.Lib()->AddSessionObj(std::move(session));
            *phSession = h;
            return CKR_OK;
        },
        [&] { P11_LOG(LOG_INFO, "[%s] [out]hSession(%p) (%s:%d)", fn, reinterpret_cast<void*>(h), P11_SRC); });
}

CK_RV iC_CloseSession(CK_SESSION_HANDLE hSession)
{
    ZD_FN(iC_CloseSession);
    LogSessionArgument(fn, hSession);
    if (hSession == 0)
        return ArgumentsBad(fn);
    // The work destroys the very session it was called on, so it leaves that reference unnamed and
    // goes by the handle. What follows it in RunLocked is unaffected, since DeviceWatch keeps the
    // slot's ID and epoch and no pointer to the session.
    return OnSession(fn, hSession, nullptr, [&](CSessionObj&, EntryLock& lock) {
        lock.Lib()->DelSessionObj(hSession);  // the session object goes here
        return CKR_OK;
    });
}

CK_RV iC_CloseAllSessions(CK_SLOT_ID slotID)
{
    ZD_FN(iC_CloseAllSessions);
    P11_LOG(LOG_INFO, "[%s] slotID(%lu) (%s:%d)", fn, slotID, P11_SRC);
    // Slot 0 is a bad argument here; the other slot functions pass it on to the lookup.
    if (slotID == 0)
        return ArgumentsBad(fn);
    return OnSlot(fn, slotID, "CloseAllSession", [&](CSlotTokenObj& slot, EntryLock& lock) {
        // The library's sessions of this slot go first, one handle at a time, so that the slot's
        // own CloseAllSession below runs when they have been removed. A slot without sessions
        // skips the loop and still gets that call.
        for (CK_SESSION_HANDLE h : lock.Lib()->SessionsOfSlot(slotID))
            lock.Lib()->DelSessionObj(h);
        slot.CloseAllSession();
        return CKR_OK;
    });
}

CK_RV iC_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    ZD_FN(iC_GetSessionInfo);
    LogSessionArgument(fn, hSession);
    if (hSession == 0 || !pInfo)
        return ArgumentsBad(fn);
    // The information is copied whole into the caller's structure under the lock. The dump
    // afterwards reads that copy and not the session, which another thread may have closed by
    // then.
    return OnSession(
        fn, hSession, nullptr,
        [&](CSessionObj& s, EntryLock&) {
            *pInfo = s.ReportedInfo();
            return CKR_OK;
        },
        [&] {
            P11_HEX(pInfo, sizeof *pInfo, "[%s] %s(%d) (%s:%d)", fn, "(unsigned char *)pInfo",
                    static_cast<int>(sizeof *pInfo), P11_SRC);
        });
}

CK_RV iC_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                           CK_ULONG_PTR pulOperationStateLen)
{
    ZD_FN(iC_GetOperationState);
    LogSessionArgument(fn, hSession);
    // Arguments are checked although the function is not offered: a NULL buffer gives
    // CKR_ARGUMENTS_BAD, even when the caller only wants the length. The session is not looked up,
    // so an unknown handle other than 0 gets CKR_FUNCTION_NOT_SUPPORTED.
    if (hSession == 0 || !pOperationState || !pulOperationStateLen)
        return ArgumentsBad(fn);
    P11_RETURN(fn);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV iC_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG,
                           CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
{
    ZD_FN(iC_SetOperationState);
    // The length and the two key handles are not looked at, which is why they have no names.
    if (hSession == 0 || !pOperationState)
        return ArgumentsBad(fn);
    P11_LOG(LOG_ERROR, "[%s] ------>CKR_FUNCTION_NOT_SUPPORTED (%s:%d)", fn, P11_SRC);
    P11_RETURN(fn);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Logs a user in through one session and, on success, tells the library to set the state for the
// slot's sessions. The log shows the user type and the session but neither the PIN nor its length.
CK_RV iC_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
               CK_ULONG ulPinLen)
{
    ZD_FN(iC_Login);
    P11_LOG(LOG_INFO, "[%s] userType(%lu) hSession(%p) (%s:%d)", fn, userType,
            reinterpret_cast<void*>(hSession), P11_SRC);
    // PKCS#11 uses a NULL PIN to ask for entry on the token's own keypad. That way of logging in
    // is not offered, so NULL is an argument error.
    if (!pPin) {
        P11_LOG(LOG_INFO, "[%s] pPin is NULL_PTR (%s:%d)", fn, P11_SRC);
        return CKR_ARGUMENTS_BAD;
    }
    if (hSession == 0)
        return ArgumentsBad(fn);
    // Keeps CKU_CONTEXT_SPECIFIC and unknown types away from the session. This comes after the
    // argument checks, so a NULL PIN with a wrong type gives CKR_ARGUMENTS_BAD.
    if (userType != CKU_SO && userType != CKU_USER)
        return CKR_USER_TYPE_INVALID;
    return OnSession(fn, hSession, "Login", [&](CSessionObj& s, EntryLock& lock) {
        // PKCS#11 forbids a security officer login while a read-only session is open. Only the
        // library knows the other sessions of the slot, so it is asked here and the answer passed
        // in; for CKU_USER the flag is false without asking.
        bool readOnly = userType == CKU_SO && lock.Lib()->HasReadOnlySession(s.GetSlotID());
        CK_RV rv = s.Login(userType, pPin, ulPinLen, readOnly);
        // A login holds for the token and not for one session, so the state is set by slot. It
        // changes only after success: a wrong PIN must leave the state as it was.
        if (rv == CKR_OK)
            lock.Lib()->SetSlotSessionState(s.GetSlotID(), userType);
        return rv;
    });
}

CK_RV iC_Logout(CK_SESSION_HANDLE hSession)
{
    ZD_FN(iC_Logout);
    LogSessionArgument(fn, hSession);
    if (hSession == 0)
        return ArgumentsBad(fn);
    return OnSession(fn, hSession, "Logout", [&](CSessionObj& s, EntryLock& lock) {
        CK_RV rv = s.Logout();
        // The counterpart of the step in iC_Login, again only after success, so a refused logout
        // leaves the slot's state unchanged.
        if (rv == CKR_OK)
            lock.Lib()->SetSlotSessionState(s.GetSlotID(), kLoggedOut);
        return rv;
    });
}

CK_RV iC_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject)
{
    ZD_FN(iC_CreateObject);
    LogSessionArgument(fn, hSession);
    // An object cannot be made from nothing, so an empty template is refused here. iC_CopyObject
    // accepts one, since a copy can take everything from its source.
    if (hSession == 0 || !phObject || !pTemplate || ulCount == 0)
        return ArgumentsBad(fn);
    return OnSession(fn, hSession, "CreateObject", [&](CSessionObj& s, EntryLock&) {
        return s.CreateObject(pTemplate, ulCount, phObject);
    });
}

CK_RV iC_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    ZD_FN(iC_CopyObject);
    LogSessionArgument(fn, hSession);
    // NULL with a count of 0 is a copy without changes and passes; NULL with a count of 2 is
    // refused. Object handle 0 is PKCS#11's invalid handle.
    if (hSession == 0 || hObject == 0 || !phNewObject || Missing(pTemplate, ulCount))
        return ArgumentsBad(fn);
    return OnSession(fn, hSession, "CopyObject", [&](CSessionObj& s, EntryLock&) {
        return s.CopyObject(hObject, pTemplate, ulCount, phNewObject);
    });
}

CK_RV iC_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    ZD_FN(iC_DestroyObject);
    // Written before the check, so a refused call also shows the handles it was given.
    P11_LOG(LOG_INFO, "[%s] hSession(%p) hObject(%p) (%s:%d)", fn, reinterpret_cast<void*>(hSession),
            reinterpret_cast<void*>(hObject), P11_SRC);
    if (hSession == 0 || hObject == 0)
        return ArgumentsBad(fn);
    // DeleteObject is the session's name for this operation and the one to look for in the log
    // when destroying an object fails.
    return OnSession(fn, hSession, "DeleteObject",
                     [&](CSessionObj& s, EntryLock&) { return s.DeleteObject(hObject); });
}

CK_RV iC_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    ZD_FN(iC_GetObjectSize);
    P11_LOG(LOG_INFO, "[%s] hSession(%p) hObject(%p) (%s:%d)", fn, reinterpret_cast<void*>(hSession),
            reinterpret_cast<void*>(hObject), P11_SRC);
    if (hSession == 0 || hObject == 0 || !pulSize)
        return ArgumentsBad(fn);
    // The size is written by the session through pulSize; this function neither sets it beforehand
    // nor clears it on failure.
    return OnSession(fn, hSession, "GetObjectSize",
                     [&](CSessionObj& s, EntryLock&) { return s.GetObjectSize(hObject, pulSize); });
}

CK_RV iC_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    ZD_FN(iC_GetAttributeValue);
    P11_LOG(LOG_INFO, "[%s] ulCount(%lu) hSession(%p) hObject(%p) pTemplate(%p) (%s:%d)", fn, ulCount,
            reinterpret_cast<void*>(hSession), reinterpret_cast<void*>(hObject),
            static_cast<void*>(pTemplate), P11_SRC);
    if (hSession == 0 || hObject == 0 || !pTemplate)
        return ArgumentsBad(fn);
    // The result is kept and not returned at once, because the attribute types are traced after
    // failures too. In PKCS#11 this call can fail for one attribute, such as a sensitive one, and
    // still have filled in others, so the trace helps to tell which were asked for.
    CK_RV rv = OnSession(fn, hSession, "GetAttributeValue", [&](CSessionObj& s, EntryLock&) {
        return s.GetAttributeValue(hObject, pTemplate, ulCount);
    });
    // Runs after the lock is released and reads only the caller's template. A call refused by the
    // argument check does not get this far.
    TraceTemplateTypes(fn, pTemplate, ulCount);
    return rv;
}

CK_RV iC_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    ZD_FN(iC_SetAttributeValue);
    P11_LOG(LOG_INFO, "[%s] hSession(%p) hObject(%p) (%s:%d)", fn, reinterpret_cast<void*>(hSession),
            reinterpret_cast<void*>(hObject), P11_SRC);
    // A template is required, but a count of 0 is let through to the session.
    if (hSession == 0 || hObject == 0 || !pTemplate)
        return ArgumentsBad(fn);
    return OnSession(fn, hSession, "Modify_Attribute", [&](CSessionObj& s, EntryLock&) {
        return s.SetAttributeValue(hObject, pTemplate, ulCount);
    });
}

CK_RV iC_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    ZD_FN(iC_FindObjectsInit);
    P11_LOG(LOG_INFO, "[%s] ulCount(%lu) hSession(%p) (%s:%d)", fn, ulCount,
            reinterpret_cast<void*>(hSession), P11_SRC);
    // Traced before the arguments are checked, so a refused search is visible too; the helper
    // copes with a NULL template.
    TraceTemplateTypes(fn, pTemplate, ulCount);
    // NULL with a count of 0 must pass: in PKCS#11 an empty template is a search that matches
    // every object the session may see.
    if (hSession == 0 || Missing(pTemplate, ulCount))
        return ArgumentsBad(fn);
    return OnSession(fn, hSession, "FindObjectInit", [&](CSessionObj& s, EntryLock&) {
        return s.FindObjectInit(pTemplate, ulCount);
    });
}

CK_RV iC_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                     CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    ZD_FN(iC_FindObjects);
    P11_LOG(LOG_INFO, "[%s] ulMaxObjectCount(%lu) hSession(%p) (%s:%d)", fn, ulMaxObjectCount,
            reinterpret_cast<void*>(hSession), P11_SRC);
    // A maximum of 0 is not refused here but left to the session.
    if (hSession == 0 || !phObject || !pulObjectCount)
        return ArgumentsBad(fn);
    return OnSession(
        fn, hSession, "FindObjects",
        [&](CSessionObj& s, EntryLock&) { return s.FindObjects(phObject, ulMaxObjectCount, pulObjectCount); },
        [&] {
            // Runs only after success, so the count read here is one the session has set and not
            // what the caller's variable held before.
            P11_LOG(LOG_INFO, "[%s] pulObjectCount(%lu) (%s:%d)", fn, *pulObjectCount, P11_SRC);
            // Bounded by the count and by the room in the array. With 3 handles found and room for
            // 10 it writes 3 lines, and it never reads past the caller's array.
            for (CK_ULONG i = 0; i < *pulObjectCount && i < ulMaxObjectCount; ++i)
                P11_LOG(LOG_INFO, "[%s] phObject[%d][%p] (%s:%d)", fn, static_cast<int>(i),
                        reinterpret_cast<void*>(phObject[i]), P11_SRC);
        });
}

CK_RV iC_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    ZD_FN(iC_FindObjectsFinal);
    LogSessionArgument(fn, hSession);
    if (hSession == 0)
        return ArgumentsBad(fn);
    // The failure name is NULL, so ending a search that the session refuses to end returns its
    // code without a failure line from Finish.
    return OnSession(fn, hSession, nullptr,
                     [&](CSessionObj& s, EntryLock&) { return s.FindObjectsFinal(); });
}

// The cryptographic entry functions share one shape: checks, then the
// session operation of the same name with its own failure line.
#define ZD_SESSION_OP(fnName, failName, checks, call)                               \
    {                                                                               \
        ZD_FN(fnName);                                                              \
        if (checks)                                                                 \
            return ArgumentsBad(fn);                                                \
        return OnSession(fn, hSession, failName,                                    \
                         [&](CSessionObj& s, EntryLock&) { return s.call; });       \
    }

// The same for the calls whose last step may run without the lock.
#define ZD_PENDING_OP(fnName, failName, checks, call, ...)                           \
    {                                                                                \
        ZD_FN(fnName);                                                               \
        if (checks)                                                                  \
            return ArgumentsBad(fn);                                                 \
        return OnSessionPending(fn, hSession, failName, [&](CSessionObj& s, CPendingFinal* p) { \
            return s.call(__VA_ARGS__, p);                                           \
        });                                                                          \
    }

// In ZD_SESSION_OP the last argument is a complete call, so this body runs
// s.EncryptInit(pMechanism, hKey). ZD_PENDING_OP takes the method name and its arguments apart, so
// that it can add the pending pointer at the end: iC_Encrypt becomes s.Encrypt(pData, ulDataLen,
// pEncryptedData, pulEncryptedDataLen, p). Encrypt, EncryptFinal, Verify, VerifyFinal and
// VerifyRecover take that second way; decryption, digests and signing stay under the lock
// throughout. Key handles are not checked here but left to the session. A NULL output buffer
// passes as well, since PKCS#11 uses it to ask for the length.
CK_RV iC_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
    ZD_SESSION_OP(iC_EncryptInit, "EncryptInit", hSession == 0 || !pMechanism,
                  EncryptInit(pMechanism, hKey))

CK_RV iC_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
    ZD_PENDING_OP(iC_Encrypt, "Encrypt", hSession == 0 || !pData || !pulEncryptedDataLen,
                  Encrypt, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen)

CK_RV iC_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
    ZD_SESSION_OP(iC_EncryptUpdate, "EncryptUpdate", hSession == 0 || !pPart || !pulEncryptedPartLen,
                  EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))

CK_RV iC_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                      CK_ULONG_PTR pulLastEncryptedPartLen)
    ZD_PENDING_OP(iC_EncryptFinal, "EncryptFinal", hSession == 0 || !pulLastEncryptedPartLen,
                  EncryptFinal, pLastEncryptedPart, pulLastEncryptedPartLen)

CK_RV iC_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
    ZD_SESSION_OP(iC_DecryptInit, "DecryptInit", hSession == 0 || !pMechanism,
                  DecryptInit(pMechanism, hKey))

CK_RV iC_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                 CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
    ZD_SESSION_OP(iC_Decrypt, "Decrypt", hSession == 0 || !pEncryptedData || !pulDataLen,
                  Decrypt(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen))

CK_RV iC_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
    ZD_SESSION_OP(iC_DecryptUpdate, "DecryptUpdate", hSession == 0 || !pEncryptedPart || !pulPartLen,
                  DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))

CK_RV iC_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
    ZD_SESSION_OP(iC_DecryptFinal, "DecryptFinal", hSession == 0 || !pulLastPartLen,
                  DecryptFinal(pLastPart, pulLastPartLen))

CK_RV iC_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
    ZD_SESSION_OP(iC_DigestInit, "DigestInit", hSession == 0 || !pMechanism, DigestInit(pMechanism))

CK_RV iC_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                CK_ULONG_PTR pulDigestLen)
    ZD_SESSION_OP(iC_Digest, "Digest", hSession == 0 || Missing(pData, ulDataLen) || !pulDigestLen,
                  Digest(pData, ulDataLen, pDigest, pulDigestLen))

CK_RV iC_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
    ZD_SESSION_OP(iC_DigestUpdate, "DigestUpdate", hSession == 0 || Missing(pPart, ulPartLen),
                  DigestUpdate(pPart, ulPartLen))

CK_RV iC_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
    ZD_SESSION_OP(iC_DigestKey, "DigestKey", hSession == 0, DigestKey(hKey))

CK_RV iC_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
    ZD_SESSION_OP(iC_DigestFinal, "DigestFinal", hSession == 0 || !pulDigestLen,
                  DigestFinal(pDigest, pulDigestLen))

CK_RV iC_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    // Written out and not made with ZD_SESSION_OP because it also logs the mechanism and its
    // parameter.
    ZD_FN(iC_SignInit);
    // Has to come before the log lines, which read through pMechanism. The session handle is only
    // printed there, so its check can wait until the call has been logged.
    if (!pMechanism)
        return ArgumentsBad(fn);
    P11_LOG(LOG_INFO, "[%s] hSession(%p) hKey(%p) pMechanism.mechanism(%s) (%s:%d)", fn,
            reinterpret_cast<void*>(hSession), reinterpret_cast<void*>(hKey),
            MechanismName(pMechanism->mechanism).c_str(), P11_SRC);
    // The length is the one the caller put in the mechanism; for a mechanism without a parameter
    // it is 0.
    P11_HEX(pMechanism->pParameter, pMechanism->ulParameterLen, "[%s] %s(%d) (%s:%d)", fn,
            "(unsigned char *)pMechanism->pParameter", static_cast<int>(pMechanism->ulParameterLen),
            P11_SRC);
    if (hSession == 0)
        return ArgumentsBad(fn);
    return OnSession(fn, hSession, "SignInit",
                     [&](CSessionObj& s, EntryLock&) { return s.SignInit(pMechanism, hKey); });
}

// Data may be NULL when its length is 0, so an empty message can be signed, digested or verified,
// while the encrypt and decrypt calls above refuse a NULL input whatever its length. For Verify
// the signature follows the same rule: NULL with length 0 reaches the session, which decides on
// it. The dual-function updates further down differ from the other unsupported calls in that they
// go through OnSession: an unknown handle gives CKR_SESSION_HANDLE_INVALID, and only a usable
// session gets CKR_FUNCTION_NOT_SUPPORTED.
CK_RV iC_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
              CK_ULONG_PTR pulSignatureLen)
    ZD_SESSION_OP(iC_Sign, "Sign", hSession == 0 || Missing(pData, ulDataLen) || !pulSignatureLen,
                  Sign(pData, ulDataLen, pSignature, pulSignatureLen))

CK_RV iC_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
    ZD_SESSION_OP(iC_SignUpdate, "SignUpdate", hSession == 0 || Missing(pPart, ulPartLen),
                  SignUpdate(pPart, ulPartLen))

CK_RV iC_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
    ZD_SESSION_OP(iC_SignFinal, "SignFinal", hSession == 0 || !pulSignatureLen,
                  SignFinal(pSignature, pulSignatureLen))

CK_RV iC_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hKey)
    ZD_SESSION_OP(iC_SignRecoverInit, "SignRecoverInit", hSession == 0 || !pMechanism,
                  SignRecoverInit(pMechanism, hKey))

CK_RV iC_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                     CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
    ZD_SESSION_OP(iC_SignRecover, "SignRecover",
                  hSession == 0 || Missing(pData, ulDataLen) || !pulSignatureLen,
                  SignRecover(pData, ulDataLen, pSignature, pulSignatureLen))

CK_RV iC_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
    ZD_SESSION_OP(iC_VerifyInit, "VerifyInit", hSession == 0 || !pMechanism,
                  VerifyInit(pMechanism, hKey))

CK_RV iC_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
    ZD_PENDING_OP(iC_Verify, "Verify",
                  hSession == 0 || Missing(pData, ulDataLen) || Missing(pSignature, ulSignatureLen),
                  Verify, pData, ulDataLen, pSignature, ulSignatureLen)

CK_RV iC_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
    ZD_SESSION_OP(iC_VerifyUpdate, "VerifyUpdate", hSession == 0 || Missing(pPart, ulPartLen),
                  VerifyUpdate(pPart, ulPartLen))

CK_RV iC_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
    ZD_PENDING_OP(iC_VerifyFinal, "VerifyFinal", hSession == 0 || Missing(pSignature, ulSignatureLen),
                  VerifyFinal, pSignature, ulSignatureLen)

CK_RV iC_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hKey)
    ZD_SESSION_OP(iC_VerifyRecoverInit, "VerifyRecoverInit", hSession == 0 || !pMechanism,
                  VerifyRecoverInit(pMechanism, hKey))

CK_RV iC_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                       CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
    ZD_PENDING_OP(iC_VerifyRecover, "VerifyRecover", hSession == 0 || !pSignature || !pulDataLen,
                  VerifyRecover, pSignature, ulSignatureLen, pData, pulDataLen)

// The dual-function updates check their arguments and the session and are
// not offered: they never answer CKR_OK without doing both operations.
#define ZD_DUAL_UPDATE(fnName, pIn, pulOutLen)                                                   \
    {                                                                                            \
        ZD_FN(fnName);                                                                           \
        if (hSession == 0 || !pIn || !pulOutLen)                                                 \
            return ArgumentsBad(fn);                                                             \
        return OnSession(fn, hSession, nullptr,                                                  \
                         [](CSessionObj&, EntryLock&) { return CKR_FUNCTION_NOT_SUPPORTED; });   \
    }

CK_RV iC_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG,
                             CK_BYTE_PTR, CK_ULONG_PTR pulEncryptedPartLen)
    ZD_DUAL_UPDATE(iC_DigestEncryptUpdate, pPart, pulEncryptedPartLen)

CK_RV iC_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG,
                             CK_BYTE_PTR, CK_ULONG_PTR pulPartLen)
    ZD_DUAL_UPDATE(iC_DecryptDigestUpdate, pEncryptedPart, pulPartLen)

CK_RV iC_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG, CK_BYTE_PTR,
                           CK_ULONG_PTR pulEncryptedPartLen)
    ZD_DUAL_UPDATE(iC_SignEncryptUpdate, pPart, pulEncryptedPartLen)

CK_RV iC_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG,
                             CK_BYTE_PTR, CK_ULONG_PTR pulPartLen)
    ZD_DUAL_UPDATE(iC_DecryptVerifyUpdate, pEncryptedPart, pulPartLen)

CK_RV iC_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
    ZD_SESSION_OP(iC_GenerateKey, "GenerateKey",
                  hSession == 0 || !pMechanism || !phKey || Missing(pTemplate, ulCount),
                  GenerateKey(pMechanism, pTemplate, ulCount, phKey))

CK_RV iC_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                         CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
    ZD_SESSION_OP(iC_GenerateKeyPair, "GenerateKeyPair",
                  hSession == 0 || !pMechanism || !phPublicKey || !phPrivateKey ||
                      Missing(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
                      Missing(pPrivateKeyTemplate, ulPrivateKeyAttributeCount),
                  GenerateKeyPair(pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                  pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                                  phPrivateKey))

CK_RV iC_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                 CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                 CK_ULONG_PTR pulWrappedKeyLen)
    ZD_SESSION_OP(iC_WrapKey, "WrapKey", hSession == 0 || !pMechanism || !pulWrappedKeyLen,
                  WrapKey(pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen))

CK_RV iC_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                   CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                   CK_OBJECT_HANDLE_PTR phKey)
    ZD_SESSION_OP(iC_UnwrapKey, "UnwrapKey",
                  hSession == 0 || !pMechanism || !pWrappedKey || !phKey ||
                      Missing(pTemplate, ulAttributeCount),
                  UnwrapKey(pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,
                            ulAttributeCount, phKey))

CK_RV iC_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                   CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    // No argument is looked at and no lock is taken, so the answer is the same for a wrong session
    // or before C_Initialize. This is unlike the dual-function updates, which check both first.
    ZD_FN(iC_DeriveKey);
    P11_RETURN(fn);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// A NULL seed is refused even with length 0, because the check does not use Missing(); a seed
// pointer with length 0 goes on to the session.
CK_RV iC_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
    ZD_SESSION_OP(iC_SeedRandom, "SeedRandom", hSession == 0 || !pSeed, SeedRandom(pSeed, ulSeedLen))

CK_RV iC_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    ZD_FN(iC_GenerateRandom);
    // As with the seed, NULL is refused whatever the length, and a length of 0 with a buffer is
    // left to the session.
    if (hSession == 0 || !pRandomData)
        return ArgumentsBad(fn);
    // Calls RunLocked directly because OnSession has no way to pass the dotted flag. The flag
    // changes one thing: the log line for an unknown handle ends in "CKR_SESSION_HANDLE_INVALID."
    // with a full stop. NothingMore is named because RunLocked, unlike OnSession, has no default
    // for it. The random bytes themselves are not logged.
    return RunLocked(
        fn, [hSession](EntryLock& l) { return l.Session(hSession, true); }, "GenerateRandom",
        [&](CSessionObj& s, EntryLock&) { return s.GenerateRandom(pRandomData, ulRandomLen); },
        NothingMore);
}
