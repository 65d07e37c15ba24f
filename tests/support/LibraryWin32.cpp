// LoadLibraryA and GetProcAddress for ModuleLoader.h on Windows.
#include <windows.h>

#include <string>

namespace testsupport {

// Null on failure, which LoadModule turns into an exception with the text of LibraryError.
void* OpenLibrary(const char* path)
{
    return reinterpret_cast<void*>(LoadLibraryA(path));
}

void* LibrarySymbol(void* lib, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

void CloseLibrary(void* lib)
{
    FreeLibrary(static_cast<HMODULE>(lib));
}

// Call it straight after the failed load: a later Windows call on the thread may overwrite the
// code.
std::string LibraryError()
{
    return "LoadLibraryA error " + std::to_string(GetLastError());
}

}  // namespace testsupport
