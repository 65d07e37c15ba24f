// Files: creation, rights, reading with the length query, writing, listing.
#include <cstring>

#include "sim_fixture.h"

namespace skfsim::test {
namespace {

// Checks the files of an application: creation with size and rights, the bounds of reads and
// writes, listing, deletion and survival over a reconnection. SetUp opens an application session
// that the tests use through app_. The helpers act on app_ and hand back the raw result code, so a
// test can expect success or one particular refusal; Login is the exception and checks its own
// result. Logins last until the secure state is cleared, so tests about rights have to clear it
// between cases.
class FileTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    OpenAppSession();
  }
  // With the default rights of 0xFF a file can be read and written without a login, so tests about
  // other things need none.
  ULONG Create(const char* name, ULONG size, ULONG read = 0xFF, ULONG write = 0xFF) {
    return SKF_CreateFile(app_, const_cast<char*>(name), size, read, write);
  }
  ULONG Write(const char* name, ULONG off, const std::string& data) {
    return SKF_WriteFile(app_, const_cast<char*>(name), off,
                         reinterpret_cast<BYTE*>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()));
  }
  ULONG Read(const char* name, ULONG off, ULONG size, std::string& out) {
    ULONG len = 0;
    // With a null buffer the call only reports the length, already cut to what the file holds:
    // asking for 100 bytes of a 10-byte file gives 10. A refusal, such as a missing file, returns
    // here and leaves out unchanged.
    if (ULONG r = SKF_ReadFile(app_, const_cast<char*>(name), off, size, nullptr, &len)) return r;
    out.assign(len, '\0');
    // out keeps the size from the query and is not shortened afterwards, so both calls must report
    // the same length.
    return SKF_ReadFile(app_, const_cast<char*>(name), off, size, reinterpret_cast<BYTE*>(out.data()), &len);
  }
  void Login(ULONG type, const char* pin) {
    ULONG retry = 0;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(SKF_VerifyPIN(app_, type, const_cast<char*>(pin), &retry), SAR_OK);
  }
};

TEST_F(FileTest, CreateWriteReadWithLengthQuery) {
  ASSERT_EQ(Create("data", 10), SAR_OK);
  EXPECT_EQ(Create("data", 4), static_cast<ULONG>(SAR_FILE_ALREADY_EXIST));
  ASSERT_EQ(Write("data", 2, "hello"), SAR_OK);
  std::string out;
  ASSERT_EQ(Read("data", 0, 100, out), SAR_OK);
  // "hello" fills bytes 2 to 6, and bytes never written read as zero. The explicit length 10 is
  // needed because the expected text itself holds zero bytes.
  EXPECT_EQ(out, std::string("\0\0hello\0\0\0", 10));
  ASSERT_EQ(Read("data", 4, 2, out), SAR_OK);
  EXPECT_EQ(out, "ll");
  // An offset equal to the file size is allowed and reads nothing; one byte further is an error,
  // as the next test shows.
  ASSERT_EQ(Read("data", 10, 5, out), SAR_OK);
  EXPECT_EQ(out, "");

  BYTE small[3];
  ULONG len = sizeof small;
  EXPECT_EQ(SKF_ReadFile(app_, const_cast<char*>("data"), 0, 10, small, &len), SAR_BUFFER_TOO_SMALL);
  // The refused call still reports the length needed, so a caller can enlarge its buffer and try
  // again.
  EXPECT_EQ(len, 10u);

  FILEATTRIBUTE info{};
  ASSERT_EQ(SKF_GetFileInfo(app_, const_cast<char*>("data"), &info), SAR_OK);
  EXPECT_STREQ(info.FileName, "data");
  // The unary plus hands over a copy of the value and not a reference to the field, which also
  // works where a struct is packed.
  EXPECT_EQ(+info.FileSize, 10u);
  EXPECT_EQ(+info.ReadRights, 0xFFu);
}

