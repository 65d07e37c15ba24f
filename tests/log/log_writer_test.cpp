#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "TempDir.h"
#include "log/Log.h"

using logfmt::BreakTime;

namespace {
// Set while every allocation of this thread is to fail.
thread_local bool t_noMemory = false;
}  // namespace

// The whole test program's allocator, so that the writer's strings fail too.
void* operator new(std::size_t n)
{
    void* p = t_noMemory ? nullptr : std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// Not inlined: GCC would take a free() met beside an operator new call for
// a mismatch.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}

__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {
// The writer writes files only once start-up allows it; these tests name
// files in their own folders, and the records of no file named (the
// writer's own notes) go to one too, never the current folder.
const bool g_filesOn = (SetLogFiles(true), true);
const testsupport::TempDir g_defaultDir;
const bool g_defaultsSet = (SetLogDefaults((g_defaultDir.path() + "/default.log").c_str(), nullptr), true);

// An override file holding level, with the given mode.
void WriteLevelFile(const std::string& file, int32_t level, mode_t mode)
{
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(&level, sizeof level, 1, f), 1u);
    fclose(f);
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
}
}  // namespace

TEST(LogTime, RecordsAreEightHoursAheadOfDumps)
{
    // 2023-04-22 23:30:00 UTC
    const int64_t t = 1682206200;
    auto dump = BreakTime(t);
    auto record = BreakTime(t + 8 * 3600);
    EXPECT_EQ(logfmt::DailyFileName("base", ".log", dump), "base_2023-04-22.log");
    EXPECT_EQ(logfmt::DailyFileName("base", ".log", record), "base_2023-04-23.log");
    EXPECT_EQ(dump.hour, 23);
    EXPECT_EQ(record.hour, 7);
    EXPECT_EQ(record.minute, 30);
}

TEST(LogTime, CalendarEdges)
{
    struct {
        int64_t t;
        int y, m, d;
    } cases[] = {
        {0, 1970, 1, 1},
        {951782400, 2000, 2, 29},   // 2000 is a leap year
        {4107542400, 2100, 3, 1},   // 2100 is not
        {1709164800, 2024, 2, 29},
        {1735689599, 2024, 12, 31},
    };
    for (const auto& c : cases) {
        auto ct = BreakTime(c.t);
        EXPECT_EQ(ct.year, c.y) << c.t;
        EXPECT_EQ(ct.month, c.m) << c.t;
        EXPECT_EQ(ct.day, c.d) << c.t;
    }
}

TEST(LogPath, SplitAtTheLastDotOfTheFileName)
{
    struct {
        const char* path;
        const char* base;
        const char* ext;
    } cases[] = {
        {"C:\\vrsoft\\p11agent.log", "C:\\vrsoft\\p11agent", ".log"},
        {"/home/u/.local/state/vrsoft/ZEMO_DOVI_P11.log", "/home/u/.local/state/vrsoft/ZEMO_DOVI_P11",
         ".log"},
        {"/home/u/.local/state/vrsoft/nodot", "/home/u/.local/state/vrsoft/nodot", ".txt"},
        {"a.b.c", "a.b", ".c"},
    };
    for (const auto& c : cases) {
        std::string base, ext;
        logfmt::SplitPath(c.path, ".txt", base, ext);
        EXPECT_EQ(base, c.base) << c.path;
        EXPECT_EQ(ext, c.ext) << c.path;
    }
}

TEST(HexDump, RowsPadAndAlign)
{
    const unsigned char abn[] = {0x41, 0x42, 0x0A};
    std::string want = "[7|9]  0000  41 42 0a " + std::string(13 * 3 + 1, ' ') + " AB.\n";
    EXPECT_EQ(logfmt::HexChunk(abn, 3, 0, 7, 9), want);

    unsigned char seventeen[17];
    for (int i = 0; i < 17; ++i)
        seventeen[i] = static_cast<unsigned char>('a' + i);
    std::string two = logfmt::HexChunk(seventeen, 17, 0, 1, 2);
    std::string row1 = "[1|2]  0000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop";
    std::string row2 = "[1|2]  0010  71 " + std::string(15 * 3 + 1, ' ') + " q";
    EXPECT_EQ(two, row1 + "\n" + row2 + "\n");
    EXPECT_EQ(row1.size(), row2.size() + 15);
}

