// A session: its state, its login view and its running operations.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/LoginState.h"
#include "cryptoki.h"

class CSlotTokenObj;
class CP11Object;
class CDigest;
class CKeyOperation;
class CKeyObject;
class CStorageObject;
struct TemplateContext;
enum class TemplateUse;

// The search of a session: a copy of its template and the handles still to hand out.
class CFindObject {
public:
    CFindObject(CSlotTokenObj* slot, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // The next matching object that still exists, or nullptr.
    CP11Object* GetNextObject();

private:
    std::vector<CK_ATTRIBUTE> _Template;
    std::vector<std::vector<uint8_t>> _Values;
    bool _bFirst = true;
    std::vector<CK_OBJECT_HANDLE> _Pending;
    size_t _Pos = 0;
    CSlotTokenObj* _pSlotObj;
};

// The last step of an operation that runs in software alone (public-key
// math on the operation's own copy of the key): handed out under the
// library lock, run without it, ended under it again. The operation lives
// while it runs, whoever closes the session or the library meanwhile.
class CPendingFinal {
public:
    bool Empty() const { return !_op; }
    // Runs without the library lock; writes only the caller's buffers.
    CK_RV Run();
    // Takes over a sized final (after done bytes of out) or a verification.
    CK_RV Take(const std::shared_ptr<CKeyOperation>& op, CK_BYTE_PTR out, CK_ULONG_PTR pulLen, CK_ULONG done);
    CK_RV TakeVerify(const std::shared_ptr<CKeyOperation>& op, const CK_BYTE* pSig, CK_ULONG ulSigLen);

private:
    friend class CSessionObj;
    std::shared_ptr<CKeyOperation> _op;
    bool _verify = false;
    const CK_BYTE* _pSig = nullptr;
    CK_ULONG _ulSigLen = 0;
    CK_BYTE_PTR _pOut = nullptr;
    CK_ULONG_PTR _pulLen = nullptr;
    CK_ULONG _done = 0;
};

class CSessionObj {
public:
    CSessionObj(CSlotTokenObj* slot, CK_FLAGS flags);
    ~CSessionObj();
    CSessionObj(const CSessionObj&) = delete;
    CSessionObj& operator=(const CSessionObj&) = delete;

    CK_SESSION_HANDLE GetHandle() const { return _Handle; }
    CK_SLOT_ID GetSlotID() const { return _SessionInfo.slotID; }
    // The slot's device count when the session opened (CSlotTokenObj::_DevEpoch).
    uint32_t DevEpoch() const { return _devEpoch; }
    // The session information, in the public state once the slot's login
    // was lost without a logout.
    const CK_SESSION_INFO& Info();
    // The same for C_GetSessionInfo, which only reports it: another
    // program's change is found by the next call that needs the login.
    const CK_SESSION_INFO& ReportedInfo();
    // Follows a login (CKU_SO, CKU_USER) or a logout (kLoggedOut) of the slot.
    void SetSessionState(CK_USER_TYPE userType);

