// Applications, PINs with retry counters and locking, security state.
#include "sim_fixture.h"

namespace skfsim::test {
namespace {

// Each test starts on an authenticated device with kApp created, nobody logged in and 10 tries on
// both PINs.
class AppTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    OpenAppSession();
  }
  // Callers that don't need the remaining tries may leave retry out; the local r then takes the
  // count.
  ULONG Verify(ULONG type, const char* pin, ULONG* retry = nullptr) {
    ULONG r = 0;
    return SKF_VerifyPIN(app_, type, const_cast<char*>(pin), retry ? retry : &r);
  }
  // Reads the counter without presenting a PIN, so tests can look at it between tries.
  ULONG Remaining(ULONG type) {
    ULONG max = 0, remain = 0;
    BOOL def = FALSE;
    EXPECT_EQ(SKF_GetPINInfo(app_, type, &max, &remain, &def), SAR_OK);
    return remain;
  }
};

TEST_F(AppTest, CreateEnumOpenDeleteApplications) {
  HAPPLICATION dup = nullptr;
  // The fixture has already created kApp, so the name is taken.
  EXPECT_EQ(SKF_CreateApplication(dev_, const_cast<char*>(kApp), const_cast<char*>(kAdminPin), 10,
                                  const_cast<char*>(kUserPin), 10, 0xFF, &dup),
            SAR_APPLICATION_EXISTS);
  // The handle is closed at once, so "Second" has no open handle when it is deleted below.
  SKF_CloseApplication(CreateApp(dev_, "Second"));
  EXPECT_EQ(ListApps(dev_), (std::vector<std::string>{kApp, "Second"}));
  HAPPLICATION h = nullptr;
  EXPECT_EQ(SKF_OpenApplication(dev_, const_cast<char*>("Nope"), &h), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(SKF_DeleteApplication(dev_, const_cast<char*>("Nope")), SAR_APPLICATION_NOT_EXISTS);
  ASSERT_EQ(SKF_DeleteApplication(dev_, const_cast<char*>("Second")), SAR_OK);
  EXPECT_EQ(ListApps(dev_), (std::vector<std::string>{kApp}));
  // The deleted application's handles are dead.
  ASSERT_EQ(SKF_DeleteApplication(dev_, const_cast<char*>(kApp)), SAR_OK);
  // app_ still holds the old handle. The right PIN gets the answer that the application is gone,
  // not that the PIN is wrong.
  EXPECT_EQ(Verify(USER_TYPE, kUserPin), static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
  EXPECT_TRUE(ListApps(dev_).empty());
}

// One refused creation. Each row spoils a single argument and keeps the others valid, so the
// expected code can come only from that one. The user PIN and its retry count are fixed in the
// call.
struct BadCreate {
  const char* what;
  const char* name;
  const char* admin;
  ULONG retry;
  ULONG rights;
  ULONG expect;
};

TEST_F(AppTest, CreateApplicationRefusesBadArguments) {
  // Must outlive the table, which keeps only a pointer to its characters.
  std::string longName(33, 'n');
  const BadCreate cases[] = {
      {"empty name", "", kAdminPin, 10, 0xFF, SAR_APPLICATION_NAME_INVALID},
      {"long name", longName.c_str(), kAdminPin, 10, 0xFF, SAR_APPLICATION_NAME_INVALID},
      {"short PIN", "X", "12345", 10, 0xFF, SAR_PIN_LEN_RANGE},
      {"long PIN", "X", "12345678901234567", 10, 0xFF, SAR_PIN_LEN_RANGE},
      {"no retries", "X", kAdminPin, 0, 0xFF, SAR_INVALIDPARAMERR},
      {"bad rights", "X", kAdminPin, 10, 0x22, SAR_INVALIDPARAMERR},
  };
  for (const auto& c : cases) {
    HAPPLICATION h = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev_, const_cast<char*>(c.name), const_cast<char*>(c.admin), c.retry,
                                    const_cast<char*>(kUserPin), 10, c.rights, &h),
              c.expect)
        << c.what;
  }
  // A refused creation must leave no application behind, not even a partial one.
  EXPECT_EQ(ListApps(dev_), (std::vector<std::string>{kApp}));
}

