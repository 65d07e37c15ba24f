#include "core/P11libObj.h"

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "common/NoDestructor.h"
#include "objects/P11Factory.h"
#include "core/SessionObj.h"
#include "core/SlotTokenObj.h"
#include "log/Log.h"
#include "platform/Platform.h"

namespace {

// The process-wide library object. Its creation is guarded: applications
// that race two C_Initialize calls must not build two objects. A plain
// mutex, held only to copy the pointer: a forked child can release it (a
// read-write lock knows its writer by a thread id the child's thread no
// longer has).
struct Singleton {
    std::mutex lock;
    std::shared_ptr<CP11libObj> obj;
};
Singleton& Instance()
{
    static NoDestructor<Singleton> s;
    return *s.get();
}

void CopyPadded(CK_UTF8CHAR* field, size_t size, const char* text)
{
    memset(field, ' ', size);
    size_t n = strlen(text);
    memcpy(field, text, n < size ? n : size);
}

constexpr size_t kSlotRoom = 8;

}  // namespace

std::shared_ptr<CP11libObj> CP11libObj::GetInstance()
{
    Singleton& s = Instance();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.obj) {
        try {
            s.obj = std::make_shared<CP11libObj>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return s.obj;
}

void CP11libObj::ReleaseInstance()
{
    std::shared_ptr<CP11libObj> old;
    {
        Singleton& s = Instance();
        std::lock_guard<std::mutex> guard(s.lock);
        old.swap(s.obj);
    }
    // The object goes when the last call still holding it returns.
}

void CP11libObj::ReleaseUnused()
{
    Singleton& s = Instance();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.obj && !s.obj->IsInitialized())
        s.obj.reset();
}

namespace {

// The object whose mutex the forking thread holds, if any.
CP11libObj* g_forkHeld = nullptr;

// Objects a forked child inherited: kept, never destroyed, since their
// destruction would close the parent's device sessions.
std::vector<std::shared_ptr<CP11libObj>>& Abandoned()
{
    static NoDestructor<std::vector<std::shared_ptr<CP11libObj>>> v;
    return *v.get();
}

}  // namespace

void CP11libObj::BeforeFork()
{
    std::shared_ptr<CP11libObj> obj;
    Singleton& s = Instance();
    {
        std::lock_guard<std::mutex> read(s.lock);
        obj = s.obj;
    }
    // The caller holds the initialisation lock: no C_Initialize or
    // C_Finalize runs, so the object stays the current one.
    if (obj && obj->_IsInit && obj->LockMutex(obj->_hMutex) == CKR_OK)
        g_forkHeld = obj.get();
    s.lock.lock();
}

void CP11libObj::AfterForkInParent()
{
    Instance().lock.unlock();
    if (CP11libObj* held = std::exchange(g_forkHeld, nullptr))
        held->UnlockMutex(held->_hMutex);
}

void CP11libObj::AfterForkInChild()
{
    Singleton& s = Instance();
    // Taken by this thread before the fork; the object is not used again.
    if (CP11libObj* held = std::exchange(g_forkHeld, nullptr))
        held->UnlockMutex(held->_hMutex);
    if (s.obj) {
        for (auto& [id, slot] : s.obj->_SlotMap)
            if (slot)
                slot->ForgetAfterFork();
        s.obj->_IsInit = false;
        Abandoned().push_back(std::move(s.obj));
    }
    s.lock.unlock();
}

CP11libObj::CP11libObj() = default;

CP11libObj::~CP11libObj()
{
    DestroyP11Mutex();
    _IsInit = false;
    // Sessions first: they end their operations while their slot is alive.
    _SessionMap.clear();
    _SlotMap.clear();
}

CK_RV CP11libObj::SetInitArgs(CK_VOID_PTR pInitArgs)
{
    static const char* fn = "CP11libObj::SetInitArgs";
    if (_IsInit)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // An application that promises one call at a time still gets the
    // library's own lock: a promise broken (tools that start their threads
    // before their C_Initialize) must not crash it. The cost is one
    // uncontended lock per call.
    const auto ownLock = [this] {
        CreateMutex = DefCreateMutex;
        DestroyMutex = DefDestroyMutex;
        LockMutex = DefLockMutex;
        UnlockMutex = DefUnlockMutex;
    };
    if (!pInitArgs) {
        WriteLog(LOG_DEBUG, nullptr, nullptr, "[%s] pInitArgs == NULL_PTR (%s:%d)", fn, P11_SRC);
        ownLock();
    } else {
        auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
        if (args->pReserved) {
            WriteLog(LOG_ERROR, nullptr, nullptr, "[%s] pInitArgs->pReseved is not NULL_PTR (%s:%d)",
                     fn, P11_SRC);
            return CKR_ARGUMENTS_BAD;
        }
        int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        if (given == 4) {
            CreateMutex = args->CreateMutex;
            DestroyMutex = args->DestroyMutex;
            LockMutex = args->LockMutex;
            UnlockMutex = args->UnlockMutex;
        } else if (given == 0) {
            ownLock();
        } else {
            WriteLog(LOG_ERROR, nullptr, nullptr,
                     "[%s] ------>Mutex supply part in CI_SetMutexFunctions (%s:%d)", fn, P11_SRC);
            return CKR_ARGUMENTS_BAD;
        }
    }
    return CKR_OK;
}

