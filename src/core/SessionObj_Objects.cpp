// Object management and searches of a session.
#include <new>

#include "core/SessionObj.h"
#include "core/SlotTokenObj.h"
#include "objects/KeyObject.h"
#include "log/Log.h"
#include "log/P11Names.h"
#include "objects/P11Factory.h"
#include "objects/P11Object.h"

// Keeps its own copy of the search template, so the caller's memory may go once the search has
// been started. The pointers in _Template lead into the buffers held by _Values, so the two are
// filled together and _Values must not change afterwards. An attribute with a null value or a zero
// length is kept as a null pointer with length 0.
CFindObject::CFindObject(CSlotTokenObj* slot, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
    : _pSlotObj(slot)
{
    _Values.reserve(ulCount);
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i) {
        const auto* p = static_cast<const uint8_t*>(pTemplate[i].pValue);
        bool has = p && pTemplate[i].ulValueLen > 0;
        _Values.emplace_back(has ? p : nullptr, has ? p + pTemplate[i].ulValueLen : nullptr);
        _Template.push_back({pTemplate[i].type, has ? _Values.back().data() : nullptr,
                             has ? pTemplate[i].ulValueLen : 0});
    }
}

// Works on handles rather than pointers, because objects can be removed between two calls and a
// kept pointer would then dangle. Each call takes up where _Pos stands and returns null once the
// handles run out.
CP11Object* CFindObject::GetNextObject()
{
    if (_bFirst) {
        // The matches are fixed at the start; objects removed since are skipped.
        _bFirst = false;
        // This runs at the first fetch, not when the search is set up: an object added in between
        // is still found, one added later is not.
        for (const auto& o : _pSlotObj->Objects())
            if (o->MatchTemplate(_Template.data(), _Template.size()))
                _Pending.push_back(o->Handle());
    }
    // _Pos moves on before the lookup result is known, so a handle that no longer resolves is
    // passed over once and not tried again.
    while (_Pos < _Pending.size()) {
        if (CP11Object* o = _pSlotObj->FindObject(_Pending[_Pos++]))
            return o;
    }
    return nullptr;
}

CP11Object* CSessionObj::GetP11Object(CK_OBJECT_HANDLE hObject) const
{
    return _pSlot->FindObject(hObject);
}

// The second member tells the attribute code whether the session is in the security officer's
// state.
TemplateContext CSessionObj::Context(TemplateUse use)
{
    return {use, Info().state == CKS_RW_SO_FUNCTIONS};
}

namespace {

// Whether a change of the object reaches the token: copies never do.
bool OnToken(const CStorageObject& o)
{
    return o.IsTokenObject() && !o.IsCopy();
}

// A token object about to reach the device, bound to it as it is now: the
// key may have been reopened, or closed by a reopen that failed, since the
// object was listed.
CK_RV BindToDevice(CSlotTokenObj& slot, CStorageObject& o)
{
    // OpenSlotDev may replace _hDev, so the handle is read only after it has returned. If it
    // fails, the object keeps the binding it had.
    CK_RV rv = slot.OpenSlotDev();
    if (rv == CKR_OK)
        o.Bind(slot._pDevlib, slot._hDev);
    return rv;
}

// Gives null for a null pointer as well as for an object of another kind, so callers cover an
// unknown handle and an unsuitable object with one test.
CStorageObject* AsStorage(CP11Object* o)
{
    return dynamic_cast<CStorageObject*>(o);
}

// The access check on an object the call holds. Its kind is read first:
// the look at the login may find it ended (another program changed the
// PIN) and take a private object along, which the check then refuses.
CK_RV MayAccess(CSessionObj& s, ObjectAccess access, const CP11Object& o, bool token)
{
    const bool priv = o.IsPrivate();
    return CheckObjectAccess(s.Info().state, access, priv, token);
}

CK_RV MayRead(CSessionObj& s, const CP11Object& o)
{
    return MayAccess(s, ObjectAccess::Read, o, o.IsTokenObject());
}

}  // namespace

