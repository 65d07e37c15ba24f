// What an exported function works on once its handle is checked: the
// device transaction and, for application and container handles, the
// records and security state they refer to.
#pragma once

#include "context.h"
#include "names.h"

namespace skfsim {

inline bool Kind1(const DeviceRec& dev) { return dev.doviAnswers && dev.kind[0] == SKF_DOVI_KIND_OBJID; }

// Rights test of a right value against the security state: anyone, or the
// user or administrator bit held; SECURE_NEVER_ACCOUNT allows nobody.
inline bool Allowed(std::uint32_t rights, const AppSecurity& s) {
  if (rights == SECURE_ANYONE_ACCOUNT) return true;
  return ((rights & SECURE_USER_ACCOUNT) && s.user) || ((rights & SECURE_ADM_ACCOUNT) && s.admin);
}

inline void RequireRights(std::uint32_t rights, const AppSecurity& s) {
  Require(Allowed(rights, s), SAR_USER_NOT_LOGGED_IN);
}

inline void RequireValidRights(ULONG rights) {
  Require(rights == SECURE_ANYONE_ACCOUNT ||
              (rights & ~static_cast<ULONG>(SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT)) == 0,
          SAR_INVALIDPARAMERR);
}

template <class P>
void RequireArgs(std::initializer_list<P> ptrs) {
  for (P p : ptrs) Require(p != nullptr, SAR_INVALIDPARAMERR);
}

struct DevScope {
  std::shared_ptr<DevConn> conn;
  DeviceTx tx;
  explicit DevScope(DEVHANDLE h) : conn(Get<DevConn>(h, HKind::Dev)), tx(conn) {}
  const DeviceRec& Dev() const { return tx.Dev(); }
};

struct AppScope {
  std::shared_ptr<AppHandle> h;
  DeviceTx tx;
  AppRec& app;
  AppSecurity& sec;
  bool kind1;
  explicit AppScope(HAPPLICATION ha)
      : h(Get<AppHandle>(ha, HKind::App)),
        tx(h->conn),
        app(tx.App(*h)),
        sec(tx.Security(*h)),
        kind1(Kind1(tx.Dev())) {}
  void Save() {
    tx.Modify();
    tx.Commit();
  }
};

struct ContScope {
  std::shared_ptr<ContHandle> h;
  DeviceTx tx;
  AppRec& app;
  ContainerRec& cont;
  AppSecurity& sec;
  explicit ContScope(HCONTAINER hc)
      : h(Get<ContHandle>(hc, HKind::Cont)),
        tx(h->app->conn),
        app(tx.App(*h->app)),
        cont(Found(FindContainer(app, h->contUid))),
        sec(tx.Security(*h->app)) {}
  void Save() {
    tx.Modify();
    tx.Commit();
  }
  void RequireUser() const { Require(sec.user, SAR_USER_NOT_LOGGED_IN); }
  bool Ssf33() const { return tx.Dev().ssf33StandIn; }

 private:
  static ContainerRec& Found(ContainerRec* c) {
    Require(c != nullptr, SAR_INVALIDHANDLEERR);  // deleted meanwhile
    return *c;
  }
};

// The key pair a container uses for bSignFlag / key usage.
inline KeyPairRec& PairOf(ContainerRec& c, bool sign) { return sign ? c.sign : c.enc; }

// A container takes keys of one algorithm only.
inline void RequireType(const ContainerRec& c, std::uint32_t type) {
  Require(c.type == SKF_CONTAINER_EMPTY || c.type == type, SAR_KEYINFOTYPEERR);
}

// The pair for a vendor key-usage argument, which must hold a key of alg.
inline KeyPairRec& PairForUsage(ContainerRec& c, ULONG usage, KeyAlg alg) {
  Require(usage == SKF_KEYUSAGE_ENCRYPT || usage == SKF_KEYUSAGE_SIGN, SAR_INVALIDPARAMERR);
  KeyPairRec& pair = PairOf(c, usage == SKF_KEYUSAGE_SIGN);
  Require(pair.Present(), SAR_KEYNOTFOUNTERR);
  Require(pair.alg == alg, SAR_KEYINFOTYPEERR);
  return pair;
}

// The signature pair, which must hold a key of alg.
inline KeyPairRec& SignPair(ContainerRec& c, KeyAlg alg) {
  Require(c.sign.Present(), SAR_KEYNOTFOUNTERR);
  Require(c.sign.alg == alg, SAR_KEYINFOTYPEERR);
  return c.sign;
}

// Stores an imported pair: the encryption pair, or the signature pair once
// SKF_ImportSignKeyPairOn asked for it.
inline void StoreImported(ContScope& s, KeyPairRec pair, std::uint32_t type) {
  PairOf(s.cont, s.h->importAsSign) = std::move(pair);
  s.cont.type = type;
  s.Save();
  s.h->importAsSign = false;
}

inline HANDLE NewSessionKey(const std::shared_ptr<DevConn>& conn, const CipherSpec& algo,
                            SecureBytes key) {
  auto k = std::make_shared<KeyHandle>();
  k->conn = conn;
  k->algo = &algo;
  k->key = std::move(key);
  return AddHandle(k);
}

}  // namespace skfsim
