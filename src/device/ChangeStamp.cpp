#include "device/ChangeStamp.h"

#include <charconv>
#include <cstdio>

#include "device/ESafeDev.h"
#include "log/Log.h"
#include "platform/Platform.h"

namespace {

constexpr const char* kStampName = "vrp11c_287f_0084_287e_";
constexpr const char* kMagic = "zdstamp1";
// "zdstamp1" and three 20-digit counts with their separators fit easily.
constexpr size_t kMaxStampText = 96;

// One file per device serial, named by the serial's bytes in hex.
std::string StampPath(const std::string& serial)
{
    std::string name = kStampName;
    for (unsigned char c : serial) {
        char two[3];
        snprintf(two, sizeof two, "%02x", c);
        name += two;
    }
    return plat::JoinPath(GetDevSettings().imageDir, name + ".stamp");
}

std::string StampText(const ChangeStamp& s)
{
    char text[kMaxStampText];
    snprintf(text, sizeof text, "%s %llu %llu %llu\n", kMagic, static_cast<unsigned long long>(s.userPin),
             static_cast<unsigned long long>(s.soPin), static_cast<unsigned long long>(s.init));
    return text;
}

// Exactly what StampText writes, or false.
bool ParseStamp(const std::string& text, ChangeStamp& out)
{
    const char* p = text.data();
    const char* end = p + text.size();
    const std::string magic = std::string(kMagic) + " ";
    if (text.compare(0, magic.size(), magic) != 0)
        return false;
    p += magic.size();
    uint64_t* fields[] = {&out.userPin, &out.soPin, &out.init};
    for (size_t i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *fields[i]);
        if (ec != std::errc() || next == end || *next != (i < 2 ? ' ' : '\n'))
            return false;
        p = next + 1;
    }
    return p == end;
}

enum class StampRead { Ok, Missing, Bad };

StampRead ReadStampFile(const std::string& path, ChangeStamp& out)
{
    std::string text;
    plat::FileRead r = plat::ReadWholeFile(path, text, kMaxStampText + 1);
    if (r == plat::FileRead::Missing)
        return StampRead::Missing;
    ChangeStamp parsed;
    if (r != plat::FileRead::Ok || text.size() > kMaxStampText || !ParseStamp(text, parsed))
        return StampRead::Bad;
    out = parsed;
    return StampRead::Ok;
}

}  // namespace

bool ReadChangeStamp(const std::string& serial, ChangeStamp& out)
{
    static const char* fn = "ReadChangeStamp";
    if (serial.empty()) {
        P11_LOG(LOG_DEBUG, "[%s] no serial, no change stamp: changes of other programs go unseen (%s:%d)", fn,
                P11_SRC);
        return false;
    }
    const std::string path = StampPath(serial);
    switch (ReadStampFile(path, out)) {
    case StampRead::Ok:
        return true;
    case StampRead::Missing:
        P11_LOG(LOG_DEBUG, "[%s] no change stamp %s: no change known (%s:%d)", fn, path.c_str(), P11_SRC);
        return false;
    case StampRead::Bad:
        break;
    }
    P11_LOG(LOG_ERROR, "[%s] change stamp %s unreadable or not a stamp: taken as unchanged (%s:%d)", fn,
            path.c_str(), P11_SRC);
    return false;
}

bool InitialisedSince(const std::string& serial, const ChangeStamp& seen)
{
    ChangeStamp now;
    return ReadChangeStamp(serial, now) && now.init != seen.init;
}

bool BumpChangeStamp(const std::string& serial, StampKind kind, ChangeStamp& out)
{
    static const char* fn = "BumpChangeStamp";
    if (serial.empty()) {
        P11_LOG(LOG_ERROR, "[%s] no serial: other programs do not learn of this change (%s:%d)", fn, P11_SRC);
        return false;
    }
    const std::string path = StampPath(serial);
    ImageFileLock lock(path, fn);
    if (!lock.Held())
        return false;
    ChangeStamp s;
    const StampRead before = ReadStampFile(path, s);
    if (before == StampRead::Bad)
        P11_LOG(LOG_ERROR, "[%s] change stamp %s unreadable: written anew (%s:%d)", fn, path.c_str(), P11_SRC);
    uint64_t& count = s.Count(kind);
    // A stamp written anew starts the changed count anywhere: a program that
    // kept a count of an earlier file (deleted or broken since) sees it move.
    if (before != StampRead::Ok && !plat::OsRandom(&count, sizeof count))
        count = 0;
    ++count;
    const std::string text = StampText(s);
    if (!plat::WriteFileAtomic(path, text.data(), text.size())) {
        P11_LOG(LOG_ERROR, "[%s] ----->write %s (%s:%d)", fn, path.c_str(), P11_SRC);
        return false;
    }
    out = s;
    return true;
}
