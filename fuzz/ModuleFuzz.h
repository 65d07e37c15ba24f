// What the module-level targets share: the module's entry functions linked
// into the program, a configuration in a private folder of the run, the
// input read as a stream of small decisions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "cryptoki.h"

namespace fuzz {

// The input read front to back; zeros once it runs out.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : _p(data), _n(size) {}
    bool Empty() const { return _n == 0; }
    uint8_t U8()
    {
        if (!_n)
            return 0;
        --_n;
        return *_p++;
    }
    uint32_t U32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | U8();
        return v;
    }
    std::string Bytes(size_t max)
    {
        size_t n = max < _n ? max : _n;
        std::string s(reinterpret_cast<const char*>(_p), n);
        _p += n;
        _n -= n;
        return s;
    }

private:
    const uint8_t* _p;
    size_t _n;
};

// Which SKF library the module loads.
enum class Skf { Simulated, Hostile };

// Once per process: a folder of this run beside the program (removed at
// exit), a configuration naming the SKF library, the module attached. With
// the simulated key, a device "key1" under the run's storage root.
void StartModule(const char* target, Skf skf);
// The module's entry functions.
CK_FUNCTION_LIST* P11();
// The simulated key's initialised token in slot 1, user PIN kUserPin.
void InitSimulatedToken();

inline constexpr const char* kUserPin = "907153";
inline constexpr const char* kSoPin = "12345678";

// C_Initialize, a session on slot 1 (read-write), the user logged in.
CK_SESSION_HANDLE OpenUserSession();

// What the hostile SKF library answers from now on.
void SetHostileInput(const uint8_t* data, size_t size);

// A result the module may answer: a defined CKR_ value, or an SKF code
// handed on as code | 0x80000000.
bool DefinedResult(CK_RV rv);

}  // namespace fuzz
