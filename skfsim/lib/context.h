// Process-wide state of the simulator: the handle table, one node per
// device folder (cached state, the process's security state), and the
// transaction that every device operation runs in.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "faults.h"
#include "store.h"
#include "symm.h"

namespace skfsim {

struct AppSecurity {
  bool admin = false;
  bool user = false;
};

// One per device folder for the life of the process. The security state
// lives here, not in the stored state: it belongs to this process's session
// with the device and ends with a removal.
struct DeviceNode {
  std::string dir;
  long pid = 0;  // a forked child opens its own lock
  Fd stateLock;   // reopened by StateLock when the folder's file changed
  std::optional<DeviceRec> cache;
  SecureBytes raw;  // the state file the cache was parsed from

  std::uint64_t instance = 0;  // of the device the security state belongs to
  std::uint32_t gen = 0;
  bool devAuth = false;
  std::optional<std::array<std::uint8_t, 8>> challenge;
  std::map<std::uint64_t, AppSecurity> apps;  // by application uid
  std::map<std::uint64_t, int> appHandles;    // open handles per application

  void ResetSecurity(std::uint64_t inst, std::uint32_t g);
};

enum class HKind { Dev, App, Cont, Key, Hash, Mac };

struct HandleObj {
  explicit HandleObj(HKind k) : kind(k) {}
  virtual ~HandleObj() = default;
  HKind kind;
  HANDLE value = nullptr;
  bool open = true;
};

struct DevConn : HandleObj {
  DevConn() : HandleObj(HKind::Dev) {}
  std::shared_ptr<DeviceNode> node;
  std::uint64_t instance = 0;
  std::uint32_t gen = 0;
  Fd devLock;
  bool locked = false;
};

struct AppHandle : HandleObj {
  AppHandle() : HandleObj(HKind::App) {}
  ~AppHandle() override;
  std::shared_ptr<DevConn> conn;
  std::uint64_t appUid = 0;
  bool objIdMode = false;
};

struct ContHandle : HandleObj {
  ContHandle() : HandleObj(HKind::Cont) {}
  std::shared_ptr<AppHandle> app;
  std::uint64_t contUid = 0;
  bool importAsSign = false;
};

struct KeyHandle : HandleObj {
  KeyHandle() : HandleObj(HKind::Key) {}
  std::shared_ptr<DevConn> conn;
  const CipherSpec* algo = nullptr;
  SecureBytes key;
  std::unique_ptr<CipherStream> op;
  CipherStream::Kind opKind = CipherStream::Kind::Encrypt;
};

struct HashHandle : HandleObj {
  HashHandle() : HandleObj(HKind::Hash) {}
  std::shared_ptr<DevConn> conn;
  std::unique_ptr<crypto::Digest> ctx;
  std::size_t outLen = 0;
};

struct MacHandle : HandleObj {
  MacHandle() : HandleObj(HKind::Mac) {}
  std::shared_ptr<DevConn> conn;
  std::unique_ptr<CipherStream> op;
};

// Handles are small numbers, never addresses; every kind shares one range
// so that a handle of one kind is refused where another is expected.
HANDLE AddHandle(std::shared_ptr<HandleObj> obj);
std::shared_ptr<HandleObj> FindHandle(HANDLE h);
void RemoveHandle(HANDLE h);
// Handles of every kind this process holds open.
std::size_t OpenHandleCount();
// Closes every handle that depends on conn (applications, containers,
// keys, hashes, MACs).
void CloseChildren(const DevConn* conn);
// Whether a connection of the handle table is to this device.
bool Connected(const DeviceNode* node);
void CloseContainersOf(const AppHandle* app);

// Calls that named a handle this process does not hold (closed, of
// another kind, never made): a real device library may crash on them.
void NoteUnknownHandle();
std::size_t UnknownHandleCount();
// SAR_INVALIDHANDLEERR, counted, unless the handle was known.
inline void RequireKnown(bool known) {
  if (!known) NoteUnknownHandle();
  Require(known, SAR_INVALIDHANDLEERR);
}

template <class T>
std::shared_ptr<T> Get(HANDLE h, HKind kind) {
  auto obj = FindHandle(h);
  RequireKnown(obj && obj->open && obj->kind == kind);
  return std::static_pointer_cast<T>(obj);
}

std::shared_ptr<DeviceNode> NodeFor(const std::string& dir);

// The node's state lock, taken on this process's own open file. Throws
// SAR_DEVICE_REMOVED when the folder holds no device any more, SAR_FILEERR
// when it cannot be locked.
class NodeLock {
 public:
  explicit NodeLock(DeviceNode& node);

 private:
  StateLock lock_;
};

// The API lock: every exported function runs under it. Waits (SKF_LockDev,
// another holder's device lock, device events) release it meanwhile.
std::mutex& ApiMutex();
class ApiLockScope {
 public:
  explicit ApiLockScope(std::unique_lock<std::mutex>& lk);
  ApiLockScope(const ApiLockScope&) = delete;
  ApiLockScope& operator=(const ApiLockScope&) = delete;
  ~ApiLockScope();

 private:
  std::unique_lock<std::mutex>* prev_;
};
void SleepUnlocked(int ms);

// Loads the node's state (re-reading it when another process replaced it);
// the caller holds the node's state lock. Throws SAR_DEVICE_REMOVED when the
// folder no longer holds a device.
DeviceRec& LoadNode(DeviceNode& node);

// The unit of work on a device: waits while another connection holds the
// device lock, takes the state lock, loads the state and checks that the
// connection's device is still inserted. Changes are saved by Commit; a
// transaction left by an exception discards them.
class DeviceTx {
 public:
  // waitDevLock false: for SKF_LockDev itself, which waits on its own.
  explicit DeviceTx(const std::shared_ptr<DevConn>& conn, bool waitDevLock = true);
  DeviceTx(const DeviceTx&) = delete;
  DeviceTx& operator=(const DeviceTx&) = delete;
  ~DeviceTx();

  const DeviceRec& Dev() const { return *dev_; }
  DeviceRec& Modify() {
    modified_ = true;
    return *dev_;
  }
  DeviceNode& Node() { return *conn_->node; }
  DevConn& Conn() { return *conn_; }
  void Commit();

  // Application of a handle (throws SAR_APPLICATION_NOT_EXISTS if deleted)
  // and its security state.
  AppRec& App(const AppHandle& h);
  AppSecurity& Security(const AppHandle& h) { return Node().apps[h.appUid]; }

 private:
  std::shared_ptr<DevConn> conn_;
  bool sharedDevLock_ = false;
  std::optional<NodeLock> stateGuard_;
  DeviceRec* dev_ = nullptr;
  bool modified_ = false;
  bool committed_ = false;
  int uncaught_ = 0;
};

// Runs one exported function: injected fault, API lock, result code.
// sizeQuery: the call only asks how long its answer is.
template <class F>
ULONG Run(const char* fn, F&& body, bool sizeQuery = false) {
  try {
    // Inside the try: no exception may leave an SKF function.
    if (ULONG f = faults::Take(fn, sizeQuery)) return f;
    std::unique_lock<std::mutex> lk(ApiMutex());
    ApiLockScope scope(lk);
    body();
    return SAR_OK;
  } catch (const SkfError& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return SAR_MEMORYERR;
  } catch (...) {
    return SAR_UNKNOWNERR;
  }
}

}  // namespace skfsim
