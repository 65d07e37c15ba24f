// The library's view of failures: the SKF declarations with their export
// visibility first, then the error type.
#pragma once

#include "skf_export.h"
#include "fail.h"
