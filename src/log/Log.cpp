#include "Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../common/ModuleSettings.h"
#include "../platform/Platform.h"

namespace {

constexpr size_t kTextSize = 4096;
constexpr int64_t kRecordOffset = 8 * 3600;  // records are dated in UTC+8
constexpr const char* kOverrideName = "ZEMO_DOVI_SRV_MAPFILE_LOG_PIN";
// Names another override file, so that a test (or a user) can set the level
// of its own processes without touching the machine-wide one.
constexpr const char* kOverrideEnv = "ZEMO_DOVI_P11_LEVEL_OVERRIDE";

// Written only during process attach, read by every record afterwards.
// Plain arrays: the settings must outlive every static destructor, since
// the detach trace runs at unload.
struct Settings {
    char base[256] = "c:\\vrsoft\\skfagent";
    char ext[256] = ".log";
    char module[256] = "skfagent";
    char overridePath[256] = "";
    int level = 5;
    bool echo = false;
    // Off until start-up has found a private log directory: a record written
    // before (a unit test of the core, say) must not land in the current one.
    bool files = false;
};
Settings g_log;

// The override is looked up at most once a period: a record must not pay a
// failed open() when there is none. A change takes effect within the period.
constexpr uint64_t kOverridePeriodMs = 1000;
struct OverrideCache {
    std::atomic<int32_t> level{-1};
    std::atomic<uint64_t> nextLookup{0};  // 0: look up at the next record
    // Why the file was last refused, so that a refusal is logged once.
    std::atomic<const char*> refused{nullptr};
};
OverrideCache g_override;
// Set while this thread looks the override up: the refusal it logs must
// not look it up again.
thread_local bool t_inLookup = false;
// The name of the log file last refused, hashed: it is named once.
std::atomic<uint64_t> g_refusedLog{0};

// Bumped by every change of the level settings; a scope's level is good
// while the count is the one it was taken at.
std::atomic<uint32_t> g_settingsGen{0};
thread_local int t_scopeLevel = -1;
thread_local uint32_t t_scopeGen = 0;

void Store(char (&field)[256], const std::string& value)
{
    snprintf(field, sizeof field, "%s", value.c_str());
}

const char* LevelName(int level)
{
    switch (level) {
    case LOG_ERROR: return "ERROR";
    case LOG_WARN: return "WARN ";
    case LOG_INFO: return "INFO ";
    case LOG_DEBUG: return "DEBUG";
    default: return "TRACE";
    }
}

int32_t OverrideLevel()
{
    if (!g_log.overridePath[0])
        return -1;
    // The refusal being logged below goes by the level as it stands.
    if (t_inLookup)
        return g_override.level.load(std::memory_order_acquire);
    uint64_t now = plat::CoarseMillis();
    uint64_t next = g_override.nextLookup.load(std::memory_order_acquire);
    // One thread looks it up; the others keep the last level meanwhile.
    if ((next == 0 || now >= next) &&
        g_override.nextLookup.compare_exchange_strong(next, now + kOverridePeriodMs,
                                                      std::memory_order_acq_rel)) {
        const char* refused = nullptr;
        g_override.level.store(plat::ReadLevelOverride(g_log.overridePath, &refused),
                               std::memory_order_release);
        if (g_override.refused.exchange(refused) != refused && refused) {
            t_inLookup = true;
            WriteLog(LOG_ERROR, nullptr, nullptr,
                     "[%s] level override %s refused: %s; the configured level holds (%s:%d)", "LogLevel",
                     g_log.overridePath, refused, P11_SRC);
            t_inLookup = false;
        }
    }
    return g_override.level.load(std::memory_order_acquire);
}

int EffectiveLevel()
{
    int32_t forced = OverrideLevel();
    return forced >= 0 ? forced : g_log.level;
}

std::string TargetFile(const char* path, const logfmt::CivilTime& t)
{
    std::string base = g_log.base, ext = g_log.ext;
    if (path && *path)
        logfmt::SplitPath(path, g_log.ext, base, ext);
    return logfmt::DailyFileName(base, ext, t);
}

const char* ModuleName(const char* module)
{
    return module && *module ? module : g_log.module;
}

// Formats into buf (always terminated, cut cleanly when too long).
void FormatText(char* buf, size_t size, const char* fmt, va_list ap)
{
    int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0)
        buf[0] = '\0';
}

