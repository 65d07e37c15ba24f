// The one library object: locking, the slot registry and the session registry.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "cryptoki.h"

class CSlotTokenObj;
class CSessionObj;

class CP11libObj {
public:
    CP11libObj();
    ~CP11libObj();
    CP11libObj(const CP11libObj&) = delete;
    CP11libObj& operator=(const CP11libObj&) = delete;

    // The library object, created when there is none; nullptr only when it
    // cannot be allocated. The shared pointer keeps an object alive for a
    // call in progress while C_Finalize lets go of it.
    static std::shared_ptr<CP11libObj> GetInstance();
    // Drops the process-wide object (C_Finalize).
    static void ReleaseInstance();
    // At unload: frees an object that was never initialised. An initialised
    // one is abandoned with the process, as the application left it.
    static void ReleaseUnused();

    // Fork. Before it the library is brought to rest in the forking thread
    // (no call inside, its locks held), so that the child inherits no lock
    // that another thread held. The parent then goes on as before; the
    // child starts uninitialised: it abandons the parent's object without
    // touching the device (its sessions stay unreachable, its cached PINs
    // are wiped) and may call C_Initialize afresh.
    static void BeforeFork();
    static void AfterForkInParent();
    static void AfterForkInChild();

    // Checks the arguments and chooses the locking.
    CK_RV SetInitArgs(CK_VOID_PTR pInitArgs);
    // After the mutex exists: builds the slot registry and opens the library.
    CK_RV CompleteInit();
    CK_RV CreateP11Mutex();
    CK_RV LockP11Mutex();
    CK_RV UnlockP11Mutex();
    void DestroyP11Mutex();
    // Marks the library finalised so that no further call gets in.
    void SetFinalized();

    CK_RV GetInfo(CK_INFO_PTR pInfo);
    CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
    CSlotTokenObj* GetSlotObj(CK_SLOT_ID slotID);
    CSessionObj* GetSessionObj(CK_SESSION_HANDLE hSession);
    void AddSessionObj(std::unique_ptr<CSessionObj> session);
    // Takes the session out of the registry and hands it to the caller.
    std::unique_ptr<CSessionObj> DelSessionObj(CK_SESSION_HANDLE hSession);
    // Handles of the sessions of one slot, ascending.
    std::vector<CK_SESSION_HANDLE> SessionsOfSlot(CK_SLOT_ID slotID);
    bool HasReadOnlySession(CK_SLOT_ID slotID);
    void SetSlotSessionState(CK_SLOT_ID slotID, CK_USER_TYPE userType);
    void RefreshSlotList();

    bool IsInitialized() const { return _IsInit.load(); }

private:
    void InitSlotList();

    std::atomic<bool> _IsInit{false};
    CK_CREATEMUTEX CreateMutex = nullptr;
    CK_DESTROYMUTEX DestroyMutex = nullptr;
    CK_LOCKMUTEX LockMutex = nullptr;
    CK_UNLOCKMUTEX UnlockMutex = nullptr;
    CK_VOID_PTR _hMutex = nullptr;
    std::map<CK_SLOT_ID, std::unique_ptr<CSlotTokenObj>> _SlotMap;
    std::map<CK_SESSION_HANDLE, std::unique_ptr<CSessionObj>> _SessionMap;
    CK_ULONG _TokenSize = 0;
};

// Default mutex callbacks for CKF_OS_LOCKING_OK without application callbacks.
CK_RV DefCreateMutex(CK_VOID_PTR_PTR ppMutex);
CK_RV DefDestroyMutex(CK_VOID_PTR pMutex);
CK_RV DefLockMutex(CK_VOID_PTR pMutex);
CK_RV DefUnlockMutex(CK_VOID_PTR pMutex);
