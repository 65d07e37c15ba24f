// CSessionObj: encryption, decryption, signing and verification with the
// slot's keys. Each running operation is an object of its own that the
// session owns, so sessions sharing a key never share its state. An
// operation ends when a call of its kind fails, except on a short buffer
// and a length query, which change nothing; finals and single-part calls
// are sized before they feed or write anything. A last step that runs in
// software alone may be handed out as a pending final, to run without the
// library lock.
#include "core/SessionObj.h"

#include <algorithm>

#include "core/SlotTokenObj.h"
#include "log/Log.h"
#include "objects/KeyObject.h"

namespace {

// The running operation of a kind when it serves usage and its key still
// exists; a destroyed key ends it.
CK_RV Active(const CSessionObj& s, std::shared_ptr<CKeyOperation>& op, CK_ATTRIBUTE_TYPE usage)
{
    if (!op || op->Usage() != usage)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Another thread computes its final (PKCS#11 forbids the overlap; we
    // only keep it harmless).
    if (s.IsPending(op.get()))
        return CKR_OPERATION_ACTIVE;
    if (!s.GetP11Object(op->KeyHandle())) {
        op.reset();
        return CKR_KEY_HANDLE_INVALID;
    }
    return CKR_OK;
}

// A length query or a short buffer: the length, and whether the caller may
// go on. A failure of the sizing itself ends the operation.
bool Sized(std::shared_ptr<CKeyOperation>& op, CK_ULONG pending, CK_BYTE_PTR out, CK_ULONG_PTR pulLen, CK_RV& rv)
{
    CK_ULONG need = 0;
    rv = op->OutSize(pending, need);
    if (rv != CKR_OK) {
        op.reset();
        return false;
    }
    if (out && *pulLen >= need)
        return true;
    rv = out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    *pulLen = need;
    return false;
}

// The final after the done bytes an update wrote.
CK_RV FinalAfter(CKeyOperation& op, CK_BYTE_PTR out, CK_ULONG_PTR pulLen, CK_ULONG done)
{
    CK_ULONG len = *pulLen - done;
    CK_RV rv = op.Final(out + done, &len);
    if (rv == CKR_OK)
        *pulLen = done + len;
    return rv;
}

// Whether the last step goes to the pending final instead of running here.
bool Defer(const std::shared_ptr<CKeyOperation>& op, CPendingFinal* pending)
{
    return pending && op->RunsInSoftware();
}

// Once sized, the final runs, and the operation ends whatever its result;
// or both are left to the pending final.
CK_RV RunFinal(std::shared_ptr<CKeyOperation>& op, CK_BYTE_PTR out, CK_ULONG_PTR pulLen, CK_ULONG done = 0,
               CPendingFinal* pending = nullptr)
{
    if (Defer(op, pending))
        return pending->Take(op, out, pulLen, done);
    CK_RV rv = FinalAfter(*op, out, pulLen, done);
    op.reset();
    return rv;
}

// A single-part call of a running operation: sized, then update and final.
CK_RV RunOnce(std::shared_ptr<CKeyOperation>& op, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
              CK_ULONG_PTR pulLen, CPendingFinal* pending = nullptr)
{
    CK_RV rv = CKR_OK;
    if (!Sized(op, inLen, out, pulLen, rv))
        return rv;
    CK_ULONG done = *pulLen;
    rv = op->CipherUpdate(in, inLen, out, &done);
    if (rv != CKR_OK) {
        op.reset();
        return rv;
    }
    return RunFinal(op, out, pulLen, done, pending);
}

CK_RV SinglePart(const CSessionObj& s, std::shared_ptr<CKeyOperation>& op, CK_ATTRIBUTE_TYPE usage,
                 CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR pulLen,
                 CPendingFinal* pending = nullptr)
{
    CK_RV rv = Active(s, op, usage);
    return rv == CKR_OK ? RunOnce(op, in, inLen, out, pulLen, pending) : rv;
}

CK_RV FinalPart(const CSessionObj& s, std::shared_ptr<CKeyOperation>& op, CK_ATTRIBUTE_TYPE usage,
                CK_BYTE_PTR out, CK_ULONG_PTR pulLen, CPendingFinal* pending = nullptr)
{
    CK_RV rv = Active(s, op, usage);
    if (rv != CKR_OK || !Sized(op, 0, out, pulLen, rv))
        return rv;
    return RunFinal(op, out, pulLen, 0, pending);
}

CK_RV Feed(const CSessionObj& s, std::shared_ptr<CKeyOperation>& op, CK_ATTRIBUTE_TYPE usage, CK_BYTE_PTR in,
           CK_ULONG inLen)
{
    CK_RV rv = Active(s, op, usage);
    if (rv != CKR_OK)
        return rv;
    rv = op->Update(in, inLen);
    if (rv != CKR_OK)
        op.reset();
    return rv;
}

// Updates of the ciphers: sized as the finals are (the public-key ones
// collect and give nothing); a call without an output buffer only asks.
CK_RV CipherUpdate(const CSessionObj& s, std::shared_ptr<CKeyOperation>& op, CK_ATTRIBUTE_TYPE usage,
                   CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR pulLen)
{
    CK_RV rv = Active(s, op, usage);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG need = 0;
    rv = op->UpdateSize(inLen, need);
    if (rv != CKR_OK) {
        op.reset();
        return rv;
    }
    if (!out || *pulLen < need) {
        *pulLen = need;
        return out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    rv = op->CipherUpdate(in, inLen, out, pulLen);
    if (rv != CKR_OK)
        op.reset();
    return rv;
}

CK_RV VerifyEnd(const CSessionObj& s, std::shared_ptr<CKeyOperation>& op, CK_BYTE_PTR sig, CK_ULONG sigLen,
                CPendingFinal* pending)
{
    CK_RV rv = Active(s, op, CKA_VERIFY);
    if (rv != CKR_OK)
        return rv;
    if (Defer(op, pending))
        return pending->TakeVerify(op, sig, sigLen);
    rv = op->VerifyFinal(sig, sigLen);
    op.reset();
    return rv;
}

}  // namespace

CK_RV CPendingFinal::Take(const std::shared_ptr<CKeyOperation>& op, CK_BYTE_PTR out, CK_ULONG_PTR pulLen,
                          CK_ULONG done)
{
    _op = op;
    _verify = false;
    _pOut = out;
    _pulLen = pulLen;
    _done = done;
    return CKR_OK;
}

CK_RV CPendingFinal::TakeVerify(const std::shared_ptr<CKeyOperation>& op, const CK_BYTE* pSig, CK_ULONG ulSigLen)
{
    _op = op;
    _verify = true;
    _pSig = pSig;
    _ulSigLen = ulSigLen;
    return CKR_OK;
}

CK_RV CPendingFinal::Run()
{
    return _verify ? _op->VerifyFinal(_pSig, _ulSigLen) : FinalAfter(*_op, _pOut, _pulLen, _done);
}

CK_RV CSessionObj::Pending(CK_RV rv, const CPendingFinal* pending)
{
    if (rv == CKR_OK && pending && !pending->Empty())
        _pending.push_back(pending->_op.get());
    return rv;
}

bool CSessionObj::IsPending(const CKeyOperation* op) const
{
    return std::find(_pending.begin(), _pending.end(), op) != _pending.end();
}

CK_RV CSessionObj::EndPending(CPendingFinal& pending, CK_RV rv)
{
    const CKeyOperation* op = pending._op.get();
    auto it = std::find(_pending.begin(), _pending.end(), op);
    if (it == _pending.end())
        return CKR_SESSION_CLOSED;
    _pending.erase(it);
    for (auto* running : {&_pEncOp, &_pVerifyOp})
        if (running->get() == op)
            running->reset();
    return rv;
}

CKeyObject* CSessionObj::UsableKey(CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage, CK_RV& rv)
{
    static const char* fn = "CSessionObj::UsableKey";
    auto* key = dynamic_cast<CKeyObject*>(GetP11Object(hKey));
    rv = CKR_OK;
    if (!key) {
        P11_LOG(LOG_ERROR, "[%s] CKR_OBJECT_HANDLE_INVALID (%s:%d)", fn, P11_SRC);
        rv = CKR_OBJECT_HANDLE_INVALID;
    } else if (!key->GetBoolAttr(usage)) {
        P11_LOG(LOG_ERROR, "[%s] ------>IsSupportOpera. HANDLE : 0x%08lx (%s:%d)", fn, hKey, P11_SRC);
        rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
    } else if (key->IsPrivate() && !UserLoggedIn()) {
        rv = CKR_USER_NOT_LOGGED_IN;
    } else {
        rv = _pSlot->OpenSlotDev();
    }
    return rv == CKR_OK ? key : nullptr;
}

CK_RV CSessionObj::StartOperation(std::shared_ptr<CKeyOperation>& op, CK_ATTRIBUTE_TYPE usage,
                                  CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    static const char* fn = "CSessionObj::StartOperation";
    if (op)
        return CKR_OPERATION_ACTIVE;
    CK_RV rv = CKR_OK;
    CKeyObject* key = UsableKey(hKey, usage, rv);
    std::unique_ptr<CKeyOperation> started;
    if (key)
        rv = key->NewOperation(usage, *pMechanism, OpDevice{_pSlot->_pDevlib, _pSlot->_hDev}, started);
    op = std::move(started);
    if (rv != CKR_OK)
        P11_LOG(LOG_ERROR, "[%s] mechanism 0x%08lx usage 0x%lx [%#lx] (%s:%d)", fn, pMechanism->mechanism, usage,
                rv, P11_SRC);
    return rv;
}

CK_RV CSessionObj::EncryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartOperation(_pEncOp, CKA_ENCRYPT, pMechanism, hKey);
}

CK_RV CSessionObj::Encrypt(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen,
                           CPendingFinal* pending)
{
    return Pending(SinglePart(*this, _pEncOp, CKA_ENCRYPT, pData, ulDataLen, pOut, pulOutLen, pending), pending);
}

CK_RV CSessionObj::EncryptUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return CipherUpdate(*this, _pEncOp, CKA_ENCRYPT, pPart, ulPartLen, pOut, pulOutLen);
}

