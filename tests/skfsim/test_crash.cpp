// A process killed in the middle of its writes (PIN changes, file writes,
// key generation) leaves a device that opens, with each change either made
// or not. POSIX only: the writer is a forked child killed with SIGKILL.
#ifndef _WIN32
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Env.h"
#include "KillLoop.h"
#include "sim_fixture.h"

namespace skfsim::test {
namespace {

constexpr ULONG kFileLen = 64;
const char* const kPins[2] = {kUserPin, "246813"};

// The value a file of this name gets written.
std::string ValueOf(const std::string& name) {
  std::string v;
  while (v.size() < kFileLen) v += name + ";";
  v.resize(kFileLen);
  return v;
}

template <class H, class F>
std::vector<std::string> Names(H h, F list) {
  ULONG size = 0;
  if (list(h, nullptr, &size) != SAR_OK) return {};
  std::vector<char> buf(size + 1, '\0');
  if (list(h, buf.data(), &size) != SAR_OK) return {};
  return SplitList(buf);
}

// Logs in with whichever of the two PINs is the device's; its index or -1.
int LogIn(HAPPLICATION app) {
  for (int i = 0; i < 2; ++i) {
    ULONG retry = 0;
    if (SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kPins[i]), &retry) == SAR_OK) return i;
  }
  return -1;
}

// The writer: clears what earlier rounds left, then changes the PIN,
// writes a file and makes a key pair, over and over until it is killed.
// Each failure has its own exit status.
void Writer(int round, const std::function<void()>& ready) {
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(kDev), &dev) != SAR_OK) _exit(10);
  if (SKF_OpenApplication(dev, const_cast<char*>(kApp), &app) != SAR_OK) _exit(11);
  int pin = LogIn(app);
  if (pin < 0) _exit(12);
  for (const std::string& f : Names(app, SKF_EnumFiles)) SKF_DeleteFile(app, const_cast<char*>(f.c_str()));
  for (const std::string& c : Names(app, SKF_EnumContainer))
    SKF_DeleteContainer(app, const_cast<char*>(c.c_str()));
  std::string prev;
  ready();
  for (int i = 0;; ++i) {
    ULONG retry = 0;
    if (SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kPins[pin]), const_cast<char*>(kPins[1 - pin]), &retry) !=
        SAR_OK)
      _exit(13);
    pin = 1 - pin;
    const std::string n = std::to_string(round) + "-" + std::to_string(i);
    std::string file = "f" + n, cont = "c" + n, value = ValueOf(file);
    if (SKF_CreateFile(app, file.data(), kFileLen, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) != SAR_OK) _exit(14);
    if (SKF_WriteFile(app, file.data(), 0, reinterpret_cast<BYTE*>(value.data()), kFileLen) != SAR_OK) _exit(15);
    HCONTAINER c = nullptr;
    if (SKF_CreateContainer(app, cont.data(), &c) != SAR_OK) _exit(16);
    ECCPUBLICKEYBLOB pub{};
    if (SKF_GenECCKeyPair(c, SGD_SM2_1, &pub) != SAR_OK) _exit(17);
    SKF_CloseContainer(c);
    if (!prev.empty()) {
      std::string f = "f" + prev, k = "c" + prev;
      if (SKF_DeleteFile(app, f.data()) != SAR_OK) _exit(18);
      if (SKF_DeleteContainer(app, k.data()) != SAR_OK) _exit(19);
    }
    prev = n;
  }
}

// What a kill may leave of a file: absent, made but not yet written
// (zeros), or whole.
void CheckFile(HAPPLICATION app, const std::string& name) {
  SCOPED_TRACE("file " + name);
  ASSERT_EQ(name[0], 'f');
  FILEATTRIBUTE info{};
  ASSERT_EQ(SKF_GetFileInfo(app, const_cast<char*>(name.c_str()), &info), SAR_OK);
  ASSERT_EQ(info.FileSize, kFileLen);
  std::string got(kFileLen, '\0');
  ULONG len = kFileLen;
  ASSERT_EQ(SKF_ReadFile(app, const_cast<char*>(name.c_str()), 0, kFileLen, reinterpret_cast<BYTE*>(got.data()),
                         &len),
            SAR_OK);
  got.resize(len);
  if (got != std::string(kFileLen, '\0')) {
    EXPECT_EQ(got, ValueOf(name));
  }
}

// A container is empty or holds a whole SM2 key pair.
void CheckContainer(HAPPLICATION app, const std::string& name) {
  SCOPED_TRACE("container " + name);
  ASSERT_EQ(name[0], 'c');
  HCONTAINER c = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app, const_cast<char*>(name.c_str()), &c), SAR_OK);
  ULONG type = 99;
  EXPECT_EQ(SKF_GetContainerType(c, &type), SAR_OK);
  EXPECT_TRUE(type == 0 || type == 2) << type;
  if (type == 2) {
    ECCPUBLICKEYBLOB pub{};
    ULONG len = sizeof pub;
    EXPECT_EQ(SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
    EXPECT_EQ(pub.BitLen, 256u);
  }
  SKF_CloseContainer(c);
}

