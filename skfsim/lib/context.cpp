#include "context.h"

#include "forever.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace skfsim {

namespace {

// How long an operation waits for a device another connection has locked.
constexpr auto kDevLockWait = std::chrono::seconds(10);

struct HandleTable {
  std::map<std::uintptr_t, std::shared_ptr<HandleObj>> map;
  std::uintptr_t next = 0x1001;
};

HandleTable& Table() { return Forever<HandleTable>(); }

std::map<std::string, std::shared_ptr<DeviceNode>>& Nodes() {
  return Forever<std::map<std::string, std::shared_ptr<DeviceNode>>>();
}

// Runs at unload, after every exit handler of the host: handles, devices,
// faults and call counts go, so that nothing of them is left behind in a
// process that unloads us.
__attribute__((destructor)) void ReleaseTables() {
  Table().map.clear();
  Nodes().clear();
  faults::Release();
}

thread_local std::unique_lock<std::mutex>* tCurrentLock = nullptr;

// The parent connection of a handle that hangs off a device.
const DevConn* ConnOf(const HandleObj& h) {
  switch (h.kind) {
    case HKind::App: return static_cast<const AppHandle&>(h).conn.get();
    case HKind::Cont: return static_cast<const ContHandle&>(h).app->conn.get();
    case HKind::Key: return static_cast<const KeyHandle&>(h).conn.get();
    case HKind::Hash: return static_cast<const HashHandle&>(h).conn.get();
    case HKind::Mac: return static_cast<const MacHandle&>(h).conn.get();
    case HKind::Dev: return nullptr;
  }
  return nullptr;
}

template <class Pred>
void CloseWhere(Pred pred) {
  auto& m = Table().map;
  std::vector<std::shared_ptr<HandleObj>> doomed;
  for (auto it = m.begin(); it != m.end();) {
    if (pred(*it->second)) {
      it->second->open = false;
      doomed.push_back(std::move(it->second));
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  // Destroyed outside the loop: an application handle's destructor touches
  // its node.
  doomed.clear();
}

}  // namespace

void DeviceNode::ResetSecurity(std::uint64_t inst, std::uint32_t g) {
  instance = inst;
  gen = g;
  devAuth = false;
  challenge.reset();
  apps.clear();
}

AppHandle::~AppHandle() {
  if (!conn) return;
  DeviceNode& node = *conn->node;
  auto it = node.appHandles.find(appUid);
  if (it == node.appHandles.end()) return;
  // The security state of an application ends with its last open handle
  // (SKFSIM_KEEP_SECURE_STATE=1 keeps it, as the standard's text reads).
  if (--it->second == 0) {
    node.appHandles.erase(it);
    const char* keep = std::getenv("SKFSIM_KEEP_SECURE_STATE");
    if (!(keep && keep[0] == '1')) node.apps.erase(appUid);
  }
}

std::size_t OpenHandleCount() { return Table().map.size(); }

namespace {
std::atomic<std::size_t>& UnknownHandles() { return Forever<std::atomic<std::size_t>>(); }
}  // namespace

void NoteUnknownHandle() { ++UnknownHandles(); }

std::size_t UnknownHandleCount() { return UnknownHandles().load(); }

HANDLE AddHandle(std::shared_ptr<HandleObj> obj) {
  auto& t = Table();
  while (t.map.count(t.next) || t.next == 0) t.next = (t.next + 1) & 0x7FFFFFFF;
  HANDLE h = reinterpret_cast<HANDLE>(t.next++);
  obj->value = h;
  t.map.emplace(reinterpret_cast<std::uintptr_t>(h), std::move(obj));
  return h;
}

std::shared_ptr<HandleObj> FindHandle(HANDLE h) {
  auto& m = Table().map;
  auto it = m.find(reinterpret_cast<std::uintptr_t>(h));
  return it == m.end() ? nullptr : it->second;
}

void RemoveHandle(HANDLE h) {
  std::uintptr_t key = reinterpret_cast<std::uintptr_t>(h);
  CloseWhere([key](const HandleObj& o) { return reinterpret_cast<std::uintptr_t>(o.value) == key; });
}

void CloseChildren(const DevConn* conn) {
  CloseWhere([conn](const HandleObj& o) { return ConnOf(o) == conn; });
}

bool Connected(const DeviceNode* node) {
  for (const auto& [value, h] : Table().map)
    if (h->kind == HKind::Dev && static_cast<const DevConn&>(*h).node.get() == node) return true;
  return false;
}

void CloseContainersOf(const AppHandle* app) {
  CloseWhere([app](const HandleObj& o) {
    return o.kind == HKind::Cont && static_cast<const ContHandle&>(o).app.get() == app;
  });
}

namespace {

Fd& OwnLockFile(DeviceNode& n) {
  // flock belongs to the open file: after a fork, parent and child would
  // share one lock unless the child opens its own. A child is also a new
  // session with the device.
  if (n.pid != ProcessId()) {
    n.stateLock = Fd();  // StateLock opens the file anew
    n.pid = ProcessId();
    n.ResetSecurity(0, 0);
    n.cache.reset();
    n.raw.clear();
  }
  return n.stateLock;
}

}  // namespace

NodeLock::NodeLock(DeviceNode& node) : lock_(OwnLockFile(node), node.dir) {
  Require(!lock_.Gone(), SAR_DEVICE_REMOVED);
  Require(lock_.Held(), SAR_FILEERR);
}

std::shared_ptr<DeviceNode> NodeFor(const std::string& dir) {
  auto& n = Nodes()[dir];
  if (!n) {
    n = std::make_shared<DeviceNode>();
    n->dir = dir;
  }
  return n;
}

std::mutex& ApiMutex() { return Forever<std::mutex>(); }

ApiLockScope::ApiLockScope(std::unique_lock<std::mutex>& lk) : prev_(tCurrentLock) {
  tCurrentLock = &lk;
}

ApiLockScope::~ApiLockScope() { tCurrentLock = prev_; }

void SleepUnlocked(int ms) {
  if (tCurrentLock) tCurrentLock->unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (tCurrentLock) tCurrentLock->lock();
}

DeviceRec& LoadNode(DeviceNode& node) {
  // Read every time: the file is small, and comparing contents (not times
  // or inode numbers, which can repeat) is what tells another process's
  // change apart.
  std::optional<SecureBytes> raw;
  try {
    raw = ReadWhole(node.dir + "/" + kStateFile, kMaxStateFile);
    if (!raw) {
      node.cache.reset();
      Fail(SAR_DEVICE_REMOVED);
    }
    if (!node.cache || node.raw != *raw) {
      node.cache.reset();
      node.cache = Parse(raw->data(), raw->size());
      node.raw = std::move(*raw);
    }
  } catch (const FormatError&) {
    node.cache.reset();
    node.raw.clear();
    Fail(SAR_FILEERR);
  }
  DeviceRec& dev = *node.cache;
  if (dev.instanceId != node.instance || dev.presenceGen != node.gen)
    node.ResetSecurity(dev.instanceId, dev.presenceGen);
  return dev;
}

DeviceTx::DeviceTx(const std::shared_ptr<DevConn>& conn, bool waitDevLock)
    : conn_(conn), uncaught_(std::uncaught_exceptions()) {
  if (waitDevLock && !conn_->locked) {
    auto deadline = std::chrono::steady_clock::now() + kDevLockWait;
    for (LockResult r; (r = TryLock(conn_->devLock, false)) != LockResult::Locked;) {
      Require(r == LockResult::Busy, SAR_FILEERR);
      Require(std::chrono::steady_clock::now() < deadline, SAR_TIMEOUTERR);
      SleepUnlocked(2);
      Require(conn_->open, SAR_INVALIDHANDLEERR);
    }
    sharedDevLock_ = true;
  }
  stateGuard_.emplace(*conn_->node);
  dev_ = &LoadNode(*conn_->node);
  Require(dev_->present && dev_->instanceId == conn_->instance && dev_->presenceGen == conn_->gen,
          SAR_DEVICE_REMOVED);
}

DeviceTx::~DeviceTx() {
  if (!committed_ && (modified_ || std::uncaught_exceptions() > uncaught_)) {
    // The cached copy may hold half a change: forget it.
    conn_->node->cache.reset();
    conn_->node->raw.clear();
  }
  stateGuard_.reset();
  if (sharedDevLock_) Unlock(conn_->devLock);
}

void DeviceTx::Commit() {
  if (!modified_) return;
  DeviceNode& node = *conn_->node;
  SecureBytes img = Serialize(*dev_);
  if (!WriteState(node.dir, img)) Fail(SAR_FILEERR);
  node.raw = std::move(img);
  committed_ = true;
}

AppRec& DeviceTx::App(const AppHandle& h) {
  AppRec* app = dev_->FindApp(h.appUid);
  Require(app != nullptr, SAR_APPLICATION_NOT_EXISTS);
  return *app;
}

}  // namespace skfsim
