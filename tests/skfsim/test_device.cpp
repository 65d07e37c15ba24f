// Device enumeration, connection, information, authentication and locking.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "sim_fixture.h"

namespace skfsim::test {
namespace {

using DeviceTest = SimTest;

// Asks for the size first, then fetches the list into a buffer of exactly that size. The second
// call must report the same size, so the two answers have to agree while the set of devices stays
// the same.
std::vector<std::string> EnumDev(BOOL present) {
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(present, nullptr, &size), SAR_OK);
  std::vector<char> buf(size);
  EXPECT_EQ(SKF_EnumDev(present, buf.data(), &size), SAR_OK);
  EXPECT_EQ(size, buf.size());
  return SplitList(buf);
}

TEST_F(DeviceTest, EnumDevListsPresentDevicesOnlyWithSizeQuery) {
  MakeDevice("SIM-B", [](DeviceRec& d) { d.present = false; });
  MakeDevice("SIM-C");
  // The names come back in sorted order, and the absent SIM-B appears only when absent devices are
  // asked for too.
  EXPECT_EQ(EnumDev(TRUE), (std::vector<std::string>{"SIM-A", "SIM-C"}));
  EXPECT_EQ(EnumDev(FALSE), (std::vector<std::string>{"SIM-A", "SIM-B", "SIM-C"}));

  // "SIM-A\0SIM-C\0\0" is 13 bytes; one less is refused with the needed size.
  ULONG size = 12;
  char buf[16];
  EXPECT_EQ(SKF_EnumDev(TRUE, buf, &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 13u);
  // The refused call left the needed 13 in size, so this call succeeds without setting it again.
  EXPECT_EQ(SKF_EnumDev(TRUE, buf, &size), SAR_OK);
  // memcmp is needed because the list holds zero bytes inside: 5 letters and a zero, twice, then
  // the zero that ends the list.
  EXPECT_EQ(std::memcmp(buf, "SIM-A\0SIM-C\0\0", 13), 0);
  EXPECT_EQ(SKF_EnumDev(TRUE, buf, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(DeviceTest, ConnectRefusesUnknownAbsentAndMalformedNames) {
  MakeDevice("SIM-B", [](DeviceRec& d) { d.present = false; });
  DEVHANDLE h = nullptr;
  // An unknown name and a known but absent device give the same error. A name with a path in it is
  // refused as a bad parameter instead, so it cannot lead out of the root folder.
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("NOPE"), &h), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("SIM-B"), &h), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("../SIM-A"), &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ConnectDev(nullptr, &h), SAR_INVALIDPARAMERR);
  // None of the four refusals may write to the handle.
  EXPECT_EQ(h, nullptr);
  DEVHANDLE a = Connect();
  EXPECT_EQ(SKF_DisConnectDev(a), SAR_OK);
  // A handle is dead after its first disconnect; using it again is an error, not a second success.
  EXPECT_EQ(SKF_DisConnectDev(a), SAR_INVALIDHANDLEERR);
}

TEST_F(DeviceTest, RefusedConnectionKeepsNoFileOfTheDeviceOpen) {
  // On Windows a file open here could not be deleted: the device's folder
  // would stay, and so would the test's.
  const std::pair<const char*, ULONG> cases[] = {
      {"absent", SAR_DEVICE_REMOVED},
      {"unreadable state", SAR_FILEERR},
  };
  for (const auto& [what, rv] : cases) {
    MakeDevice("SIM-B", [](DeviceRec& d) { d.present = false; });
    // Both rounds start from an absent device, and the expected error also selects the damage.
    // Cutting the state file to 3 bytes makes it unreadable, and that error must win over the
    // absence.
    if (rv == SAR_FILEERR) std::filesystem::resize_file(DeviceDir(root_, "SIM-B") + "/" + kStateFile, 3);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("SIM-B"), &h), rv) << what;
    // An empty string means success. The deletion also clears the name, so that the next round can
    // make SIM-B again.
    ASSERT_EQ(DeleteDevice(root_, "SIM-B"), "") << what;
    EXPECT_FALSE(std::filesystem::exists(DeviceDir(root_, "SIM-B"))) << what;
  }
}

TEST_F(DeviceTest, GetDevStateFollowsPresence) {
  ULONG state = 99;
  EXPECT_EQ(SKF_GetDevState(const_cast<char*>(kDev), &state), SAR_OK);
  EXPECT_EQ(state, static_cast<ULONG>(DEV_PRESENT_STATE));
  SetPresent(kDev, false);
  EXPECT_EQ(SKF_GetDevState(const_cast<char*>(kDev), &state), SAR_OK);
  EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
  // Unlike connecting, asking for the state of an unknown name is no error: the call succeeds and
  // reports the device as absent.
  EXPECT_EQ(SKF_GetDevState(const_cast<char*>("NOPE"), &state), SAR_OK);
  EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
}

