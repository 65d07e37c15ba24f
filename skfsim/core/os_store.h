// What store.cpp asks of the platform files beyond store.h.
#pragma once

#include <string>

#include "store.h"

namespace skfsim {

// Opens a lock file for reading and writing, creating it (0600) only with
// create; *missing tells that the file or its folder does not exist.
Fd OpenLockPath(const std::string& path, bool create, bool* missing);

bool IsAbsolutePath(const std::string& p);

// The characters that end a folder's name in a path.
extern const char* const kDirSeparators;

// The error of a file longer than a reader takes.
FormatError TooLong(std::size_t max);

}  // namespace skfsim
