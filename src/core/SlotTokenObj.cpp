#include "core/SlotTokenObj.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/SessionObj.h"
#include "objects/P11Factory.h"
#include "log/Log.h"

CSlotTokenObj::CSlotTokenObj(CDevLib* devlib, const char* devName, CK_ULONG tokenState)
    : _TokenState(tokenState), _pDevlib(devlib)
{
    // A longer name is cut to fit the array and always ends in a zero; a null name leaves it
    // empty.
    if (devName)
        snprintf(_DevName, sizeof _DevName, "%s", devName);
    // These PIN limits hold until ReadTokenInfo replaces them with the token's own.
    _TokenInfo.ulMaxPinLen = 16;
    _TokenInfo.ulMinPinLen = 6;
}

CSlotTokenObj::~CSlotTokenObj()
{
    // Cleared by hand because the list would otherwise be destroyed after this body, when the
    // device is already closed.
    _ObjList.clear();
    CloseSlotDev();
}

CK_ULONG CSlotTokenObj::CheckSlotState()
{
    static const char* fn = "CSlotTokenObj::CheckSlotState";
    CK_ULONG answer = _pDevlib->CheckDevState(_DevName);
    // Any state but absent may hold a device record and sessions (a failed
    // reopen or a device error included).
    if (_TokenState != CKS_T_ABSENT) {
        P11_LOG(LOG_DEBUG, "[%s] Token(%s) is Exist (%s:%d)", fn, _DevName, P11_SRC);
        if (answer == CKS_T_ABSENT) {
            // The caller ends the sessions and then closes the device: the
            // sessions give back their SKF handles while the device is open.
            P11_LOG(LOG_DEBUG, "[%s] Token absent now (%s:%d)", fn, P11_SRC);
            _DevName[0] = '\0';
        }
    }
    _TokenState = answer;
    return answer;
}

CK_RV CSlotTokenObj::ReadTokenInfo()
{
    // The session counts are the slot's own bookkeeping, so they are saved and put back over what
    // the device reports.
    CK_ULONG sessions = _TokenInfo.ulSessionCount, rw = _TokenInfo.ulRwSessionCount;
    // Read into a local first, so a failed read leaves _TokenInfo complete as it was.
    CK_TOKEN_INFO info{};
    CK_RV rv = _pDevlib->GetTokenInfo(_hDev, &info);
    if (rv != CKR_OK)
        return rv;
    _TokenInfo = info;
    _TokenInfo.ulSessionCount = sessions;
    _TokenInfo.ulRwSessionCount = rw;
    return CKR_OK;
}

void CSlotTokenObj::ForgetAfterFork()
{
    if (_hDev)
        _pDevlib->ForgetAfterFork(_hDev);
    _LoginState = LoginState::None;
}

CK_RV CSlotTokenObj::OpenSlotDev()
{
    static const char* fn = "CSlotTokenObj::OpenSlotDev";
    if (_TokenState == CKS_T_OPEN)
        return CKR_OK;
    if (_TokenState != CKS_T_EXIST) {
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_TOKEN_NOT_PRESENT, TokenState(%d) (%s:%d)", fn,
                static_cast<int>(_TokenState), P11_SRC);
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (!_hDev) {
        CK_RV rv = _pDevlib->OpenDev(_DevName, _hDev);
        if (rv != CKR_OK) {
            _hDev = nullptr;
            P11_LOG(LOG_ERROR, "[%s] OpenDev(%s)[%#lx] (%s:%d)", fn, _DevName, rv, P11_SRC);
            return rv;
        }
        _TokenState = CKS_T_OPEN;
        return ReadTokenInfo();
    }
    // A refresh has run since the device was opened: is it still the same?
    if (ReadTokenInfo() == CKR_OK) {
        _TokenState = CKS_T_OPEN;
        return CKR_OK;
    }
    return ReopenSlotDev();
}

CK_RV CSlotTokenObj::ReopenSlotDev()
{
    _TokenState = CKS_T_REOPEN;
    _pDevlib->CloseDev(_hDev);
    _hDev = nullptr;
    // A reopened device starts logged out; the sessions on the old one end.
    DeviceLost();
    CK_RV rv = _pDevlib->OpenDev(_DevName, _hDev);
    if (rv != CKR_OK) {
        _hDev = nullptr;
        return rv;
    }
    rv = ReadTokenInfo();
    if (rv != CKR_OK)
        return rv;
    _TokenState = CKS_T_OPEN;
    return CKR_OK;
}

