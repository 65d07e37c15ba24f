// One slot of the library and the token in it.
#pragma once

#include <memory>

#include "Devlib.h"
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
    CK_RV CloseSlotDev();
    void CloseAllSession();

    CK_RV GetTokenInfo(CK_TOKEN_INFO_PTR pInfo);
    CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount);
    CK_RV CheckMechanism(CK_MECHANISM_TYPE type);
    CK_RV InitToken(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
    CK_RV OpenSession(CK_FLAGS flags, std::unique_ptr<CSessionObj>& session);

    CK_SLOT_ID _SlotID = 0;
    CK_ULONG _TokenState = CKS_T_ABSENT;
    CK_ULONG _LoginState = 0;
    CDevLib* _pDevlib;
    char _DevName[256] = {};
    DEVHANDLE _hDev = nullptr;
    CK_TOKEN_INFO _TokenInfo{};
};
