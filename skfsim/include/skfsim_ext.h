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
/* Pulls every device of the storage root out (as skfsim-ctl remove) when
   the fault fires, before the call answers ulCode: that call and every
   later one on handles opened before fail as after a real removal. */
#define SKFSIM_FAULT_PULL 1u
/* For a name list (SKF_EnumDev, SKF_EnumApplication, SKF_EnumFiles,
   SKF_EnumContainer): size queries (a NULL buffer) pass uncounted and the
   fault hits the reads, *pulSize left as given. With SAR_BUFFER_TOO_SMALL
   the read answers as when another program added a name after the size
   was asked. */
#define SKFSIM_FAULT_READ 2u
/* Kills the calling process when the fault fires (SIGKILL on POSIX,
   TerminateProcess on Windows), before the call has done anything: no
   handler, destructor or flush runs, as when the process is killed from
   outside between two SKF calls. ulCode is then not answered. */
#define SKFSIM_FAULT_KILL 16u

/* As SKFEX_SimSetFault, after letting lSkip calls pass (the fault hits
   call lSkip + 1), with SKFSIM_FAULT_* flags in ulFlags. */
ULONG DEVAPI SKFEX_SimSetFaultAt(const char *szFunction, ULONG ulCode, LONG lCount, LONG lSkip, ULONG ulFlags);
/* The failures still to come of the named function's fault: 0 when it has
   none (never set, or all fired), SKFSIM_FAULT_ALWAYS for one that stays. */
ULONG DEVAPI SKFEX_SimFaultsLeft(const char *szFunction, LONG *plLeft);
/* How many times this process has called the named SKF function (every
   call, also one a fault answered): to find the Nth call of an operation. */
ULONG DEVAPI SKFEX_SimCallCount(const char *szFunction, ULONG *pulCount);
/* How many handles (devices, applications, containers, keys, hashes, MACs)
   this process holds open: a leak check for callers. */
ULONG DEVAPI SKFEX_SimOpenHandles(ULONG *pulCount);
/* How many calls of this process named a handle it did not hold (closed,
   of another kind, never made); each answered SAR_INVALIDHANDLEERR. A real
   device library may crash on such a call: a check for callers. */
ULONG DEVAPI SKFEX_SimUnknownHandleCalls(ULONG *pulCount);
/* Removes every fault of this process. */
ULONG DEVAPI SKFEX_SimClearFaults(void);

#ifdef __cplusplus
}
#endif

#endif /* ZD_SKFSIM_EXT_H */
