// CESafeDev: the token's application, token initialisation and PINs. A
// login lives on as a cached PIN that every opening of the application
// verifies again, unless the device's change stamp says another program
// changed that PIN since (see ChangeStamp.h).
#include <array>
#include <cstring>

#include "common/Wipe.h"
#include "device/DevTxn.h"
#include "device/ESafeDev.h"
#include "log/Log.h"

namespace {

constexpr size_t kMaxDevPin = 16;     // what the device takes
constexpr size_t kDevAuthKeyLen = 16;  // one SM4 block, the text's bytes as they are
constexpr const char* kDefaultDevAuthKey = "8642097531864209";
// Login and ModifyPIN check the caller's length against this, because a PIN that succeeds there
// may go into the cache. 63 passes and 64 gives CKR_PIN_LEN_RANGE.
constexpr size_t kMaxCachedPin = 63;  // what a cache field holds

ULONG PinType(CK_USER_TYPE userType)
{
    // Every type but CKU_SO counts as the user; Login and ModifyPIN split the cached fields in the
    // same way, so the PIN verified and the PIN cached belong together.
    return userType == CKU_SO ? ADMIN_TYPE : USER_TYPE;
}

const char* PinName(CK_USER_TYPE userType)
{
    return userType == CKU_SO ? "admin" : "user";
}

// The PKCS#11 code of a PIN verification or change.
CK_RV MapPinResult(ULONG rv)
{
    if (rv == SAR_PIN_LOCKED)
        return CKR_PIN_LOCKED;
    if (rv == SAR_PIN_INCORRECT)
        return CKR_PIN_INCORRECT;
    // Everything else takes the general mapping. The two PIN codes are picked out first because
    // EndLoginOnBadPin looks for exactly those results.
    return SkfRv(rv);
}

// One cached login of a device record.
struct CachedLogin {
    uint32_t& flag;
    PinCache& pin;
    CK_USER_TYPE type;
    void End()
    {
        flag = 0;
        pin.Clear();
    }
};

CachedLogin LoginOf(DevRecord& dev, CK_USER_TYPE type)
{
    if (type == CKU_SO)
        return {dev.soLoggedIn, dev.soPin, CKU_SO};
    return {dev.userLoggedIn, dev.userPin, CKU_USER};
}

// In the order they are verified again.
std::array<CachedLogin, 2> CachedLogins(DevRecord& dev)
{
    return {LoginOf(dev, CKU_SO), LoginOf(dev, CKU_USER)};
}

void EndLogins(DevRecord& dev)
{
    for (CachedLogin& l : CachedLogins(dev))
        l.End();
}

StampKind PinKind(CK_USER_TYPE type)
{
    return type == CKU_SO ? StampKind::SoPin : StampKind::UserPin;
}

// A cached PIN that no longer verifies ends its login at once, so that later
// calls neither succeed on it nor spend the token's retries.
CK_RV EndLoginOnBadPin(CK_RV mapped, CachedLogin login)
{
    if (mapped == CKR_PIN_INCORRECT || mapped == CKR_PIN_LOCKED)
        login.End();
    return mapped;
}

enum class Review { Current, LoginEnded, TokenReplaced };

// The device's change stamp against what this program knew: a login whose
// PIN another program of this machine changed since ends here, without a
// verification that would spend a retry; every login ends when the token
// was initialised again. A stamp that cannot be read changes nothing.
Review ReviewChanges(DevRecord& dev)
{
    static const char* fn = "ReviewChanges";
    ChangeStamp now;
    if (!ReadChangeStamp(dev.serial, now))
        return Review::Current;
    const bool replaced = now.init != dev.seen.init;
    bool ended = false;
    for (CachedLogin& l : CachedLogins(dev)) {
        if (!l.flag || (!replaced && now.Count(PinKind(l.type)) == dev.seen.Count(PinKind(l.type))))
            continue;
        P11_LOG(LOG_INFO, "[%s] %s login ended: %s changed by another program (%s:%d)", fn, PinName(l.type),
                replaced ? "the token was initialised" : "its PIN was", P11_SRC);
        l.End();
        ended = true;
    }
    if (replaced) {
        P11_LOG(LOG_INFO, "[%s] the token was initialised again since the device opened (%s:%d)", fn, P11_SRC);
        return Review::TokenReplaced;
    }
    return ended ? Review::LoginEnded : Review::Current;
}

// Tells the other programs of this machine that this device changed; this
// program's own view follows its change.
void NoteChange(DevRecord& dev, StampKind kind)
{
    ChangeStamp now;
    if (!BumpChangeStamp(dev.serial, kind, now))
        return;
    if (kind == StampKind::Init)
        dev.seen = now;
    else
        dev.seen.Count(kind) = now.Count(kind);
}

// Opens the token's application (its logins verified again) for one SKF
// call of the PIN functions: OpenApp's failure, logged, or CKR_OK with the
// call's code in rv. These answer a cached PIN that failed with the PIN's
// own code. noLoginNeeded: a login that another program's PIN change ended
// on the way does not stop the call (a login, a PIN change), which goes on
// without it.
template <typename Call>
CK_RV WithTokenApp(CTokenStore& store, DevRecord& dev, const char* fn, bool noLoginNeeded, ULONG& rv, Call call)
{
    CK_RV orv = store.OpenApp(dev);
    // Each round ends at least one of the two logins.
    for (int round = 0; noLoginNeeded && orv == CKR_USER_NOT_LOGGED_IN && round < 2; ++round)
        orv = store.OpenApp(dev);
    if (orv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->OpenApp Error . Code is : 0x%08lx (%s:%d)", fn, orv, P11_SRC);
        return orv;
    }
    struct Close {
        CTokenStore& store;
        DevRecord& dev;
        ~Close() { store.CloseApp(dev); }
    } close{store, dev};
    rv = call(dev.hApp);
    return CKR_OK;
}

// A PIN as zero-terminated text, wiped when it goes.
class PinText {
public:
    PinText(const CK_UTF8CHAR* pin, CK_ULONG len)
    {
        // Counting stops at the first zero byte, at len or at 64, whichever comes first. One more
        // than the cache limit is counted so that an over-long PIN still shows as too long: 100
        // characters give length 64, which fails the test against 16.
        size_t n = 0;
        while (pin && n < len && n < kMaxCachedPin + 1 && pin[n])
            ++n;
        _len = n;
        memcpy(_buf, pin, n < sizeof _buf - 1 ? n : sizeof _buf - 1);
    }
    ~PinText()
    {
        // Runs on every way out of the calling method, early error returns included.
        zd::SecureWipe(_buf, sizeof _buf);
    }
    PinText(const PinText&) = delete;
    PinText& operator=(const PinText&) = delete;
    char* c_str() { return _buf; }
    // Length up to the first zero byte (or the given length).
    size_t length() const { return _len; }

private:
    // Zero-filled and 65 bytes long: at most 64 are copied in, so the last byte always stays as
    // terminator.
    char _buf[kMaxCachedPin + 2] = {};
    size_t _len;
};

}  // namespace