CK_RV CSessionObj::EncryptFinal(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen, CPendingFinal* pending)
{
    return Pending(FinalPart(*this, _pEncOp, CKA_ENCRYPT, pOut, pulOutLen, pending), pending);
}

CK_RV CSessionObj::DecryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartOperation(_pDecOp, CKA_DECRYPT, pMechanism, hKey);
}

CK_RV CSessionObj::Decrypt(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return SinglePart(*this, _pDecOp, CKA_DECRYPT, pIn, ulInLen, pOut, pulOutLen);
}

CK_RV CSessionObj::DecryptUpdate(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return CipherUpdate(*this, _pDecOp, CKA_DECRYPT, pIn, ulInLen, pOut, pulOutLen);
}

CK_RV CSessionObj::DecryptFinal(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return FinalPart(*this, _pDecOp, CKA_DECRYPT, pOut, pulOutLen);
}

CK_RV CSessionObj::SignInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartOperation(_pSignOp, CKA_SIGN, pMechanism, hKey);
}

CK_RV CSessionObj::Sign(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen)
{
    return SinglePart(*this, _pSignOp, CKA_SIGN, pData, ulDataLen, pSig, pulSigLen);
}

CK_RV CSessionObj::SignUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return Feed(*this, _pSignOp, CKA_SIGN, pPart, ulPartLen);
}

