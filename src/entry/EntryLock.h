// The library object and its lock for the length of one entry function.
#pragma once

#include <exception>
#include <memory>
#include <new>

#include "core/P11libObj.h"
#include "log/Log.h"

class CSessionObj;
class CSlotTokenObj;

// The lines the lock and its lookups write name the entry function's own
// place (where it took the lock), not this file's.
class EntryLock {
public:
    // Gets the library object and takes its lock, logging a failure.
    explicit EntryLock(const char* fn, SrcLoc where = SrcLoc::current());
    ~EntryLock() { Unlock(); }
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;

    // CKR_OK when the lock is held.
    CK_RV Result() const { return _rv; }
    CP11libObj* Lib() const { return _lib.get(); }
    // Takes the lock (again) on the same library object, logging a failure.
    CK_RV Lock();
    void Unlock();

    // Lookups that release the lock and log when the target is unknown.
    CSlotTokenObj* Slot(CK_SLOT_ID slotID);
    CSessionObj* Session(CK_SESSION_HANDLE hSession, bool dotted = false);

private:
    const char* _fn;
    SrcLoc _where;
    std::shared_ptr<CP11libObj> _lib;
    CK_RV _rv;
    bool _locked = false;
};

// Watches the slot of a call for a lost device: one that answered
// SAR_DEVICE_REMOVED, or whose dead handle was reopened. Its sessions from
// before end at once, with the login. A call on such a session does no work
// and gets CKR_DEVICE_REMOVED; a call that did its work gets the work's
// result (CKR_DEVICE_REMOVED when the device answered so).
class DeviceWatch {
public:
    DeviceWatch(EntryLock& lock, CSlotTokenObj& slot);
    DeviceWatch(EntryLock& lock, CSessionObj& session);
    DeviceWatch(EntryLock&, CP11libObj&) {}
    // Under the lock: the call's work (no exception leaves it), unless the
    // call is on a session that has ended; the result to give.
    template <typename Work>
    CK_RV Run(Work work);

private:
    // Before the work: whether the call is on a session from before a loss
    // of its device (a device the slot list looked at since is asked first).
    bool Stale();
    // With the call's result; the result to give.
    CK_RV After(CK_RV rv);
    CSlotTokenObj* Slot() const;
    EntryLock* _lock = nullptr;
    CK_SLOT_ID _slotID = 0;
    uint32_t _epoch = 0;
    bool _onSession = false;
};

void LogFailure(const char* fn, const char* failName, CK_RV rv, const SrcLoc& where);
void LogReturn(const char* fn, const SrcLoc& where);
// The argument error of an entry function, logged with its place.
CK_RV ArgumentsBad(const char* fn, SrcLoc where = SrcLoc::current());

// No exception crosses the library's boundary.
template <typename Op>
CK_RV Guarded(Op op)
{
    try {
        return op();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const std::exception&) {
        return CKR_GENERAL_ERROR;
    }
}

template <typename Work>
CK_RV DeviceWatch::Run(Work work)
{
    return After(Stale() ? CKR_DEVICE_REMOVED : Guarded(work));
}

// After the lock is released: the failure line, or done() and the return line.
template <typename Done>
CK_RV Finish(const char* fn, const char* failName, CK_RV rv, Done done, const SrcLoc& where)
{
    if (rv != CKR_OK) {
        if (failName)
            LogFailure(fn, failName, rv, where);
        return rv;
    }
    done();
    LogReturn(fn, where);
    return CKR_OK;
}

// The common shape of an entry function after its argument checks: lock,
// find the target, run op under the lock, unlock, then the failure line
// (when failName is given) or done() and the return line, all of them
// written with the caller's place.
template <typename Find, typename Op, typename Done>
CK_RV RunLocked(const char* fn, Find find, const char* failName, Op op, Done done,
                SrcLoc where = SrcLoc::current())
{
    EntryLock lock(fn, where);
    if (lock.Result() != CKR_OK)
        return lock.Result();
    auto* target = find(lock);
    if (!target)
        return lock.Result();
    DeviceWatch watch(lock, *target);
    CK_RV rv = watch.Run([&] { return op(*target, lock); });
    lock.Unlock();
    return Finish(fn, failName, rv, done, where);
}

inline void NothingMore() {}

template <typename Op, typename Done = void (*)()>
CK_RV OnSlot(const char* fn, CK_SLOT_ID slotID, const char* failName, Op op, Done done = NothingMore,
             SrcLoc where = SrcLoc::current())
{
    return RunLocked(
        fn, [slotID](EntryLock& l) { return l.Slot(slotID); }, failName, op, done, where);
}

// For calls on the library object itself.
template <typename Op, typename Done = void (*)()>
CK_RV OnLibrary(const char* fn, const char* failName, Op op, Done done = NothingMore,
                SrcLoc where = SrcLoc::current())
{
    return RunLocked(
        fn, [](EntryLock& l) { return l.Lib(); }, failName, op, done, where);
}

template <typename Op, typename Done = void (*)()>
CK_RV OnSession(const char* fn, CK_SESSION_HANDLE hSession, const char* failName, Op op,
                Done done = NothingMore, SrcLoc where = SrcLoc::current())
{
    return RunLocked(
        fn, [hSession](EntryLock& l) { return l.Session(hSession); }, failName, op, done, where);
}
