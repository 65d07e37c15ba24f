/*
 * Holds the library object and its mutex for the length of one call, finds the slot or session the
 * call names, and ends the sessions of a slot whose device went away. The constructor locks; a
 * failed lookup unlocks and leaves its code in _rv, so a caller reads Result() before it goes on.
 * DeviceWatch is built under that lock: Run() asks Stale() before the work and hands the outcome
 * to After(), and both compare a remembered epoch with the slot's _DevEpoch.
 */
#include "entry/EntryLock.h"

#include "core/SessionObj.h"
#include "core/SlotTokenObj.h"
#include "device/SkfHandles.h"
#include "log/Log.h"

EntryLock::EntryLock(const char* fn, SrcLoc where)
    : _fn(fn), _where(where), _lib(CP11libObj::GetInstance())
{
    if (!_lib) {
        P11_LOG(LOG_ERROR, "[%s] pP11lib == NULL (%s:%d)", fn, P11_AT(where));
        _rv = CKR_FUNCTION_FAILED;
        return;
    }
    Lock();
}

CK_RV EntryLock::Lock()
{
    _rv = _lib->LockP11Mutex();
    if (_rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] LockP11Mutex[%08lx] (%s:%d)", _fn, _rv, P11_AT(_where));
        return _rv;
    }
    _locked = true;
    return CKR_OK;
}

void EntryLock::Unlock()
{
    if (_locked) {
        // Clearing the flag makes a second Unlock() do nothing, which the destructor relies on
        // after an explicit release.
        _locked = false;
        _lib->UnlockP11Mutex();  // its result is not looked at
    }
}

DeviceWatch::DeviceWatch(EntryLock& lock, CSlotTokenObj& slot)
    : _lock(&lock), _slotID(slot._SlotID), _epoch(slot._DevEpoch)
{
}

// Remembers the session's own epoch, where the slot form remembers the slot's at the start of the
// call: a session from epoch 3 on a slot now at 4 is stale before the work begins.
DeviceWatch::DeviceWatch(EntryLock& lock, CSessionObj& session)
    : _lock(&lock), _slotID(session.GetSlotID()), _epoch(session.DevEpoch()), _onSession(true)
{
}

CSlotTokenObj* DeviceWatch::Slot() const
{
    CP11libObj* lib = _lock ? _lock->Lib() : nullptr;
    return lib ? lib->GetSlotObj(_slotID) : nullptr;
}

bool DeviceWatch::Stale()
{
    CSlotTokenObj* slot = _onSession ? Slot() : nullptr;
    if (!slot)
        return false;
    // Comes before the comparison, so that a loss it finds counts for this call.
    slot->ConfirmDevice();
    if (slot->_DevEpoch == _epoch)
        return false;
    P11_LOG(LOG_INFO, "[%s] the session is from before slot %lu lost its device: no work (%s:%d)", "DeviceWatch",
            _slotID, P11_SRC);
    return true;
}

CK_RV DeviceWatch::After(CK_RV rv)
{
    CSlotTokenObj* slot = Slot();
    // Without a slot (a call on the library itself, or a slot no longer found) the result passes
    // through unchanged.
    if (!slot)
        return rv;
    CP11libObj* lib = _lock->Lib();
    const bool removed = rv == SkfRv(SAR_DEVICE_REMOVED);
    if (removed)
        slot->DeviceLost();
    if (slot->_DevEpoch == _epoch)
        return rv;
    P11_LOG(LOG_INFO, "[%s] slot %lu lost its device: its sessions end (%s:%d)", "DeviceWatch", _slotID, P11_SRC);
    // Each session ends its operations on the old handle; the last one to
    // go closes the device.
    for (CK_SESSION_HANDLE h : lib->SessionsOfSlot(_slotID)) {
        // With the slot at epoch 4, a session from epoch 3 goes and one opened since at 4 stays.
        CSessionObj* s = lib->GetSessionObj(h);
        if (s && s->DevEpoch() != slot->_DevEpoch)
            lib->DelSessionObj(h);
    }
    if (removed)
        slot->CloseSlotDev();  // also without a session, the handle is dead
    return removed ? CKR_DEVICE_REMOVED : rv;
}

// A login refused with CKR_PIN_INCORRECT (0xA0) reads "[iC_Login] Login[000000a0]".
void LogFailure(const char* fn, const char* failName, CK_RV rv, const SrcLoc& where)
{
    P11_LOG(LOG_ERROR, "[%s] %s[%08lx] (%s:%d)", fn, failName, rv, P11_AT(where));
}

void LogReturn(const char* fn, const SrcLoc& where)
{
    P11_LOG(LOG_TRACE, "[%s] return (%s:%d)", fn, P11_AT(where));
}

CK_RV ArgumentsBad(const char* fn, SrcLoc where)
{
    P11_LOG(LOG_ERROR, "[%s] ------>CKR_ARGUMENTS_BAD (%s:%d)", fn, P11_AT(where));
    return CKR_ARGUMENTS_BAD;
}

CSlotTokenObj* EntryLock::Slot(CK_SLOT_ID slotID)
{
    CSlotTokenObj* slot = _lib->GetSlotObj(slotID);
    if (!slot) {
        Unlock();
        // RunLocked returns Result() when the lookup gives null, so the code must be in _rv by
        // then.
        _rv = CKR_SLOT_ID_INVALID;
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_SLOT_ID_INVALID. error ID is : 0x%08lx (%s:%d)", _fn,
                slotID, P11_AT(_where));
    }
    return slot;
}

CSessionObj* EntryLock::Session(CK_SESSION_HANDLE hSession, bool dotted)
{
    CSessionObj* session = _lib->GetSessionObj(hSession);
    if (!session) {
        Unlock();
        _rv = CKR_SESSION_HANDLE_INVALID;
        if (dotted)
            P11_LOG(LOG_ERROR, "[%s] ------>CKR_SESSION_HANDLE_INVALID. (%s:%d)", _fn, P11_AT(_where));
        else
            P11_LOG(LOG_ERROR, "[%s] ------>CKR_SESSION_HANDLE_INVALID (%s:%d)", _fn, P11_AT(_where));
    }
    return session;
}
