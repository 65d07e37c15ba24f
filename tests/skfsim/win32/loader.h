#pragma once

#include <string>

namespace smoke {

void* OpenLibrary(const std::string& path);
void* Symbol(void* lib, const char* name);
void CloseLibrary(void* lib);
// A new folder under the user's temporary folder, or "".
std::string NewTempDir();
// The folder of the running program.
std::string ExeDir();

}  // namespace smoke