// Walks the user counter from 10 to 0: one wrong try gives 9, the right PIN restores 10, nine
// wrong tries lead to 1 and the tenth locks.
TEST_F(AppTest, WrongPinCountsDownLocksAndRightPinResets) {
  ULONG retry = 0;
  EXPECT_EQ(Verify(USER_TYPE, "000000", &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
  EXPECT_EQ(retry, 9u);
  EXPECT_EQ(Verify(USER_TYPE, kUserPin, &retry), SAR_OK);
  EXPECT_EQ(Remaining(USER_TYPE), 10u);
  // left is unsigned, so the loop has to end at 1; a condition of >= 0 would hold forever.
  for (ULONG left = 9; left >= 1; --left) {
    EXPECT_EQ(Verify(USER_TYPE, "000000", &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(retry, left);
  }
  // The try that uses up the last one locks; then even the right PIN fails.
  EXPECT_EQ(Verify(USER_TYPE, "000000", &retry), static_cast<ULONG>(SAR_PIN_LOCKED));
  EXPECT_EQ(retry, 0u);
  EXPECT_EQ(Verify(USER_TYPE, kUserPin, &retry), static_cast<ULONG>(SAR_PIN_LOCKED));
  // Changing the PIN is no way round the lock, even with the right old PIN.
  EXPECT_EQ(SKF_ChangePIN(app_, USER_TYPE, const_cast<char*>(kUserPin), const_cast<char*>("11112222"), &retry),
            static_cast<ULONG>(SAR_PIN_LOCKED));
  // The administrator PIN is counted on its own.
  EXPECT_EQ(Remaining(ADMIN_TYPE), 10u);
  // A type that is neither user nor administrator is refused as such, whatever the PIN.
  EXPECT_EQ(Verify(2, kUserPin), static_cast<ULONG>(SAR_USER_TYPE_INVALID));
}

TEST_F(AppTest, UnblockPinNeedsTheAdminPinAndRestoresTheUserPin) {
  // Ten wrong tries use up the whole allowance. Their results are ignored here because the next
  // line checks the outcome.
  for (int i = 0; i < 10; ++i) Verify(USER_TYPE, "000000");
  ASSERT_EQ(Remaining(USER_TYPE), 0u);
  ULONG retry = 0;
  EXPECT_EQ(SKF_UnblockPIN(app_, const_cast<char*>("bad-admin"), const_cast<char*>("24681357"), &retry),
            static_cast<ULONG>(SAR_PIN_INCORRECT));
  // The count returned is the administrator's: the wrong admin PIN took it from 10 to 9, while the
  // user PIN stays at 0.
  EXPECT_EQ(retry, 9u);
  // The right admin PIN does not excuse a new user PIN that is too short.
  EXPECT_EQ(SKF_UnblockPIN(app_, const_cast<char*>(kAdminPin), const_cast<char*>("123"), &retry),
            static_cast<ULONG>(SAR_PIN_LEN_RANGE));
  ASSERT_EQ(SKF_UnblockPIN(app_, const_cast<char*>(kAdminPin), const_cast<char*>("24681357"), &retry), SAR_OK);
  EXPECT_EQ(Remaining(USER_TYPE), 10u);
  // A successful unblock leaves both counters full, so the earlier wrong admin PIN no longer
  // counts.
  EXPECT_EQ(Remaining(ADMIN_TYPE), 10u);
  EXPECT_EQ(Verify(USER_TYPE, "24681357"), SAR_OK);
  // Unblocking replaces the user PIN, so the old one is now just a wrong PIN.
  EXPECT_EQ(Verify(USER_TYPE, kUserPin), static_cast<ULONG>(SAR_PIN_INCORRECT));
}

TEST_F(AppTest, ChangePinChecksTheOldPinAndClearsTheDefaultFlag) {
  ULONG max = 0, remain = 0, retry = 0;
  BOOL def = FALSE;
  ASSERT_EQ(SKF_GetPINInfo(app_, USER_TYPE, &max, &remain, &def), SAR_OK);
  // The flag is set while the PIN is still the one given when the application was created.
  EXPECT_EQ(def, TRUE);
  EXPECT_EQ(SKF_ChangePIN(app_, USER_TYPE, const_cast<char*>("999999"), const_cast<char*>("11112222"), &retry),
            static_cast<ULONG>(SAR_PIN_INCORRECT));
  // A wrong old PIN costs a try, just as a failed login does.
  EXPECT_EQ(retry, 9u);
  EXPECT_EQ(SKF_ChangePIN(app_, USER_TYPE, const_cast<char*>(kUserPin), const_cast<char*>("111"), &retry),
            static_cast<ULONG>(SAR_PIN_LEN_RANGE));
  ASSERT_EQ(SKF_ChangePIN(app_, USER_TYPE, const_cast<char*>(kUserPin), const_cast<char*>("11112222"), &retry),
            SAR_OK);
  ASSERT_EQ(SKF_GetPINInfo(app_, USER_TYPE, &max, &remain, &def), SAR_OK);
  EXPECT_EQ(def, FALSE);
  // The successful change also gives back the try lost above.
  EXPECT_EQ(remain, 10u);
  EXPECT_EQ(Verify(USER_TYPE, "11112222"), SAR_OK);
  EXPECT_EQ(Verify(USER_TYPE, kUserPin), static_cast<ULONG>(SAR_PIN_INCORRECT));
}

// The login belongs to the application on the device, not to one handle. It outlasts the closing
// of app_ while second is open, and ends with the last close or with SKF_ClearSecureState.
TEST_F(AppTest, SecurityStateEndsWithTheLastHandleAndClearSecureState) {
  HCONTAINER c = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app_, const_cast<char*>("a"), &c), SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Verify(USER_TYPE, kUserPin), SAR_OK);
  ASSERT_EQ(SKF_CreateContainer(app_, const_cast<char*>("a"), &c), SAR_OK);

  HAPPLICATION second = nullptr;
  ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<char*>(kApp), &second), SAR_OK);
  ASSERT_EQ(SKF_CloseApplication(app_), SAR_OK);
  // Another handle was still open: the login holds.
  ASSERT_EQ(SKF_CreateContainer(second, const_cast<char*>("b"), &c), SAR_OK);
  ASSERT_EQ(SKF_CloseApplication(second), SAR_OK);
  // c was last set by the container made through second, so that close must have ended it.
  EXPECT_EQ(SKF_CloseContainer(c), SAR_INVALIDHANDLEERR) << "closing the application closes its containers";

  // Reopening into app_ gives a working handle, but the earlier login does not come back with it.
  ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<char*>(kApp), &app_), SAR_OK);
  EXPECT_EQ(SKF_CreateContainer(app_, const_cast<char*>("c"), &c), SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Verify(USER_TYPE, kUserPin), SAR_OK);
  // Here the handle stays open and only the login ends.
  ASSERT_EQ(SKF_ClearSecureState(app_), SAR_OK);
  EXPECT_EQ(SKF_CreateContainer(app_, const_cast<char*>("c"), &c), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(AppTest, PinCountersPersistAcrossConnections) {
  Verify(USER_TYPE, "000000");
  Verify(USER_TYPE, "000000");
  SKF_DisConnectDev(dev_);
  // Stored in dev_ so that TearDown disconnects the new connection. The old app_ went with the
  // first one and is opened again below.
  dev_ = Connect();
  ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<char*>(kApp), &app_), SAR_OK);
  // Two wrong tries before the disconnect leave 10 - 2 = 8.
  EXPECT_EQ(Remaining(USER_TYPE), 8u);
}

}  // namespace
}  // namespace skfsim::test
