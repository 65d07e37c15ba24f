// Slots, tokens and PINs of simulated smart keys, through the module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ModuleLoader.h"

using testsupport::Module;

namespace {

// Eight characters, inside the 6..16 that the token reports as its PIN limits. The wrong officer
// PIN used below is the same digits reversed, so it passes the length check and is refused for its
// value.
const std::string kSoPin = "12345678";

// PKCS#11 text fields have a fixed width and no terminating NUL, so the caller gives the width.
// The padding blanks stay in the result, and comparing it with Padded() checks them too.
std::string Text(const CK_UTF8CHAR* field, size_t size)
{
    return std::string(reinterpret_cast<const char*>(field), size);
}

std::string Padded(const std::string& s, size_t size)
{
    // s must not be longer than size: the subtraction is unsigned and would wrap to a huge count,
    // which std::string refuses by throwing. "My Token" at 32 gets 8 characters and 24 blanks.
    return s + std::string(size - s.size(), ' ');
}

// Hands back the module's answer unchecked, because several tests expect a refusal.
CK_RV InitToken(Module& m, CK_SLOT_ID slot, const std::string& so, const std::string& label)
{
    // C_InitToken takes no length for the label and reads 32 bytes, so a shorter buffer would be
    // read past its end. The PIN is passed with its length and needs no padding.
    std::string l = Padded(label, 32);
    return m->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so.data())), so.size(),
                          reinterpret_cast<CK_UTF8CHAR_PTR>(l.data()));
}

// More than a getter: a null list asks for the number alone, and the tests use this call to make
// the module look for keys again after a Ctl() has plugged or pulled one.
CK_ULONG TokenCount(Module& m)
{
    CK_ULONG n = 0;
    EXPECT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    return n;
}

// A simulated key with an initialised token in slot 1, the library
// initialised, and a session open on it.
CK_SESSION_HANDLE TokenWithSession(Module& m, const std::string& label, CK_FLAGS flags = CKF_SERIAL_SESSION)
{
    EXPECT_EQ(m.Ctl("create key1"), 0);
    EXPECT_EQ(m->C_Initialize(nullptr), CKR_OK);
    // This has to come before C_OpenSession, since a token with an open session answers
    // CKR_SESSION_EXISTS.
    EXPECT_EQ(InitToken(m, 1, kSoPin, label), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(m->C_OpenSession(1, flags, nullptr, nullptr, &h), CKR_OK);
    // The checks above do not stop the test, so after a failure this can be 0, which PKCS#11
    // reserves as the invalid handle.
    return h;
}

}  // namespace

