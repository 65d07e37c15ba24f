// The device interface: everything the core asks of a token goes through a
// device library. The device layer implements it over the SKF library.
#pragma once

#include <memory>
#include <vector>

#include "cryptoki.h"

class CSlotTokenObj;

// Token states kept by a slot (other values are device error codes).
constexpr CK_ULONG CKS_T_ABSENT = 0;
constexpr CK_ULONG CKS_T_OPEN = 1;
constexpr CK_ULONG CKS_T_REOPEN = 3;
constexpr CK_ULONG CKS_T_EXIST = 4;

// Opaque handle of an open device.
using DEVHANDLE = void*;

class CDevLib {
public:
    virtual ~CDevLib() = default;

    virtual CK_RV InitDevEnv() = 0;
    virtual CK_RV FinalDevEnv() = 0;
    // Makes the slot objects of this device library (at most room of them).
    virtual CK_RV EnumDevSlot(std::vector<std::unique_ptr<CSlotTokenObj>>& slots, size_t room) = 0;
    // The state of the device named in name (256 bytes); may write the name
    // of a newly inserted device into an empty buffer.
    virtual CK_ULONG CheckDevState(char* name) = 0;
    virtual CK_RV GetSlotInfo(const char* devName, CK_SLOT_INFO_PTR pInfo) = 0;
    virtual CK_RV OpenDev(const char* devName, DEVHANDLE& hDev) = 0;
    virtual CK_RV CloseDev(DEVHANDLE hDev) = 0;
    virtual CK_RV GetTokenInfo(DEVHANDLE hDev, CK_TOKEN_INFO_PTR pInfo) = 0;
    virtual CK_RV GetMechList(DEVHANDLE hDev, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) = 0;
    virtual CK_RV GetMechInfo(DEVHANDLE hDev, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) = 0;
};