CK_RV CTokenStore::OpenApp(DevRecord& dev)
{
    static const char* fn = "OpenApp";
    // Before a cached PIN is tried: nothing of this program's reaches a
    // token initialised again since, and a PIN changed since is not tried.
    switch (ReviewChanges(dev)) {
    case Review::TokenReplaced:
        return SkfRv(SAR_DEVICE_REMOVED);
    case Review::LoginEnded:
        return CKR_USER_NOT_LOGGED_IN;
    case Review::Current:
        break;
    }
    ULONG rv = SKF(_api, SKF_OpenApplication, dev.hDev, const_cast<char*>(dev.appName.c_str()), &dev.hApp);
    if (rv != SAR_OK) {
        dev.hApp = nullptr;
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_OpenApplication %s Error . Code is : 0x%08x (%s:%d)", fn,
                dev.appName.c_str(), rv, P11_SRC);
        return SkfRv(rv);
    }
    for (CachedLogin& l : CachedLogins(dev)) {
        if (!l.flag)
            continue;
        ULONG retry = 0;
        rv = SKF(_api, SKF_VerifyPIN, dev.hApp, PinType(l.type), const_cast<char*>(l.pin.c_str()), &retry);
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ------>SKF_VerifyPIN %s Err Code : 0x%08x (%s:%d)", fn, PinName(l.type), rv,
                    P11_SRC);
            CloseApp(dev);
            return EndLoginOnBadPin(MapPinResult(rv), l);
        }
        P11_LOG(LOG_DEBUG, "[%s] SKF_VerifyPIN %s ok (%s:%d)", fn, PinName(l.type), P11_SRC);
    }
    return CKR_OK;
}