CK_RV CP11libObj::CompleteInit()
{
    // Slots first, the flag last: no call gets in before the mutex and the
    // registry are there. A failure leaves the library uninitialised, so
    // C_Initialize may be called again.
    CK_RV rv = CKR_OK;
    try {
        InitSlotList();
    } catch (const std::bad_alloc&) {
        rv = CKR_HOST_MEMORY;
    } catch (const std::exception&) {
        rv = CKR_GENERAL_ERROR;
    }
    if (rv != CKR_OK) {
        _SessionMap.clear();
        _SlotMap.clear();
        DestroyP11Mutex();
        return rv;
    }
    _IsInit = true;
    return CKR_OK;
}

CK_RV CP11libObj::CreateP11Mutex()
{
    CK_RV rv = CreateMutex(&_hMutex);
    if (rv != CKR_OK)
        _hMutex = nullptr;  // not initialised: C_Initialize may be retried
    return rv;
}

CK_RV CP11libObj::LockP11Mutex()
{
    if (!_IsInit)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = LockMutex(_hMutex);
    if (rv != CKR_OK)
        return rv;
    // C_Finalize may have run while this call waited for the lock.
    if (!_IsInit) {
        UnlockMutex(_hMutex);
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return CKR_OK;
}

CK_RV CP11libObj::UnlockP11Mutex()
{
    return UnlockMutex(_hMutex);
}

void CP11libObj::DestroyP11Mutex()
{
    if (_hMutex && DestroyMutex) {
        DestroyMutex(_hMutex);
        _hMutex = nullptr;
    }
}

void CP11libObj::SetFinalized()
{
    _IsInit = false;
}

CK_RV CP11libObj::GetInfo(CK_INFO_PTR pInfo)
{
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion = {2, 20};
    CopyPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "VARNO KEYWORKS LTD.");
    pInfo->flags = 0;
    CopyPadded(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Varno PKCS#11 Library");
    pInfo->libraryVersion = {1, 0};
    return CKR_OK;
}

void CP11libObj::InitSlotList()
{
    static const char* fn = "CP11libObj::InitSlotList";
    // A C_Initialize retried after a failed mutex creation starts afresh.
    _SessionMap.clear();
    _SlotMap.clear();
    CP11Factory* factory = CP11Factory::GetInstance();
    CDevLib* dev = factory->GetSupportDev(true);
    if (!dev) {
        WriteLog(LOG_ERROR, nullptr, nullptr, "[%s] GetSupportDev (%s:%d)", fn, P11_SRC);
        return;
    }
    _TokenSize = 0;
    CK_SLOT_ID nextID = 1;
    for (; dev; dev = factory->GetSupportDev(false)) {
        CK_RV rv = dev->InitDevEnv();
        if (rv != CKR_OK) {
            WriteLog(LOG_WARN, nullptr, nullptr, "[%s] InitDevEnv[%08lx] (%s:%d)", fn, rv, P11_SRC);
            continue;
        }
        std::vector<std::unique_ptr<CSlotTokenObj>> slots;
        rv = dev->EnumDevSlot(slots, kSlotRoom);
        if (rv != CKR_OK) {
            WriteLog(LOG_WARN, nullptr, nullptr, "[%s] EnumDevSlot[%#lx] (%s:%d)", fn, rv, P11_SRC);
            continue;
        }
        WriteLog(LOG_DEBUG, nullptr, nullptr, "[%s] slotsize(%d) (%s:%d)", fn,
                 static_cast<int>(slots.size()), P11_SRC);
        for (auto& slot : slots) {
            if (!slot)
                continue;
            slot->_SlotID = nextID;
            if (slot->_TokenState == CKS_T_EXIST)
                ++_TokenSize;
            _SlotMap[nextID++] = std::move(slot);
        }
    }
    WriteLog(LOG_DEBUG, nullptr, nullptr, "[%s] _TokenSize(%d) (%s:%d)", fn,
             static_cast<int>(_TokenSize), P11_SRC);
}

static bool HoldsToken(CK_ULONG state)
{
    return state == CKS_T_OPEN || state == CKS_T_EXIST;
}

CK_RV CP11libObj::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    if (!pSlotList) {
        RefreshSlotList();
        *pulCount = tokenPresent ? _TokenSize : _SlotMap.size();
        return CKR_OK;
    }
    CK_ULONG needed = tokenPresent ? _TokenSize : _SlotMap.size();
    if (*pulCount < needed) {
        *pulCount = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG written = 0;
    for (auto& [id, slot] : _SlotMap) {
        if (written == needed)
            break;  // never more than the last count allowed for
        if (!tokenPresent || HoldsToken(slot->_TokenState))
            pSlotList[written++] = id;
    }
    *pulCount = written;
    return CKR_OK;
}

void CP11libObj::RefreshSlotList()
{
    _TokenSize = 0;
    for (auto& [id, slot] : _SlotMap) {
        bool had = slot->_TokenState != CKS_T_ABSENT;
        CK_ULONG state = slot->CheckSlotState();
        if (HoldsToken(state))
            ++_TokenSize;
        else if (had && state == CKS_T_ABSENT) {
            // The token went away: its sessions end with it.
            for (CK_SESSION_HANDLE h : SessionsOfSlot(id))
                DelSessionObj(h);
            slot->ResetSessions();
            slot->CloseAllSession();
        }
    }
}

CSlotTokenObj* CP11libObj::GetSlotObj(CK_SLOT_ID slotID)
{
    auto it = _SlotMap.find(slotID);
    return it == _SlotMap.end() ? nullptr : it->second.get();
}

CSessionObj* CP11libObj::GetSessionObj(CK_SESSION_HANDLE hSession)
{
    auto it = _SessionMap.find(hSession);
    return it == _SessionMap.end() ? nullptr : it->second.get();
}

void CP11libObj::AddSessionObj(std::unique_ptr<CSessionObj> session)
{
    CK_SESSION_HANDLE h = session->GetHandle();
    _SessionMap[h] = std::move(session);
}

std::unique_ptr<CSessionObj> CP11libObj::DelSessionObj(CK_SESSION_HANDLE hSession)
{
    auto it = _SessionMap.find(hSession);
    if (it == _SessionMap.end())
        return nullptr;
    std::unique_ptr<CSessionObj> s = std::move(it->second);
    _SessionMap.erase(it);
    return s;
}

std::vector<CK_SESSION_HANDLE> CP11libObj::SessionsOfSlot(CK_SLOT_ID slotID)
{
    std::vector<CK_SESSION_HANDLE> handles;
    for (auto& [h, s] : _SessionMap)
        if (s->GetSlotID() == slotID)
            handles.push_back(h);
    return handles;
}

bool CP11libObj::HasReadOnlySession(CK_SLOT_ID slotID)
{
    for (auto& [h, s] : _SessionMap) {
        CK_STATE st = s->_SessionInfo.state;
        if (s->GetSlotID() == slotID && (st == CKS_RO_PUBLIC_SESSION || st == CKS_RO_USER_FUNCTIONS))
            return true;
    }
    return false;
}

void CP11libObj::SetSlotSessionState(CK_SLOT_ID slotID, CK_USER_TYPE userType)
{
    for (auto& [h, s] : _SessionMap)
        if (s->GetSlotID() == slotID)
            s->SetSessionState(userType);
}

// ---- default mutex callbacks ------------------------------------------------

CK_RV DefCreateMutex(CK_VOID_PTR_PTR ppMutex)
{
    if (!ppMutex)
        return CKR_ARGUMENTS_BAD;
    try {
        // Ownership passes to the library through the opaque handle and
        // comes back in DefDestroyMutex.
        *ppMutex = std::make_unique<plat::Mutex>().release();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV DefDestroyMutex(CK_VOID_PTR pMutex)
{
    std::unique_ptr<plat::Mutex> owned(static_cast<plat::Mutex*>(pMutex));
    return CKR_OK;
}

CK_RV DefLockMutex(CK_VOID_PTR pMutex)
{
    if (pMutex)
        static_cast<plat::Mutex*>(pMutex)->Lock();
    return CKR_OK;
}

CK_RV DefUnlockMutex(CK_VOID_PTR pMutex)
{
    if (pMutex)
        static_cast<plat::Mutex*>(pMutex)->Unlock();
    return CKR_OK;
}