CK_RV CSlotTokenObj::CloseSlotDev()
{
    // If a regular close fails, the handle and the open state are kept, so the close can be
    // repeated. After success CKS_T_EXIST lets OpenSlotDev open the device again.
    if (_TokenState == CKS_T_OPEN && _hDev) {
        CK_RV rv = _pDevlib->CloseDev(_hDev);
        if (rv != CKR_OK)
            return rv;
        _TokenState = CKS_T_EXIST;
        _hDev = nullptr;
        return CKR_OK;
    }
    // Reached when the handle is set but the state is not open, as after a refresh. The handle is
    // given up whatever the close returns.
    if (_hDev) {
        _pDevlib->CloseDev(_hDev);
        _hDev = nullptr;
    }
    return CKR_OK;
}

void CSlotTokenObj::CloseAllSession()
{
    // The objects go first, while the device can still carry out what their removal asks of it.
    _ObjList.clear();
    CloseSlotDev();
}

// The list keeps ownership: the pointer is good only until the object is removed.
CP11Object* CSlotTokenObj::FindObject(CK_OBJECT_HANDLE hObject) const
{
    for (const auto& o : _ObjList)
        if (o->Handle() == hObject)
            return o.get();
    return nullptr;
}

CP11Object* CSlotTokenObj::AddObject(std::unique_ptr<CP11Object> object, bool fromToken)
{
    // The token may describe one object twice; it is listed once.
    if (fromToken)
        for (const auto& o : _ObjList)
            if (object->HasSameAttributes(*o))
                return o.get();
    // Growth of the vector moves the owning pointers and not the objects, so pointers handed out
    // earlier stay valid.
    _ObjList.push_back(std::move(object));
    return _ObjList.back().get();
}

std::unique_ptr<CP11Object> CSlotTokenObj::RemoveObject(CK_OBJECT_HANDLE hObject)
{
    for (auto it = _ObjList.begin(); it != _ObjList.end(); ++it) {
        if ((*it)->Handle() == hObject) {
            // Moved out before the erase, so the object is already off the list when the caller
            // destroys or keeps it.
            std::unique_ptr<CP11Object> o = std::move(*it);
            _ObjList.erase(it);
            return o;
        }
    }
    return nullptr;
}

// The predicate runs while the list is being compacted, so it must not add, remove or look up
// objects.
void CSlotTokenObj::DropObjects(const std::function<bool(const CP11Object&)>& which)
{
    std::erase_if(_ObjList, [&](const std::unique_ptr<CP11Object>& o) { return which(*o); });
}

namespace {

// The label and identifier attributes a descriptor gives an object.
std::vector<CK_ATTRIBUTE> DescriptorNames(DevObjInfo& d)
{
    // The lengths come from the device and are capped at the array sizes. The attributes returned
    // point into d, which must outlive them.
    CK_ULONG idLen = d.IDLen < sizeof d.ID ? d.IDLen : sizeof d.ID;
    CK_ULONG labelLen = d.LabelLen < sizeof d.Label ? d.LabelLen : sizeof d.Label;
    std::vector<CK_ATTRIBUTE> t = {{CKA_LABEL, d.Label, labelLen}};
    // A data object has no CKA_ID; its identifier bytes serve as both object identifier and
    // application name.
    if (d.ObjClass == CKO_DATA) {
        t.push_back({CKA_OBJECT_ID, d.ID, idLen});
        t.push_back({CKA_APPLICATION, d.ID, idLen});
    } else {
        t.push_back({CKA_ID, d.ID, idLen});
    }
    return t;
}

// Whether a listed object is the one this program knew there; an object or
// descriptor without a name (made by another device library) goes by number.
bool SameDevName(const CStorageObject& o, const DevObjInfo& d)
{
    size_t n = strnlen(d.Name, sizeof d.Name);
    return o.DevName().empty() || n == 0 || o.DevName() == std::string(d.Name, n);
}

}  // namespace