// May be called again without harm to the record: the handle is nulled, so a second call does not
// reach the library. The result of the close is not reported.
void CTokenStore::CloseApp(DevRecord& dev)
{
    if (dev.hApp)
        SKF(_api, SKF_CloseApplication, dev.hApp);
    dev.hApp = nullptr;
}

ULONG CESafeDev::dev_AuthDev(DEVHANDLE hDev, const std::string& key, bool& refused)
{
    refused = false;
    static const char* fn = "dev_AuthDev";
    DEVINFO info{};
    ULONG rv = SKF(_api, SKF_GetDevInfo, hDev, &info);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_GetDevInfo. Error Code : [%#x] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    uint8_t block[16] = {};
    rv = SKF(_api, SKF_GenRandom, hDev, block, 8);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_GenRandom. Error Code : [%#x] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    uint8_t keyBytes[16] = {};
    memcpy(keyBytes, key.data(), key.size() < 16 ? key.size() : 16);
    HANDLE hKey = nullptr;
    rv = SKF(_api, SKF_SetSymmKey, hDev, keyBytes, info.DevAuthAlgId, &hKey);
    memset(keyBytes, 0, sizeof keyBytes);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_SetSymmKey. Error Code : [%#x] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    BLOCKCIPHERPARAM param{};
    uint8_t auth[16] = {};
    ULONG authLen = sizeof auth;
    rv = SKF(_api, SKF_EncryptInit, hKey, param);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_EncryptInit. Error Code : [%#x] (%s:%d)", fn, rv, P11_SRC);
    } else {
        rv = SKF(_api, SKF_Encrypt, hKey, block, sizeof block, auth, &authLen);
        if (rv != SAR_OK)
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_Encrypt. Error Code : [%#x] (%s:%d)", fn, rv, P11_SRC);
    }
    SKF(_api, SKF_CloseHandle, hKey);
    if (rv != SAR_OK)
        return rv;
    rv = SKF(_api, SKF_DevAuth, hDev, auth, authLen);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_DevAuth. Error Code : [%#x] (%s:%d)", fn, rv, P11_SRC);
        // The device took the answer and found it wrong: not our key.
        refused = rv != SAR_DEVICE_REMOVED;
    }
    return rv;
}

CK_RV CESafeDev::InitTokenDev(DevHandle hDev, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    static const char* fn = "InitTokenDev";
    auto& dev = *static_cast<DevRecord*>(hDev);
    PinText pin(pPin, ulPinLen);
    if (pin.length() > kMaxDevPin) {
        P11_LOG(LOG_ERROR, "[%s] ----->ulPinLen=%d too big (%s:%d)", fn, static_cast<int>(pin.length()), P11_SRC);
        return DEV_ERR_SELF;
    }
    // The token is wiped as it is now, whoever initialised it last.
    if (ChangeStamp now; ReadChangeStamp(dev.serial, now))
        dev.seen.init = now.init;
    DevTxn txn(_store, dev, fn);
    if (CK_RV r = txn.Result(); r != CKR_OK)
        return r;
    // Once the wiping began the token is another, whatever follows: the
    // other programs learn it, this one's logins end.
    struct Replaced {
        DevRecord& dev;
        bool done = false;
        ~Replaced()
        {
            if (!done)
                return;
            NoteChange(dev, StampKind::Init);
            EndLogins(dev);
        }
    } replaced{dev};
    std::vector<std::string> apps;
    ULONG rv = _store.dev_EnumApp(dev.hDev, apps);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->dev_EnumApp[%#x] (%s:%d)", fn, rv, P11_SRC);
        return SkfRv(rv);
    }
    // A token is wiped only for its security officer: the PIN must open
    // every application as it is now, before anything is deleted.
    for (const std::string& app : apps) {
        SkfApp h(_api);
        rv = SKF(_api, SKF_OpenApplication, dev.hDev, const_cast<char*>(app.c_str()), h.out());
        if (rv == SAR_OK) {
            ULONG retry = 0;
            rv = SKF(_api, SKF_VerifyPIN, h.get(), ADMIN_TYPE, pin.c_str(), &retry);
        }
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ------>SKF_VerifyPIN admin Err Code : 0x%08x (%s:%d)", fn, rv, P11_SRC);
            return MapPinResult(rv);
        }
    }
    // The device's key is a setting of the module, never the caller's: a
    // device of another key cannot be initialised here, whatever PIN it
    // is given, and no SKF code would tell the caller why.
    const std::string& key = GetDevSettings().authKey;
    if (key.size() != kDevAuthKeyLen) {
        P11_LOG(LOG_ERROR, "[%s] ----->devauthkey has %zu characters, not %zu: the token is not initialised (%s:%d)",
                fn, key.size(), kDevAuthKeyLen, P11_SRC);
        return CKR_FUNCTION_FAILED;
    }
    bool refused = false;
    rv = dev_AuthDev(dev.hDev, key, refused);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->dev_AuthDev[%#x] authkey is not default (%s:%d)", fn, rv, P11_SRC);
        if (!refused)
            return SkfRv(rv);
        P11_LOG(LOG_ERROR,
                "[%s] ----->the device refused the configured device authentication key (devauthkey, %s): "
                "it was made with another one; the token is not initialised (%s:%d)",
                fn, key == kDefaultDevAuthKey ? "the default" : "not the default", P11_SRC);
        return CKR_FUNCTION_FAILED;
    }
    P11_LOG(LOG_DEBUG, "[%s] Application count is %d (%s:%d)", fn, static_cast<int>(apps.size()), P11_SRC);
    // From here the token changes, whether or not the new one is made.
    replaced.done = true;
    for (const std::string& app : apps) {
        if (dev.objIdFlag) {
            // Closed at the end of this block, before the application goes.
            SkfApp h(_api);
            rv = SKF(_api, SKF_OpenApplication, dev.hDev, const_cast<char*>(app.c_str()), h.out());
            if (rv != SAR_OK) {
                P11_LOG(LOG_ERROR, "[%s] ----->SKF_OpenApplication[%#x] %s (%s:%d)", fn, rv, app.c_str(), P11_SRC);
                return SkfRv(rv);
            }
            std::vector<std::string> files;
            SKF(_api, SKF_P11UseObjIDOn, h.get());
            rv = _store.dev_EnumFile(h.get(), files);
            for (size_t i = 0; rv == SAR_OK && i < files.size(); ++i) {
                std::string multi = OneAppMultiString(files[i]);
                SKF(_api, SKF_P11UseObjIDOn, h.get());
                rv = SKF(_api, SKF_DeleteFile, h.get(), multi.data());
                if (rv != SAR_OK)
                    P11_LOG(LOG_ERROR, "[%s] ---->SKF_DeleteFile %s Error . Code is : 0x%08x (%s:%d)", fn,
                            files[i].c_str(), rv, P11_SRC);
            }
            if (rv != SAR_OK)
                return SkfRv(rv);
        }
        P11_LOG(LOG_DEBUG, "[%s] Delete Application %s (%s:%d)", fn, app.c_str(), P11_SRC);
        rv = SKF(_api, SKF_DeleteApplication, dev.hDev, const_cast<char*>(app.c_str()));
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ----->SKF_DeleteApplication[%#x] %s (%s:%d)", fn, rv, app.c_str(), P11_SRC);
            return SkfRv(rv);
        }
    }
    // Nothing of the old token stays in the image, whatever it held.
    if (CK_RV irv = _store.ResetImage(dev); irv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->ResetImage[%#lx] (%s:%d)", fn, irv, P11_SRC);
        return irv;
    }
    const DevSettings& s = GetDevSettings();
    SkfApp hNew(_api);
    rv = SKF(_api, SKF_CreateApplication, dev.hDev, const_cast<char*>(s.appName.c_str()), pin.c_str(), 10,
             const_cast<char*>(s.defaultUserPin.c_str()), 10, 0xFF, hNew.out());
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_CreateApplication[%#x] (%s:%d)", fn, rv, P11_SRC);
        return SkfRv(rv);
    }
    hNew.reset();
    char label[33] = {};
    memcpy(label, pLabel, 32);
    rv = SKF(_api, SKF_SetLabel, dev.hDev, label);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_SetLabel[%#x] (%s:%d)", fn, rv, P11_SRC);
        return SkfRv(rv);
    }
    return CKR_OK;
}

CK_RV CESafeDev::SetUserPIN(DevHandle hDev, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    static const char* fn = "SetUserPIN";
    auto& dev = *static_cast<DevRecord*>(hDev);
    PinText pin(pPin, ulPinLen);
    if (pin.length() > kMaxDevPin) {
        P11_LOG(LOG_ERROR, "[%s] ----->ulPinLen=%d too big (%s:%d)", fn, static_cast<int>(pin.length()), P11_SRC);
        return DEV_ERR_SELF;
    }
    // The security officer's own PIN sets the user PIN, whatever it is now
    // and even when it is locked; without that login nothing happens.
    if (!dev.soLoggedIn) {
        P11_LOG(LOG_ERROR, "[%s] ---->no admin login (%s:%d)", fn, P11_SRC);
        return CKR_USER_NOT_LOGGED_IN;
    }
    DevTxn txn(_store, dev, fn);
    if (CK_RV r = txn.Result(); r != CKR_OK)
        return r;
    ULONG retry = 0, rv = SAR_OK;
    CK_RV crv = WithTokenApp(_store, dev, fn, false, rv, [&](HAPPLICATION h) {
        return SKF(_api, SKF_UnblockPIN, h, const_cast<char*>(dev.soPin.c_str()), pin.c_str(), &retry);
    });
    if (crv != CKR_OK)
        return crv;
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>SKF_UnblockPIN Err Code : 0x%08x (%s:%d)", fn, rv, P11_SRC);
        return EndLoginOnBadPin(MapPinResult(rv), LoginOf(dev, CKU_SO));
    }
    NoteChange(dev, StampKind::UserPin);
    return CKR_OK;
}

CK_RV CESafeDev::ModifyPIN(DevHandle hDev, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                           CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    static const char* fn = "ModifyPIN";
    auto& dev = *static_cast<DevRecord*>(hDev);
    P11_LOG(LOG_DEBUG, "[%s] in %s (%s:%d)", fn, PinName(userType), P11_SRC);
    if (ulOldLen > kMaxCachedPin || ulNewLen > kMaxCachedPin)
        return CKR_PIN_LEN_RANGE;
    PinText oldPin(pOldPin, ulOldLen), newPin(pNewPin, ulNewLen);
    // The change and its stamp are one step for the other programs.
    DevTxn txn(_store, dev, fn);
    if (CK_RV r = txn.Result(); r != CKR_OK)
        return r;
    ULONG retry = 0, rv = SAR_OK;
    CK_RV crv = WithTokenApp(_store, dev, fn, true, rv, [&](HAPPLICATION h) {
        return SKF(_api, SKF_ChangePIN, h, PinType(userType), oldPin.c_str(), newPin.c_str(), &retry);
    });
    if (crv != CKR_OK)
        return crv;
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>SKF_ChangePIN Err Code : 0x%08x (%s:%d)", fn, rv, P11_SRC);
        return MapPinResult(rv);
    }
    // This program's login goes on with the new PIN.
    if (CachedLogin l = LoginOf(dev, userType); l.flag)
        l.pin.Set(newPin.c_str());
    NoteChange(dev, PinKind(userType));
    return CKR_OK;
}

CK_RV CESafeDev::Login(DevHandle hDev, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    static const char* fn = "CESafeDev::Login";
    auto& dev = *static_cast<DevRecord*>(hDev);
    P11_LOG(LOG_DEBUG, "[%s] in %s (%s:%d)", fn, PinName(userType), P11_SRC);
    if (ulPinLen > kMaxCachedPin)
        return CKR_PIN_LEN_RANGE;
    PinText pin(pPin, ulPinLen);
    // The stamp is read before the PIN is verified: a change made in
    // between shows as one and ends this login early, never the other way.
    ChangeStamp now = dev.seen;
    ReadChangeStamp(dev.serial, now);
    ULONG retry = 0, rv = SAR_OK;
    CK_RV crv = WithTokenApp(_store, dev, fn, true, rv, [&](HAPPLICATION h) {
        return SKF(_api, SKF_VerifyPIN, h, PinType(userType), pin.c_str(), &retry);
    });
    if (crv != CKR_OK)
        return crv;
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ------>SKF_VerifyPIN Err Code : 0x%08x (%s:%d)", fn, rv, P11_SRC);
        return MapPinResult(rv);
    }
    CachedLogin l = LoginOf(dev, userType);
    l.flag = 1;
    l.pin.Set(pin.c_str());
    dev.seen.Count(PinKind(l.type)) = now.Count(PinKind(l.type));
    return CKR_OK;
}

CK_RV CESafeDev::Logout(DevHandle hDev, CK_USER_TYPE userType)
{
    auto& dev = *static_cast<DevRecord*>(hDev);
    P11_LOG(LOG_DEBUG, "[%s] in %s (%s:%d)", "CESafeDev::Logout", PinName(userType), P11_SRC);
    // A logout ends every login of the device: no authorisation outlives it.
    EndLogins(dev);
    return CKR_OK;
}

CK_ULONG CESafeDev::DevLoginState(DevHandle hDev)
{
    auto& dev = *static_cast<DevRecord*>(hDev);
    // What is served from memory (private values, the object list) follows
    // another program's change as soon as what reaches the device does.
    if (dev.soLoggedIn || dev.userLoggedIn)
        ReviewChanges(dev);
    return KnownLoginState(hDev);
}

CK_ULONG CESafeDev::KnownLoginState(DevHandle hDev)
{
    const auto& dev = *static_cast<const DevRecord*>(hDev);
    return dev.soLoggedIn ? 2 : dev.userLoggedIn ? 1 : 0;
}

CK_RV CESafeDev::SetTokenLabel(DevHandle hDev, const CK_UTF8CHAR* pLabel)
{
    auto& dev = *static_cast<DevRecord*>(hDev);
    // Read as the trace shows it: up to the first NUL, at most 32
    // characters; the caller's buffer may be shorter than the field.
    char label[33] = {};
    for (size_t n = 0; n < 32 && pLabel[n]; ++n)
        label[n] = static_cast<char>(pLabel[n]);
    // The blank padding of the PKCS#11 label is not part of the name.
    for (int i = 31; i >= 0 && (label[i] == ' ' || label[i] == '\0'); --i)
        label[i] = '\0';
    ULONG rv = SKF(_api, SKF_SetLabel, dev.hDev, label);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_SetLabel[%#x] (%s:%d)", "CESafeDev::SetTokenLabel", rv, P11_SRC);
        return SkfRv(rv);
    }
    return CKR_OK;
}
