// The shared library's entry point: process attach and detach.
#include "Platform.h"

// Process attach and detach of a shared library.
__attribute__((constructor)) static void OnLoad()
{
    ModuleProcessAttach();
}

__attribute__((destructor)) static void OnUnload()
{
    ModuleProcessDetach(true);
}