void CSlotTokenObj::RefreshTokenObjects(bool isPrivate, const std::vector<DevObjInfo>& descs,
                                        const ObjectBuilder& build)
{
    std::vector<bool> known(descs.size(), false);
    std::vector<CK_OBJECT_HANDLE> gone;
    for (const auto& o : _ObjList) {
        auto* so = dynamic_cast<CStorageObject*>(o.get());
        if (!so || o->_Owner != 0 || !o->IsTokenObject() || o->IsPrivate() != isPrivate)
            continue;
        size_t i = 0;
        // The same entry holding another container or file is another object.
        while (i < descs.size() && (known[i] || descs[i].Index != so->DeviceIndex() ||
                                    descs[i].ObjClass != so->GetObjClass() || !SameDevName(*so, descs[i])))
            ++i;
        if (i == descs.size()) {
            gone.push_back(o->Handle());
            continue;
        }
        known[i] = true;
        // Bound to the device as it is now: it may have been reopened.
        so->Bind(_pDevlib, _hDev);
        DevObjInfo d = descs[i];
        std::vector<CK_ATTRIBUTE> names = DescriptorNames(d);
        o->SetAttribute(names.data(), names.size());
    }
    for (CK_OBJECT_HANDLE h : gone)
        RemoveObject(h);
    for (size_t i = 0; i < descs.size(); ++i) {
        if (known[i] || !build)
            continue;
        std::unique_ptr<CStorageObject> o = build(descs[i]);
        if (!o)
            continue;
        o->Bind(_pDevlib, _hDev);
        AddObject(std::move(o), true);
    }
}

CK_RV CSlotTokenObj::EnumTokenObject(CK_BBOOL isPrivate)
{
    // One state of the token for the whole listing, read once.
    return AsOneStep([&] { return ListTokenObjects(isPrivate); });
}

CK_RV CSlotTokenObj::ListTokenObjects(CK_BBOOL isPrivate)
{
    static const char* fn = "CSlotTokenObj::EnumTokenObject";
    P11_LOG(LOG_DEBUG, "[%s] IsPrivate(%d) (%s:%d)", fn, isPrivate, P11_SRC);
    std::vector<DevObjInfo> descs(kMaxDevObjects);
    CK_ULONG n = descs.size();
    CK_RV rv = _pDevlib->EnumDevObj(_hDev, isPrivate, descs.data(), &n);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->EnumDevObj[%p] (%s:%d)", fn, reinterpret_cast<void*>(rv), P11_SRC);
        return rv;
    }
    descs.resize(n < descs.size() ? n : descs.size());
    P11_LOG(LOG_DEBUG, "[%s] objCt(%d) (%s:%d)", fn, static_cast<int>(descs.size()), P11_SRC);
    // An object the module cannot build or read is left out; the others are listed.
    RefreshTokenObjects(isPrivate != CK_FALSE, descs, [&](const DevObjInfo& d) {
        std::unique_ptr<CStorageObject> o;
        CK_RV made = CP11Factory::FromDescriptor(d, isPrivate, _pDevlib, _hDev, o);
        if (made != CKR_OK)
            P11_LOG(LOG_ERROR, "[%s] object %#x of class %d[%#lx] (%s:%d)", fn, static_cast<unsigned>(d.Index),
                    static_cast<int>(d.ObjClass), made, P11_SRC);
        return o;
    });
    return CKR_OK;
}

LoginState CSlotTokenObj::CurrentLogin(bool othersToo)
{
    if (_LoginState != LoginState::None &&
        (!_hDev || (othersToo ? _pDevlib->DevLoginState(_hDev) : _pDevlib->KnownLoginState(_hDev)) !=
                       static_cast<CK_ULONG>(_LoginState))) {
        P11_LOG(LOG_INFO, "[%s] the device ended login %d (%s:%d)", "CSlotTokenObj::LoginState",
                static_cast<int>(_LoginState), P11_SRC);
        EndLogin();
    }
    return _LoginState;
}

void CSlotTokenObj::EndLogin()
{
    // The epoch first: a session key pair dropped here leaves its container
    // alone, as the login it needs is gone.
    _LoginState = LoginState::None;
    ++_LoginEpoch;
    DropObjects([](const CP11Object& o) { return o.IsPrivate(); });
}

void CSlotTokenObj::ConfirmDevice()
{
    if (_hDev && _TokenState == CKS_T_EXIST)
        OpenSlotDev();
}

CK_RV CSlotTokenObj::AsOneStep(const std::function<CK_RV()>& work)
{
    const DevHandle held = _hDev;
    if (!held)
        return work();
    CK_RV rv = _pDevlib->BeginChange(held);
    if (rv != CKR_OK)
        return rv;
    rv = work();
    // A device closed meanwhile took its lock with it.
    if (_hDev == held)
        _pDevlib->EndChange(held);
    return rv;
}

