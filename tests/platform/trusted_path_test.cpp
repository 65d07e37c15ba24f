// Which paths the module trusts to load from and read back: every folder
// from "/" down, as named and as its links resolve, of root or this user and
// written by nobody else (a sticky folder aside); and which files planted at
// a path it opens (a FIFO, a file others may write) it refuses unread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "platform/Platform.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    const char* path;  // below the test's folder; a trailing "/" makes a folder
    mode_t mode;
    const char* link = nullptr;  // makes a link to this path below the test's folder instead
};

struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* checked;  // the path checked, below the test's folder
    plat::PathKind kind;
    plat::PathTrust want;
    const char* why;  // the reason's text, "@" the test's folder
};

// What body answers in a child process that must answer within a minute:
// a call that waits on a FIFO fails the test instead of stopping it.
std::string InChild(const std::function<std::string()>& body)
{
    testsupport::ChildProcess child([&](testsupport::ChildLink& link) {
        link.Send(body());
        return 0;
    });
    auto answer = child.Receive(std::chrono::seconds(60));
    child.Wait(std::chrono::seconds(10));
    return answer ? *answer : "no answer: the call waited";
}

std::string Expand(std::string s, const std::string& dir)
{
    for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + dir.size()))
        s.replace(at, 1, dir);
    return s;
}

TEST(TrustedPath, EveryFolderAboveMustBeOfRootOrTheUserAndWrittenByNobodyElse)
{
    using plat::PathKind;
    using plat::PathTrust;
    const Case cases[] = {
        {"private folder, private file", {{"a/", 0700}, {"a/f", 0644}}, "a/f", PathKind::File, PathTrust::Trusted,
         ""},
        {"file others may write", {{"a/", 0700}, {"a/f", 0646}}, "a/f", PathKind::File, PathTrust::Refused,
         "@/a/f may be written by group or others"},
        {"file the group may write", {{"a/", 0700}, {"a/f", 0664}}, "a/f", PathKind::File, PathTrust::Refused,
         "@/a/f may be written by group or others"},
        {"folder others may write", {{"a/", 0777}, {"a/f", 0600}}, "a/f", PathKind::File, PathTrust::Refused,
         "@/a may be written by group or others"},
        {"folder two above others may write", {{"a/", 0757}, {"a/b/", 0700}, {"a/b/f", 0600}}, "a/b/f",
         PathKind::File, PathTrust::Refused, "@/a may be written by group or others"},
        {"sticky folder above", {{"t/", 01777}, {"t/f", 0644}}, "t/f", PathKind::File, PathTrust::Trusted, ""},
        {"sticky folder as the folder asked for", {{"t/", 01777}}, "t", PathKind::Folder, PathTrust::Refused,
         "@/t may be written by group or others"},
        {"link in a private folder to a file in an open one",
         {{"open/", 0777}, {"open/f", 0600}, {"own/", 0700}, {"own/l", 0, "open/f"}}, "own/l", PathKind::File,
         PathTrust::Refused, "@/open may be written by group or others"},
        {"link in an open sticky folder to a private file",
         {{"own/", 0700}, {"own/f", 0600}, {"t/", 01777}, {"t/l", 0, "own/f"}}, "t/l", PathKind::File,
         PathTrust::Trusted, ""},
        {"linked folder above", {{"real/", 0700}, {"real/f", 0600}, {"via", 0, "real"}}, "via/f", PathKind::File,
         PathTrust::Trusted, ""},
        {"linked folder that others may write", {{"real/", 0777}, {"real/f", 0600}, {"via", 0, "real"}}, "via/f",
         PathKind::File, PathTrust::Refused, "@/via may be written by group or others"},
        {"missing file", {{"a/", 0700}}, "a/f", PathKind::File, PathTrust::Missing, "@/a/f does not exist"},
        {"missing folder above", {}, "a/f", PathKind::File, PathTrust::Missing, "@/a does not exist"},
        {"folder asked for as a file", {{"a/", 0700}}, "a", PathKind::File, PathTrust::Refused,
         "@/a is not a regular file"},
        {"file asked for as a folder", {{"f", 0600}}, "f", PathKind::Folder, PathTrust::Refused,
         "@/f is not a folder"},
        {"file as a folder above", {{"f", 0600}}, "f/g", PathKind::File, PathTrust::Refused,
         "@/f is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        for (const Entry& e : c.entries) {
            std::string p = dir.path() + "/" + e.path;
            if (e.link) {
                ASSERT_EQ(symlink((dir.path() + "/" + e.link).c_str(), p.c_str()), 0);
            } else if (p.back() == '/') {
                fs::create_directories(p);
            } else {
                std::ofstream(p) << "x";
            }
        }
        // Modes last, deepest first: a folder closed to others is still filled.
        for (auto e = c.entries.rbegin(); e != c.entries.rend(); ++e)
            if (!e->link) {
                ASSERT_EQ(chmod((dir.path() + "/" + e->path).c_str(), e->mode), 0) << e->path;
            }
        std::string why = "unset";
        EXPECT_EQ(plat::CheckTrustedPath(dir.path() + "/" + c.checked, c.kind, why), c.want);
        EXPECT_EQ(why, Expand(c.why, dir.path()));
    }
}

