// The change stamp of a device on this machine: counts of the PIN changes
// and token initialisations that programs of this user made through the
// module, kept in a small file beside the local attribute images. A program
// that sees a count move stops using what it cached before the change (a
// PIN that would spend a retry, the sessions of a token that is gone).
// Changes made elsewhere (another machine, another SKF library) leave it
// as it was.
#pragma once

#include <cstdint>
#include <string>

enum class StampKind { UserPin, SoPin, Init };

struct ChangeStamp {
    uint64_t userPin = 0;
    uint64_t soPin = 0;
    uint64_t init = 0;
    uint64_t& Count(StampKind kind)
    {
        return kind == StampKind::UserPin ? userPin : kind == StampKind::SoPin ? soPin : init;
    }
};

// The stamp of the device with this serial; false, logged, when there is
// none (no serial, no file: no change made yet, all counts zero) or its file
// cannot be trusted or read. out is then untouched: the caller sees no
// change, and its own change is counted on the next stamp written.
bool ReadChangeStamp(const std::string& serial, ChangeStamp& out);
// Whether the token was initialised again since the stamp seen (a stamp
// that cannot be read says no).
bool InitialisedSince(const std::string& serial, const ChangeStamp& seen);
// Counts one change of the kind, under the file's lock, and gives the stamp
// written. False, logged, when it could not be written.
bool BumpChangeStamp(const std::string& serial, StampKind kind, ChangeStamp& out);