CK_RV CSlotTokenObj::ChangeOnToken(CStorageObject& object)
{
    const std::string before = object.DevName();
    CK_RV rv = AsOneStep([&object] { return object.ModifyPrivateAttr(); });
    const std::string& now = object.DevName();
    if (rv != CKR_OK || before.empty() || now == before)
        return rv;
    // The halves and certificates of a container share its name.
    const uint32_t at = object.DeviceIndex();
    const bool data = objindex::Kind(at) == objindex::kDataObject;
    for (const auto& o : _ObjList) {
        auto* so = dynamic_cast<CStorageObject*>(o.get());
        const uint32_t i = so ? so->DeviceIndex() : 0;
        if (i && so->DevName() == before && objindex::Number(i) == objindex::Number(at) &&
            (objindex::Kind(i) == objindex::kDataObject) == data)
            so->SetDevName(now);
    }
    return rv;
}

void CSlotTokenObj::DeviceLost()
{
    EndLogin();
    ++_DevEpoch;
}

void CSlotTokenObj::ResetSessions()
{
    // The objects go as well, those of the token included.
    _ObjList.clear();
    _LoginState = LoginState::None;
    ++_LoginEpoch;
    _TokenInfo.ulSessionCount = 0;
    _TokenInfo.ulRwSessionCount = 0;
}

CK_RV CSlotTokenObj::GetTokenInfo(CK_TOKEN_INFO_PTR pInfo)
{
    CK_RV rv = OpenSlotDev();
    // OpenSlotDev returns at once for an open device without reading anything, so the information
    // is read again here to be current.
    if (rv == CKR_OK)
        rv = ReadTokenInfo();
    if (rv != CKR_OK)
        return rv;
    *pInfo = _TokenInfo;
    return CKR_OK;
}

CK_RV CSlotTokenObj::LoadMechList()
{
    // The list is fetched once and kept. An empty one counts as not loaded, so the device is asked
    // again.
    if (!_MechList.empty())
        return CKR_OK;
    CK_RV rv = OpenSlotDev();
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_MECHANISM_TYPE> list(256);
    CK_ULONG n = list.size();
    rv = _pDevlib->GetMechList(_hDev, list.data(), &n);
    if (rv != CKR_OK)
        return rv;
    list.resize(n < list.size() ? n : list.size());
    _MechList = std::move(list);
    return CKR_OK;
}

// Follows the usual two calls: a null list asks for the count, a second call fetches. With 20
// mechanisms and room for 10, nothing is copied, *pulCount becomes 20 and CKR_BUFFER_TOO_SMALL is
// returned.
CK_RV CSlotTokenObj::GetMechanismList(CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount)
{
    CK_RV rv = LoadMechList();
    if (rv != CKR_OK)
        return rv;
    if (!pList) {
        *pulCount = _MechList.size();
        return CKR_OK;
    }
    if (*pulCount < _MechList.size()) {
        *pulCount = _MechList.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < _MechList.size(); ++i)
        pList[i] = _MechList[i];
    *pulCount = _MechList.size();
    return CKR_OK;
}

CK_RV CSlotTokenObj::CheckMechanism(CK_MECHANISM_TYPE type)
{
    // A failure to load the list is returned as such, so CKR_MECHANISM_INVALID means the list was
    // read and lacks the type.
    CK_RV rv = LoadMechList();
    if (rv != CKR_OK)
        return rv;
    for (CK_MECHANISM_TYPE m : _MechList)
        if (m == type)
            return CKR_OK;
    return CKR_MECHANISM_INVALID;
}

CK_RV CSlotTokenObj::InitToken(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    CK_RV rv = OpenSlotDev();
    if (rv != CKR_OK)
        return rv;
    // Tested before the PIN and before the device is touched: a token with open sessions is not
    // initialised.
    if (_TokenInfo.ulSessionCount != 0)
        return CKR_SESSION_EXISTS;
    if (ulPinLen > _TokenInfo.ulMaxPinLen || ulPinLen < _TokenInfo.ulMinPinLen)
        return CKR_PIN_LEN_RANGE;
    rv = _pDevlib->InitTokenDev(_hDev, pPin, ulPinLen, pLabel);
    if (rv != CKR_OK)
        return rv;
    // Reopened on next use, which picks up the new application.
    CloseSlotDev();
    _LoginState = LoginState::None;
    return CKR_OK;
}

