// Which level override files are trusted: only those of root or of this
// user that nobody else may write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TempDir.h"
#include "platform/Platform.h"

namespace {

// Writes the level into a new file of exactly this mode (the umask aside).
std::string WriteOverride(const testsupport::TempDir& dir, const char* name, int32_t level, mode_t mode)
{
    std::string path = dir.path() + "/" + name;
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
        EXPECT_EQ(write(fd, &level, sizeof level), static_cast<ssize_t>(sizeof level));
        EXPECT_EQ(fchmod(fd, mode), 0);
        close(fd);
    }
    return path;
}

}  // namespace

TEST(LevelOverride, OnlyFilesNobodyElseMayWriteAreHonoured)
{
    testsupport::TempDir dir;
    struct {
        mode_t mode;
        bool honoured;
    } cases[] = {
        {0600, true},
        {0644, true},
        {0400, true},
        {0620, false},  // group-writable
        {0602, false},  // writable by anyone
        {0666, false},
        {0660, false},
    };
    int level = 0;
    for (const auto& c : cases) {
        ++level;
        std::string name = "override-" + std::to_string(level);
        std::string path = WriteOverride(dir, name.c_str(), level, c.mode);
        EXPECT_EQ(plat::ReadLevelOverride(path.c_str()), c.honoured ? level : -1)
            << std::oct << c.mode;
    }
}

TEST(LevelOverride, MissingShortOrLinkedFilesGiveNone)
{
    testsupport::TempDir dir;
    EXPECT_EQ(plat::ReadLevelOverride((dir.path() + "/none").c_str()), -1);

    std::string shortFile = dir.path() + "/short";
    int fd = open(shortFile.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\x05\x00", 2), 2);
    close(fd);
    EXPECT_EQ(plat::ReadLevelOverride(shortFile.c_str()), -1);

    std::string target = WriteOverride(dir, "target", 4, 0600);
    std::string link = dir.path() + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(plat::ReadLevelOverride(target.c_str()), 4);
    EXPECT_EQ(plat::ReadLevelOverride(link.c_str()), -1);
    EXPECT_EQ(plat::ReadLevelOverride(dir.path().c_str()), -1);  // not a regular file
}

// A file of another user may not set our level, even when it is private.
TEST(LevelOverride, FileOfAnotherUserIsIgnored)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    testsupport::TempDir dir;
    std::string path = WriteOverride(dir, "foreign", 3, 0600);
    EXPECT_EQ(plat::ReadLevelOverride(path.c_str()), 3);  // root's own
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(plat::ReadLevelOverride(path.c_str()), -1);
}