    // readOnlyExists: the slot has a read-only session (no SO login then).
    CK_RV Login(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, bool readOnlyExists);
    CK_RV Logout();
    CK_RV InitPIN(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV ModifyPIN(CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                    CK_ULONG ulNewLen);
    bool IsReadWrite() const { return (_SessionInfo.flags & CKF_RW_SESSION) != 0; }

    // Object management and search.
    CK_RV CreateObject(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
    CK_RV CopyObject(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phNewObject);
    CK_RV DeleteObject(CK_OBJECT_HANDLE hObject);
    CK_RV GetObjectSize(CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV FindObjectInit(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV FindObjects(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMax, CK_ULONG_PTR pulCount);
    CK_RV FindObjectsFinal();
    // The object of the slot with this handle, or nullptr.
    CP11Object* GetP11Object(CK_OBJECT_HANDLE hObject) const;
    // The rules context of a template stored from this session.
    TemplateContext Context(TemplateUse use);
    // Lists an object made in this session and hands out its handle: bound
    // to the slot's device, saved to the token when it is a token object
    // (nothing is listed when that fails), owned by the session otherwise.
    CK_RV ListNewObject(std::unique_ptr<CStorageObject> object, CK_OBJECT_HANDLE_PTR phObject);

    // Cryptographic operations.
    CK_RV EncryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    // The calls taking a pending final leave a last step that needs neither
    // the device nor the session in it instead of running it; EndPending
    // ends the operation afterwards.
    CK_RV Encrypt(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen,
                  CPendingFinal* pending = nullptr);
    CK_RV EncryptUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                        CK_ULONG_PTR pulOutLen);
    CK_RV EncryptFinal(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen, CPendingFinal* pending = nullptr);
    CK_RV DecryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Decrypt(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    CK_RV DecryptUpdate(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    CK_RV DecryptFinal(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    CK_RV DigestInit(CK_MECHANISM_PTR pMechanism);
    CK_RV Digest(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulLen);
    CK_RV DigestUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV DigestKey(CK_OBJECT_HANDLE hKey);
    CK_RV DigestFinal(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulLen);
    CK_RV SignInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Sign(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen);
    CK_RV SignUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV SignFinal(CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen);
    CK_RV SignRecoverInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV SignRecover(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig,
                      CK_ULONG_PTR pulSigLen);
    CK_RV VerifyInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Verify(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG ulSigLen,
                 CPendingFinal* pending = nullptr);
    CK_RV VerifyUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV VerifyFinal(CK_BYTE_PTR pSig, CK_ULONG ulSigLen, CPendingFinal* pending = nullptr);
    CK_RV VerifyRecoverInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV VerifyRecover(CK_BYTE_PTR pSig, CK_ULONG ulSigLen, CK_BYTE_PTR pData,
                        CK_ULONG_PTR pulDataLen, CPendingFinal* pending = nullptr);
    // Ends the operation of a pending final that ran with result rv: rv, or
    // CKR_SESSION_CLOSED when the operation is no longer this session's.
    CK_RV EndPending(CPendingFinal& pending, CK_RV rv);
    // An operation whose pending final is running: no other call touches it.
    bool IsPending(const CKeyOperation* op) const;
    CK_RV GenerateKey(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phKey);
    CK_RV GenerateKeyPair(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPubTemplate,
                          CK_ULONG ulPubCount, CK_ATTRIBUTE_PTR pPriTemplate, CK_ULONG ulPriCount,
                          CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);
    CK_RV WrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen);
    CK_RV UnwrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                    CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV SeedRandom(CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
    CK_RV GenerateRandom(CK_BYTE_PTR pRandom, CK_ULONG ulRandomLen);

    CK_SESSION_INFO _SessionInfo{};
    CK_VOID_PTR _pApplication = nullptr;
    CK_NOTIFY _Notify = nullptr;

private:
    // The session's state after the slot's login was looked at.
    const CK_SESSION_INFO& FollowLogin();
    bool PinLengthOk(CK_ULONG len) const;
    bool UserLoggedIn()
    {
        CK_STATE st = Info().state;
        return st == CKS_RO_USER_FUNCTIONS || st == CKS_RW_USER_FUNCTIONS;
    }
    // The key with this handle when it may serve the usage in this session
    // (usage attribute set, login for private keys) and the device is open.
    CKeyObject* UsableKey(CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage, CK_RV& rv);
    // Starts an operation of one kind with a key, for a usage attribute.
    CK_RV StartOperation(std::shared_ptr<CKeyOperation>& op, CK_ATTRIBUTE_TYPE usage, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hKey);
    // Marks the operation of a pending final handed out; rv passes through.
    CK_RV Pending(CK_RV rv, const CPendingFinal* pending);
    const CK_SESSION_HANDLE _Handle;
    uint32_t _epoch = 0;
    uint32_t _devEpoch = 0;
    std::unique_ptr<CFindObject> _pFindObj;
    // The running digest (C_DigestInit to its end); the session owns it.
    std::unique_ptr<CDigest> _pDigest;
    // The running key operations, one per kind; signing with and without
    // recovery share one, as do the verifications. Shared only with a
    // pending final of theirs.
    std::shared_ptr<CKeyOperation> _pEncOp, _pDecOp, _pSignOp, _pVerifyOp;
    // The operations whose pending finals are running.
    std::vector<const CKeyOperation*> _pending;
    CSlotTokenObj* _pSlot;
};