CK_RV CSessionObj::SignFinal(CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen)
{
    return FinalPart(*this, _pSignOp, CKA_SIGN, pSig, pulSigLen);
}

CK_RV CSessionObj::SignRecoverInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartOperation(_pSignOp, CKA_SIGN_RECOVER, pMechanism, hKey);
}

CK_RV CSessionObj::SignRecover(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen)
{
    return SinglePart(*this, _pSignOp, CKA_SIGN_RECOVER, pData, ulDataLen, pSig, pulSigLen);
}

CK_RV CSessionObj::VerifyInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartOperation(_pVerifyOp, CKA_VERIFY, pMechanism, hKey);
}

CK_RV CSessionObj::Verify(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG ulSigLen,
                          CPendingFinal* pending)
{
    CK_RV rv = Feed(*this, _pVerifyOp, CKA_VERIFY, pData, ulDataLen);
    return Pending(rv == CKR_OK ? VerifyEnd(*this, _pVerifyOp, pSig, ulSigLen, pending) : rv, pending);
}

CK_RV CSessionObj::VerifyUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return Feed(*this, _pVerifyOp, CKA_VERIFY, pPart, ulPartLen);
}

CK_RV CSessionObj::VerifyFinal(CK_BYTE_PTR pSig, CK_ULONG ulSigLen, CPendingFinal* pending)
{
    return Pending(VerifyEnd(*this, _pVerifyOp, pSig, ulSigLen, pending), pending);
}

