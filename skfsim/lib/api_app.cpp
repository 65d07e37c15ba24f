// Applications and their PINs.
#include "scope.h"

using namespace skfsim;

namespace {

// The lower bound for a new PIN is checked only here, so a path that sets a PIN must read it
// through this function.
SecureString ReadNewPin(LPSTR pin) {
  SecureString p = ReadSecret(pin, kMaxPinLen, SAR_PIN_LEN_RANGE);
  Require(p.size() >= kMinPinLen, SAR_PIN_LEN_RANGE);
  return p;
}

// A PIN offered for checking: any length a cache could hold.
SecureString ReadOfferedPin(LPSTR pin) {
  // kMinPinLen is not applied here, so a PIN shorter than that still reaches CheckPin and costs a
  // try; an empty one is refused on the next line and costs none.
  SecureString p = ReadSecret(pin, 64, SAR_PIN_LEN_RANGE);
  Require(!p.empty(), SAR_PIN_LEN_RANGE);
  return p;
}

// Returns a reference into app, so what the callers change in the record is what their Save
// stores.
PinRec& PinOf(AppRec& app, ULONG type) {
  Require(type == ADMIN_TYPE || type == USER_TYPE, SAR_USER_TYPE_INVALID);
  return type == ADMIN_TYPE ? app.admin : app.user;
}

// Checks a PIN with its retry counter: a wrong PIN costs one try and is
// saved at once; the try that uses up the last one locks the PIN.
void CheckPin(AppScope& s, PinRec& rec, std::string_view pin, ULONG* pulRetryCount) {
  auto report = [&](ULONG n) {
    if (pulRetryCount) *pulRetryCount = n;
  };
  // Comes before the comparison, so a locked PIN refuses even the right value. Fail must not
  // return here, or the decrement below would take the counter under zero.
  if (rec.remaining == 0) {
    report(0);
    Fail(SAR_PIN_LOCKED);
  }
  if (PinMatches(rec, pin)) {
    // A match restores the full count; if no try had been lost, there is nothing to save.
    if (rec.remaining != rec.maxRetry) {
      rec.remaining = rec.maxRetry;
      s.Save();
    }
    report(rec.remaining);
    return;
  }
  // The loss is saved before it is reported, so it stands whatever the caller does next. With
  // three tries left a wrong PIN gives 2 and SAR_PIN_INCORRECT; with one left it gives 0 and
  // SAR_PIN_LOCKED.
  --rec.remaining;
  s.Save();
  report(rec.remaining);
  Fail(rec.remaining == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT);
}

// Counts one more open handle for this uid in the node. The handle keeps the uid and not a
// pointer, as records can move within the apps vector.
std::shared_ptr<AppHandle> OpenHandle(DeviceTx& tx, const std::shared_ptr<DevConn>& conn,
                                      std::uint64_t uid, HAPPLICATION* ph) {
  auto h = std::make_shared<AppHandle>();
  h->conn = conn;
  h->appUid = uid;
  ++tx.Node().appHandles[uid];
  *ph = AddHandle(h);
  return h;
}

}  // namespace

