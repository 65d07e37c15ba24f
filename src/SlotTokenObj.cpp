/*
 * Keeps one slot's token state and device handle in step with the device layer. CheckSlotState
 * polls by device name, and when a token has gone it releases the handle through CloseAllSession
 * and CloseSlotDev. The destructor ends in the same close. The token operations at the end answer
 * with fixed refusal codes.
 */
#include "SlotTokenObj.h"

#include <cstdio>

#include "SessionObj.h"
#include "log/Log.h"

CSlotTokenObj::CSlotTokenObj(CDevLib* devlib, const char* devName, CK_ULONG tokenState)
    : _TokenState(tokenState), _pDevlib(devlib)
{
    // A null name leaves the buffer empty, and a longer one is cut to 255 characters plus the
    // terminator.
    if (devName)
        snprintf(_DevName, sizeof _DevName, "%s", devName);
}

CSlotTokenObj::~CSlotTokenObj()
{
    CloseSlotDev();
}

CK_ULONG CSlotTokenObj::CheckSlotState()
{
    static const char* fn = "CSlotTokenObj::CheckSlotState";
    CK_ULONG answer = _pDevlib->CheckDevState(_DevName);
    if (_TokenState == CKS_T_OPEN || _TokenState == CKS_T_EXIST) {
        WriteLog(LOG_DEBUG, nullptr, nullptr, "[%s] Token(%s) is Exist (%s:%d)", fn, _DevName, P11_SRC);
        if (answer == CKS_T_ABSENT) {
            WriteLog(LOG_DEBUG, nullptr, nullptr, "[%s] Token absent now (%s:%d)", fn, P11_SRC);
            CloseAllSession();
            _DevName[0] = '\0';
        }
    }
    // Stored after the cleanup, because CloseSlotDev tests the old state and may itself set
    // CKS_T_EXIST: an open token that vanished goes OPEN, EXIST, then ABSENT here.
    _TokenState = answer;
    return answer;
}

CK_RV CSlotTokenObj::CloseSlotDev()
{
    if (_TokenState == CKS_T_OPEN && _hDev) {
        CK_RV rv = _pDevlib->CloseDev(_hDev);
        // On failure the handle and the open state both stay, so a later call can try again.
        if (rv != CKR_OK)
            return rv;
        _TokenState = CKS_T_EXIST;
        _hDev = nullptr;
        return CKR_OK;
    }
    // Reached with a handle when a poll has replaced the open state; the handle is dropped
    // whatever CloseDev returns.
    if (_hDev) {
        _pDevlib->CloseDev(_hDev);
        _hDev = nullptr;
    }
    return CKR_OK;
}

void CSlotTokenObj::CloseAllSession()
{
    // The slot's object list arrives with the object model.
    CloseSlotDev();
}

// The token operations below are built with the device layer; until then
// no slot exists that could reach them.
CK_RV CSlotTokenObj::GetTokenInfo(CK_TOKEN_INFO_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSlotTokenObj::GetMechanismList(CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSlotTokenObj::CheckMechanism(CK_MECHANISM_TYPE)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CSlotTokenObj::InitToken(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSlotTokenObj::OpenSession(CK_FLAGS, std::unique_ptr<CSessionObj>&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