TEST_F(DeviceTest, DevInfoCarriesStoredAttributesAndSetLabelTrimsPaddedLabel) {
  MakeDevice("SIM-B", [](DeviceRec& d) {
    // The serial has 20 characters, and all of them must come back in the device information.
    d.serial = "0123456789ABCDEFGHIJ";
    d.hwMajor = 2;
    d.fwMinor = 7;
  });
  DEVHANDLE h = Connect("SIM-B");
  // A PKCS#11 label: 32 blank-padded bytes and a terminator.
  char label[33];
  std::memset(label, ' ', 32);
  // Only the 8 letters are copied, without their terminator, so the blanks after them stay as
  // padding. The trim must drop those but keep the blank inside "My Token".
  std::memcpy(label, "My Token", 8);
  label[32] = '\0';
  ASSERT_EQ(SKF_SetLabel(h, label), SAR_OK);
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_STREQ(info.Label, "My Token");
  EXPECT_EQ(std::string(info.SerialNumber), "0123456789ABCDEFGHIJ");
  EXPECT_EQ(info.HWVersion.major, 2);
  EXPECT_EQ(info.FirmwareVersion.minor, 7);
  // The unary plus makes a plain value of the field, so the macro binds its reference to a
  // temporary and not to the member of the structure.
  EXPECT_EQ(+info.DevAuthAlgId, static_cast<ULONG>(SGD_SMS4_ECB));
  EXPECT_EQ(info.Version.major, 1);
  EXPECT_LE(+info.FreeSpace, +info.TotalSpace);

  // 33 characters are too many, and the refused call must leave the earlier label in place.
  std::string tooLong(33, 'x');
  EXPECT_EQ(SKF_SetLabel(h, tooLong.data()), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_STREQ(info.Label, "My Token");
  // A full 32-character label keeps 31 so that the field stays terminated.
  std::string full(32, 'L');
  ASSERT_EQ(SKF_SetLabel(h, full.data()), SAR_OK);
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_EQ(std::string(info.Label), std::string(31, 'L'));
  SKF_DisConnectDev(h);
}

// The words are compared only when answers is true; otherwise the device must report that the call
// is not supported.
struct KindCase {
  bool answers;
  std::array<std::uint32_t, 3> words;
};

class DOviInfoTest : public SimTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(DOviInfoTest, ReportsKindWordsOrDoesNotAnswer) {
  // A static can be used in the lambda below without being captured. It is assigned on a separate
  // line because a static's initializer runs only once, which would keep the first case's values
  // for all later ones.
  static KindCase c;
  c = GetParam();
  MakeDevice("SIM-K", [](DeviceRec& d) {
    d.doviAnswers = c.answers;
    d.kind = c.words;
  });
  DEVHANDLE h = Connect("SIM-K");
  // The four extra bytes are a guard behind the record, filled with 0xEE so that a write past its
  // end shows.
  BYTE rec[SKF_DOVI_INFO_LEN + 4];
  std::memset(rec, 0xEE, sizeof rec);
  ULONG r = SKF_GetDOviInfo(h, rec);
  if (!c.answers) {
    EXPECT_EQ(r, static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
  } else {
    ASSERT_EQ(r, SAR_OK);
    for (int w = 0; w < 3; ++w) {
      // The three words start at bytes 6, 10 and 14, lowest byte first, so 0x11 is stored as 11 00
      // 00 00. The top byte is cast before its shift, as shifting it as a signed int by 24 could
      // reach the sign bit.
      std::uint32_t v = rec[6 + 4 * w] | rec[7 + 4 * w] << 8 | rec[8 + 4 * w] << 16 |
                        static_cast<std::uint32_t>(rec[9 + 4 * w]) << 24;
      EXPECT_EQ(v, c.words[w]) << "word " << w;
    }
    EXPECT_EQ(rec[SKF_DOVI_INFO_LEN], 0xEE) << "wrote past the 102-byte record";
  }
  SKF_DisConnectDev(h);
}

// The last case has the same words as the first, so only the answers flag can explain the
// different result.
INSTANTIATE_TEST_SUITE_P(Kinds, DOviInfoTest,
                         ::testing::Values(KindCase{true, {1, 0, 0}}, KindCase{true, {0x11, 2, 3}},
                                           KindCase{true, {7, 0, 0}}, KindCase{false, {1, 0, 0}}));

TEST_F(DeviceTest, DevAuthNeedsTheKeyAndAFreshChallenge) {
  DEVHANDLE h = Connect();
  // A key of the right length but the wrong value fails, and the connection gains no right to
  // create an application.
  EXPECT_EQ(Authenticate(h, "0000000000000000"), SAR_FAIL);
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_CreateApplication(h, const_cast<char*>(kApp), const_cast<char*>(kAdminPin), 10,
                                  const_cast<char*>(kUserPin), 10, 0xFF, &app),
            SAR_USER_NOT_LOGGED_IN);
  // Without a challenge there is nothing to answer.
  BYTE sixteen[16] = {};
  // The failed attempt above used its challenge up, so a bare answer is refused as not initialized
  // and not as a wrong one.
  EXPECT_EQ(SKF_DevAuth(h, sixteen, 16), SAR_NOTINITIALIZEERR);
  EXPECT_EQ(Authenticate(h), SAR_OK);
  // These are the same 16 bytes as the string used after reconnecting, held as an array because a
  // key has no terminator.
  BYTE key[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  EXPECT_EQ(SKF_ChangeDevAuthKey(h, key, 15), SAR_INDATALENERR);
  ASSERT_EQ(SKF_ChangeDevAuthKey(h, key, 16), SAR_OK);
  SKF_DisConnectDev(h);

  h = Connect();
  // The change outlives the connection: on the new one the old key fails and the new key works.
  EXPECT_EQ(Authenticate(h), SAR_FAIL);
  EXPECT_EQ(Authenticate(h, "1234567812345678"), SAR_OK);
  SKF_DisConnectDev(h);
}

TEST_F(DeviceTest, ChangeDevAuthKeyNeedsDeviceRights) {
  DEVHANDLE h = Connect();
  BYTE key[16] = {};
  // The key has a valid length, so the refusal can only come from the missing authentication.
  EXPECT_EQ(SKF_ChangeDevAuthKey(h, key, 16), SAR_USER_NOT_LOGGED_IN);
  SKF_DisConnectDev(h);
}

TEST_F(DeviceTest, RemovalKillsHandlesEvenAfterReinsertion) {
  OpenUserSession();
  SetPresent(kDev, false);
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(dev_, &info), SAR_DEVICE_REMOVED);
  ULONG retry = 0;
  // The application handle fails in the same way as the device handle it was opened from.
  EXPECT_EQ(SKF_VerifyPIN(app_, USER_TYPE, const_cast<char*>(kUserPin), &retry), SAR_DEVICE_REMOVED);
  SetPresent(kDev, true);
  // Putting the device back does not revive handles from before the removal; a caller has to
  // connect again.
  EXPECT_EQ(SKF_GetDevInfo(dev_, &info), SAR_DEVICE_REMOVED);
  DEVHANDLE fresh = Connect();
  EXPECT_EQ(SKF_GetDevInfo(fresh, &info), SAR_OK);
  // The device forgot the authentication and the login with the removal.
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_OpenApplication(fresh, const_cast<char*>(kApp), &app), SAR_OK);
  HCONTAINER c = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>("c"), &c), SAR_USER_NOT_LOGGED_IN);
  SKF_DisConnectDev(fresh);
}