extern "C" {

ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                   DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                   DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION* phApplication) {
  return Run(__func__, [&] {
    Require(phApplication != nullptr, SAR_INVALIDPARAMERR);
    ParsedName name = ReadName(szAppName, kMaxAppName, false, NameForm::Plain, SAR_APPLICATION_NAME_INVALID);
    SecureString admin = ReadNewPin(szAdminPin), user = ReadNewPin(szUserPin);
    // Zero is refused because CheckPin takes a count of 0 as locked.
    Require(dwAdminPinRetryCount >= 1 && dwAdminPinRetryCount <= 255 && dwUserPinRetryCount >= 1 &&
                dwUserPinRetryCount <= 255,
            SAR_INVALIDPARAMERR);
    RequireValidRights(dwCreateFileRights);
    DevScope s(hDev);
    Require(s.tx.Node().devAuth, SAR_USER_NOT_LOGGED_IN);
    Require(s.Dev().apps.size() < kMaxApps, SAR_NO_ROOM);
    DeviceRec& dev = s.tx.Modify();
    Require(dev.FindApp(name.first) == nullptr, SAR_APPLICATION_EXISTS);
    AppRec app;
    app.uid = dev.NewUid();
    app.name = name.first;
    app.admin = MakePin(admin, dwAdminPinRetryCount);
    app.user = MakePin(user, dwUserPinRetryCount);
    app.createRights = dwCreateFileRights;
    // Copied out first, as the record is moved into the list on the next line.
    std::uint64_t uid = app.uid;
    dev.apps.push_back(std::move(app));
    // Commit comes before OpenHandle, so a handle is given out only for an application that has
    // been committed.
    s.tx.Commit();
    OpenHandle(s.tx, s.conn, uid, phApplication);
  });
}

ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  return Run(__func__, [&] {
    Require(pulSize != nullptr, SAR_INVALIDPARAMERR);
    DevScope s(hDev);
    std::vector<std::string> names;
    for (const auto& a : s.Dev().apps) names.push_back(a.name);
    PutNameList(names, szAppName, pulSize);
  }, szAppName == nullptr);
}

ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return Run(__func__, [&] {
    ParsedName name = ReadName(szAppName, kMaxAppName, false, NameForm::Plain, SAR_APPLICATION_NAME_INVALID);
    DevScope s(hDev);
    Require(s.tx.Node().devAuth, SAR_USER_NOT_LOGGED_IN);
    // Looked up before Modify, so an unknown name fails without a change being started. Nothing is
    // written through the cast.
    Require(const_cast<DeviceRec&>(s.Dev()).FindApp(name.first) != nullptr, SAR_APPLICATION_NOT_EXISTS);
    DeviceRec& dev = s.tx.Modify();
    std::erase_if(dev.apps, [&](const AppRec& a) {
      if (a.name != name.first) return false;
      s.tx.Node().apps.erase(a.uid);
      return true;
    });
    s.tx.Commit();
  });
}

ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  return Run(__func__, [&] {
    Require(phApplication != nullptr, SAR_INVALIDPARAMERR);
    ParsedName name = ReadName(szAppName, kMaxAppName, false, NameForm::Plain, SAR_APPLICATION_NAME_INVALID);
    DevScope s(hDev);
    const AppRec* app = const_cast<DeviceRec&>(s.Dev()).FindApp(name.first);
    Require(app != nullptr, SAR_APPLICATION_NOT_EXISTS);
    OpenHandle(s.tx, s.conn, app->uid, phApplication);
  });
}

ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication) {
  return Run(__func__, [&] {
    auto h = Get<AppHandle>(hApplication, HKind::App);
    // Container handles hold a pointer to their application handle, so they are closed before it
    // is removed.
    CloseContainersOf(h.get());
    RemoveHandle(hApplication);
  });
}

ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                           ULONG* pulRetryCount) {
  return Run(__func__, [&] {
    SecureString pin = ReadOfferedPin(szPIN);
    AppScope s(hApplication);
    // CheckPin returns only on a match, so the login flag below is set for a right PIN alone.
    // PinOf has by then refused a type that is neither of the two.
    CheckPin(s, PinOf(s.app, ulPINType), pin, pulRetryCount);
    (ulPINType == ADMIN_TYPE ? s.sec.admin : s.sec.user) = true;
  });
}

ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                           LPSTR szNewPin, ULONG* pulRetryCount) {
  return Run(__func__, [&] {
    SecureString oldPin = ReadOfferedPin(szOldPin);
    // Read before the old PIN is checked, so a new PIN of a bad length costs no try.
    SecureString newPin = ReadNewPin(szNewPin);
    AppScope s(hApplication);
    PinRec& rec = PinOf(s.app, ulPINType);
    CheckPin(s, rec, oldPin, pulRetryCount);
    SetPin(rec, newPin);
    rec.isDefault = false;
    s.Save();
  });
}

ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                            ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(pulMaxRetryCount), static_cast<void*>(pulRemainRetryCount),
                 static_cast<void*>(pbDefaultPin)});
    AppScope s(hApplication);
    const PinRec& rec = PinOf(s.app, ulPINType);
    *pulMaxRetryCount = rec.maxRetry;
    *pulRemainRetryCount = rec.remaining;
    *pbDefaultPin = rec.isDefault ? TRUE : FALSE;
  });
}

ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                            ULONG* pulRetryCount) {
  return Run(__func__, [&] {
    SecureString admin = ReadOfferedPin(szAdminPIN);
    SecureString user = ReadNewPin(szNewUserPIN);
    AppScope s(hApplication);
    // The tries counted and reported here are the administrator's; a wrong PIN leaves the user PIN
    // as it was.
    CheckPin(s, s.app.admin, admin, pulRetryCount);
    SetPin(s.app.user, user);
    // CheckPin refuses the user PIN while this is 0, so refilling it is what lifts the lock.
    s.app.user.remaining = s.app.user.maxRetry;
    s.app.user.isDefault = false;
    s.Save();
  });
}

ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
  return Run(__func__, [&] {
    AppScope s(hApplication);
    // Drops the administrator and user logins together; the PIN records do not change, so nothing
    // is saved.
    s.sec = AppSecurity{};
  });
}

}  // extern "C"
