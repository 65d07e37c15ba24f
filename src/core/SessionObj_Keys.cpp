// A session's key generation: secret keys from the device's random
// generator, key pairs in the token's containers.
#include <cstring>

#include "core/SessionObj.h"
#include "core/SlotTokenObj.h"
#include "log/Log.h"
#include "objects/KeyObject.h"
#include "objects/P11Factory.h"
#include "objects/SecretKey.h"

namespace {

// A generation template may not name another class or key type than the
// mechanism makes, nor bring a value of its own.
CK_RV CheckGenTemplate(const CKeyObject& key, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    // An attribute the template leaves out is accepted; one it names must equal what the key
    // object already holds. The key must therefore come from the factory with its class and type
    // set before this runs.
    for (CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_KEY_TYPE}) {
        const CK_ATTRIBUTE* a = FindAttr(pTemplate, ulCount, type);
        CK_ULONG v = 0;
        // A value that cannot be read as a CK_ULONG gets its own error, apart from a readable one
        // that disagrees.
        if (a && TemplateUlong(pTemplate, ulCount, type, v) != CKR_OK)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // The test on a matters: for an absent attribute v is still 0, which would be compared
        // with the key's real class or type.
        if (a && v != key.GetUlong(type))
            return CKR_TEMPLATE_INCONSISTENT;
    }
    if (FindAttr(pTemplate, ulCount, CKA_VALUE))
        return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

CK_RV ApplyGenTemplate(CKeyObject& key, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    CK_RV rv = CheckGenTemplate(key, pTemplate, ulCount);
    // The check comes first, so a conflicting template is refused before any of it is applied to
    // the key.
    return rv == CKR_OK ? key.ApplyTemplate(pTemplate, ulCount, {TemplateUse::Generate}) : rv;
}

// Generation needs the normal user, and a read/write session for token keys.
CK_RV ReadyToGenerate(CK_STATE state, CSlotTokenObj& slot, bool token, const char* fn)
{
    // Only the token flag comes from the template; CKA_PRIVATE is not consulted, so it cannot
    // loosen the check.
    CK_RV rv = CheckObjectAccess(state, ObjectAccess::Change, true, token);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>session state[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    // Opening comes last, so a refused session does not touch the device. Callers read the slot's
    // device handle only after this succeeds.
    return slot.OpenSlotDev();
}

}  // namespace

CK_RV CSessionObj::GenerateKey(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phKey)
{
    static const char* fn = "CSessionObj::GenerateKey";
    // Info() is used rather than the stored state because it drops to public once the login is
    // lost. A template without CKA_TOKEN counts as asking for a session key.
    CK_RV rv = ReadyToGenerate(Info().state, *_pSlot, TemplateBool(pTemplate, ulCount, CKA_TOKEN, false), fn);
    if (rv != CKR_OK)
        return rv;
    // Holds the key until AddObject takes it, so each early return below destroys the unfinished
    // object.
    std::unique_ptr<CStorageObject> made;
    rv = CP11Factory::GenSecKeyObject(pMechanism, made);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>GenSecKeyObject (%s:%d)", fn, P11_SRC);
        return rv;
    }
    auto* key = dynamic_cast<CSecretKeyObj*>(made.get());
    if (!key)
        return CKR_GENERAL_ERROR;
    key->Bind(_pSlot->_pDevlib, _pSlot->_hDev);
    // The template goes in before GenKey, so generation works with the attributes the caller asked
    // for.
    rv = ApplyGenTemplate(*key, pTemplate, ulCount);
    if (rv == CKR_OK)
        rv = key->GenKey();
    // A secret key stays in the session, whatever CKA_TOKEN asked.
    if (rv == CKR_OK)
        rv = key->SaveObjToToken();
    if (rv == CKR_OK)
        rv = key->SetUlong(CKA_KEY_GEN_MECHANISM, pMechanism->mechanism);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>GenKey[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    key->_Owner = _Handle;
    *phKey = _pSlot->AddObject(std::move(made))->Handle();
    return CKR_OK;
}

CK_RV CSessionObj::GenerateKeyPair(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPubTemplate, CK_ULONG ulPubCount,
                                   CK_ATTRIBUTE_PTR pPriTemplate, CK_ULONG ulPriCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    static const char* fn = "CSessionObj::GenerateKeyPair";
    // The private half decides where the pair lives; both are in one container.
    bool token = TemplateBool(pPriTemplate, ulPriCount, CKA_TOKEN, false);
    CK_RV rv = ReadyToGenerate(Info().state, *_pSlot, token, fn);
    if (rv != CKR_OK)
        return rv;
    std::unique_ptr<CStorageObject> pubMade, priMade;
    rv = CP11Factory::GenKeyPairObject(pMechanism, pubMade, priMade);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>GenKeyPairObject (%s:%d)", fn, P11_SRC);
        return rv;
    }
    auto* pub = dynamic_cast<CPublicKeyObj*>(pubMade.get());
    auto* pri = dynamic_cast<CPrivateKeyObj*>(priMade.get());
    if (!pub || !pri)
        return CKR_GENERAL_ERROR;
    pub->Bind(_pSlot->_pDevlib, _pSlot->_hDev);
    pri->Bind(_pSlot->_pDevlib, _pSlot->_hDev);
    rv = ApplyGenTemplate(*pri, pPriTemplate, ulPriCount);
    if (rv == CKR_OK)
        rv = ApplyGenTemplate(*pub, pPubTemplate, ulPubCount);
    if (rv == CKR_OK)
        rv = pub->SetBool(CKA_TOKEN, token);
    if (rv == CKR_OK)
        rv = _pSlot->AsOneStep([&] { return pri->GenKeyPair(*pub, token); });
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>GenKeyPair[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    // The private half never leaves the device.
    pri->SetBool(CKA_SENSITIVE, true);
    pri->SetBool(CKA_EXTRACTABLE, false);
    pri->SetBool(CKA_ALWAYS_SENSITIVE, true);
    pri->SetBool(CKA_NEVER_EXTRACTABLE, true);
    pub->SetUlong(CKA_KEY_GEN_MECHANISM, pMechanism->mechanism);
    pri->SetUlong(CKA_KEY_GEN_MECHANISM, pMechanism->mechanism);
    CK_SESSION_HANDLE owner = token ? 0 : _Handle;
    pub->_Owner = pri->_Owner = owner;
    if (!token) {
        // A session pair's container goes with its private half, as long as
        // the device and its login are the ones it was made under.
        CSlotTokenObj* slot = _pSlot;
        DevHandle bound = slot->_hDev;
        uint32_t epoch = slot->_LoginEpoch;
        DevObjRef index = pri->DevRef();
        pri->_Lease = std::make_shared<CContainerLease>([slot, bound, epoch, index] {
            if (slot->_hDev != bound || slot->_LoginEpoch != epoch) {
                P11_LOG(LOG_WARN, "[%s] device changed: session key container %#x left (%s:%d)",
                        "CSessionObj::GenerateKeyPair", static_cast<unsigned>(index.index), P11_SRC);
                return;
            }
            CK_RV r = slot->_pDevlib->DeletePriKey(bound, index);
            if (r != CKR_OK)
                P11_LOG(LOG_WARN, "[%s] session key container %#x not deleted[%#lx] (%s:%d)",
                        "CSessionObj::GenerateKeyPair", static_cast<unsigned>(index.index), r, P11_SRC);
        });
    }
    *phPrivateKey = _pSlot->AddObject(std::move(priMade))->Handle();
    *phPublicKey = _pSlot->AddObject(std::move(pubMade))->Handle();
    return CKR_OK;
}
