// Several processes on one device: persistence, consistency, device lock.
// The tests that fork are POSIX only; the one that holds the lock file from
// a second open file runs on Windows too, with LockFileEx as the simulator.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "sim_fixture.h"
#ifdef _WIN32
#include "os_store.h"
#endif

namespace skfsim::test {
namespace {

using ProcessTest = SimTest;

#ifndef _WIN32
// Runs f in a child process; its result code is the exit status.
int InChild(const std::function<int()>& f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t StartChild(const std::function<int()>& f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: connect, open the application, log in as user.
HAPPLICATION ChildLogin(DEVHANDLE& dev) {
  HAPPLICATION app = nullptr;
  ULONG retry = 0;
  if (SKF_ConnectDev(const_cast<char*>(kDev), &dev) || SKF_OpenApplication(dev, const_cast<char*>(kApp), &app) ||
      SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &retry))
    return nullptr;
  return app;
}

TEST_F(ProcessTest, ChangesOfAnotherProcessAreSeenAndKept) {
  OpenUserSession();
  int rc = InChild([] {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = ChildLogin(dev);
    if (!app) return 1;
    HCONTAINER c = nullptr;
    ECCPUBLICKEYBLOB pub{};
    if (SKF_CreateContainer(app, const_cast<char*>("from-child"), &c) || SKF_GenECCKeyPair(c, SGD_SM2_1, &pub))
      return 2;
    ULONG retry = 0;
    SKF_VerifyPIN(app, ADMIN_TYPE, const_cast<char*>("wrong-pin"), &retry);
    return 0;
  });
  ASSERT_EQ(rc, 0);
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
  auto writer = [](char tag) {
    return [tag] {
      DEVHANDLE dev = nullptr;
      HAPPLICATION app = ChildLogin(dev);
      if (!app) return 1;
      for (int i = 0; i < 8; ++i) {
        std::string name = std::string(1, tag) + std::to_string(i);
        if (SKF_CreateFile(app, name.data(), 16, 0xFF, 0xFF)) return 2;
      }
      return 0;
    };
  };
  pid_t a = StartChild(writer('a')), b = StartChild(writer('b'));
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  EXPECT_EQ(ListFiles(app_).size(), 16u);
}

TEST_F(ProcessTest, LockDevHoldsOtherProcessesOffUntilTimeout) {
  dev_ = Connect();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t holder = StartChild([&pipefd] {
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(const_cast<char*>(kDev), &dev) || SKF_LockDev(dev, 1000)) return 1;
    char ok = 1;
    if (write(pipefd[1], &ok, 1) != 1) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return static_cast<int>(SKF_UnlockDev(dev));
  });
  char ready = 0;
  ASSERT_EQ(read(pipefd[0], &ready, 1), 1);
  EXPECT_EQ(SKF_LockDev(dev_, 50), SAR_TIMEOUTERR);
  EXPECT_EQ(SKF_LockDev(dev_, 5000), SAR_OK);
  EXPECT_EQ(Wait(holder), 0);
  close(pipefd[0]);
  close(pipefd[1]);
}
#endif  // _WIN32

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
