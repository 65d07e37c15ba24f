// Sessions, login states and PINs on a simulated key, through the module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModuleLoader.h"
#include "skf.h"

using testsupport::Module;

namespace {

// The PIN lengths matter beyond these two lines: several calls below pass 8 for this PIN and 6 for
// the default user PIN as literals, so a PIN of another length needs those calls changed too.
const std::string kSo = "12345678";
const std::string kDefaultUser = "907153";

// Drops the const that the PKCS#11 prototypes do not accept. The pointer is borrowed from the
// string, so a temporary as in P("123") lasts to the end of the full call expression and no
// longer; never store the result of such a call.
CK_UTF8CHAR_PTR P(const std::string& s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

// A module with one initialised simulated key in slot 1.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure inside a helper returns from that helper alone. This wrapper passes it
        // on to SetUp, and GoogleTest then skips the test body, so no case runs on a half-prepared
        // token.
        ASSERT_NO_FATAL_FAILURE(m.ReadyToken("Sessions"));
    }

    CK_SESSION_HANDLE Open(bool rw) { return m.Open(rw); }
    // Returns a value, so it cannot use ASSERT. If the call fails and leaves si zeroed, the result
    // equals CKS_RO_PUBLIC_SESSION, but the EXPECT has already failed the test by then.
    CK_STATE State(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO si{};
        EXPECT_EQ(m->C_GetSessionInfo(h, &si), CKR_OK);
        return si.state;
    }
    // Keeps the order of the handles, so one comparison with a literal list checks each session
    // against its own expected state.
    std::vector<CK_STATE> States(const std::vector<CK_SESSION_HANDLE>& hs)
    {
        std::vector<CK_STATE> out;
        for (auto h : hs)
            out.push_back(State(h));
        return out;
    }
    // Hands back the raw return code, because many cases expect a refusal. The length leaves out
    // the terminating NUL.
    CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE who, const std::string& pin)
    {
        return m->C_Login(h, who, P(pin), pin.size());
    }

    Module m;
};

}  // namespace

