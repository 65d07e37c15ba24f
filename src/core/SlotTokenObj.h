// One slot of the library and the token in it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/LoginState.h"
#include "device/Devlib.h"
#include "objects/P11Object.h"
#include "cryptoki.h"

class CSessionObj;

class CSlotTokenObj {
public:
    CSlotTokenObj(CDevLib* devlib, const char* devName, CK_ULONG tokenState);
    ~CSlotTokenObj();
    CSlotTokenObj(const CSlotTokenObj&) = delete;
    CSlotTokenObj& operator=(const CSlotTokenObj&) = delete;

    // Asks the device and keeps the answer as the token state.
    CK_ULONG CheckSlotState();
    // Makes sure the device is open and the token is the one in _TokenInfo.
    CK_RV OpenSlotDev();
    // Before a call of a session: a device the slot list has looked at since
    // it was confirmed is asked whether it is still the same one (else it is
    // reopened, DeviceLost).
    void ConfirmDevice();
    CK_RV CloseSlotDev();
    // The device closed and opened again (a key pulled out and put back):
    // logged out, the sessions on the old one ended.
    CK_RV ReopenSlotDev();
    // Drops the slot's objects and closes the device.
    void CloseAllSession();
    // Forgets the login and the session counts (the token went away).
    void ResetSessions();
    // In a forked child: the device's cached PINs and logins are wiped
    // without a word to the device, which stays the parent's.
    void ForgetAfterFork();

    CK_RV GetTokenInfo(CK_TOKEN_INFO_PTR pInfo);
    CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount);
    CK_RV CheckMechanism(CK_MECHANISM_TYPE type);
    CK_RV InitToken(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
    CK_RV OpenSession(CK_FLAGS flags, std::unique_ptr<CSessionObj>& session);
    CK_RV CloseSession(CSessionObj* session);
    CK_RV Login(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV LogOut();
    CK_RV SetLabel(CK_UTF8CHAR_PTR pLabel);

    // The slot's objects: token objects read from the device and the
    // session objects of its sessions.
    CP11Object* FindObject(CK_OBJECT_HANDLE hObject) const;
    // Lists the object and returns it. Only an enumeration (fromToken) drops
    // an object equal to one already listed, and then returns the listed one.
    CP11Object* AddObject(std::unique_ptr<CP11Object> object, bool fromToken = false);
    // Takes the object out of the list and hands it back.
    std::unique_ptr<CP11Object> RemoveObject(CK_OBJECT_HANDLE hObject);
    const std::vector<std::unique_ptr<CP11Object>>& Objects() const { return _ObjList; }
    // Reads one class of token objects from the device into the list, each
    // built by the object factory.
    CK_RV EnumTokenObject(CK_BBOOL isPrivate);
    // Brings the token objects of one class in line with the device's
    // descriptors in place: objects that still exist keep their handles (their
    // label and identifier refreshed), new ones are built, gone ones removed;
    // session objects are never touched.
    using ObjectBuilder = std::function<std::unique_ptr<CStorageObject>(const DevObjInfo&)>;
    void RefreshTokenObjects(bool isPrivate, const std::vector<DevObjInfo>& descs, const ObjectBuilder& build);

    // Runs work as one step on the token (a change, or a listing that must
    // see one state of it): no other program works on the token between
    // work's device calls.
    CK_RV AsOneStep(const std::function<CK_RV()>& work);
    // Writes a token object's changed attributes as one step. A change that
    // renamed its container or file (a kind-1 relabel) renames it for the
    // slot's other objects of it too.
    CK_RV ChangeOnToken(CStorageObject& object);

    bool HoldsToken() const { return _TokenState == CKS_T_OPEN || _TokenState == CKS_T_EXIST; }
    // The slot's login as the device record holds it now: a login the
    // device dropped ends here too, with the private objects and every
    // session's logged-in state. othersToo: whether the device record asks
    // if another program's change ended it (a file read); false only where
    // the state is merely reported.
    LoginState CurrentLogin(bool othersToo = true);

    CK_SLOT_ID _SlotID = 0;
    CK_ULONG _TokenState = CKS_T_ABSENT;
    LoginState _LoginState = LoginState::None;
    // Counts the logins lost without a logout (a reopened or replaced
    // device); sessions compare it to fall back to their public state.
    uint32_t _LoginEpoch = 0;
    // Counts the devices the slot lost (one that answered SAR_DEVICE_REMOVED,
    // a handle found dead and reopened): sessions opened before have ended.
    uint32_t _DevEpoch = 0;
    // The device answered SAR_DEVICE_REMOVED: its login is over, with the
    // private objects, and the sessions on it end (the caller closes them,
    // then the device).
    void DeviceLost();
    CDevLib* _pDevlib;
    char _DevName[256] = {};
    DevHandle _hDev = nullptr;
    CK_TOKEN_INFO _TokenInfo{};
    std::vector<CK_MECHANISM_TYPE> _MechList;

private:
    void DropObjects(const std::function<bool(const CP11Object&)>& which);
    // The login is over without a logout: private objects, token and
    // session ones, are seen only under a login.
    void EndLogin();
    std::vector<std::unique_ptr<CP11Object>> _ObjList;
    CK_RV LoadMechList();
    CK_RV ListTokenObjects(CK_BBOOL isPrivate);
    // Reads the token information, keeping the slot's own session counts.
    CK_RV ReadTokenInfo();
};
