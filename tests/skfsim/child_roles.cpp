/*
 * Carries out one named job as the second process of a multi-process test, leaving its effect on
 * the shared device. The role string picks the job, and parameters follow the first colon. The
 * container and file jobs log in first, while the lock job only connects. The exit code tells
 * which stage failed.
 */
#include "child_roles.h"

#include <skf.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sim_names.h"

namespace skfsim::test {
namespace {

// Connect, open the application, log in as user.
HAPPLICATION ChildLogin(DEVHANDLE& dev) {
  HAPPLICATION app = nullptr;
  ULONG retry = 0;
  // Any nonzero code stops the chain, so the PIN is tried only on an opened application.
  if (SKF_ConnectDev(const_cast<char*>(kDev), &dev) ||
      SKF_OpenApplication(dev, const_cast<char*>(kApp), &app) ||
      SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &retry))
    return nullptr;
  return app;
}

int MakeContainer() {
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = ChildLogin(dev);
  if (!app) return 1;
  HCONTAINER c = nullptr;
  ECCPUBLICKEYBLOB pub{};
  if (SKF_CreateContainer(app, const_cast<char*>("from-child"), &c) || SKF_GenECCKeyPair(c, SGD_SM2_1, &pub))
    return 2;
  ULONG retry = 0;
  // The refusal is expected, so its result is ignored; what counts is the failed try.
  SKF_VerifyPIN(app, ADMIN_TYPE, const_cast<char*>("wrong-pin"), &retry);
  return 0;
}

int MakeFiles(const std::string& tag) {
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = ChildLogin(dev);
  if (!app) return 1;
  for (int i = 0; i < 8; ++i) {
    std::string name = tag + std::to_string(i);
    if (SKF_CreateFile(app, name.data(), 16, 0xFF, 0xFF)) return 2;
  }
  return 0;
}

int HoldLock(const std::string& readyFile) {
  DEVHANDLE dev = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(kDev), &dev) || SKF_LockDev(dev, 1000)) return 1;
  // The file appears only once the lock is held, so a waiting process that sees it knows the
  // device is taken.
  if (!std::ofstream(readyFile)) return 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  return static_cast<int>(SKF_UnlockDev(dev));
}

// The role's argument after "name:", if the role is that name.
bool Named(const std::string& role, const std::string& name, std::string* arg) {
  // Searching back from position 0 can match only at the start, making this a prefix test.
  if (role.rfind(name + ":", 0) != 0) return false;
  *arg = role.substr(name.size() + 1);
  return true;
}

}  // namespace

int RunChildRole(const std::string& role) {
  std::string arg;
  if (role == "container") return MakeContainer();
  if (Named(role, "files", &arg)) return MakeFiles(arg);
  if (Named(role, "hold-lock", &arg)) return HoldLock(arg);
  return 100;
}

}  // namespace skfsim::test
