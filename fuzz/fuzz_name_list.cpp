// SKF name lists (applications, files, containers) from a hostile device:
// any bytes, any size answered to the size query, any length answered with
// the list.
//
// Input: which list (1 byte), the size answered first (4 bytes, little
// endian), the length answered with the list (4 bytes; 0xFFFFFFFF: the
// list's own size), then the bytes the device writes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FakeSkf.h"
#include "device/TokenStore.h"

using fuzz::Check;

namespace {

uint32_t Le32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    const int which = data[0] % 3;
    fuzz::FakeList list;
    // Small sizes mostly, now and then one near or past the limit.
    uint32_t reported = Le32(data + 1);
    list.reported = (reported & 0x80000000u) ? reported & 0x1FFFF : reported & 0x3FF;
    uint32_t got = Le32(data + 5);
    if (got != 0xFFFFFFFFu)
        list.got = (got & 0x80000000u) ? got : got & 0x3FF;
    list.bytes.assign(reinterpret_cast<const char*>(data + 9), size - 9);

    fuzz::Reset();
    fuzz::FakeToken& tok = fuzz::Token();
    (which == 0 ? tok.apps : which == 1 ? tok.files : tok.conts) = list;
    CSkfApi api;
    fuzz::InstallFakeSkf(api);
    CTokenStore store(api);
    std::vector<std::string> names{"left over"};
    ULONG rv = which == 0 ? store.dev_EnumApp(&tok, names)
             : which == 1 ? store.dev_EnumFile(&tok, names)
                          : store.dev_EnumCont(&tok, names);
    if (rv != SAR_OK) {
        Check(names.empty(), "a failed listing left names");
        Check(list.reported > 64 * 1024, "a list within the limit was refused");
        return 0;
    }
    // The names must be exactly the list's leading names, read no further
    // than both the room asked for and the length answered: joined again
    // with their terminators they are a prefix of the bytes written there.
    size_t room = list.reported;
    size_t valid = std::min<size_t>({room, list.got.value_or(static_cast<ULONG>(list.bytes.size())),
                                     list.bytes.size()});
    std::string joined;
    for (const std::string& n : names) {
        Check(!n.empty(), "an empty name");
        Check(n.find('\0') == std::string::npos, "a name holds a zero byte");
        joined += n;
        joined.push_back('\0');
    }
    std::string seen = list.bytes.substr(0, valid);
    // The last name may end at the end of what is valid, its terminator implied.
    Check(joined.size() <= seen.size() + 1, "names read past the list");
    Check(seen.compare(0, joined.size() - (joined.size() > seen.size()), joined, 0,
                       joined.size() - (joined.size() > seen.size())) == 0,
          "names differ from the list's bytes");
    // Nothing more was there to take: the next byte ends the list.
    Check(joined.size() >= seen.size() || seen[joined.size()] == '\0', "a name was left out");
    return 0;
}
