// Fault injection and the command-line tool.
#include <cstdlib>

#include "sim_fixture.h"

namespace skfsim::test {
namespace {

using FaultTest = SimTest;

TEST_F(FaultTest, FaultFiresOnceNTimesOrAlways) {
  dev_ = Connect();
  BYTE r[8];
  ASSERT_EQ(SKFEX_SimSetFault("SKF_GenRandom", SAR_GENRANDERR, 1), SAR_OK);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), static_cast<ULONG>(SAR_GENRANDERR));
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_OK);
  ASSERT_EQ(SKFEX_SimSetFault("SKF_GenRandom", SAR_FAIL, 2), SAR_OK);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_FAIL);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_FAIL);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_OK);
  ASSERT_EQ(SKFEX_SimSetFault("SKF_GetDevInfo", SAR_DEVICE_REMOVED, SKFSIM_FAULT_ALWAYS), SAR_OK);
  DEVINFO info{};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SKF_GetDevInfo(dev_, &info), SAR_DEVICE_REMOVED);
  ASSERT_EQ(SKFEX_SimSetFault("SKF_GetDevInfo", 0, 0), SAR_OK);
  EXPECT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
  EXPECT_EQ(SKFEX_SimSetFault(nullptr, SAR_FAIL, 1), SAR_INVALIDPARAMERR);
}

TEST_F(FaultTest, EnvironmentSettingIsReadAtTheFirstCall) {
  // This process has made no SKF call yet apart from the fixture's set-up,
  // which makes none.
  setenv("SKFSIM_FAULTS", "SKF_ConnectDev=0x0A000023:2@1;SKF_EnumDev=0x0A000001:always", 1);
  DEVHANDLE h = nullptr;
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), SAR_OK) << "the first call passes";
  SKF_DisConnectDev(h);
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), static_cast<ULONG>(SAR_DEVICE_REMOVED));
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), static_cast<ULONG>(SAR_DEVICE_REMOVED));
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), SAR_OK);
  SKF_DisConnectDev(h);
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
  unsetenv("SKFSIM_FAULTS");
}

using CliTest = SimTest;

TEST_F(CliTest, CreatedDeviceIsUsableAndListed) {
  int st = -1;
  std::string out = Ctl("create CLI-1 --label Lab --serial S123 --kind 1", &st);
  ASSERT_EQ(st, 0) << out;
  DEVHANDLE h = Connect("CLI-1");
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_STREQ(info.Label, "Lab");
  EXPECT_STREQ(info.SerialNumber, "S123");
  EXPECT_EQ(Authenticate(h), SAR_OK);
  SKF_CloseApplication(CreateApp(h));
  SKF_DisConnectDev(h);

  out = Ctl("list", &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find("NAME   STATE    KIND  LABEL  SERIAL"), std::string::npos) << out;
  EXPECT_NE(out.find("CLI-1  present  0x1   Lab    S123"), std::string::npos) << out;
  out = Ctl("show CLI-1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find(kApp), std::string::npos) << out;
}

TEST_F(CliTest, RemoveInsertKindAndDelete) {
  int st = -1;
  DEVHANDLE h = Connect();
  Ctl(std::string("remove ") + kDev, &st);
  ASSERT_EQ(st, 0);
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_DEVICE_REMOVED);
  Ctl(std::string("remove ") + kDev, &st);
  EXPECT_EQ(st, 1) << "already removed";
  Ctl(std::string("insert ") + kDev, &st);
  ASSERT_EQ(st, 0);
  Ctl(std::string("kind ") + kDev + " none", &st);
  ASSERT_EQ(st, 0);
  DEVHANDLE again = Connect();
  BYTE rec[SKF_DOVI_INFO_LEN];
  EXPECT_EQ(SKF_GetDOviInfo(again, rec), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
  SKF_DisConnectDev(again);
  Ctl(std::string("delete ") + kDev, &st);
  ASSERT_EQ(st, 0);
  DEVHANDLE gone = nullptr;
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &gone), static_cast<ULONG>(SAR_DEVICE_REMOVED));
  std::string out = Ctl("frobnicate", &st);
  EXPECT_EQ(st, 2);
  EXPECT_NE(out.find("unknown command"), std::string::npos);
  SKF_DisConnectDev(h);
}

}  // namespace
}  // namespace skfsim::test
