// The Windows calls of the smoke test, apart from skf.h (windows.h has its
// own ULONG and BOOL).
#include <windows.h>

#include <string>

#include "loader.h"

namespace smoke {

void* OpenLibrary(const std::string& path) { return ::LoadLibraryA(path.c_str()); }

void* Symbol(void* lib, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}

void CloseLibrary(void* lib) { ::FreeLibrary(static_cast<HMODULE>(lib)); }

std::string NewTempDir() {
  char base[MAX_PATH + 1] = {};
  if (!::GetTempPathA(sizeof base, base)) return "";
  std::string dir = std::string(base) + "skfsim-smoke-" + std::to_string(::GetCurrentProcessId()) + "-" +
                    std::to_string(::GetTickCount());
  return ::CreateDirectoryA(dir.c_str(), nullptr) ? dir : "";
}

std::string ExeDir() {
  char path[MAX_PATH + 1] = {};
  DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  auto slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace smoke