TEST_F(FileTest, OutOfRangeAccessIsRefusedAndChangesNothing) {
  ASSERT_EQ(Create("f", 4), SAR_OK);
  ASSERT_EQ(Write("f", 0, "abcd"), SAR_OK);
  // Offset 2 plus 3 bytes ends at 5, past the size of 4. Unlike a read, a write is not cut to fit:
  // it is refused whole and "abcd" stays.
  EXPECT_EQ(Write("f", 2, "xyz"), static_cast<ULONG>(SAR_INDATALENERR));
  EXPECT_EQ(Write("f", 5, ""), static_cast<ULONG>(SAR_INDATALENERR));
  std::string out;
  EXPECT_EQ(Read("f", 5, 1, out), static_cast<ULONG>(SAR_INDATALENERR));
  ASSERT_EQ(Read("f", 0, 4, out), SAR_OK);
  EXPECT_EQ(out, "abcd");
  EXPECT_EQ(Read("missing", 0, 1, out), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(Write("missing", 0, "x"), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
  // The longest name allowed has 32 characters, so 33 is refused and 32 accepted.
  std::string longName(33, 'n');
  EXPECT_EQ(Create(longName.c_str(), 1), static_cast<ULONG>(SAR_NAMELENERR));
  EXPECT_EQ(Create(std::string(32, 'n').c_str(), 1), SAR_OK);
  EXPECT_EQ(Create("huge", 0x7FFFFFFF), static_cast<ULONG>(SAR_NO_ROOM));
}

struct RightsCase {
  ULONG rights;
  bool user, admin;
  bool allowed;
};

// 0x10 admits the user, 0x01 the administrator, 0x11 either of them, 0xFF everyone and 0x00
// nobody, even with both logged in.
TEST_F(FileTest, ReadAndWriteRightsFollowTheSecurityState) {
  const RightsCase cases[] = {
      {0xFF, false, false, true}, {0x10, false, false, false}, {0x10, true, false, true},
      {0x01, true, false, false}, {0x01, false, true, true},   {0x11, false, true, true},
      {0x00, true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // append, not "r" + std::string: GCC 12 -O3 reports a false -Wrestrict there.
    std::string name = std::string("r").append(std::to_string(n++));
    // Drops the logins of the case before, which would otherwise count for this one.
    ASSERT_EQ(SKF_ClearSecureState(app_), SAR_OK);
    ASSERT_EQ(Create(name.c_str(), 4, c.rights, c.rights), SAR_OK);
    if (c.user) Login(USER_TYPE, kUserPin);
    if (c.admin) Login(ADMIN_TYPE, kAdminPin);
    std::string out;
    ULONG expect = c.allowed ? SAR_OK : SAR_USER_NOT_LOGGED_IN;
    EXPECT_EQ(Read(name.c_str(), 0, 4, out), expect) << name;
    EXPECT_EQ(Write(name.c_str(), 0, "ab"), expect) << name;
  }
}

TEST_F(FileTest, CreateAndDeleteNeedTheApplicationsCreateRights) {
  // The file's own rights are 0xFF, so only the application's create right can cause the refusals
  // below. Deleting needs that same right.
  HAPPLICATION restricted = CreateApp(dev_, "Restricted", SECURE_USER_ACCOUNT);
  EXPECT_EQ(SKF_CreateFile(restricted, const_cast<char*>("f"), 1, 0xFF, 0xFF), SAR_USER_NOT_LOGGED_IN);
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(restricted, USER_TYPE, const_cast<char*>(kUserPin), &retry), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(restricted, const_cast<char*>("f"), 1, 0xFF, 0xFF), SAR_OK);
  ASSERT_EQ(SKF_ClearSecureState(restricted), SAR_OK);
  EXPECT_EQ(SKF_DeleteFile(restricted, const_cast<char*>("f")), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(ListFiles(restricted), (std::vector<std::string>{"f"}));
}

TEST_F(FileTest, EnumAndDelete) {
  EXPECT_TRUE(ListFiles(app_).empty());
  ASSERT_EQ(Create("A", 0), SAR_OK);
  ASSERT_EQ(Create("BC", 3), SAR_OK);
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumFiles(app_, nullptr, &size), SAR_OK);
  // Each name ends in a zero byte and the list in one more: 2 + 3 + 1.
  EXPECT_EQ(size, 6u);  // A\0BC\0\0
  EXPECT_EQ(ListFiles(app_), (std::vector<std::string>{"A", "BC"}));
  ASSERT_EQ(SKF_DeleteFile(app_, const_cast<char*>("A")), SAR_OK);
  EXPECT_EQ(SKF_DeleteFile(app_, const_cast<char*>("A")), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(ListFiles(app_), (std::vector<std::string>{"BC"}));
}

TEST_F(FileTest, ContentSurvivesReconnection) {
  ASSERT_EQ(Create("keep", 3), SAR_OK);
  ASSERT_EQ(Write("keep", 0, "xyz"), SAR_OK);
  SKF_DisConnectDev(dev_);
  dev_ = Connect();
  // app_ belonged to the closed connection, and Read works on app_, so it has to be opened anew.
  ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<char*>(kApp), &app_), SAR_OK);
  std::string out;
  ASSERT_EQ(Read("keep", 0, 3, out), SAR_OK);
  EXPECT_EQ(out, "xyz");
}

}  // namespace
}  // namespace skfsim::test
