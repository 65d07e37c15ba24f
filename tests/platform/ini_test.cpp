/*
 * Writes a small INI file to a temporary folder and checks the integers and strings read back from
 * it, then checks path splitting and random bytes. Each test builds its own input, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "TempDir.h"
#include "platform/Platform.h"

TEST(Ini, ReadsIntegersAsTheWindowsReaderDoes)
{
    testsupport::TempDir dir;
    std::string file = dir.path() + "/config.ini";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the first read.
    std::ofstream(file) << "; comment\n"
                           "[other]\nloglevel=9\n"
                           "[Exe_Config]\n"
                           "  LogLevel = 3 \n"
                           "hex=0x10\n"
                           "word=abc\n"
                           "lead=42abc\n"
                           "neg=-2\n"
                           "empty=\n"
                           "text = \"/var/log/x\"\n";
    // No key holding a value wants 5, so a result of 5 shows that the default was used.
    struct {
        const char* section;
        const char* key;
        int want;
    } cases[] = {
        {"exe_config", "loglevel", 3},  // names are case-insensitive
        {"exe_config", "hex", 16},
        {"exe_config", "word", 0},      // present but no number
        {"exe_config", "lead", 42},
        {"exe_config", "neg", -2},
        {"exe_config", "empty", 5},     // empty value: the default
        {"exe_config", "missing", 5},
        {"nosection", "loglevel", 5},
        {"other", "loglevel", 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::IniReadInt(file, c.section, c.key, 5), c.want) << c.section << "/" << c.key;
    EXPECT_EQ(plat::IniReadInt(dir.path() + "/absent.ini", "exe_config", "loglevel", 5), 5);
    // The blanks around the equals sign and the enclosing quotes are not part of the value.
    EXPECT_EQ(plat::IniReadString(file, "exe_config", "text", ""), "/var/log/x");
    EXPECT_EQ(plat::IniReadString(file, "exe_config", "nothing", "dflt"), "dflt");
}

TEST(Paths, BaseAndDirectoryNames)
{
    EXPECT_STREQ(plat::BaseName("C:\\vrsoft\\a.cpp"), "a.cpp");
    EXPECT_STREQ(plat::BaseName("/x/y/b.cpp"), "b.cpp");
    EXPECT_STREQ(plat::BaseName("c.cpp"), "c.cpp");
    EXPECT_EQ(plat::DirName("/x/y/z.so"), "/x/y");
    EXPECT_EQ(plat::DirName("z.so"), "");
}

TEST(Random, FillsTheBuffer)
{
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_TRUE(plat::OsRandom(a, sizeof a));
    ASSERT_TRUE(plat::OsRandom(b, sizeof b));
    // Both buffers start zeroed, so two untouched ones would compare equal and fail here.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}