void Emit(plat::AppendFile& file, const char* data, size_t len)
{
    file.Write(data, len);
    if (g_log.echo)
        plat::WriteStdout(data, len);
}

uint64_t NameHash(const std::string& name)
{
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

// One line of a log file: "YYYY-MM-DD hh:mm:ss,mmm LEVEL module [pid|tid] text\n".
struct Line {
    char buf[kTextSize + 256];

    size_t Build(const logfmt::CivilTime& t, uint32_t ms, int level, const char* module,
                 const char* text)
    {
        int n = snprintf(buf, sizeof buf, "%4d-%02d-%02d %02d:%02d:%02d,%03u %s %s [%u|%u] %s\n",
                         t.year, t.month, t.day, t.hour, t.minute, t.second, ms, LevelName(level),
                         module, plat::ProcessId(), plat::ThreadId(), text);
        if (n < 0)
            return 0;
        size_t len = static_cast<size_t>(n);
        if (len >= sizeof buf) {
            len = sizeof buf - 1;
            buf[len - 1] = '\n';  // a cut line still ends its line
        }
        return len;
    }
};

// A log file that was refused (a FIFO or another user's file planted in
// its place) is named once in the other log, the library's or the call
// trace's, written directly: a refusal there too ends it, nothing recurses
// or waits.
void NoteRefusal(plat::AppendFile& out, const std::string& file, const logfmt::CivilTime& t, uint32_t ms)
{
    if (out.IsOpen() || !out.Refusal())
        return;
    std::string other = TargetFile(nullptr, t);
    if (other == file)
        other = g_agentLog[0] ? TargetFile(g_agentLog, t) : std::string();
    const uint64_t name = NameHash(file);
    if (other.empty() || other == file || g_refusedLog.exchange(name) == name)
        return;
    char text[kTextSize];
    snprintf(text, sizeof text, "[%s] log file %s refused: %s; its records are dropped (%s:%d)", "WriteLog",
             file.c_str(), out.Refusal(), P11_SRC);
    Line note;
    size_t len = note.Build(t, ms, LOG_ERROR, g_log.module, text);
    plat::AppendFile elsewhere(other.c_str());
    Emit(elsewhere, note.buf, len);
}

}  // namespace

namespace logfmt {

CivilTime BreakTime(int64_t s)
{
    int64_t days = s / 86400;
    int64_t rem = s % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Days since 1970-01-01 to the proleptic Gregorian date.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
    return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
            static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
            static_cast<int>(rem % 60)};
}

std::string DailyFileName(const std::string& base, const std::string& ext, const CivilTime& t)
{
    char date[32];
    snprintf(date, sizeof date, "_%4d-%02d-%02d", t.year, t.month, t.day);
    std::string name = base + date + ext;
    if (name.size() > 255)
        name.resize(255);
    return name;
}

void SplitPath(const std::string& path, const std::string& defExt, std::string& base,
               std::string& ext)
{
    // Only a dot in the file name counts; directories may hold dots too.
    size_t nameStart = path.find_last_of("/\\");
    nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot < nameStart) {
        base = path;
        ext = defExt;
    } else {
        base = path.substr(0, dot);
        ext = path.substr(dot);
    }
}

std::string HexChunk(const unsigned char* data, size_t len, size_t firstOffset, uint32_t pid,
                     uint32_t tid)
{
    std::string out;
    char cell[48];
    for (size_t row = 0; row < len; row += 16) {
        if (row)
            out += '\n';
        snprintf(cell, sizeof cell, "[%u|%u]  %04zx ", pid, tid, firstOffset + row);
        out += cell;
        for (size_t c = 0; c < 16; ++c) {
            bool extra = c == 0 || c == 8;
            if (row + c < len) {
                if (extra)
                    out += ' ';
                snprintf(cell, sizeof cell, "%02x ", data[row + c]);
                out += cell;
            } else {
                out += "   ";
                if (extra)
                    out += ' ';
            }
        }
        out += ' ';
        for (size_t c = 0; c < 16 && row + c < len; ++c) {
            unsigned char b = data[row + c];
            out += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
        }
    }
    out += '\n';
    return out;
}

}  // namespace logfmt

