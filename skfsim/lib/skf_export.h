// The SKF declarations with default visibility: the library is built with
// hidden visibility, so only the functions declared here are exported.
#pragma once

#pragma GCC visibility push(default)
#include <skf.h>
#include "skfsim_ext.h"
#pragma GCC visibility pop