CK_RV CSessionObj::VerifyRecoverInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartOperation(_pVerifyOp, CKA_VERIFY_RECOVER, pMechanism, hKey);
}

CK_RV CSessionObj::VerifyRecover(CK_BYTE_PTR pSig, CK_ULONG ulSigLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen,
                                 CPendingFinal* pending)
{
    return Pending(SinglePart(*this, _pVerifyOp, CKA_VERIFY_RECOVER, pSig, ulSigLen, pData, pulDataLen, pending),
                   pending);
}

// Wrapping encrypts a secret key's value with the wrapping key's own
// encryption, in an operation of its own: no running one is touched.
CK_RV CSessionObj::WrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                           CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    CK_RV rv = CKR_OK;
    CKeyObject* wrapping = UsableKey(hWrappingKey, CKA_WRAP, rv);
    if (!wrapping)
        return rv;
    auto* key = dynamic_cast<CKeyObject*>(GetP11Object(hKey));
    if (!key)
        return CKR_OBJECT_HANDLE_INVALID;
    const auto* value = key->GetAttribute(CKA_VALUE);
    if (!key->GetBoolAttr(CKA_EXTRACTABLE) || key->GetObjClass() != CKO_SECRET_KEY || !value || value->empty())
        return CKR_KEY_UNEXTRACTABLE;
    std::unique_ptr<CKeyOperation> started;
    rv = wrapping->NewOperation(CKA_ENCRYPT, *pMechanism, OpDevice{_pSlot->_pDevlib, _pSlot->_hDev}, started);
    if (rv != CKR_OK)
        return rv;
    std::shared_ptr<CKeyOperation> op = std::move(started);
    zd::SecureBytes plain(value->begin(), value->end());
    return RunOnce(op, plain.data(), plain.size(), pWrappedKey, pulWrappedKeyLen);
}

// Unwrapping makes a secret key under C_CreateObject's rules, its value
// the decrypted bytes.
CK_RV CSessionObj::UnwrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                             CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE_PTR phKey)
{
    CK_RV rv = CKR_OK;
    CKeyObject* unwrapping = UsableKey(hUnwrappingKey, CKA_UNWRAP, rv);
    if (!unwrapping)
        return rv;
    CK_OBJECT_CLASS cls = 0;
    rv = TemplateUlong(pTemplate, ulCount, CKA_CLASS, cls);
    if (rv != CKR_OK)
        return rv;
    if (cls != CKO_SECRET_KEY || FindAttr(pTemplate, ulCount, CKA_VALUE))
        return CKR_TEMPLATE_INCONSISTENT;
    std::unique_ptr<CKeyOperation> started;
    rv = unwrapping->NewOperation(CKA_DECRYPT, *pMechanism, OpDevice{_pSlot->_pDevlib, _pSlot->_hDev}, started);
    std::shared_ptr<CKeyOperation> op = std::move(started);
    CK_ULONG len = 0;
    if (rv == CKR_OK)
        rv = op->OutSize(ulWrappedKeyLen, len);
    if (rv != CKR_OK)
        return rv;
    zd::SecureBytes value(len ? len : 1);
    rv = RunOnce(op, pWrappedKey, ulWrappedKeyLen, value.data(), &len);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_ATTRIBUTE> t(pTemplate, pTemplate + ulCount);
    t.push_back({CKA_VALUE, value.data(), len});
    if (!FindAttr(pTemplate, ulCount, CKA_VALUE_LEN))
        t.push_back({CKA_VALUE_LEN, &len, sizeof len});
    return CreateObject(t.data(), t.size(), phKey);
}