#ifdef __linux__
// How many of this process's open files are the given one.
int OpenCopies(const std::string& path) {
  int n = 0;
  std::error_code ec;
  // Linux keeps one link here for each open descriptor of the process. With the error code passed
  // in, a folder that cannot be read counts as no files instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    // Paths are compared as text, so the caller has to pass the canonical path, the form in which
    // the links are read.
    if (std::filesystem::read_symlink(e.path(), rec) == std::filesystem::path(path)) ++n;
  }
  return n;
}
#endif

// A device nobody is connected to keeps none of its files open: on
// Windows an open file cannot go, so it could be neither removed nor made
// again under its name (by another process, or by this one).
TEST_F(DeviceTest, NoFileStaysOpenAfterTheLastConnection) {
  const std::string dir = DeviceDir(root_, kDev);
  // With two connections, closing the first must not release what the second still needs; only
  // closing the last may do so.
  DEVHANDLE a = Connect(), b = Connect();
  ASSERT_EQ(SKF_DisConnectDev(a), SAR_OK);
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(b, &info), SAR_OK);  // the other connection still works
  ASSERT_EQ(SKF_DisConnectDev(b), SAR_OK);
  // Listing devices and asking for a state also look at the device, without a connection, and must
  // leave nothing open either.
  EnumDev(TRUE);
  ULONG state = 0;
  EXPECT_EQ(SKF_GetDevState(const_cast<char*>(kDev), &state), SAR_OK);
