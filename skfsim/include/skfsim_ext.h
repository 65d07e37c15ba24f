/*
 * skfsim_ext.h - control functions of the simulated smart key, beyond SKF.
 * For test programs; a real device library does not have them.
 */
#ifndef ZD_SKFSIM_EXT_H
#define ZD_SKFSIM_EXT_H

#include <skf.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SKFSIM_FAULT_ALWAYS (-1)

/* Makes the named exported function (e.g. "SKF_GenRandom") return ulCode
   without doing anything: lCount times, or always with SKFSIM_FAULT_ALWAYS;
   lCount 0 removes the fault. Faults from SKFSIM_FAULTS are replaced. */
ULONG DEVAPI SKFEX_SimSetFault(const char *szFunction, ULONG ulCode, LONG lCount);
/* How many handles (devices, applications, containers, keys, hashes, MACs)
   this process holds open: a leak check for callers. */
ULONG DEVAPI SKFEX_SimOpenHandles(ULONG *pulCount);
/* Removes every fault of this process. */
ULONG DEVAPI SKFEX_SimClearFaults(void);

#ifdef __cplusplus
}
#endif

#endif /* ZD_SKFSIM_EXT_H */
