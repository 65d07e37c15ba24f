/*
 * Keeps a session's view of the login and carries out its PIN and random-number calls through the
 * slot object it points to. The login and the device handle belong to the slot; the session only
 * caches a PKCS#11 state together with the slot's login epoch at the time that state was set. Code
 * here that depends on the login reads it through Info(), which lets the slot look first and then
 * drops an outdated state to public.
 */
#include "core/SessionObj.h"

#include "core/HandleCounter.h"
#include "core/SlotTokenObj.h"
#include "log/Log.h"
#include "objects/Digest.h"
#include "objects/KeyOperation.h"

// The slot must be non-null and outlive the session, whose destructor still calls it. A new
// session starts public whatever the slot's login; only SetSessionState raises it.
CSessionObj::CSessionObj(CSlotTokenObj* slot, CK_FLAGS flags) : _Handle(NextHandle<CSessionObj>()), _pSlot(slot)
{
    _SessionInfo.slotID = slot->_SlotID;
    _devEpoch = slot->_DevEpoch;
    _SessionInfo.flags = flags;
    _SessionInfo.state = (flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

const CK_SESSION_INFO& CSessionObj::Info()
{
    // Has to come before FollowLogin(), which compares against the epoch the slot holds after this
    // look.
    _pSlot->CurrentLogin();
    return FollowLogin();
}

const CK_SESSION_INFO& CSessionObj::ReportedInfo()
{
    _pSlot->CurrentLogin(false);
    return FollowLogin();
}

const CK_SESSION_INFO& CSessionObj::FollowLogin()
{
    // A state set at epoch 3 is void once the slot is at 4: the session turns public and
    // SetSessionState stores 4, so the next call finds them equal.
    if (_epoch != _pSlot->_LoginEpoch)
        SetSessionState(kLoggedOut);
    return _SessionInfo;
}

CSessionObj::~CSessionObj()
{
    // Running operations end while the device is still open.
    _pDigest.reset();
    // Drops only the session's reference; an operation that a pending final still shares lives on
    // until that lets go.
    _pEncOp.reset();
    _pDecOp.reset();
    _pSignOp.reset();
    _pVerifyOp.reset();
    _pSlot->CloseSession(this);
}

// A read-only session has no SO state, so anything but CKU_USER makes it public.
void CSessionObj::SetSessionState(CK_USER_TYPE userType)
{
    static const char* fn = "CSessionObj::SetSessionState";
    P11_LOG(LOG_TRACE, "[%s] in %s state=%d (%s:%d)", fn, userType == CKU_USER ? "user" : "admin",
            static_cast<int>(_SessionInfo.state), P11_SRC);
    // A session keeps its kind: a login or logout moves it within it.
    if (!IsReadWrite())
        _SessionInfo.state = userType == CKU_USER ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    else if (userType == CKU_SO)
        _SessionInfo.state = CKS_RW_SO_FUNCTIONS;
    else if (userType == CKU_USER)
        _SessionInfo.state = CKS_RW_USER_FUNCTIONS;
    else
        _SessionInfo.state = CKS_RW_PUBLIC_SESSION;
    _epoch = _pSlot->_LoginEpoch;
    P11_LOG(LOG_TRACE, "[%s] return state=%d (%s:%d)", fn, static_cast<int>(_SessionInfo.state), P11_SRC);
}

CK_RV CSessionObj::Login(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, bool readOnlyExists)
{
    static const char* fn = "CSessionObj::Login";
    if (userType == CKU_SO && readOnlyExists) {
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_SESSION_READ_ONLY_EXISTS (%s:%d)", fn, P11_SRC);
        return CKR_SESSION_READ_ONLY_EXISTS;
    }
    // One user type at a time: the other must log out first.
    LoginState other = userType == CKU_SO ? LoginState::User : LoginState::SO;
    // A repeated login of the same type passes this check and is left to the slot to answer.
    if (_pSlot->CurrentLogin() == other) {
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_USER_ANOTHER_ALREADY_LOGGED_IN (%s:%d)", fn, P11_SRC);
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    CK_RV rv = _pSlot->Login(userType, pPin, ulPinLen);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] Login[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    return CKR_OK;
}

CK_RV CSessionObj::Logout()
{
    static const char* fn = "CSessionObj::Logout";
    // Info() rather than the cached state, so a login already lost is reported as not logged in.
    CK_STATE st = Info().state;
    if (st == CKS_RO_PUBLIC_SESSION || st == CKS_RW_PUBLIC_SESSION) {
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_USER_NOT_LOGGED_IN... (%s:%d)", fn, P11_SRC);
        return CKR_USER_NOT_LOGGED_IN;
    }
    return _pSlot->LogOut();
}

bool CSessionObj::PinLengthOk(CK_ULONG len) const
{
    // Both limits are inclusive: with a range of 4 to 8, lengths 4 and 8 pass, 3 and 9 fail.
    return len <= _pSlot->_TokenInfo.ulMaxPinLen && len >= _pSlot->_TokenInfo.ulMinPinLen;
}

CK_RV CSessionObj::InitPIN(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    static const char* fn = "CSessionObj::InitPIN";
    if (!IsReadWrite()) {
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_SESSION_READ_ONLY (%s:%d)", fn, P11_SRC);
        return CKR_SESSION_READ_ONLY;
    }
    if (Info().state != CKS_RW_SO_FUNCTIONS) {
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_USER_NOT_LOGGED_IN (%s:%d)", fn, P11_SRC);
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (!PinLengthOk(ulPinLen))
        return CKR_PIN_LEN_RANGE;
    return _pSlot->_pDevlib->SetUserPIN(_pSlot->_hDev, pPin, ulPinLen);
}

CK_RV CSessionObj::ModifyPIN(CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                             CK_ULONG ulNewLen)
{
    if (!IsReadWrite())
        return CKR_SESSION_READ_ONLY;
    // Outside the SO state, the public state included, the user's PIN is the one changed.
    CK_USER_TYPE who = Info().state == CKS_RW_SO_FUNCTIONS ? CKU_SO : CKU_USER;
    if (!PinLengthOk(ulOldLen) || !PinLengthOk(ulNewLen))
        return CKR_PIN_LEN_RANGE;
    CK_RV rv = _pSlot->OpenSlotDev();
    if (rv != CKR_OK)
        return rv;
    // The handle is read only after OpenSlotDev(), which may have reopened the device.
    return _pSlot->_pDevlib->ModifyPIN(_pSlot->_hDev, who, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

CK_RV CSessionObj::SeedRandom(CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    return _pSlot->_pDevlib->SeedRandom(_pSlot->_hDev, pSeed, ulSeedLen);
}

CK_RV CSessionObj::GenerateRandom(CK_BYTE_PTR pRandom, CK_ULONG ulRandomLen)
{
    // The slot's current device, which may have been reopened since.
    CK_RV rv = _pSlot->OpenSlotDev();
    if (rv != CKR_OK)
        return rv;
    return _pSlot->_pDevlib->GenRandom(_pSlot->_hDev, pRandom, ulRandomLen);
}