// The writer end to end: a 300-byte dump in chunks of 256 and 44 bytes,
// dropped records, and nothing at all for no data.
TEST(HexDump, WriterSplitsLongDumpsAndHonoursTheLevel)
{
    testsupport::TempDir dir;
    std::string path = dir.path() + "/unit.log";
    SetLogLevel(4);
    unsigned char data[300];
    for (int i = 0; i < 300; ++i)
        data[i] = static_cast<unsigned char>(i);
    WriteLogHex(LOG_DEBUG, path.c_str(), "unit", data, sizeof data, "[%s] %s(%d) (%s:%d)", "T", "buf",
                300, P11_SRC);
    WriteLogHex(LOG_DEBUG, path.c_str(), "unit", nullptr, 10, "[%s] null", "T");
    WriteLogHex(LOG_DEBUG, path.c_str(), "unit", data, 0, "[%s] empty", "T");
    WriteLog(LOG_TRACE, path.c_str(), "unit", "[%s] dropped", "T");
    WriteLog(LOG_WARN, path.c_str(), "", "[%s] kept", "T");
    SetLogLevel(5);

    std::string all = testsupport::ReadLogs(dir.path());
    EXPECT_NE(all.find(" DEBUG unit ["), std::string::npos);
    EXPECT_NE(all.find("] [T] buf(300) (log_writer_test.cpp:"), std::string::npos);
    EXPECT_NE(all.find("]  00f0  f0 f1"), std::string::npos);
    EXPECT_NE(all.find("]  0100  00 01"), std::string::npos);
    EXPECT_NE(all.find("]  0120  20 21 22 23 24 25 26 27  28 29 2a 2b"), std::string::npos);
    EXPECT_EQ(all.find("]  0130"), std::string::npos);
    EXPECT_EQ(all.find("null"), std::string::npos);
    EXPECT_EQ(all.find("empty"), std::string::npos);
    EXPECT_EQ(all.find("dropped"), std::string::npos);
    // An empty module name gives the default one.
    EXPECT_NE(all.find(" WARN  skfagent [") , std::string::npos);
}

TEST(LogRecord, OverlongTextIsCutAndEndsItsLine)
{
    testsupport::TempDir dir;
    std::string path = dir.path() + "/long.log";
    std::string text(6000, 'x');
    WriteLog(LOG_ERROR, path.c_str(), "unit", "%s", text.c_str());
    WriteLog(LOG_ERROR, path.c_str(), "unit", "after");
    std::string all = testsupport::ReadLogs(dir.path());
    size_t first = all.find('\n');
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, 4096u + 200u);
    EXPECT_NE(all.find("after\n", first), std::string::npos);
}

// A record that cannot be made for want of memory is dropped: nothing
// unwinds into the caller, and the next record is written as usual.
TEST(LogRecord, NoMemoryDropsTheRecordAndThrowsNothing)
{
    testsupport::TempDir dir;
    std::string path = dir.path() + "/nomem.log";
    const unsigned char data[300] = {0x5a};
    bool threw = false;
    t_noMemory = true;
    try {
        WriteLog(LOG_ERROR, path.c_str(), "unit", "[%s] lost", "T");
        WriteLogHex(LOG_ERROR, path.c_str(), "unit", data, sizeof data, "[%s] lost dump", "T");
    } catch (...) {
        threw = true;
    }
    t_noMemory = false;
    EXPECT_FALSE(threw);
    WriteLog(LOG_ERROR, path.c_str(), "unit", "[%s] kept", "T");
    std::string all = testsupport::ReadLogs(dir.path());
    EXPECT_EQ(all.find("lost"), std::string::npos);
    EXPECT_NE(all.find("[T] kept"), std::string::npos);
}

// An override that is there but not trusted is named once in the log, for
// as long as it stays so; the configured level holds meanwhile.
TEST(LogLevelOverride, ARefusedOverrideIsLoggedOnce)
{
    testsupport::TempDir dir;
    std::string log = dir.path() + "/refused.log";
    std::string file = dir.path() + "/level";
    const std::string note = "[LogLevel] level override " + file +
                             " refused: writable by group or others; the configured level holds (Log.cpp:";
    auto notes = [&] {
        std::string all = testsupport::ReadLogs(g_defaultDir.path());
        size_t n = 0;
        for (size_t at = all.find(note); at != std::string::npos; at = all.find(note, at + 1))
            ++n;
        return n;
    };
    const size_t before = notes();
    WriteLevelFile(file, 0, 0666);
    SetLogLevel(3);
    SetLevelOverridePath(file);
    WriteLog(LOG_INFO, log.c_str(), "unit", "[%s] first", "T");
    // Looked up again once its period is over: still refused, not named again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    WriteLog(LOG_INFO, log.c_str(), "unit", "[%s] second", "T");
    SetLevelOverridePath("");
    SetLogLevel(5);
    EXPECT_EQ(notes(), before + 1);
    std::string all = testsupport::ReadLogs(dir.path());
    EXPECT_NE(all.find("[T] first"), std::string::npos);
    EXPECT_NE(all.find("[T] second"), std::string::npos);
}