CK_RV CSessionObj::ListNewObject(std::unique_ptr<CStorageObject> object, CK_OBJECT_HANDLE_PTR phObject)
{
    static const char* fn = "CSessionObj::ListNewObject";
    object->Bind(_pSlot->_pDevlib, _pSlot->_hDev);
    bool token = OnToken(*object);
    if (token) {
        CK_RV rv = BindToDevice(*_pSlot, *object);
        if (rv == CKR_OK)
            rv = _pSlot->AsOneStep([&] { return object->SaveObjToToken(); });
        if (rv != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ------>SaveObjToToken[%#lx] (%s:%d)", fn, rv, P11_SRC);
            return rv;
        }
    }
    object->_Owner = token ? 0 : _Handle;
    *phObject = _pSlot->AddObject(std::move(object))->Handle();
    return CKR_OK;
}

CK_RV CSessionObj::CreateObject(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    static const char* fn = "CSessionObj::CreateObject";
    CK_OBJECT_CLASS cls = 0;
    // The class must be in the template, since the factory picks the object type by it.
    CK_RV rv = TemplateUlong(pTemplate, ulCount, CKA_CLASS, cls);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>NO CKA_OBJECT_CLASS.... (%s:%d)", fn, P11_SRC);
        return rv;
    }
    bool token = TemplateBool(pTemplate, ulCount, CKA_TOKEN, false);
    bool priv = TemplateBool(pTemplate, ulCount, CKA_PRIVATE, false);
    // Secret keys live in the slot's list only; they say so.
    bool keptInSession = token && cls == CKO_SECRET_KEY;
    // Access is checked before anything is built. A secret key asked for on the token is checked
    // as a session object, because that is what it becomes.
    rv = CheckObjectAccess(Info().state, ObjectAccess::Change, priv, token && !keptInSession);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>%s (%s:%d)", fn, ResultName(rv).c_str(), P11_SRC);
        return rv;
    }
    std::unique_ptr<CStorageObject> o;
    rv = CP11Factory::GenP11Object(cls, pTemplate, ulCount, o);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>GenP11Object (%s:%d)", fn, P11_SRC);
        return rv;
    }
    // FinishCreate runs only once the whole template has been accepted. Until ListNewObject the
    // object belongs to this function alone, so an early return discards it without a trace in the
    // slot.
    rv = o->ApplyTemplate(pTemplate, ulCount, Context(TemplateUse::Create));
    if (rv == CKR_OK)
        rv = o->FinishCreate();
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>Modify_Attribute[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    // The flag has to be cleared before ListNewObject, which asks the object itself whether it
    // must be written to the token.
    if (keptInSession) {
        P11_LOG(LOG_WARN, "[%s] a secret key stays in the session: CKA_TOKEN false (%s:%d)", fn, P11_SRC);
        o->SetBool(CKA_TOKEN, false);
    }
    return ListNewObject(std::move(o), phObject);
}