TEST_F(Sessions, LoginAndLogoutMoveEverySessionOfTheSlot)
{
    CK_SESSION_HANDLE rw1 = Open(true), rw2 = Open(true), ro = Open(false);
    std::vector<CK_SESSION_HANDLE> all = {rw1, rw2, ro};
    EXPECT_EQ(States(all), (std::vector<CK_STATE>{CKS_RW_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION,
                                                  CKS_RO_PUBLIC_SESSION}));
    // The login goes through the read-only session, yet the read/write ones must change as well:
    // the login belongs to the token, and each session shows it in its own read-only or read/write
    // form.
    ASSERT_EQ(Login(ro, CKU_USER, kDefaultUser), CKR_OK);
    EXPECT_EQ(States(all), (std::vector<CK_STATE>{CKS_RW_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS,
                                                  CKS_RO_USER_FUNCTIONS}));
    // A session opened now joins the login.
    CK_SESSION_HANDLE late = Open(false);
    EXPECT_EQ(State(late), CKS_RO_USER_FUNCTIONS);
    // Two refusals would fit here, since a user is logged in and read-only sessions are open. The
    // expected code fixes which of them is reported.
    EXPECT_EQ(Login(rw1, CKU_SO, kSo), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(m->C_Logout(rw2), CKR_OK);
    EXPECT_EQ(States(all), (std::vector<CK_STATE>{CKS_RW_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION,
                                                  CKS_RO_PUBLIC_SESSION}));
    EXPECT_EQ(m->C_Logout(rw2), CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_INFO si{};
    ASSERT_EQ(m->C_GetSessionInfo(rw1, &si), CKR_OK);
    EXPECT_EQ(si.slotID, 1u);
    EXPECT_EQ(si.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(si.ulDeviceError, 0u);
}

TEST_F(Sessions, SecurityOfficerAndReadOnlySessionsExcludeEachOther)
{
    CK_SESSION_HANDLE rw = Open(true), ro = Open(false);
    EXPECT_EQ(Login(rw, CKU_SO, kSo), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    // With its last read-only session closed, the slot accepts the same officer login that was
    // refused above.
    ASSERT_EQ(m->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO, kSo), CKR_OK);
    CK_SESSION_HANDLE rw2 = Open(true);
    EXPECT_EQ(State(rw), CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(State(rw2), CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE h = 0;
    // Leaving out CKF_RW_SESSION asks for a read-only session, which has no officer state and so
    // cannot be opened during this login.
    EXPECT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(Login(rw2, CKU_USER, kDefaultUser), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    // Only rw and rw2 count: ro was closed, and the refused open must not leave a session behind.
    EXPECT_EQ(ti.ulSessionCount, 2u);
    EXPECT_EQ(ti.ulRwSessionCount, 2u);
}

TEST_F(Sessions, InitPinSetsTheUserPinWhateverItIs)
{
    CK_SESSION_HANDLE rw = Open(true), ro = Open(false);
    const std::string user = "24681357", user2 = "99998888", user3 = "11223344";
    // Nobody is logged in yet, so both this call and the next lack the officer. The read-only
    // session must be reported ahead of the missing login.
    EXPECT_EQ(m->C_InitPIN(ro, P(user), user.size()), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(m->C_InitPIN(rw, P(user), user.size()), CKR_USER_NOT_LOGGED_IN);
    // An open read-only session would make the officer login below fail.
    ASSERT_EQ(m->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO, kSo), CKR_OK);
    EXPECT_EQ(m->C_InitPIN(rw, P("123"), 3), CKR_PIN_LEN_RANGE);
    // From the default PIN, then from a PIN the officer does not know.
    ASSERT_EQ(m->C_InitPIN(rw, P(user), user.size()), CKR_OK);
    // Follows the first C_InitPIN with no user login in between, so the module has to replace a
    // PIN that only the officer's call supplied.
    ASSERT_EQ(m->C_InitPIN(rw, P(user2), user2.size()), CKR_OK);
    ASSERT_EQ(m->C_Logout(rw), CKR_OK);
    // A logout ends the officer's rights at once.
    EXPECT_EQ(m->C_InitPIN(rw, P(user), user.size()), CKR_USER_NOT_LOGGED_IN);
    // The second C_InitPIN must have replaced the first PIN, not added to it, so only user2 opens
    // the login.
    EXPECT_EQ(Login(rw, CKU_USER, user), CKR_PIN_INCORRECT);
    ASSERT_EQ(Login(rw, CKU_USER, user2), CKR_OK);
    // After the user changed it, too.
    ASSERT_EQ(m->C_SetPIN(rw, P(user2), user2.size(), P(user), user.size()), CKR_OK);
    ASSERT_EQ(m->C_Logout(rw), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO, kSo), CKR_OK);
    ASSERT_EQ(m->C_InitPIN(rw, P(user3), user3.size()), CKR_OK);
    ASSERT_EQ(m->C_Logout(rw), CKR_OK);
    EXPECT_EQ(Login(rw, CKU_USER, user3), CKR_OK);
}

TEST_F(Sessions, InitPinUnlocksALockedUserPin)
{
    CK_SESSION_HANDLE rw = Open(true);
    CK_RV rv;
    // The login in the condition does all the work. "000000" has a permitted length, so each round
    // is a real wrong try that uses up a retry, not a length error.
    while ((rv = Login(rw, CKU_USER, "000000")) == CKR_PIN_INCORRECT) {
    }
    ASSERT_EQ(rv, CKR_PIN_LOCKED);
    // The officer PIN has its own retry counter, so the locked user PIN does not stop this login.
    ASSERT_EQ(Login(rw, CKU_SO, kSo), CKR_OK);
    const std::string user = "13572468";
    ASSERT_EQ(m->C_InitPIN(rw, P(user), user.size()), CKR_OK);
    ASSERT_EQ(m->C_Logout(rw), CKR_OK);
    // A new PIN with every retry back.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Login(rw, CKU_USER, "000000"), CKR_PIN_INCORRECT);
    // Succeeds only if the three wrong tries above left the new PIN unlocked, which a counter
    // still at zero would not allow.
    EXPECT_EQ(Login(rw, CKU_USER, user), CKR_OK);
}

namespace {

// Another program changing a PIN of key1 behind the module's back.
void ChangePinElsewhere(ULONG type, const std::string& oldPin, const std::string& newPin)
{
    // These calls go straight to the SKF library, so the module is not told and keeps the PIN it
    // cached at login. A failed ASSERT leaves this helper only; the calling test goes on.
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("key1"), &dev), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("ZEMO-Application"), &app), SAR_OK);
    ULONG retry = 0;
    // EXPECT rather than ASSERT, so that the application and the device are closed even when the
    // change fails.
    EXPECT_EQ(SKF_ChangePIN(app, type, const_cast<char*>(oldPin.c_str()), const_cast<char*>(newPin.c_str()),
                            &retry),
              SAR_OK);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(dev);
}

}  // namespace

TEST_F(Sessions, ALoginTheDeviceDroppedEndsInEverySession)
{
    CK_SESSION_HANDLE rw = Open(true), ro = Open(false);
    std::vector<CK_SESSION_HANDLE> all = {rw, ro};
    ASSERT_EQ(Login(rw, CKU_USER, kDefaultUser), CKR_OK);
    const std::string elsewhere = "31415926";
    ChangePinElsewhere(USER_TYPE, kDefaultUser, elsewhere);
    // The next use of the cached PIN fails its re-verification.
    EXPECT_EQ(m->C_SetPIN(rw, P(kDefaultUser), 6, P("27182818"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(States(all), (std::vector<CK_STATE>{CKS_RW_PUBLIC_SESSION, CKS_RO_PUBLIC_SESSION}));
    // The failure came through rw, but ro must have lost the login too.
    EXPECT_EQ(m->C_Logout(ro), CKR_USER_NOT_LOGGED_IN);
    // A session opened now is public too, and the user may log in again.
    CK_SESSION_HANDLE late = Open(false);
    EXPECT_EQ(State(late), CKS_RO_PUBLIC_SESSION);
    ASSERT_EQ(Login(ro, CKU_USER, elsewhere), CKR_OK);
    EXPECT_EQ(State(late), CKS_RO_USER_FUNCTIONS);
}

TEST_F(Sessions, NothingSucceedsOnADroppedOfficerLogin)
{
    CK_SESSION_HANDLE rw = Open(true), rw2 = Open(true);
    ASSERT_EQ(Login(rw, CKU_SO, kSo), CKR_OK);
    const std::string so2 = "87654321", user = "24681357";
    ChangePinElsewhere(ADMIN_TYPE, kSo, so2);
    // The officer's cached PIN is stale now, so the device rejects it. That failure also drops the
    // login, which is why the same request through rw2 below gets CKR_USER_NOT_LOGGED_IN instead
    // of CKR_PIN_INCORRECT.
    EXPECT_EQ(m->C_InitPIN(rw, P(user), user.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(State(rw2), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(m->C_InitPIN(rw2, P(user), user.size()), CKR_USER_NOT_LOGGED_IN);
    // C_ModifyTokenLabel takes no length, so the label fills the whole 32-byte field: 7 letters
    // and 25 blanks.
    std::string label = "Renamed" + std::string(25, ' ');
    EXPECT_EQ(m->C_ModifyTokenLabel(1, P(label)), CKR_USER_NOT_LOGGED_IN);
    // The user PIN is what it was.
    ASSERT_EQ(Login(rw, CKU_USER, kDefaultUser), CKR_OK);
}

TEST_F(Sessions, SetPinChangesTheUserOrTheOfficerPin)
{
    CK_SESSION_HANDLE ro = Open(false);
    const std::string user2 = "55556666", so2 = "87654321";
    // The old PIN is right, so only the kind of session can cause the refusal.
    EXPECT_EQ(m->C_SetPIN(ro, P(kDefaultUser), 6, P(user2), 8), CKR_SESSION_READ_ONLY);
    CK_SESSION_HANDLE rw = Open(true);
    // No login is needed to change the user PIN in a read/write session; the old PIN given here is
    // what gets checked.
    EXPECT_EQ(m->C_SetPIN(rw, P("000000"), 6, P(user2), 8), CKR_PIN_INCORRECT);
    ASSERT_EQ(m->C_SetPIN(rw, P(kDefaultUser), 6, P(user2), 8), CKR_OK);
    ASSERT_EQ(Login(ro, CKU_USER, user2), CKR_OK);
    // Logged in, the cached PIN follows the change.
    ASSERT_EQ(m->C_SetPIN(rw, P(user2), 8, P(kDefaultUser), 6), CKR_OK);
    ASSERT_EQ(m->C_Logout(rw), CKR_OK);
    ASSERT_EQ(m->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO, kSo), CKR_OK);
    // The same call now changes the officer PIN, because the officer is the one logged in.
    ASSERT_EQ(m->C_SetPIN(rw, P(kSo), 8, P(so2), 8), CKR_OK);
    ASSERT_EQ(m->C_Logout(rw), CKR_OK);
    EXPECT_EQ(Login(rw, CKU_SO, kSo), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(rw, CKU_SO, so2), CKR_OK);
}

TEST_F(Sessions, WrongPinsLockTheUserPin)
{
    CK_SESSION_HANDLE h = Open(false);
    CK_RV rv = CKR_OK;
    int tries = 0;
    // The bound of 20 ends the loop even if the PIN never locks; the checks after it then fail
    // instead of the test hanging.
    while (tries < 20 && (rv = Login(h, CKU_USER, "000000")) == CKR_PIN_INCORRECT) {
        ++tries;
        EXPECT_EQ(State(h), CKS_RO_PUBLIC_SESSION);
    }
    EXPECT_EQ(rv, CKR_PIN_LOCKED);
    EXPECT_EQ(tries, 9);  // ten tries in all: the tenth locks
    // Once locked, the correct PIN is refused as well, and with the lock code.
    EXPECT_EQ(Login(h, CKU_USER, kDefaultUser), CKR_PIN_LOCKED);
    // The key itself counts the PIN locked.
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("key1"), &dev), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("ZEMO-Application"), &app), SAR_OK);
    // Starts at 99 so that a value the call never wrote cannot pass for the expected 0.
    ULONG maxRetry = 0, remain = 99;
    BOOL isDefault = 0;
    ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &maxRetry, &remain, &isDefault), SAR_OK);
    EXPECT_EQ(remain, 0u);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(dev);
}

TEST_F(Sessions, CloseAllSessionsEndsThemAndTheLogin)
{
    CK_SESSION_HANDLE a = Open(true), b = Open(false);
    ASSERT_EQ(Login(a, CKU_USER, kDefaultUser), CKR_OK);
    EXPECT_EQ(m->C_CloseAllSessions(0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m->C_CloseAllSessions(7), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(m->C_CloseAllSessions(1), CKR_OK);
    CK_SESSION_INFO si;
    EXPECT_EQ(m->C_GetSessionInfo(a, &si), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(m->C_GetSessionInfo(b, &si), CKR_SESSION_HANDLE_INVALID);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(ti.ulSessionCount, 0u);
    // The last session took the login with it.
    CK_SESSION_HANDLE c = Open(true);
    EXPECT_EQ(State(c), CKS_RW_PUBLIC_SESSION);
    // A zero handle counts as a bad argument, unlike the closed handles above, which are reported
    // as invalid handles.
    EXPECT_EQ(m->C_CloseSession(0), CKR_ARGUMENTS_BAD);
}

TEST_F(Sessions, OnlyTheOfficerRenamesTheToken)
{
    std::string label = "Renamed" + std::string(25, ' ');
    EXPECT_EQ(m->C_ModifyTokenLabel(1, P(label)), CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_HANDLE rw = Open(true);
    ASSERT_EQ(Login(rw, CKU_USER, kDefaultUser), CKR_OK);
    // A user login is not enough, and it gets the same answer as no login at all.
    EXPECT_EQ(m->C_ModifyTokenLabel(1, P(label)), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(m->C_Logout(rw), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO, kSo), CKR_OK);
    ASSERT_EQ(m->C_ModifyTokenLabel(1, P(label)), CKR_OK);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    // The label field is blank-padded and has no NUL, so the string is built with an explicit
    // length of 32.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 32), label);
    // A C string shorter than the field is read to its NUL, never past its
    // buffer (the sanitizer builds see an over-read of this heap block).
    std::vector<CK_UTF8CHAR> shortLabel = {'S', 'h', 'o', 'r', 't', '!', '\0'};
    ASSERT_EQ(m->C_ModifyTokenLabel(1, shortLabel.data()), CKR_OK);
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 32), "Short!" + std::string(26, ' '));
}

TEST_F(Sessions, AClosedSessionsHandleNeverComesBack)
{
    // Sessions freed and allocated again land at the same addresses; their
    // handles must not, or a stale handle would reach another session.
    std::vector<CK_SESSION_HANDLE> seen;
    for (int i = 0; i < 50; ++i) {
        CK_SESSION_HANDLE h = Open(i % 2 == 0);
        ASSERT_NE(h, CK_INVALID_HANDLE);
        // Each new handle is compared with all earlier ones, and each of those is tried again
        // while the new session is open, when a reused handle would reach it.
        for (CK_SESSION_HANDLE old : seen) {
            ASSERT_NE(h, old);
            CK_SESSION_INFO si;
            EXPECT_EQ(m->C_GetSessionInfo(old, &si), CKR_SESSION_HANDLE_INVALID);
        }
        seen.push_back(h);
        // Closing within the round frees the session before the next one opens, which gives its
        // memory the chance to be reused.
        ASSERT_EQ(m->C_CloseSession(h), CKR_OK);
    }
}

TEST_F(Sessions, LoginArgumentsAndLengths)
{
    CK_SESSION_HANDLE h = Open(true);
    EXPECT_EQ(m->C_Login(h, CKU_USER, nullptr, 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m->C_Login(0, CKU_USER, P(kDefaultUser), 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m->C_Login(h, CKU_CONTEXT_SPECIFIC, P(kDefaultUser), 6), CKR_USER_TYPE_INVALID);
    // Five characters are too few and 17 too many, while the six of the default PIN are accepted
    // elsewhere.
    EXPECT_EQ(m->C_Login(h, CKU_USER, P("12345"), 5), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(m->C_Login(h, CKU_USER, P(std::string(17, '1')), 17), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(m->C_Login(h + 1, CKU_USER, P(kDefaultUser), 6), CKR_SESSION_HANDLE_INVALID);
    // None of the refused calls may have logged anyone in.
    EXPECT_EQ(State(h), CKS_RW_PUBLIC_SESSION);
}

// A whole run with logins and PIN changes at the highest log level: none of
// the PINs reaches a log in any form.
TEST(SessionTrace, NoPinInAnyLog)
{
    // The two PINs differ within their first six characters and mix letters with digits, so a hit
    // in the log is unlikely to be chance.
    const std::string so = "SoPin4711x", user = "UsPin0815y";
    std::string logs;
    {
        Module m;
        ASSERT_EQ(m.Ctl("create key1"), 0);
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        std::string label(32, ' ');
        ASSERT_EQ(m->C_InitToken(1, P(so), so.size(), P(label)), CKR_OK);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        ASSERT_EQ(m->C_Login(h, CKU_SO, P(so), so.size()), CKR_OK);
        ASSERT_EQ(m->C_InitPIN(h, P(user), user.size()), CKR_OK);
        ASSERT_EQ(m->C_Logout(h), CKR_OK);
        ASSERT_EQ(m->C_Login(h, CKU_USER, P(user), user.size()), CKR_OK);
        // A repeated login is answered by checking the PIN, not by reporting an existing login. It
        // also puts a rejected PIN through the logging.
        EXPECT_EQ(m->C_Login(h, CKU_USER, P(so), so.size()), CKR_PIN_INCORRECT);
        ASSERT_EQ(m->C_SetPIN(h, P(user), user.size(), P(so), so.size()), CKR_OK);
        ASSERT_EQ(m->C_CloseAllSessions(1), CKR_OK);
        logs = m.logs();
    }
    // Guards the searches below, which an empty log would pass. CKU_USER is 1, so this line comes
    // from a user login.
    ASSERT_NE(logs.find("[C_Login] userType(1)"), std::string::npos);
    for (const std::string& pin : {so, user}) {
        EXPECT_EQ(logs.find(pin), std::string::npos) << pin;
        // Catches a PIN that was logged only in part.
        EXPECT_EQ(logs.find(pin.substr(0, 6)), std::string::npos) << pin;
        std::string hex;
        char b[4];
        // Builds the first five bytes as a spaced lower-case hex dump: "SoPin" becomes "53 6f 50
        // 69 6e". Each later piece is a blank, two digits and the NUL, which fills the four bytes
        // of b.
        for (size_t i = 0; i < 5; ++i) {
            snprintf(b, sizeof b, i ? " %02x" : "%02x", static_cast<unsigned char>(pin[i]));
            hex += b;
        }
        EXPECT_EQ(logs.find(hex), std::string::npos) << pin;
    }
}

TEST_F(Sessions, RandomBytesComeFromTheDevice)
{
    CK_SESSION_HANDLE h = Open(false);
    // At 3000 bytes, two equal random buffers or an all-zero one are practically impossible, so
    // the comparisons below do not fail by chance.
    std::vector<CK_BYTE> a(3000, 0), b(3000, 0);
    ASSERT_EQ(m->C_GenerateRandom(h, a.data(), a.size()), CKR_OK);
    ASSERT_EQ(m->C_GenerateRandom(h, b.data(), b.size()), CKR_OK);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<CK_BYTE>(3000, 0));
    EXPECT_EQ(m->C_GenerateRandom(h, nullptr, 8), CKR_ARGUMENTS_BAD);
    // Asking for no bytes with a valid pointer succeeds, whereas a null pointer with a length is a
    // bad argument.
    EXPECT_EQ(m->C_GenerateRandom(h, a.data(), 0), CKR_OK);
    EXPECT_EQ(m->C_SeedRandom(h, a.data(), 16), CKR_OK);
    EXPECT_EQ(m->C_SeedRandom(h, nullptr, 16), CKR_ARGUMENTS_BAD);
}