// The writer reads the level from the override file it was given: a file
// of this test's own, never the machine-wide one.
TEST(LogLevelOverride, WriterFollowsATrustedOverrideFile)
{
    testsupport::TempDir dir;
    std::string log = dir.path() + "/override.log";
    std::string file = dir.path() + "/level";
    auto setOverride = [&](int32_t level, mode_t mode) {
        WriteLevelFile(file, level, mode);
        SetLevelOverridePath(file);  // a path just set is looked up at the next record
    };
    SetLogLevel(1);
    setOverride(5, 0600);
    WriteLog(LOG_TRACE, log.c_str(), "unit", "[%s] forced", "T");
    setOverride(5, 0666);  // anyone could have written it
    WriteLog(LOG_TRACE, log.c_str(), "unit", "[%s] untrusted", "T");
    setOverride(0, 0600);
    WriteLog(LOG_ERROR, log.c_str(), "unit", "[%s] silenced", "T");
    SetLevelOverridePath("");
    WriteLog(LOG_ERROR, log.c_str(), "unit", "[%s] configured", "T");
    SetLogLevel(5);

    std::string all = testsupport::ReadLogs(dir.path());
    EXPECT_NE(all.find("[T] forced"), std::string::npos);
    EXPECT_EQ(all.find("untrusted"), std::string::npos);
    EXPECT_EQ(all.find("silenced"), std::string::npos);
    EXPECT_NE(all.find("[T] configured"), std::string::npos);
}

// A change of the file reaches a running writer without anyone setting the
// path again: it is looked up again once the period has passed.
TEST(LogLevelOverride, AChangedFileIsSeenWithinAFewSeconds)
{
    testsupport::TempDir dir;
    std::string log = dir.path() + "/later.log";
    std::string file = dir.path() + "/level";
    auto write = [&](int32_t level) { WriteLevelFile(file, level, 0600); };
    SetLogLevel(1);
    write(0);
    SetLevelOverridePath(file);
    WriteLog(LOG_ERROR, log.c_str(), "unit", "[%s] silenced", "T");
    write(5);
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        WriteLog(LOG_TRACE, log.c_str(), "unit", "[%s] raised", "T");
        seen = testsupport::ReadLogs(dir.path()).find("[T] raised") != std::string::npos;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SetLevelOverridePath("");
    SetLogLevel(5);
    EXPECT_TRUE(seen);
    EXPECT_EQ(testsupport::ReadLogs(dir.path()).find("silenced"), std::string::npos);
}

// The machine-wide override keeps its name unless the environment names
// another file.
TEST(LogLevelOverride, EnvironmentNamesAnotherFile)
{
    unsetenv("ZEMO_DOVI_P11_LEVEL_OVERRIDE");
    ConfigureLevelOverride();
    EXPECT_EQ(LevelOverridePath(), "/dev/shm/ZEMO_DOVI_SRV_MAPFILE_LOG_PIN");
    testsupport::TempDir dir;
    std::string own = dir.path() + "/level";
    setenv("ZEMO_DOVI_P11_LEVEL_OVERRIDE", own.c_str(), 1);
    ConfigureLevelOverride();
    EXPECT_EQ(LevelOverridePath(), own);
    setenv("ZEMO_DOVI_P11_LEVEL_OVERRIDE", std::string(300, 'x').c_str(), 1);
    ConfigureLevelOverride();
    EXPECT_EQ(LevelOverridePath(), "");  // cut, it would name another file
    unsetenv("ZEMO_DOVI_P11_LEVEL_OVERRIDE");
    SetLevelOverridePath("");
}

// One entry call keeps the level it started with, even when the override
// file changes under it; a change of the settings themselves is seen at
// once, and a scope's end gives the outer level back.
TEST(LogLevelScope, HoldsTheLevelOfOneCall)
{
    testsupport::TempDir dir;
    std::string file = dir.path() + "/level";
    auto write = [&](int32_t level) { WriteLevelFile(file, level, 0600); };
    SetLogLevel(1);
    write(5);
    SetLevelOverridePath(file);
    {
        LogLevelScope call;
        EXPECT_TRUE(LogEnabled(LOG_TRACE));
        write(0);
        // Another thread, in no call, sees the new file once its period is over.
        bool lowered = false;
        for (int i = 0; i < 100 && !lowered; ++i) {
            std::thread([&] { lowered = !LogEnabled(LOG_ERROR); }).join();
            if (!lowered)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(lowered);
        EXPECT_TRUE(LogEnabled(LOG_TRACE));  // this call keeps its level
        {
            LogLevelScope inner;
            EXPECT_FALSE(LogEnabled(LOG_ERROR));
        }
        EXPECT_TRUE(LogEnabled(LOG_TRACE));
        SetLevelOverridePath("");  // a setting changed: seen at once
        EXPECT_TRUE(LogEnabled(LOG_ERROR));
        EXPECT_FALSE(LogEnabled(LOG_WARN));
        SetLogLevel(4);
        EXPECT_TRUE(LogEnabled(LOG_DEBUG));
    }
    SetLogLevel(0);
    EXPECT_FALSE(LogEnabled(LOG_ERROR));
    SetLogLevel(5);
}
