// Vendor additions and the simulator's own control functions.
#include "scope.h"

using namespace skfsim;

extern "C" {

ULONG DEVAPI SKF_ImportSignKeyPairOn(HCONTAINER hContainer) {
  return Run(__func__, [&] {
    ContScope s(hContainer);
    // The flag is set on this handle's own object, so it ends when the handle closes, and another
    // handle to the same container does not see it.
    s.h->importAsSign = true;
  });
}

ULONG DEVAPI SKF_P11UseObjIDOn(HAPPLICATION hApplication) {
  return Run(__func__, [&] {
    AppScope s(hApplication);
    // Only a kind-1 device has names that carry identifiers.
    Require(s.kind1, SAR_NOTSUPPORTYETERR);
    // Kept per application handle: a second handle to the same application stays in its own mode.
    s.h->objIdMode = true;
  });
}

// Vendor names whose parameter lists are not published: present so that a
// caller binding them finds them, answering as a device without them.
ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER, ULONG, BYTE*, ULONG, BYTE*, ULONG*) {
  return Run(__func__, [] { Fail(SAR_NOTSUPPORTYETERR); });
}

ULONG DEVAPI SKF_ECCSignRawData(HCONTAINER, BYTE*, ULONG, PECCSIGNATUREBLOB) {
  return Run(__func__, [] { Fail(SAR_NOTSUPPORTYETERR); });
}

ULONG DEVAPI SKF_RSASignRawData(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*) {
  return Run(__func__, [] { Fail(SAR_NOTSUPPORTYETERR); });
}

// Does not go through Run, so setting a fault is neither counted as a call nor failed by an
// injected fault.
ULONG DEVAPI SKFEX_SimSetFault(const char* szFunction, ULONG ulCode, LONG lCount) {
  // SAR_OK is accepted only with a count of 0, which removes the fault: Run takes a zero code as
  // no fault, so a fault carrying it would never show.
  if (!szFunction || !*szFunction || (lCount != 0 && ulCode == SAR_OK) || lCount < SKFSIM_FAULT_ALWAYS)
    return SAR_INVALIDPARAMERR;
  faults::Set(szFunction, ulCode, lCount);
  return SAR_OK;
}

ULONG DEVAPI SKFEX_SimSetFaultAt(const char* szFunction, ULONG ulCode, LONG lCount, LONG lSkip, ULONG ulFlags) {
  // Any bit outside the three known flags refuses the call before the fault table is touched, and
  // so does a negative skip.
  if (!szFunction || !*szFunction || (lCount != 0 && ulCode == SAR_OK) || lCount < SKFSIM_FAULT_ALWAYS ||
      lSkip < 0 || (ulFlags & ~(SKFSIM_FAULT_PULL | SKFSIM_FAULT_READ | SKFSIM_FAULT_KILL)) != 0)
    return SAR_INVALIDPARAMERR;
  faults::Set(szFunction, ulCode, lCount, lSkip, (ulFlags & SKFSIM_FAULT_PULL) != 0,
              (ulFlags & SKFSIM_FAULT_READ) != 0, (ulFlags & SKFSIM_FAULT_KILL) != 0);
  return SAR_OK;
}

ULONG DEVAPI SKFEX_SimFaultsLeft(const char* szFunction, LONG* plLeft) {
  if (!szFunction || !plLeft) return SAR_INVALIDPARAMERR;
  *plLeft = static_cast<LONG>(faults::Left(szFunction));
  return SAR_OK;
}

ULONG DEVAPI SKFEX_SimCallCount(const char* szFunction, ULONG* pulCount) {
  if (!szFunction || !pulCount) return SAR_INVALIDPARAMERR;
  *pulCount = static_cast<ULONG>(faults::CallCount(szFunction));
  return SAR_OK;
}

ULONG DEVAPI SKFEX_SimOpenHandles(ULONG* pulCount) {
  // Needs Run for the API lock, because the handle table has no lock of its own. The call is
  // therefore counted and can be failed by a fault itself.
  return Run(__func__, [&] {
    Require(pulCount != nullptr, SAR_INVALIDPARAMERR);
    *pulCount = static_cast<ULONG>(OpenHandleCount());
  });
}

ULONG DEVAPI SKFEX_SimUnknownHandleCalls(ULONG* pulCount) {
  return Run(__func__, [&] {
    Require(pulCount != nullptr, SAR_INVALIDPARAMERR);
    *pulCount = static_cast<ULONG>(UnknownHandleCount());
  });
}

ULONG DEVAPI SKFEX_SimClearFaults(void) {
  // Drops the faults but leaves the call counts as they are.
  faults::Clear();
  return SAR_OK;
}

}  // extern "C"