// Modes aside, a folder, file or link of another user is not trusted.
TEST(TrustedPath, AnEntryOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    testsupport::TempDir dir;
    const std::string folder = dir.path() + "/theirs", file = dir.path() + "/own/f", link = dir.path() + "/link";
    fs::create_directories(folder);
    fs::create_directories(dir.path() + "/own");
    std::ofstream(folder + "/f") << "x";
    std::ofstream(file) << "x";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    const struct {
        std::string path, why;
    } cases[] = {
        {folder + "/f", folder + " belongs to another user (uid 65534)"},
        {link, link + " is a link of another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(plat::CheckTrustedPath(c.path, plat::PathKind::File, why), plat::PathTrust::Refused) << c.path;
        EXPECT_EQ(why, c.why);
    }
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    std::string why;
    EXPECT_EQ(plat::CheckTrustedPath(file, plat::PathKind::File, why), plat::PathTrust::Refused);
    EXPECT_EQ(why, file + " belongs to another user (uid 65534)");
}

TEST(TrustedPath, ARelativePathIsNeverTrusted)
{
    std::string why;
    EXPECT_EQ(plat::CheckTrustedPath("rel/lib.so", plat::PathKind::File, why), plat::PathTrust::Refused);
    EXPECT_EQ(why, "'rel/lib.so' is not a full path");
    EXPECT_EQ(plat::CheckPrivateDir("images", why), plat::PathTrust::Refused);
    EXPECT_FALSE(plat::MakePrivateDirs("images"));
}

// The folders the module writes to and reads back from: trusted, no link,
// and this user's own.
TEST(TrustedPath, APrivateFolderIsTheUsersOwnAndNoLink)
{
    testsupport::TempDir dir;
    const std::string own = dir.path() + "/own", open = dir.path() + "/open", link = dir.path() + "/link";
    ASSERT_TRUE(plat::MakePrivateDirs(own + "/deep"));
    EXPECT_EQ(fs::status(own + "/deep").permissions(), fs::perms::owner_all);
    std::string why;
    EXPECT_EQ(plat::CheckPrivateDir(own, why), plat::PathTrust::Trusted) << why;
    ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
    EXPECT_EQ(plat::CheckPrivateDir(link, why), plat::PathTrust::Refused);
    EXPECT_EQ(why, link + " is a link");
    EXPECT_FALSE(plat::MakePrivateDirs(link));
    // A private folder below one others may write is not private.
    ASSERT_TRUE(plat::MakePrivateDirs(open + "/logs"));
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    EXPECT_EQ(plat::CheckPrivateDir(open + "/logs", why), plat::PathTrust::Refused);
    EXPECT_EQ(why, open + " may be written by group or others");
    EXPECT_FALSE(plat::MakePrivateDirs(open + "/logs"));
    EXPECT_EQ(plat::CheckPrivateDir(dir.path() + "/none", why), plat::PathTrust::Missing);
}

TEST(TrustedPath, ARelativeSettingResolvesBelowTheGivenFolder)
{
    EXPECT_EQ(plat::ResolvePath("/etc/zd", "rel/lib.so"), "/etc/zd/rel/lib.so");
    EXPECT_EQ(plat::ResolvePath("/etc/zd", "lib.so"), "/etc/zd/lib.so");
    EXPECT_EQ(plat::ResolvePath("/etc/zd", "/usr/lib/lib.so"), "/usr/lib/lib.so");
    EXPECT_EQ(plat::ResolvePath("/etc/zd", ""), "");
}

// A library refused is never opened, so nothing of it runs; the reason
// names the entry at fault.
TEST(TrustedPath, ALibraryInAFolderOthersMayWriteIsNotLoaded)
{
    testsupport::TempDir dir;
    const std::string open = dir.path() + "/open";
    fs::create_directories(open);
    const std::string lib = open + "/lib.so";
    fs::copy_file(ZD_MARKER_LIB, lib);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    plat::Library l;
    std::string why;
    EXPECT_FALSE(l.Open(lib, why));
    EXPECT_FALSE(l.IsOpen());
    EXPECT_EQ(why, open + " may be written by group or others");
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    EXPECT_TRUE(l.Open(lib, why)) << why;
    EXPECT_EQ(why, "");
    EXPECT_FALSE(l.Open(dir.path() + "/none.so", why));
    EXPECT_EQ(why, "");  // nothing there: nothing refused
}

// Files planted at the paths the module opens: a FIFO (here with someone at
// its other end, so that the open itself could not wait) and files that
// others may write are refused, and say why.
TEST(PlantedFile, OverrideAndLogFileRefuseWhatIsNotARegularFileOfOurs)
{
    testsupport::TempDir dir;
    const std::string fifo = dir.path() + "/fifo", shared = dir.path() + "/shared";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int other = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(other, 0);
    {
        int fd = open(shared.c_str(), O_CREAT | O_WRONLY, 0600);
        int32_t level = 4;
        ASSERT_EQ(write(fd, &level, sizeof level), static_cast<ssize_t>(sizeof level));
        fchmod(fd, 0666);
        close(fd);
    }
    const char* refused = nullptr;
    EXPECT_EQ(plat::ReadLevelOverride(fifo.c_str(), &refused), -1);
    EXPECT_STREQ(refused, "not a regular file");
    EXPECT_EQ(plat::ReadLevelOverride(shared.c_str(), &refused), -1);
    EXPECT_STREQ(refused, "writable by group or others");
    ASSERT_EQ(chmod(shared.c_str(), 0600), 0);
    EXPECT_EQ(plat::ReadLevelOverride(shared.c_str(), &refused), 4);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(plat::ReadLevelOverride((dir.path() + "/none").c_str(), &refused), -1);
    EXPECT_EQ(refused, nullptr);  // nothing there: nothing refused

    {
        plat::AppendFile log(fifo.c_str());
        EXPECT_FALSE(log.IsOpen());
        EXPECT_STREQ(log.Refusal(), "not a regular file");
        log.Write("x", 1);
    }
    char byte;
    EXPECT_LT(read(other, &byte, 1), 1) << "written into the FIFO";
    close(other);
    // Nobody at the other end: refused all the same, at once.
    EXPECT_EQ(InChild([&] {
                  plat::AppendFile alone(fifo.c_str());
                  return std::string(alone.IsOpen() ? "open" : "closed") + ", " +
                         (alone.Refusal() ? alone.Refusal() : "no refusal");
              }),
              "closed, not a regular file");
    plat::AppendFile fine((dir.path() + "/fine.log").c_str());
    EXPECT_TRUE(fine.IsOpen());
    EXPECT_EQ(fine.Refusal(), nullptr);
}

// The configuration is read as any planted file: a FIFO in its place gives
// the defaults at once.
TEST(PlantedFile, AnIniFileThatIsAFifoGivesTheDefaults)
{
    testsupport::TempDir dir;
    const std::string fifo = dir.path() + "/config.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int other = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(write(other, "[s]\nk=7\n", 8), 8);
    EXPECT_EQ(InChild([&] {
                  return std::to_string(plat::IniReadInt(fifo, "s", "k", 3)) + " " +
                         plat::IniReadString(fifo, "s", "k", "d");
              }),
              "3 d");
    close(other);
}

}  // namespace
