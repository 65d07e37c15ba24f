// The DLL's entry point: process attach and detach.
#include <windows.h>

#include "Platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return ModuleProcessAttach() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        return ModuleProcessDetach(false) ? TRUE : FALSE;
    default:
        return TRUE;  // thread attach and detach need nothing
    }
}
