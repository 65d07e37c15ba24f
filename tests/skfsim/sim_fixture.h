// One fresh simulated device per test, under a storage root of its own.
#pragma once

#include <gtest/gtest.h>

#include <skf.h>
#include <skfsim_ext.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "sim_names.h"
#include "store.h"

namespace skfsim::test {

// Splits a name list ("a\0b\0\0") into its names.
std::vector<std::string> SplitList(const std::vector<char>& list);

// One argument of a command line, quoted for the shell that runs it (sh, or
// cmd.exe on Windows).
std::string ShellQuote(const std::string& arg);

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates a device record under the root (changes applied by f first).
  void MakeDevice(const std::string& name, void (*f)(DeviceRec&) = nullptr);
  // The tool on this test's root with these arguments, as a command line.
  std::string CtlLine(const std::string& args) const;
  std::string Ctl(const std::string& args, int* status = nullptr) const;
  // The tool's exit status and its two streams apart.
  struct CtlResult {
    int status = -1;
    std::string out, err;
  };
  CtlResult RunCtl(const std::string& args) const;
  void SetPresent(const std::string& name, bool present);

  DEVHANDLE Connect(const char* name = kDev);
  // Device authentication with the given key, as the device layer does it.
  ULONG Authenticate(DEVHANDLE dev, const char* key = kDefaultAuthKey);
  HAPPLICATION CreateApp(DEVHANDLE dev, const char* name = kApp, ULONG rights = SECURE_ANYONE_ACCOUNT);
  // Connected, authenticated, application created.
  void OpenAppSession();
  // The same and the user logged in.
  void OpenUserSession();
  HCONTAINER NewContainer(const char* name = "c1");
  std::vector<std::string> ListApps(DEVHANDLE dev);
  std::vector<std::string> ListFiles(HAPPLICATION app);
  std::vector<std::string> ListContainers(HAPPLICATION app);

  testsupport::TempDir tmp_;
  std::string root_;
  DEVHANDLE dev_ = nullptr;
  HAPPLICATION app_ = nullptr;
};

}  // namespace skfsim::test