CK_RV CSessionObj::CopyObject(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phNewObject)
{
    static const char* fn = "CSessionObj::CopyObject";
    CStorageObject* o = AsStorage(GetP11Object(hObject));
    if (!o) {
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_OBJECT_HANDLE_INVALID... (%s:%d)", fn, P11_SRC);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV rv = MayRead(*this, *o);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>User not login... (%s:%d)", fn, P11_SRC);
        return rv;
    }
    // A copy lives in the session only: one asked for on the token is
    // refused rather than made where the caller would not look for it.
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i) {
        const CK_ATTRIBUTE& a = pTemplate[i];
        if (a.type == CKA_TOKEN && a.pValue && a.ulValueLen == sizeof(CK_BBOOL) &&
            *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE) {
            P11_LOG(LOG_ERROR, "[%s] ------>a copy cannot go to the token (%s:%d)", fn, P11_SRC);
            return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    std::unique_ptr<CStorageObject> copy = o->CopyObjectSelf();
    if (!copy) {
        P11_LOG(LOG_ERROR, "[%s] ------>CopyObjectSelf (%s:%d)", fn, P11_SRC);
        return CKR_HOST_MEMORY;
    }
    rv = copy->ApplyTemplate(pTemplate, ulCount, Context(TemplateUse::Copy));
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>Modify_Attribute[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    // The copy of a token object stays in the session too.
    if (copy->IsTokenObject()) {
        P11_LOG(LOG_WARN, "[%s] a copy stays in the session: CKA_TOKEN false (%s:%d)", fn, P11_SRC);
        copy->SetBool(CKA_TOKEN, false);
    }
    rv = CheckObjectAccess(Info().state, ObjectAccess::Change, copy->IsPrivate(), false);
    if (rv != CKR_OK)
        return rv;
    return ListNewObject(std::move(copy), phNewObject);
}

CK_RV CSessionObj::DeleteObject(CK_OBJECT_HANDLE hObject)
{
    static const char* fn = "CSessionObj::DeleteObject";
    CStorageObject* o = AsStorage(GetP11Object(hObject));
    if (!o) {
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_OBJECT_HANDLE_INVALID... (%s:%d)", fn, P11_SRC);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    bool token = OnToken(*o);
    CK_RV rv = MayAccess(*this, ObjectAccess::Change, *o, token);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>%s... (%s:%d)", fn, ResultName(rv).c_str(), P11_SRC);
        return rv;
    }
    std::optional<uint32_t> container = token ? DeletedContainer(*o) : std::nullopt;
    if (token) {
        CK_OBJECT_CLASS cls = o->GetObjClass();
        P11_LOG(LOG_DEBUG, "[%s] %s(%#lx) (%s:%d)", fn, ClassName(cls).c_str(), cls, P11_SRC);
        rv = BindToDevice(*_pSlot, *o);
        if (rv == CKR_OK)
            rv = _pSlot->AsOneStep([&] { return o->DelFromToken(); });
        // Another program took it from the token: it leaves this list too.
        if (rv == CKR_OBJECT_HANDLE_INVALID)
            _pSlot->RemoveObject(hObject);
        if (rv != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ------>DelFromToken[%#lx] (%s:%d)", fn, rv, P11_SRC);
            return rv;
        }
    }
    _pSlot->RemoveObject(hObject);
    // The container went with it: nothing of it stays listed.
    if (container)
        for (CK_OBJECT_HANDLE h : ContainerObjects(_pSlot->Objects(), *container))
            _pSlot->RemoveObject(h);
    return CKR_OK;
}

CK_RV CSessionObj::GetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    CP11Object* o = GetP11Object(hObject);
    if (!o) {
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_OBJECT_HANDLE_INVALID. 0x%08lx (%s:%d)", "iC_GetAttributeValue",
                hObject, P11_SRC);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV rv = MayRead(*this, *o);
    if (rv != CKR_OK)
        return rv;
    CStorageObject* so = AsStorage(o);
    if (so && OnToken(*so))
        rv = BindToDevice(*_pSlot, *so);
    if (rv != CKR_OK)
        return rv;
    return o->GetAttributeValue(pTemplate, ulCount);
}

CK_RV CSessionObj::SetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    static const char* fn = "iC_SetAttributeValue";
    // Before the object is held: a later look at the login could take it.
    const TemplateContext context = Context(TemplateUse::Modify);
    CStorageObject* o = AsStorage(GetP11Object(hObject));
    if (!o) {
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_OBJECT_HANDLE_INVALID (%s:%d)", fn, P11_SRC);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    bool token = OnToken(*o);
    CK_RV rv = MayAccess(*this, ObjectAccess::Change, *o, token);
    if (rv == CKR_OK && token)
        rv = BindToDevice(*_pSlot, *o);
    if (rv != CKR_OK)
        return rv;
    // The new values stay only when the token took them.
    std::function<CK_RV()> write;
    if (token)
        write = [this, o] { return _pSlot->ChangeOnToken(*o); };
    rv = o->ApplyTemplate(pTemplate, ulCount, context, write);
    if (rv != CKR_OK)
        P11_LOG(LOG_ERROR, "[%s] Modify_Attribute[%08lx] (%s:%d)", fn, rv, P11_SRC);
    return rv;
}

CK_RV CSessionObj::GetObjectSize(CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    CStorageObject* so = AsStorage(GetP11Object(hObject));
    if (!so) {
        P11_LOG(LOG_ERROR, "[%s] ------>CKR_OBJECT_HANDLE_INVALID. 0x%08lx (%s:%d)", "iC_GetObjectSize", hObject,
                P11_SRC);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV rv = MayRead(*this, *so);
    if (rv != CKR_OK)
        return rv;
    *pulSize = so->GetObjectSize();
    return CKR_OK;
}

CK_RV CSessionObj::FindObjectInit(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // A session runs one search at a time; FindObjectsFinal has to end it before another can
    // start.
    if (_pFindObj)
        return CKR_OPERATION_ACTIVE;
    try {
        // This only copies the template. No object is matched until FindObjects asks for the first
        // one.
        _pFindObj = std::make_unique<CFindObject>(_pSlot, pTemplate, ulCount);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV CSessionObj::FindObjects(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMax, CK_ULONG_PTR pulCount)
{
    if (!_pFindObj) {
        P11_LOG(LOG_ERROR, "[%s] CKR_OPERATION_NOT_INITIALIZED (%s:%d)", "CSessionObj::FindObjects", P11_SRC);
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // A login another program's change ended takes its private objects
    // out of the search too.
    Info();
    CK_ULONG n = 0;
    while (n < ulMax) {
        CP11Object* o = _pFindObj->GetNextObject();
        if (!o)
            break;
        phObject[n++] = o->Handle();
    }
    *pulCount = n;
    return CKR_OK;
}

CK_RV CSessionObj::FindObjectsFinal()
{
    // Frees the copied template and the pending handles, which lets FindObjectInit start again.
    _pFindObj.reset();
    return CKR_OK;
}