CK_RV CSlotTokenObj::OpenSession(CK_FLAGS flags, std::unique_ptr<CSessionObj>& session)
{
    bool rw = (flags & CKF_RW_SESSION) != 0;
    if (!rw && CurrentLogin() == LoginState::SO)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    CK_RV rv = OpenSlotDev();
    if (rv == CKR_OK)
        rv = _pDevlib->TokenUsable(_hDev);
    if (rv != CKR_OK)
        return rv;
    // The list is refreshed in place, so other sessions' objects, searches
    // and handles survive; a failed enumeration leaves what was read. It is
    // the device's first word in this call: a key pulled out and put back
    // since is opened again, logged out, before the new session takes the
    // slot's login.
    auto list = [this] {
        CK_RV r = EnumTokenObject(CK_FALSE);
        if (r == CKR_OK && _LoginState == LoginState::User)
            r = EnumTokenObject(CK_TRUE);
        return r;
    };
    if (list() == DEV_ERR_REMOVED) {
        rv = ReopenSlotDev();
        if (rv != CKR_OK)
            return rv;
        list();
    }
    // Made now: it belongs to the device as it is after the listing.
    try {
        session = std::make_unique<CSessionObj>(this, flags);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    session->SetSessionState(UserTypeOf(_LoginState));
    ++_TokenInfo.ulSessionCount;
    if (rw)
        ++_TokenInfo.ulRwSessionCount;
    return CKR_OK;
}

CK_RV CSlotTokenObj::CloseSession(CSessionObj* session)
{
    CK_STATE st = session->_SessionInfo.state;
    // Any state other than the two read-only ones counts as read-write. The tests against zero
    // keep the counts from wrapping if they were reset earlier.
    if (st != CKS_RO_PUBLIC_SESSION && st != CKS_RO_USER_FUNCTIONS && _TokenInfo.ulRwSessionCount > 0)
        --_TokenInfo.ulRwSessionCount;
    if (_TokenInfo.ulSessionCount > 0)
        --_TokenInfo.ulSessionCount;
    if (_TokenInfo.ulSessionCount == 0) {
        // The last session ends the login and closes the device; objects go
        // first, as a session key pair deletes its container on the device.
        _ObjList.clear();
        CloseSlotDev();
        _LoginState = LoginState::None;
    } else {
        // Other sessions go on, so only this session's objects leave; token objects have owner 0
        // and stay.
        CK_SESSION_HANDLE h = session->GetHandle();
        DropObjects([h](const CP11Object& o) { return o._Owner == h; });
    }
    return CKR_OK;
}

CK_RV CSlotTokenObj::Login(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    // A length of zero skips the range check and goes to the device as given.
    if (ulPinLen != 0 && (ulPinLen > _TokenInfo.ulMaxPinLen || ulPinLen < _TokenInfo.ulMinPinLen))
        return CKR_PIN_LEN_RANGE;
    CK_RV rv = OpenSlotDev();
    if (rv != CKR_OK)
        return rv;
    rv = _pDevlib->Login(_hDev, userType, pPin, ulPinLen);
    // A failed login leaves the recorded one as it was. Any type other than CKU_SO is recorded as
    // a user login.
    if (rv == CKR_OK)
        _LoginState = userType == CKU_SO ? LoginState::SO : LoginState::User;
    // Private objects can be read once the user is logged in. The caller gets the login's result
    // even if listing them fails.
    if (_LoginState == LoginState::User)
        EnumTokenObject(CK_TRUE);
    return rv;
}

CK_RV CSlotTokenObj::LogOut()
{
    if (CurrentLogin() == LoginState::None)
        return CKR_OK;
    // Private objects go while the login lasts: a session key pair deletes
    // its container on the device, which needs the user.
    DropObjects([](const CP11Object& o) { return o.IsPrivate(); });
    // If the device refuses, the login stays recorded, though the private objects have already
    // left the list.
    CK_RV rv = _pDevlib->Logout(_hDev, UserTypeOf(_LoginState));
    if (rv != CKR_OK)
        return rv;
    _LoginState = LoginState::None;
    return CKR_OK;
}

CK_RV CSlotTokenObj::SetLabel(CK_UTF8CHAR_PTR pLabel)
{
    // The device first: a reopened device has dropped the login.
    CK_RV rv = OpenSlotDev();
    if (rv != CKR_OK)
        return rv;
    if (CurrentLogin() != LoginState::SO)
        return CKR_USER_NOT_LOGGED_IN;
    return _pDevlib->SetTokenLabel(_hDev, pLabel);
}
