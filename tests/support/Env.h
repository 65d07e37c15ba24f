// Setting and removing environment variables, on POSIX and Windows alike.
#pragma once

#include <stdlib.h>

#include <string>

namespace testsupport {

#ifdef _WIN32
inline void SetEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
// An empty value removes the variable from the environment.
inline void UnsetEnv(const char* name) { _putenv_s(name, ""); }
#else
inline void SetEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
inline void UnsetEnv(const char* name) { unsetenv(name); }
#endif

}  // namespace testsupport
