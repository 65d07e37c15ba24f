// Several processes on one device: persistence, consistency, device lock.
// The other process is a forked child on POSIX and the skfsim_child program
// on Windows, doing the same (child_roles.cpp).
#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "child_roles.h"
#include "sim_fixture.h"
#ifdef _WIN32
#include "os_store.h"
#endif

namespace skfsim::test {
namespace {

using ProcessTest = SimTest;

#ifdef _WIN32
using Child = std::intptr_t;  // a process handle

Child StartChild(const std::string& role) {
  // The arguments are joined with blanks as they are: quoted for a path
  // with blanks in it.
  const std::string arg = "\"" + role + "\"";
  return _spawnl(_P_NOWAIT, SKFSIM_CHILD, SKFSIM_CHILD, arg.c_str(), nullptr);
}

// The child's exit code, -1 if it could not be waited for.
int Wait(Child c) {
  int code = -1;
  return c != -1 && _cwait(&code, c, 0) != -1 ? code : -1;
}
#else
using Child = pid_t;

Child StartChild(const std::string& role) {
  pid_t pid = fork();
  if (pid == 0) _exit(RunChildRole(role));
  return pid;
}

int Wait(Child pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// Runs the role in another process; its result code.
int InChild(const std::string& role) { return Wait(StartChild(role)); }

TEST_F(ProcessTest, ChangesOfAnotherProcessAreSeenAndKept) {
  OpenUserSession();
  ASSERT_EQ(InChild("container"), 0);
  EXPECT_EQ(ListContainers(app_), (std::vector<std::string>{"from-child"}));
  ULONG max = 0, remain = 0;
  BOOL def = FALSE;
  ASSERT_EQ(SKF_GetPINInfo(app_, ADMIN_TYPE, &max, &remain, &def), SAR_OK);
  EXPECT_EQ(remain, 9u);
  // The child's login does not carry over to this process.
  SKF_ClearSecureState(app_);
  HCONTAINER c = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app_, const_cast<char*>("from-child"), &c), SAR_OK);
  BYTE e[32] = {1};
  ECCSIGNATUREBLOB sig{};
  EXPECT_EQ(SKF_ECCSignData(c, e, 32, &sig), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(ProcessTest, TwoProcessesCreatingFilesAtOnceLoseNothing) {
  OpenUserSession();
  Child a = StartChild("files:a"), b = StartChild("files:b");
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  EXPECT_EQ(ListFiles(app_).size(), 16u);
}

TEST_F(ProcessTest, LockDevHoldsOtherProcessesOffUntilTimeout) {
  dev_ = Connect();
  const std::string ready = tmp_.path() + "/locked";
  Child holder = StartChild("hold-lock:" + ready);
  // The child makes the file once it holds the lock.
  for (int i = 0; i < 4000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(std::filesystem::exists(ready));
  EXPECT_EQ(SKF_LockDev(dev_, 50), SAR_TIMEOUTERR);
  EXPECT_EQ(SKF_LockDev(dev_, 5000), SAR_OK);
  EXPECT_EQ(Wait(holder), 0);
}

// Another open file of the lock file holds its whole-file lock until it is
// closed, as another process would.
class HeldLockFile {
 public:
  explicit HeldLockFile(const std::string& path) {
#ifdef _WIN32
    fd_ = OpenLockPath(path, false, nullptr);
    held_ = fd_.Valid() && WaitLock(fd_, true);
#else
    fd_ = Fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    held_ = fd_.Valid() && flock(fd_.Get(), LOCK_EX) == 0;
#endif
  }
  ~HeldLockFile() {
#ifdef _WIN32
    if (held_) Unlock(fd_);
#endif
  }
  HeldLockFile(const HeldLockFile&) = delete;
  HeldLockFile& operator=(const HeldLockFile&) = delete;
  bool Held() const { return held_; }

 private:
  Fd fd_;  // closing it lets go of the lock
  bool held_ = false;
};

TEST_F(ProcessTest, RecreatedDeviceIsLockedOnItsCurrentLockFile) {
  // Ways to delete the device and make it again under a process that has it
  // open.
  const std::pair<const char*, std::function<void()>> ways[] = {
      {"store",
       [this] {
         ASSERT_EQ(DeleteDevice(root_, kDev), "");
         MakeDevice(kDev);
       }},
      {"skfsim-ctl",
       [this] {
         int st = -1;
         Ctl(std::string("delete ") + kDev, &st);
         ASSERT_EQ(st, 0);
         Ctl(std::string("create ") + kDev, &st);
         ASSERT_EQ(st, 0);
       }},
  };
  for (const auto& way : ways) {
    // This process has the device open, so it holds an open lock file.
    DEVHANDLE before = Connect();
    DEVINFO info{};
    ASSERT_EQ(SKF_GetDevInfo(before, &info), SAR_OK);
    way.second();
    ASSERT_FALSE(HasFatalFailure()) << way.first;

    // Another holder of the device's current lock file keeps this process
    // out until it lets go: both lock the same file.
    std::string lockPath = DeviceDir(root_, kDev) + "/" + kLockFile;
    std::optional<HeldLockFile> held(std::in_place, lockPath);
    ASSERT_TRUE(held->Held()) << way.first;
    std::atomic<bool> done{false};
    ULONG rc = SAR_FAIL;
    std::thread user([&] {
      DEVHANDLE h = nullptr;
      rc = SKF_ConnectDev(const_cast<char*>(kDev), &h);
      if (rc == SAR_OK) rc = SKF_GetDevInfo(h, &info);
      SKF_DisConnectDev(h);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done) << way.first << ": went ahead under the lock of a deleted file";
    held.reset();
    user.join();
    EXPECT_EQ(rc, SAR_OK) << way.first;
    EXPECT_EQ(SKF_GetDevInfo(before, &info), static_cast<ULONG>(SAR_DEVICE_REMOVED)) << way.first;
    SKF_DisConnectDev(before);
    // Every file of the deleted device is closed now: the new device keeps
    // its own (on Windows a file deleted while open kept its name until then).
    DEVHANDLE after = Connect();
    EXPECT_EQ(SKF_GetDevInfo(after, &info), SAR_OK) << way.first;
    SKF_DisConnectDev(after);
  }
}

}  // namespace
}  // namespace skfsim::test
