// The log writer: daily log files, records filtered by level, hex dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>

enum LogLevel : int {
    LOG_ERROR = 1,
    LOG_WARN = 2,
    LOG_INFO = 3,
    LOG_DEBUG = 4,
    LOG_TRACE = 5,
};

// File name without directory, for the "(file:line)" end of every line.
constexpr const char* SrcBase(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}
#define P11_SRC SrcBase(__FILE__), __LINE__
// The same for a call site that a shared helper was handed, so that its
// lines name the function it works for.
#if defined(__cpp_lib_source_location)
using SrcLoc = std::source_location;
#else
// clang before 15 with libstdc++ (the fuzz build) has no std::source_location;
// the builtins give the same two fields.
struct SrcLoc {
    static constexpr SrcLoc current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
    {
        return SrcLoc{file, line};
    }
    constexpr const char* file_name() const { return _file; }
    constexpr unsigned line() const { return _line; }
    const char* _file = "";
    unsigned _line = 0;
};
#endif
#define P11_AT(loc) SrcBase((loc).file_name()), static_cast<int>((loc).line())

// mingw-w64 formats with its own C99 printf (the build asks for it), so
// the checks follow that one rather than the system library's.
#if defined(__MINGW32__)
#define ZD_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define ZD_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

// One record; an empty path or module selects the defaults. A record that
// cannot be made (no memory) or written is dropped.
void WriteLog(int level, const char* path, const char* module, const char* fmt, ...) noexcept
    ZD_PRINTF(4, 5);
// A header record followed by a hex dump; nothing at all for no data.
void WriteLogHex(int level, const char* path, const char* module, const void* data, size_t len,
                 const char* fmt, ...) noexcept ZD_PRINTF(6, 7);

void SetLogDefaults(const char* path, const char* module);
void SetLogLevel(int level);
int GetLogLevel();
// Echo of every record to standard output (off unless configured).
void SetLogStdout(bool on);
// Writing of the log files (off when their directory is not private).
void SetLogFiles(bool on);
// True when a record of this level would be written now.
bool LogEnabled(int level);

// The effective level held for the length of one entry call: its records
// all follow one level, and a check reads no clock. A change of the
// settings or the override path meanwhile is seen at once.
class LogLevelScope {
public:
    LogLevelScope();
    ~LogLevelScope();
    LogLevelScope(const LogLevelScope&) = delete;
    LogLevelScope& operator=(const LogLevelScope&) = delete;

private:
    int _savedLevel;
    uint32_t _savedGen;
};

// The level override: a file whose first four bytes hold a level that
// replaces the configured one. ConfigureLevelOverride takes the file that
// ZEMO_DOVI_P11_LEVEL_OVERRIDE names, else the machine-wide one; until it
// runs (and for an empty path) no override is read.
void ConfigureLevelOverride();
void SetLevelOverridePath(const std::string& path);
std::string LevelOverridePath();

// Pieces of the writer, exposed for tests.
namespace logfmt {
struct CivilTime {
    int year, month, day, hour, minute, second;
};
CivilTime BreakTime(int64_t unixSeconds);
// "<base>_YYYY-MM-DD<ext>"
std::string DailyFileName(const std::string& base, const std::string& ext, const CivilTime& t);
// Splits a path at the last dot of its file name into base and extension;
// a name without a dot keeps the given default extension.
void SplitPath(const std::string& path, const std::string& defExt, std::string& base,
               std::string& ext);
// The rows of one dump chunk, offsets starting at firstOffset, joined by
// "\n" and ended by "\n".
std::string HexChunk(const unsigned char* data, size_t len, size_t firstOffset, uint32_t pid,
                     uint32_t tid);
}  // namespace logfmt

// Records of the library's default log, with the standard entry and exit lines.
// The level is checked before the arguments are built: at a quiet level a
// record costs its check, not the names and places it would print.
#define P11_LOG(level, ...) (LogEnabled(level) ? WriteLog(level, nullptr, nullptr, __VA_ARGS__) : void())
#define P11_HEX(data, len, ...) \
    (LogEnabled(LOG_DEBUG) ? WriteLogHex(LOG_DEBUG, nullptr, nullptr, data, len, __VA_ARGS__) : void())
#define P11_IN(fn) P11_LOG(LOG_TRACE, "[%s] in (%s:%d)", fn, P11_SRC)
#define P11_RETURN(fn) P11_LOG(LOG_TRACE, "[%s] return (%s:%d)", fn, P11_SRC)
