// An SKF library in memory for the fuzz targets: one device with one
// application whose name lists, attribute file and answers are whatever
// the target sets, hostile lengths included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "device/SkfApi.h"

namespace fuzz {

// A name list as the device answers it.
struct FakeList {
    std::string bytes;              // what the device writes into the buffer
    ULONG reported = 0;             // the size answered to the size query
    std::optional<ULONG> got;       // the length answered with the list (else its size)
};

struct FakeToken {
    FakeList apps, files, conts;
    bool hasImage = false;          // whether P11_Attr_V1 exists
    std::string image;              // its bytes (may be short)
    std::optional<ULONG> imageGot;  // the length ReadFile answers (else what it copied)
    std::string written;            // the file after the writes
    int writes = 0;
};

// The token the fake functions answer from; Reset() empties it.
FakeToken& Token();
void Reset();

// An API table bound to the fake functions.
void InstallFakeSkf(CSkfApi& api);

// names as an SKF list: each one zero-terminated, an extra zero at the end.
std::string SkfList(const std::vector<std::string>& names);
// A list whose both lengths are its size.
FakeList HonestList(std::string bytes);

}  // namespace fuzz