void SetLogDefaults(const char* path, const char* module)
{
    if (path && *path) {
        std::string base, ext;
        logfmt::SplitPath(path, g_log.ext, base, ext);
        Store(g_log.base, base);
        Store(g_log.ext, ext);
    }
    if (module && *module)
        Store(g_log.module, module);
}

void SetLogLevel(int level)
{
    g_log.level = level;
    g_settingsGen.fetch_add(1, std::memory_order_release);
}

int GetLogLevel()
{
    return g_log.level;
}

void SetLogStdout(bool on)
{
    g_log.echo = on;
}

void SetLogFiles(bool on)
{
    g_log.files = on;
}

void ConfigureLevelOverride()
{
    std::string path = plat::GetEnv(kOverrideEnv);
    SetLevelOverridePath(path.empty() ? plat::SharedObjectPath(kOverrideName) : path);
}

void SetLevelOverridePath(const std::string& path)
{
    // A path that does not fit would name another file: then none is read.
    if (path.size() >= sizeof g_log.overridePath)
        g_log.overridePath[0] = '\0';
    else
        Store(g_log.overridePath, path);
    g_override.level.store(-1, std::memory_order_release);
    g_override.refused.store(nullptr, std::memory_order_release);
    g_override.nextLookup.store(0, std::memory_order_release);
    g_settingsGen.fetch_add(1, std::memory_order_release);
}

std::string LevelOverridePath()
{
    return g_log.overridePath;
}

bool LogEnabled(int level)
{
    const int held = t_scopeLevel;
    if (held >= 0 && t_scopeGen == g_settingsGen.load(std::memory_order_acquire))
        return level <= held;
    return level <= EffectiveLevel();
}

LogLevelScope::LogLevelScope() : _savedLevel(t_scopeLevel), _savedGen(t_scopeGen)
{
    t_scopeGen = g_settingsGen.load(std::memory_order_acquire);
    t_scopeLevel = EffectiveLevel();
}

LogLevelScope::~LogLevelScope()
{
    t_scopeLevel = _savedLevel;
    t_scopeGen = _savedGen;
}

void WriteLog(int level, const char* path, const char* module, const char* fmt, ...) noexcept
{
    if (!LogEnabled(level))
        return;
    char text[kTextSize];
    va_list ap;
    va_start(ap, fmt);
    FormatText(text, sizeof text, fmt, ap);
    va_end(ap);

    // Out of memory, the record is dropped: nothing may unwind into the host.
    try {
        plat::WallTime now = plat::Now();
        logfmt::CivilTime t = logfmt::BreakTime(now.seconds + kRecordOffset);
        std::string file = TargetFile(path, t);
        plat::AppendFile out(g_log.files ? file.c_str() : "");
        NoteRefusal(out, file, t, now.millis);
        if (g_log.echo) {
            std::string line = file + "\n";
            plat::WriteStdout(line.data(), line.size());
        }
        Line record;
        size_t len = record.Build(t, now.millis, level, ModuleName(module), text);
        Emit(out, record.buf, len);
    } catch (...) {
    }
}

void WriteLogHex(int level, const char* path, const char* module, const void* data, size_t len,
                 const char* fmt, ...) noexcept
{
    if (!data || len == 0 || !LogEnabled(level))
        return;
    char text[kTextSize];
    va_list ap;
    va_start(ap, fmt);
    FormatText(text, sizeof text, fmt, ap);
    va_end(ap);

    try {
        // Dumps are dated in UTC, without the offset of the records.
        plat::WallTime now = plat::Now();
        logfmt::CivilTime t = logfmt::BreakTime(now.seconds);
        std::string file = TargetFile(path, t);
        plat::AppendFile out(g_log.files ? file.c_str() : "");
        NoteRefusal(out, file, t, now.millis);

        Line header;
        size_t hlen = header.Build(t, now.millis, level, ModuleName(module), text);
        Emit(out, header.buf, hlen);

        const auto* bytes = static_cast<const unsigned char*>(data);
        uint32_t pid = plat::ProcessId(), tid = plat::ThreadId();
        for (size_t off = 0; off < len; off += 256) {
            size_t chunk = len - off < 256 ? len - off : 256;
            std::string rows = logfmt::HexChunk(bytes + off, chunk, off, pid, tid);
            Emit(out, rows.data(), rows.size());
        }
    } catch (...) {
    }
}
