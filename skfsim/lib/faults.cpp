/*
 * Keeps a table of faults by function name and decides, at the start of each call that goes
 * through Run, whether that call fails. Take counts the call, looks up its fault, uses up skips
 * and then failures, and hands back the code or 0. Entries come from the environment list, loaded
 * once, or from Set. One mutex guards both the fault table and the call counts; it is separate
 * from the API lock, which Run takes only after Take has returned.
 */
#include "faults.h"

#include "forever.h"
#include "store.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace skfsim::faults {

namespace {

struct Fault {
  ULONG code = 0;
  long count = 0;  // < 0: always
  long skip = 0;
  bool pull = false;
  bool readsOnly = false;
  bool kill = false;
};

// As skfsim-ctl remove on every present device under the root.
void PullAll() {
  std::string root = RootDir();
  // An unusable root leaves every device in place, while the fault still returns its code.
  if (!RootProblem(root).empty()) return;
  for (const std::string& name : ListDeviceNames(root))
    UpdateDevice(root, name, [](DeviceRec& d) {
      // The generation rises only on a change from present to absent. A connection opened before
      // then holds the older number, so DeviceTx refuses it even if the device is put back.
      if (d.present) {
        d.present = false;
        ++d.presenceGen;
      }
      return std::string();
    });
}

std::mutex& Mutex() { return Forever<std::mutex>(); }

std::map<std::string, Fault>& Table() { return Forever<std::map<std::string, Fault>>(); }

// Counted by the caller's name pointer (each exported function's own
// __func__): no string is made on the way of every call.
std::map<const char*, unsigned long>& Calls() { return Forever<std::map<const char*, unsigned long>>(); }

// Through long long: a long has 32 bits on Windows, too few for codes
// from 0x80000000 up.
template <class T>
bool ParseNumber(const std::string& s, T& out, int base = 10) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, base);
  // The whole string must be a number that fits T: "12x", "-1" and an overflowing value are all
  // refused.
  if (*end != '\0' || v < 0 || errno == ERANGE || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

bool ParseOne(const std::string& item, std::string& name, Fault& f) {
  auto eq = item.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  name = item.substr(0, eq);
  std::string rest = item.substr(eq + 1);
  // Cut from the right: "F=0x10:3@2" gives skip 2, then count 3, then code 16, since base 0 lets
  // the code be hexadecimal.
  if (auto at = rest.find('@'); at != std::string::npos) {
    if (!ParseNumber(rest.substr(at + 1), f.skip)) return false;
    rest.resize(at);
  }
  std::string count = "once";
  if (auto colon = rest.find(':'); colon != std::string::npos) {
    count = rest.substr(colon + 1);
    rest.resize(colon);
  }
  // "kill": the process dies at that call; it answers nothing.
  f.kill = rest == "kill";
  long long code = SAR_FAIL;
  if (!f.kill && (!ParseNumber(rest, code, 0) || code == 0 || code > 0xFFFFFFFFLL)) return false;
  f.code = static_cast<ULONG>(code);
  if (count == "once") f.count = 1;
  else if (count == "always") f.count = -1;
  else if (!ParseNumber(count, f.count) || f.count == 0) return false;
  return true;
}

void LoadEnvOnce() {
  // Callers must run this before taking Mutex(), because ParseFaultList locks it too and a
  // std::mutex cannot be locked twice by one thread.
  static std::once_flag once;
  std::call_once(once, [] {
    if (const char* s = std::getenv("SKFSIM_FAULTS"); s && *s) ParseFaultList(s);
  });
}

}  // namespace

ULONG Take(const char* fn, bool sizeQuery) {
  LoadEnvOnce();
  ULONG code = 0;
  bool pull = false;
  {
    std::lock_guard<std::mutex> g(Mutex());
    ++Calls()[fn];
    if (Table().empty()) return 0;
    auto it = Table().find(fn);
    if (it == Table().end()) return 0;
    Fault& f = it->second;
    if (f.readsOnly && sizeQuery) return 0;
    // With skip 2 and count 1, calls one and two pass, the third fails, and the fourth passes
    // because the entry is gone.
    if (f.skip > 0) {
      --f.skip;
      return 0;
    }
    // Before the call has done anything, as a kill between two calls.
    if (f.kill) KillProcess();
    // Copied out first, since the erase below ends the life of what f refers to. A negative count
    // is never lowered, so that entry stays.
    code = f.code;
    pull = f.pull;
    if (f.count > 0 && --f.count == 0) Table().erase(it);
  }
  // Runs after the mutex is released, so other threads' calls do not wait on the device files.
  if (pull) PullAll();
  return code;
}

void Set(const std::string& fn, ULONG code, long count, long skip, bool pull, bool readsOnly, bool kill) {
  // Loading first keeps a later first load from overwriting this entry with one from the
  // environment.
  LoadEnvOnce();
  std::lock_guard<std::mutex> g(Mutex());
  if (count == 0) {
    Table().erase(fn);
    return;
  }
  Table()[fn] = Fault{code, count, skip, pull, readsOnly, kill};
}

long Left(const std::string& fn) {
  LoadEnvOnce();
  std::lock_guard<std::mutex> g(Mutex());
  auto it = Table().find(fn);
  return it == Table().end() ? 0 : it->second.count;
}

unsigned long CallCount(const std::string& fn) {
  std::lock_guard<std::mutex> g(Mutex());
  unsigned long n = 0;
  // Counts are keyed by pointer, so equal names at different addresses are added up.
  for (const auto& [name, count] : Calls())
    if (fn == name) n += count;
  return n;
}

void Clear() {
  // Without this, a first load after the clear would bring the environment's faults back.
  LoadEnvOnce();
  std::lock_guard<std::mutex> g(Mutex());
  Table().clear();
}

void Release() {
  std::lock_guard<std::mutex> g(Mutex());
  Table().clear();
  Calls().clear();
}

bool ParseFaultList(const std::string& list) {
  std::vector<std::pair<std::string, Fault>> parsed;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(",;", start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    if (!item.empty()) {
      std::string name;
      Fault f;
      if (!ParseOne(item, name, f)) return false;
      parsed.emplace_back(name, f);
    }
    start = end + 1;
  }
  std::lock_guard<std::mutex> g(Mutex());
  // Reached only once every item has parsed. A name listed twice keeps its last entry.
  for (auto& [name, f] : parsed) Table()[name] = f;
  return true;
}

}  // namespace skfsim::faults
