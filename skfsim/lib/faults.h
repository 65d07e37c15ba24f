// Fault injection: a named exported function fails with a given code,
// once, N times or always, optionally after letting some calls pass.
// Set by SKFSIM_FAULTS (read at the first call) or SKFEX_SimSetFault.
#pragma once

#include <string>

#include "skf_export.h"

namespace skfsim::faults {

// The code to fail this call of fn with, or 0. A fault set to pull the
// devices out has done so when this returns. sizeQuery: the call only asks
// for the size of its answer, which a fault for reads lets pass.
ULONG Take(const char* fn, bool sizeQuery = false);

// count < 0: always; 0: remove. pull: the devices under the root are
// pulled out when the fault fires. readsOnly: size queries pass uncounted.
// kill: the process is killed (SIGKILL) when the fault fires.
void Set(const std::string& fn, ULONG code, long count, long skip = 0, bool pull = false,
         bool readsOnly = false, bool kill = false);
void Clear();
// Lets go of the faults and the call counts, at unload.
void Release();
// The failures still to come of fn's fault: 0 for none, < 0 always.
long Left(const std::string& fn);
// How often this process has called fn (each call, answered by a fault or not).
unsigned long CallCount(const std::string& fn);

// SKFSIM_FAULTS syntax: NAME=CODE[:once|:N|:always][@SKIP], separated by
// ',' or ';'; CODE "kill" kills the process at that call. Returns false
// on a syntax error (nothing is set then).
bool ParseFaultList(const std::string& list);

}  // namespace skfsim::faults