TEST(Devices, FourSlotsWithTheTokenInTheFirst)
{
    Module m;
    ASSERT_EQ(m.Ctl("create key1 --label First --serial SN0123456789ABCDEFGH"), 0);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(m->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
    CK_SLOT_ID ids[4] = {};
    // On entry n is the room in ids, here the 4 that the count call left in it; on return it is
    // the number written.
    ASSERT_EQ(m->C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(ids, ids + 4), (std::vector<CK_SLOT_ID>{1, 2, 3, 4}));
    ASSERT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    // A real buffer with a stated room of 0 must be refused, but the number needed still comes
    // back in n. The next call relies on that 1 as its room.
    n = 0;
    EXPECT_EQ(m->C_GetSlotList(CK_TRUE, ids, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(m->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(ids[0], 1u);

    CK_SLOT_INFO si;
    ASSERT_EQ(m->C_GetSlotInfo(1, &si), CKR_OK);
    EXPECT_EQ(Text(si.slotDescription, 64), Padded("Varno Virtual Reader", 64));
    EXPECT_EQ(Text(si.manufacturerID, 32), Padded("VARNO KEYWORKS LTD.", 32));
    // Compared whole and not through a mask, so an unexpected extra flag fails as well.
    EXPECT_EQ(si.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    ASSERT_EQ(m->C_GetSlotInfo(2, &si), CKR_OK);
    EXPECT_EQ(si.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);  // an empty slot still says what it takes
    CK_TOKEN_INFO ti;
    EXPECT_EQ(m->C_GetTokenInfo(2, &ti), CKR_TOKEN_NOT_PRESENT);
}

TEST(Devices, TokenInformationOfAnInitialisedToken)
{
    Module m;
    ASSERT_EQ(m.Ctl("create key1 --serial SN0123456789ABCDEFGH"), 0);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO ti;
    // A blank key: present, but not initialised.
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(ti.flags & CKF_TOKEN_INITIALIZED, 0u);
    ASSERT_EQ(InitToken(m, 1, kSoPin, "My Token"), CKR_OK);
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(Text(ti.label, 32), Padded("My Token", 32));
    EXPECT_EQ(Text(ti.manufacturerID, 32), Padded("VARNO KEYWORKS LTD.", 32));
    EXPECT_EQ(Text(ti.serialNumber, 16), "23456789ABCDEFGH");  // the last 16 of 20
    // An exact comparison: a PIN retry flag showing up on a freshly initialised token would fail
    // here.
    EXPECT_EQ(ti.flags, 0x40Du);
    // InitTokenChecksTheSecurityOfficerFirst tries both limits from outside, with 5 and with 17
    // characters.
    EXPECT_EQ(ti.ulMaxPinLen, 16u);
    EXPECT_EQ(ti.ulMinPinLen, 6u);
    EXPECT_EQ(ti.ulMaxSessionCount, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(ti.ulSessionCount, 0u);
    EXPECT_EQ(ti.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
    // The explicit length of 16 makes the string hold the NUL bytes; built from the pointer alone
    // it would end at the first one and compare nothing.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.utcTime), 16), std::string(16, '\0'));
}

TEST(Devices, MechanismListAndInformation)
{
    Module m;
    ASSERT_EQ(m.Ctl("create key1"), 0);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(m->C_GetMechanismList(1, nullptr, &n), CKR_OK);
    // Fatal on a mismatch, because list gets its size from n.
    ASSERT_EQ(n, 22u);
    std::vector<CK_MECHANISM_TYPE> list(n);
    // Claims less room than list has. The refusal must put 22 back into n, and the call after it
    // uses that as the true room.
    n = 3;
    EXPECT_EQ(m->C_GetMechanismList(1, list.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 22u);
    ASSERT_EQ(m->C_GetMechanismList(1, list.data(), &n), CKR_OK);
    // First, sixth and last entry pin down the order of the list as well as its content.
    EXPECT_EQ(list.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(list[5], CKM_SM2_KEY_PAIR_GEN);
    EXPECT_EQ(list.back(), CKM_SM3);
    // Key sizes are in the unit of the mechanism: bits for RSA and SM2 (1024 to 2048, 256), bytes
    // for triple DES (16 to 24). SM3 has no key and reports 0 for both.
    struct {
        CK_MECHANISM_TYPE type;
        CK_RV rv;
        CK_ULONG min, max, flags;
    } cases[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_OK, 1024, 2048, CKF_GENERATE_KEY_PAIR},
        {CKM_RSA_PKCS, CKR_OK, 1024, 2048, 0x67B00},
        {CKM_SHA256_RSA_PKCS, CKR_OK, 1024, 2048, CKF_SIGN | CKF_VERIFY},
        {CKM_DES3_CBC_PAD, CKR_OK, 16, 24, 0x60300},
        {CKM_DES2_KEY_GEN, CKR_OK, 16, 16, CKF_GENERATE},
        {CKM_SM2_SM3_SIGN_VERIFY, CKR_OK, 256, 256, CKF_SIGN | CKF_VERIFY},
        {CKM_SM2_CRYPT, CKR_OK, 256, 256, 0x60300},
        {CKM_SM3, CKR_OK, 0, 0, CKF_DIGEST},
        // Not listed, so the device is not asked.
        {CKM_AES_ECB, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKM_MD5, CKR_MECHANISM_INVALID, 0, 0, 0},
        // Only what works is offered.
        {CKM_RSA_X_509, CKR_OK, 1024, 2048, CKF_ENCRYPT | CKF_VERIFY},
        {CKM_MD5_RSA_PKCS, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKM_RSA_9796, CKR_MECHANISM_INVALID, 0, 0, 0},
    };
    for (const auto& c : cases) {
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(m->C_GetMechanismInfo(1, c.type, &info), c.rv) << c.type;
        // The zeros in the refused rows are fillers; what info holds after an error is not
        // checked.
        if (c.rv == CKR_OK) {
            EXPECT_EQ(info.ulMinKeySize, c.min) << c.type;
            EXPECT_EQ(info.ulMaxKeySize, c.max) << c.type;
            EXPECT_EQ(info.flags, c.flags) << c.type;
        }
    }
}

TEST(Devices, InsertionAndRemovalShowInTheRefreshedList)
{
    Module m;
    // The key exists in the simulator but is not plugged in, so the module starts with four empty
    // slots.
    ASSERT_EQ(m.Ctl("create late --absent"), 0);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(TokenCount(m), 0u);
    ASSERT_EQ(m.Ctl("insert late"), 0);
    EXPECT_EQ(TokenCount(m), 1u);
    CK_SLOT_INFO si;
    ASSERT_EQ(m->C_GetSlotInfo(1, &si), CKR_OK);
    EXPECT_EQ(si.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
    ASSERT_EQ(m.Ctl("create second"), 0);
    // The slot of the first key is taken, so the second one goes to slot 2.
    EXPECT_EQ(TokenCount(m), 2u);
    ASSERT_EQ(m.Ctl("remove late"), 0);
    EXPECT_EQ(TokenCount(m), 1u);
    ASSERT_EQ(m->C_GetSlotInfo(1, &si), CKR_OK);
    EXPECT_EQ(si.flags & CKF_TOKEN_PRESENT, 0u);
    // Slots are not renumbered: with slot 1 empty again, the second key stays in slot 2, and an
    // application's slot ID keeps its meaning.
    ASSERT_EQ(m->C_GetSlotInfo(2, &si), CKR_OK);
    EXPECT_EQ(si.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
}

// Applications that poll the slot and token information (NSS, browsers)
// see a key come and go without asking for the slot list.
TEST(Devices, SlotAndTokenInformationNoticeAKeyByThemselves)
{
    Module m;
    CK_SESSION_HANDLE h = TokenWithSession(m, "Polled");
    CK_SLOT_INFO si;
    CK_TOKEN_INFO ti;

    // Two rounds, with the noticing call swapped. First C_GetSlotInfo sees the removal and
    // C_GetTokenInfo the insertion, then the other way round. A TokenCount() in between would
    // refresh the slots and hide a call that does not look for itself.
    ASSERT_EQ(m.Ctl("remove key1"), 0);
    ASSERT_EQ(m->C_GetSlotInfo(1, &si), CKR_OK);
    EXPECT_EQ(si.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(m->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_INFO info;
    EXPECT_EQ(m->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);  // it went with the key

    ASSERT_EQ(m.Ctl("insert key1"), 0);
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(Text(ti.label, 32), Padded("Polled", 32));
    ASSERT_EQ(m.Ctl("remove key1"), 0);
    EXPECT_EQ(m->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);
    ASSERT_EQ(m.Ctl("insert key1"), 0);
    ASSERT_EQ(m->C_GetSlotInfo(1, &si), CKR_OK);
    EXPECT_EQ(si.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
}

// The token flags carry the retry state SKF_GetPINInfo reports, for both PINs.
TEST(Devices, TokenFlagsShowThePinRetryState)
{
    Module m;
    // The officer's login and C_InitPIN both need a read-write session.
    CK_SESSION_HANDLE h = TokenWithSession(m, "Retries", CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // Asks the module anew at each use, so each check sees the state after the login just before
    // it.
    auto flags = [&] {
        CK_TOKEN_INFO ti{};
        EXPECT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
        return ti.flags;
    };
    auto login = [&](CK_USER_TYPE who, const std::string& pin) {
        std::string p = pin;
        return m->C_Login(h, who, reinterpret_cast<CK_UTF8CHAR_PTR>(p.data()), p.size());
    };
    // The two masks cut out the retry flags, so that the token's other flags do not disturb the
    // comparisons.
    constexpr CK_FLAGS kUser = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    constexpr CK_FLAGS kSo = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
    EXPECT_EQ(flags() & (kUser | kSo), 0u);

    // The SO PIN: one miss is "count low"; a right PIN clears it.
    EXPECT_EQ(login(CKU_SO, "87654321"), CKR_PIN_INCORRECT);
    // Both masks are applied: a miss on the officer's PIN must leave the user's flags clear.
    EXPECT_EQ(flags() & (kUser | kSo), CKF_SO_PIN_COUNT_LOW);
    ASSERT_EQ(login(CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(flags() & kSo, 0u);
    std::string user = "11223344";
    ASSERT_EQ(m->C_InitPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(user.data()), user.size()), CKR_OK);
    // A token has one kind of user logged in at a time, so the officer must leave before the user
    // logins below can be judged on their PIN.
    ASSERT_EQ(m->C_Logout(h), CKR_OK);

    // The user PIN down to its last try, then locked.
    CK_ULONG misses = 0;
    // The flag is read before each try, so the loop ends with one try left: a limit of 10 would
    // give 9 misses. The bound of 20 ends the loop if the flag does not come.
    while ((flags() & CKF_USER_PIN_FINAL_TRY) == 0 && misses < 20) {
        EXPECT_EQ(login(CKU_USER, "00000000"), CKR_PIN_INCORRECT);
        ++misses;
        EXPECT_NE(flags() & CKF_USER_PIN_COUNT_LOW, 0u);
    }
    ASSERT_LT(misses, 20u);
    EXPECT_EQ(flags() & kUser, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    // The miss that uses up the last try already answers CKR_PIN_LOCKED, not CKR_PIN_INCORRECT.
    EXPECT_EQ(login(CKU_USER, "00000000"), CKR_PIN_LOCKED);
    // Locked stands alone: the low-count and final-try flags go away when it comes, and the
    // officer's flags stay clear.
    EXPECT_EQ(flags() & (kUser | kSo), CKF_USER_PIN_LOCKED);
    // The right PIN, to show that the lock wins over a correct value.
    EXPECT_EQ(login(CKU_USER, user), CKR_PIN_LOCKED);
}

// Every device kind opens, and a session on it works.
class DeviceKinds : public ::testing::TestWithParam<const char*> {};

TEST_P(DeviceKinds, InitialiseAndOpenASession)
{
    Module m;
    // The kind goes into the command as text, which is why the parameters are strings and can
    // include "none".
    ASSERT_EQ(m.Ctl(std::string("create key1 --kind ") + GetParam()), 0);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(InitToken(m, 1, kSoPin, "Kinds"), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    // A read-write session counts in the total and in the read-write number, so one session gives
    // 1 and 1.
    EXPECT_EQ(ti.ulSessionCount, 1u);
    EXPECT_EQ(ti.ulRwSessionCount, 1u);
    // With a session open the token cannot be initialised.
    EXPECT_EQ(InitToken(m, 1, kSoPin, "Again"), CKR_SESSION_EXISTS);
    EXPECT_EQ(m->C_CloseSession(h), CKR_OK);
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(ti.ulSessionCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeviceKinds, ::testing::Values("1", "0x11", "7", "none"));

TEST(Devices, InitTokenChecksTheSecurityOfficerFirst)
{
    Module m;
    ASSERT_EQ(m.Ctl("create key1"), 0);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    // The label is the witness for what follows: it changes when an initialisation goes through,
    // so finding it unchanged shows that the refused call wrote nothing there.
    ASSERT_EQ(InitToken(m, 1, kSoPin, "Keep Me"), CKR_OK);
    EXPECT_EQ(InitToken(m, 1, "87654321", "Wiped"), CKR_PIN_INCORRECT);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(Text(ti.label, 32), Padded("Keep Me", 32));
    // The right PIN re-initialises; PIN lengths outside 6..16 are refused first.
    EXPECT_EQ(InitToken(m, 1, "12345", "Short"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(InitToken(m, 1, std::string(17, '1'), "Long"), CKR_PIN_LEN_RANGE);
    // Also shows that the wrong PIN and the two refused lengths before it do not block a correct
    // attempt.
    ASSERT_EQ(InitToken(m, 1, kSoPin, "Renewed"), CKR_OK);
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(Text(ti.label, 32), Padded("Renewed", 32));
}

TEST(Devices, DeviceWithAnotherAuthenticationKeyCannotBeInitialised)
{
    Module m;
    ASSERT_EQ(m.Ctl("create key1 --auth-key ABCDEFGHIJKLMNOP"), 0);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    // The officer PIN is the one that works on the other new keys, so the refusal comes from the
    // authentication key.
    CK_RV rv = InitToken(m, 1, kSoPin, "Nope");
    EXPECT_EQ(rv, CKR_FUNCTION_FAILED);  // no SKF code: the log says why
    CK_TOKEN_INFO ti;
    // Reading the token information does not depend on the authentication key; the token is still
    // visible, just not initialised.
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(ti.flags & CKF_TOKEN_INITIALIZED, 0u);
}

// The configured device authentication key against the device's: a
// device initialises only with its own key. A refusal is no SKF code but
// CKR_FUNCTION_FAILED, its reason in the log (never the key), and nothing
// of the token is touched.
TEST(Devices, InitialisationWithEachAuthenticationKeySetting)
{
    // def is the key that works with nothing configured, as the first row shows. Both are 16
    // characters, so swapping them tests the value, while the cut and doubled forms of def in the
    // last rows test the length.
    const std::string def = "8642097531864209", other = "ABCDEFGHIJKLMNOP";
    struct {
        std::string device, setting;  // setting empty: none configured
        CK_RV rv;
        const char* reason;
    } cases[] = {
        {def, "", CKR_OK, nullptr},
        {other, other, CKR_OK, nullptr},
        {"Auth#Key 7359;26", "Auth#Key 7359;26", CKR_OK, nullptr},
        {other, "", CKR_FUNCTION_FAILED, "the device refused the configured device authentication key"},
        {def, other, CKR_FUNCTION_FAILED, "the device refused the configured device authentication key"},
        {def, def.substr(0, 15), CKR_FUNCTION_FAILED, "devauthkey has 15 characters, not 16"},
        {def, def + def, CKR_FUNCTION_FAILED, "devauthkey has 32 characters, not 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device + " / " + c.setting);
        std::vector<std::string> settings;
        // An empty setting adds no line at all, so these rows test an absent devauthkey and not
        // one with an empty value.
        if (!c.setting.empty())
            settings.push_back("devauthkey=" + c.setting);
        // A new Module for each row, since the settings are given when it is made.
        Module m(settings);
        // Double quotes: the one quoting sh and cmd.exe share.
        ASSERT_EQ(m.Ctl("create key1 --label Before --auth-key \"" + c.device + "\""), 0);
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(InitToken(m, 1, kSoPin, "Keyed"), c.rv);
        CK_TOKEN_INFO ti;
        ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
        EXPECT_EQ((ti.flags & CKF_TOKEN_INITIALIZED) != 0, c.rv == CKR_OK);
        // The device is created with the label "Before", so finding it again after a refusal shows
        // the token was left as it was.
        EXPECT_EQ(Text(ti.label, 32), Padded(c.rv == CKR_OK ? "Keyed" : "Before", 32));
        const std::string log = m.logs("ZEMO_DOVI_P11_");
        if (c.reason) {
            EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        }
        // Both are searched for because they can differ: the 15-character setting would not be
        // found by looking for the 16-character device key.
        for (const std::string& key : {c.device, c.setting}) {
            // find() of an empty string answers 0 and not npos, so an unset key would look like a
            // leak.
            if (!key.empty()) {
                EXPECT_EQ(log.find(key), std::string::npos) << "a key in the log";
            }
        }
    }
}

TEST(Devices, SessionsEndWhenTheTokenIsPulledOut)
{
    Module m;
    CK_SESSION_HANDLE h = TokenWithSession(m, "Gone", CKF_SERIAL_SESSION);
    ASSERT_EQ(m.Ctl("remove key1"), 0);
    // One refresh round (four polls) notices it.
    EXPECT_EQ(TokenCount(m), 0u);
    CK_SESSION_INFO si;
    EXPECT_EQ(m->C_GetSessionInfo(h, &si), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(m.Ctl("insert key1"), 0);
    EXPECT_EQ(TokenCount(m), 1u);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    // The same key comes back without its old sessions: the count starts again at 0.
    EXPECT_EQ(ti.ulSessionCount, 0u);
    ASSERT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    ASSERT_EQ(m->C_GetSessionInfo(h, &si), CKR_OK);
    // h now holds a new handle, and the session starts as a public one.
    EXPECT_EQ(si.state, CKS_RO_PUBLIC_SESSION);
}

TEST(Devices, AReplacedDeviceIsReopenedLoggedOut)
{
    Module m;
    CK_SESSION_HANDLE h = TokenWithSession(m, "Replaced", CKF_SERIAL_SESSION);
    // No C_InitPIN came before, so this is the user PIN that a token has right after C_InitToken.
    std::string user = "907153";
    ASSERT_EQ(m->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(user.data()), user.size()), CKR_OK);
    // Out and in again between two refreshes: the open handle is dead, and
    // the sessions on it ended with the reopen.
    ASSERT_EQ(m.Ctl("remove key1"), 0);
    ASSERT_EQ(m.Ctl("insert key1"), 0);
    // The count is 1 before and after the swap and cannot show it. The call is here to make the
    // module refresh and find its open handle dead.
    EXPECT_EQ(TokenCount(m), 1u);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    CK_SESSION_INFO si;
    EXPECT_EQ(m->C_GetSessionInfo(h, &si), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(m->C_Logout(h), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(ti.ulSessionCount, 0u);
    ASSERT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    ASSERT_EQ(m->C_GetSessionInfo(h, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RO_PUBLIC_SESSION);
    // The earlier login was not ended by a successful C_Logout, so this shows that the reopen
    // dropped the login state together with the sessions.
    EXPECT_EQ(m->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
}

TEST(Devices, ALabelChangeNeedsAnOfficerWhoIsStillLoggedIn)
{
    Module m;
    CK_SESSION_HANDLE h = TokenWithSession(m, "Original", CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(m->C_Login(h, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoPin.data())),
                         kSoPin.size()),
              CKR_OK);
    ASSERT_EQ(m.Ctl("remove key1"), 0);
    ASSERT_EQ(m.Ctl("insert key1"), 0);
    // The refresh reopens the device, and the officer's login goes with the old handle.
    EXPECT_EQ(TokenCount(m), 1u);
    std::string label = Padded("Hijacked", 32);
    // This call names a slot and no session, so a dead session handle cannot stop it. The module
    // has to know that the officer's login on that slot has ended.
    EXPECT_EQ(m->C_ModifyTokenLabel(1, reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())), CKR_USER_NOT_LOGGED_IN);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(m->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(Text(ti.label, 32), Padded("Original", 32));
}

TEST(Devices, SessionsEndWhenAReopenFailedAndTheTokenWent)
{
    Module m;
    CK_SESSION_HANDLE h = TokenWithSession(m, "Flaky", CKF_SERIAL_SESSION);
    ASSERT_EQ(m.Ctl("remove key1"), 0);
    ASSERT_EQ(m.Ctl("insert key1"), 0);
    // The refresh reopens the swapped key, so the next removal hits a device that was already
    // replaced once.
    EXPECT_EQ(TokenCount(m), 1u);
    ASSERT_EQ(m.Ctl("remove key1"), 0);
    CK_TOKEN_INFO ti;
    EXPECT_NE(m->C_GetTokenInfo(1, &ti), CKR_OK);  // the probe fails and so does the reopen
    EXPECT_EQ(TokenCount(m), 0u);
    CK_SESSION_INFO si;
    EXPECT_EQ(m->C_GetSessionInfo(h, &si), CKR_SESSION_HANDLE_INVALID);
    // The slot is free again for the next key.
    ASSERT_EQ(m.Ctl("create key2"), 0);
    // A different key, and slot 1 takes it: the slot does not stay reserved for the key that left.
    EXPECT_EQ(TokenCount(m), 1u);
    CK_SLOT_INFO slot;
    ASSERT_EQ(m->C_GetSlotInfo(1, &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
}