#ifdef __linux__
  // This has to come before the folder is removed, because canonical fails on a path that does not
  // exist.
  EXPECT_EQ(OpenCopies(std::filesystem::canonical(dir + "/lock").string()), 0);
#endif
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The same name now belongs to a new device, and connecting to it must not meet anything
  // remembered from the removed one.
  MakeDevice(kDev);
  DEVHANDLE again = Connect();
  EXPECT_EQ(SKF_GetDevInfo(again, &info), SAR_OK);
  SKF_DisConnectDev(again);
}

TEST_F(DeviceTest, LockDevExcludesOtherConnectionsUntilUnlock) {
  DEVHANDLE a = Connect(), b = Connect();
  ASSERT_EQ(SKF_LockDev(a, 1000), SAR_OK);
  // The lock belongs to the connection and not to the process, so b waits its 50 ms and gives up.
  EXPECT_EQ(SKF_LockDev(b, 50), SAR_TIMEOUTERR);
  std::thread unlocker([a] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SKF_UnlockDev(a);
  });
  // b's operation waits for the unlock instead of failing.
  DEVINFO info{};
  // EXPECT lets the test go on to the join after a failure; returning while the thread is still
  // joinable would end the whole process.
  EXPECT_EQ(SKF_GetDevInfo(b, &info), SAR_OK);
  unlocker.join();
  // After the join the lock is known to be free, so a wait of 0 is enough. From here b holds it,
  // and a may not release it.
  EXPECT_EQ(SKF_LockDev(b, 0), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(a), SAR_FAIL);
  // Disconnecting releases the lock.
  EXPECT_EQ(SKF_DisConnectDev(b), SAR_OK);
  EXPECT_EQ(SKF_LockDev(a, 0), SAR_OK);
  SKF_DisConnectDev(a);
}

TEST_F(DeviceTest, HandlesOfOneKindAreRefusedAsAnother) {
  OpenUserSession();
  DEVINFO info{};
  // Handles share one C type, so the compiler cannot catch a mix-up; the library has to tell the
  // kinds apart at run time. The last value below was never handed out by any call.
  EXPECT_EQ(SKF_GetDevInfo(app_, &info), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseApplication(dev_), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(app_), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GetDevInfo(nullptr, &info), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GetDevInfo(reinterpret_cast<DEVHANDLE>(0x7FFF0000), &info), SAR_INVALIDHANDLEERR);
}

TEST_F(DeviceTest, WaitForDevEventReportsRemovalAndInsertion) {
  char name[64];
  ULONG len = sizeof name, event = 0;
  std::thread puller([this] {
    // The delay gives the wait below time to start, so that the removal happens while it is
    // blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    SetPresent(kDev, false);
  });
  ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &event), SAR_OK);
  puller.join();
  EXPECT_STREQ(name, kDev);
  // The length comes back with the terminator counted, which is why len is set to the buffer size
  // again before each wait.
  EXPECT_EQ(len, std::strlen(kDev) + 1);
  EXPECT_EQ(event, static_cast<ULONG>(SKF_DEV_EVENT_REMOVED));
  // The device returns before the next wait begins, and that wait must still report it, so a
  // change between two waits is not lost.
  SetPresent(kDev, true);
  len = sizeof name;
  ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &event), SAR_OK);
  EXPECT_EQ(event, static_cast<ULONG>(SKF_DEV_EVENT_INSERTED));

  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SKF_CancelWaitForDevEvent();
  });
  len = sizeof name;
  // Cancelling ends the wait with an error of its own, so a caller can tell it from a device
  // event.
  EXPECT_EQ(SKF_WaitForDevEvent(name, &len, &event), SAR_NOT_EVENTERR);
  canceller.join();
}

TEST_F(DeviceTest, GenRandomFillsTheBuffer) {
  DEVHANDLE h = Connect();
  std::vector<BYTE> a(64, 0), b(64, 0);
  ASSERT_EQ(SKF_GenRandom(h, a.data(), 64), SAR_OK);
  ASSERT_EQ(SKF_GenRandom(h, b.data(), 64), SAR_OK);
  // Two fills of 64 random bytes are equal only with a chance of 1 in 2^512, so a match means that
  // the generator repeats or writes nothing.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<BYTE>(64, 0));
  EXPECT_EQ(SKF_GenRandom(h, nullptr, 8), SAR_INVALIDPARAMERR);
  SKF_DisConnectDev(h);
}

}  // namespace
}  // namespace skfsim::test