class CrashTest : public SimTest {
 protected:
  // round: the child's, whose names tell whether it got as far as writing.
  void CheckDevice(int round) {
    CtlResult show = RunCtl(std::string("show ") + kDev);
    EXPECT_EQ(show.status, 0) << show.out << show.err;
    std::string err;
    EXPECT_TRUE(LoadState(DeviceDir(root_, kDev), &err)) << err;
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &dev), SAR_OK);
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_OpenApplication(dev, const_cast<char*>(kApp), &app), SAR_OK);
    if (app) {
      EXPECT_GE(LogIn(app), 0) << "neither the old nor the new PIN opens the application";
      const std::string mine = std::to_string(round) + "-";
      bool wrote = false;
      for (const std::string& f : Names(app, SKF_EnumFiles)) {
        CheckFile(app, f);
        wrote |= f.compare(1, mine.size(), mine) == 0;
      }
      for (const std::string& c : Names(app, SKF_EnumContainer)) {
        CheckContainer(app, c);
        wrote |= c.compare(1, mine.size(), mine) == 0;
      }
      writingRounds_ += wrote;
      SKF_CloseApplication(app);
    }
    SKF_DisConnectDev(dev);
  }
  int writingRounds_ = 0;
};

TEST_F(CrashTest, KilledWriterLeavesOldOrNewState) {
  OpenAppSession();
  SKF_CloseApplication(app_);
  app_ = nullptr;
  SKF_DisConnectDev(dev_);
  dev_ = nullptr;
  testsupport::RunKillLoop(Writer, [this](int round) { CheckDevice(round); }, &writingRounds_);
  // Kills must land while the child writes, not all before its first
  // write: a fifth of them at least (the loop lengthens its delays while a
  // loaded machine keeps the first write from landing).
  EXPECT_GT(writingRounds_, testsupport::kCrashRounds / 5);
  // Nothing but the device folder and its own files is left behind.
  const std::vector<std::string> dir = ListDir(DeviceDir(root_, kDev));
  for (const std::string& f : dir)
    EXPECT_TRUE(f == kStateFile || f == kLockFile || f == kDevLockFile || f == std::string(kStateFile) + ".tmp")
        << f;
}

// The status a forked child ended with: its exit code, or 128 + the signal.
int EndOf(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A kill fault ends the process at the chosen call, before the call does
// anything; what the process held (here the device lock) goes as with a
// kill from outside. Through SKFSIM_FAULTS, read at a process's first SKF
// call (so this process makes none before that child), and set in the
// process.
TEST_F(CrashTest, KillFaultEndsTheProcessAtTheChosenCall) {
  BYTE old[] = "AAAAAAAA";
  pid_t setup = fork();
  if (setup == 0) {
    OpenUserSession();
    if (SKF_CreateFile(app_, const_cast<char*>("f1"), 8, 0xFF, 0xFF) != SAR_OK ||
        SKF_WriteFile(app_, const_cast<char*>("f1"), 0, old, 8) != SAR_OK || HasFailure())
      _exit(1);
    _exit(0);
  }
  ASSERT_EQ(EndOf(setup), 0);
  // Each child writes "B..." twice: the second write is the one killed.
  struct Case {
    const char* env;  // nullptr: SKFEX_SimSetFaultAt
    ULONG flags;
  } cases[] = {{"SKF_WriteFile=kill@1", 0}, {nullptr, SKFSIM_FAULT_KILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "SKFEX_SimSetFaultAt");
    pid_t pid = fork();
    if (pid == 0) {
      if (c.env) testsupport::SetEnv("SKFSIM_FAULTS", c.env);
      DEVHANDLE dev = nullptr;
      HAPPLICATION app = nullptr;
      ULONG retry = 0;
      if (SKF_ConnectDev(const_cast<char*>(kDev), &dev) != SAR_OK ||
          SKF_OpenApplication(dev, const_cast<char*>(kApp), &app) != SAR_OK ||
          SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &retry) != SAR_OK)
        _exit(10);
      if (!c.env && SKFEX_SimSetFaultAt("SKF_WriteFile", SAR_FAIL, 1, 1, c.flags) != SAR_OK) _exit(11);
      if (SKF_LockDev(dev, 1000) != SAR_OK) _exit(12);
      BYTE data[] = "BBBBBBBB";
      if (SKF_WriteFile(app, const_cast<char*>("f1"), 0, data, 4) != SAR_OK) _exit(13);
      SKF_WriteFile(app, const_cast<char*>("f1"), 0, data, 8);
      _exit(0);
    }
    ASSERT_EQ(EndOf(pid), 128 + SIGKILL);
    dev_ = Connect();
    // The lock the child held went with it.
    EXPECT_EQ(SKF_LockDev(dev_, 1000), SAR_OK);
    SKF_UnlockDev(dev_);
    ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<char*>(kApp), &app_), SAR_OK);
    BYTE got[8] = {};
    ULONG len = sizeof got;
    ASSERT_EQ(SKF_ReadFile(app_, const_cast<char*>("f1"), 0, 8, got, &len), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), len), "BBBBAAAA") << "only the first write is made";
    // Back as it was for the next case.
    ASSERT_EQ(SKF_WriteFile(app_, const_cast<char*>("f1"), 0, old, 8), SAR_OK);
    SKF_CloseApplication(app_);
    app_ = nullptr;
    SKF_DisConnectDev(dev_);
    dev_ = nullptr;
  }
}

}  // namespace
}  // namespace skfsim::test
#endif
