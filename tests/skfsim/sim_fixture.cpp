/*
 * Gives each test a new simulated device in a temporary root and drives it through SKF calls or
 * through the control tool run in a shell. SetUp must come first, because it sets root_, which the
 * record helpers and the tool's command line use. The session helpers build on each other:
 * OpenUserSession calls OpenAppSession, which connects, authenticates and creates the application.
 * They leave their handles in dev_ and app_, which NewContainer and TearDown then use.
 */
#include "sim_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Env.h"
#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace skfsim::test {

// An empty name or the end of the buffer stops the loop, so an empty buffer gives no names. For
// "a\0b\0\0" i goes 0, 2, 4 and stops at the second of the two closing zeros.
std::vector<std::string> SplitList(const std::vector<char>& list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < list.size() && list[i] != '\0') {
    std::string n(&list[i]);
    out.push_back(n);
    i += n.size() + 1;
  }
  return out;
}

std::string ShellQuote(const std::string& arg) {
#ifdef _WIN32
  return "\"" + arg + "\"";
#else
  return "'" + arg + "'";
#endif
}

void SimTest::SetUp() {
  root_ = tmp_.path() + "/root";
  // SKF calls take no root argument, so the root is also put in the environment before the first
  // of them.
  testsupport::SetEnv(kRootEnv, root_);
  MakeDevice(kDev);
}

// The temporary folder goes with the fixture, after this.
void SimTest::TearDown() {
  if (dev_) SKF_DisConnectDev(dev_);
  SKFEX_SimClearFaults();
}

// An empty string from the store means success. A failed ASSERT leaves only this function, not the
// test that called it.
void SimTest::MakeDevice(const std::string& name, void (*f)(DeviceRec&)) {
  DeviceRec d = NewDevice(name);
  if (f) f(d);
  ASSERT_EQ(CreateDevice(root_, d), "");
}

namespace {

// Runs a shell command line; its standard output and exit status.
std::string Shell(const std::string& cmd, int* status) {
#ifdef _WIN32
  // cmd.exe drops the outer quotes of a line that starts with one.
  FILE* p = _popen(("\"" + cmd + "\"").c_str(), "r");
#else
  FILE* p = popen(cmd.c_str(), "r");
#endif
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
#ifdef _WIN32
  // The exit code itself.
  int rc = p ? _pclose(p) : -1;
  if (status) *status = rc;
#else
  int rc = p ? pclose(p) : -1;
  // pclose gives a wait status, not the exit code: on Linux exit 3 arrives as 768. A tool ended by
  // a signal, or a pipe that did not open, gives -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
  return out;
}

}  // namespace

std::string SimTest::CtlLine(const std::string& args) const {
  return ShellQuote(SKFSIM_CTL) + " --root " + ShellQuote(root_) + " " + args;
}

std::string SimTest::Ctl(const std::string& args, int* status) const {
  return Shell(CtlLine(args) + " 2>&1", status);
}

SimTest::CtlResult SimTest::RunCtl(const std::string& args) const {
  std::string errFile = tmp_.path() + "/ctl.stderr";
  CtlResult r;
  // The pipe carries standard output alone, so the error stream goes through a file. Shell waits
  // for the tool to end, so the file is complete when it is read.
  r.out = Shell(CtlLine(args) + " 2>" + ShellQuote(errFile), &r.status);
  std::ifstream in(errFile);
  r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

void SimTest::SetPresent(const std::string& name, bool present) {
  ASSERT_EQ(UpdateDevice(root_, name,
                         [present](DeviceRec& d) {
                           // Counts removals, so the old state must be tested before it is
                           // overwritten. Present, absent, absent, present adds one.
                           if (!present && d.present) ++d.presenceGen;
                           d.present = present;
                           return std::string();
                         }),
            "");
}

DEVHANDLE SimTest::Connect(const char* name) {
  DEVHANDLE h = nullptr;
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(name), &h), SAR_OK);
  return h;
}

ULONG SimTest::Authenticate(DEVHANDLE dev, const char* key) {
  DEVINFO info{};
  if (ULONG r = SKF_GetDevInfo(dev, &info)) return r;
  BYTE block[16] = {};
  // Only the first 8 bytes are random; the other 8 stay zero and fill up the 16-byte block that is
  // encrypted.
  if (ULONG r = SKF_GenRandom(dev, block, 8)) return r;
  HANDLE hKey = nullptr;
  if (ULONG r = SKF_SetSymmKey(dev, reinterpret_cast<BYTE*>(const_cast<char*>(key)), info.DevAuthAlgId, &hKey))
    return r;
  BLOCKCIPHERPARAM param{};
  BYTE out[16];
  ULONG outLen = sizeof out;
  ULONG r = SKF_EncryptInit(hKey, param);
  if (r == SAR_OK) r = SKF_Encrypt(hKey, block, 16, out, &outLen);
  // Closed before r is looked at, so a failed encryption releases the key too.
  SKF_CloseHandle(hKey);
  return r ? r : SKF_DevAuth(dev, out, outLen);
}

HAPPLICATION SimTest::CreateApp(DEVHANDLE dev, const char* name, ULONG rights) {
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_CreateApplication(dev, const_cast<char*>(name), const_cast<char*>(kAdminPin), 10,
                                  const_cast<char*>(kUserPin), 10, rights, &app),
            SAR_OK);
  return app;
}

void SimTest::OpenAppSession() {
  dev_ = Connect();
  ASSERT_EQ(Authenticate(dev_), SAR_OK);
  app_ = CreateApp(dev_);
}

void SimTest::OpenUserSession() {
  OpenAppSession();
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(app_, USER_TYPE, const_cast<char*>(kUserPin), &retry), SAR_OK);
}

HCONTAINER SimTest::NewContainer(const char* name) {
  HCONTAINER c = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app_, const_cast<char*>(name), &c), SAR_OK);
  return c;
}

namespace {

// Asks for the size with a null buffer first, then fetches the names into a buffer of that size.
template <class H, class F>
std::vector<std::string> List(H h, F f) {
  ULONG size = 0;
  EXPECT_EQ(f(h, nullptr, &size), SAR_OK);
  std::vector<char> buf(size);
  EXPECT_EQ(f(h, buf.data(), &size), SAR_OK);
  return SplitList(buf);
}

}  // namespace

std::vector<std::string> SimTest::ListApps(DEVHANDLE dev) { return List(dev, SKF_EnumApplication); }
std::vector<std::string> SimTest::ListFiles(HAPPLICATION app) { return List(app, SKF_EnumFiles); }
std::vector<std::string> SimTest::ListContainers(HAPPLICATION app) { return List(app, SKF_EnumContainer); }

}  // namespace skfsim::test
