/*
 * Keeps each simulated device as a folder under one storage root, holding a state file and lock
 * files. A change runs in a fixed order: check name and root, take the StateLock, load, change,
 * check the record, save. Creation and deletion take the same lock, so they cannot interleave with
 * an update. These operations return an error text, where "" means success. The PIN functions at
 * the end work on records in memory and leave saving to the caller.
 */
#include "store.h"

#include <algorithm>

#include "crypto.h"
#include "os_store.h"

namespace skfsim {

bool IsAbsolutePath(const std::string& p) { return !p.empty() && p[0] == '/'; }

// Returned, not thrown, so that the throw stands in the reader; as a FormatError it ends up in
// LoadState's handler.
FormatError TooLong(std::size_t max) {
  return FormatError("larger than " + std::to_string(max) + " bytes; refused");
}

// An explicit root is taken as it is, even a relative one; the other sources count only when
// absolute. With xdgDataHome "data" and home "/home/u" the result is
// "/home/u/.local/share/zemo-dovi-skfsim". With no usable source it is "", which RootProblem
// reports.
std::string ChooseRoot(const RootSources& src) {
  if (!src.root.empty()) return src.root;
  if (IsAbsolutePath(src.xdgDataHome)) return src.xdgDataHome + "/zemo-dovi-skfsim";
  const std::string& home = IsAbsolutePath(src.home) ? src.home : src.accountHome;
  if (!IsAbsolutePath(home)) return "";
  return home + "/.local/share/zemo-dovi-skfsim";
}

// The name becomes a folder name, so separators are out, and the ban on a leading dot also
// excludes "." and "..". "key-1.a" passes, "a/b" and ".x" do not.
bool ValidDeviceName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

std::string DeviceDir(const std::string& root, const std::string& name) {
  return root + "/" + name;
}

bool MakeDirs(const std::string& dir) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading separator: "/a/b" makes "/a", then the whole "/a/b"
    // once no separator is left. Folders that exist already are accepted by MakeDir.
    pos = dir.find_first_of(kDirSeparators, pos + 1);
    std::string cur = dir.substr(0, pos);
    // A drive ("C:") is no folder to make.
    if (cur.empty() || (cur.size() == 2 && cur[1] == ':')) continue;
    if (!MakeDir(cur)) return false;
  }
  return true;
}

Fd OpenLockFile(const std::string& dir, const char* file) {
  return OpenLockPath(dir + "/" + file, true, nullptr);
}

// The lock is on a file of its own because saving replaces the state file, and a lock on that
// would stay with the old one. The caller's fd may come in open from an earlier lock and is reused
// if it still names the file. It must outlive this object, which keeps a pointer to it.
StateLock::StateLock(Fd& fd, const std::string& dir, bool create) {
  const std::string path = dir + "/" + kLockFile;
  // Every turn of the loop follows a deletion (and maybe a re-creation)
  // between opening and locking; a bound keeps a storm of them finite.
  for (int turn = 0; turn < 64; ++turn) {
    if (!SameFile(fd, path)) {
      fd = OpenLockPath(path, create, &gone_);
      if (!fd.Valid()) return;
    }
    if (!WaitLock(fd, true)) return;
    // Checked under the lock: a deletion unlinks the file while holding it.
    if (SameFile(fd, path)) {
      fd_ = &fd;
      held_ = true;
      return;
    }
    // The lock was won on a file no longer at this path, so it protects nothing; the next turn
    // opens the current one.
    Unlock(fd);
  }
}

StateLock::~StateLock() {
  // Only the lock is dropped; the descriptor stays open in the caller's Fd for the next StateLock.
  if (held_) Unlock(*fd_);
}

// Takes no lock itself: whoever means to write the record back must hold the StateLock from before
// the load. Both an unreadable file and a bad image give nullopt, with the reason in err if it is
// not null.
std::optional<DeviceRec> LoadState(const std::string& dir, std::string* err) {
  const std::string path = dir + "/" + kStateFile;
  try {
    auto data = ReadWhole(path, kMaxStateFile);
    if (!data) {
      if (err) *err = "cannot read " + path;
      return std::nullopt;
    }
    return Parse(data->data(), data->size());
  } catch (const FormatError& e) {
    if (err) *err = path + ": " + e.what();
    return std::nullopt;
  }
}

bool WriteState(const std::string& dir, const SecureBytes& img) {
  // A state that could not be read back is never written.
  return img.size() <= kMaxStateFile && WriteAtomic(dir + "/" + kStateFile, img.data(), img.size());
}

bool SaveState(const std::string& dir, const DeviceRec& dev) { return WriteState(dir, Serialize(dev)); }

std::string NoDevice(const std::string& name) { return "no device '" + name + "'"; }

std::vector<std::string> ListDeviceNames(const std::string& root) {
  std::vector<std::string> names;
  // A folder without a state file, such as an interrupted deletion leaves, is not a device.
  for (const std::string& n : ListDir(root))
    if (ValidDeviceName(n) && IsRegularFile(root + "/" + n + "/" + kStateFile)) names.push_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the record in memory only; CreateDevice checks and stores it.
DeviceRec NewDevice(const std::string& name) {
  DeviceRec dev;
  dev.name = name;
  crypto::Random(reinterpret_cast<std::uint8_t*>(&dev.instanceId), sizeof dev.instanceId);
  dev.label = name.substr(0, kMaxLabel);
  std::uint8_t rnd[7];
  crypto::Random(rnd, sizeof rnd);
  // Five letters and two hex digits for each of 7 random bytes make 19 characters; a byte 0xA7
  // adds "A7".
  dev.serial = "ZDSIM";
  static const char* hex = "0123456789ABCDEF";
  for (std::uint8_t b : rnd) {
    dev.serial.push_back(hex[b >> 4]);
    dev.serial.push_back(hex[b & 15]);
  }
  const char* key = kDefaultAuthKey;
  // Copies exactly 16 bytes, the key size of SM4, so kDefaultAuthKey may not be shorter.
  dev.authKey.assign(key, key + 16);
  return dev;
}

namespace {

// What CheckDevice finds wrong with a record, or "".
std::string Unsound(const DeviceRec& dev) {
  try {
    CheckDevice(dev);
  } catch (const FormatError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

std::string CreateDevice(const std::string& root, const DeviceRec& dev) {
  if (!ValidDeviceName(dev.name)) return "invalid device name '" + dev.name + "'";
  if (dev.serial.empty()) return "a serial number may not be empty";
  if (std::string e = Unsound(dev); !e.empty()) return e;
  if (std::string e = RootProblem(root); !e.empty()) return e;
  std::string dir = DeviceDir(root, dev.name);
  const std::string exists = "device '" + dev.name + "' exists";
  // A cheap early answer. The same test is repeated under the lock, because another process may
  // create the device in between.
  if (StampOf(dir + "/" + kStateFile)) return exists;
  // Serial numbers tell tokens apart: one device each.
  for (const auto& other : ListDeviceNames(root)) {
    // A device whose state does not load is passed over, so one damaged folder does not block new
    // devices.
    auto o = LoadState(DeviceDir(root, other));
    if (o && o->serial == dev.serial)
      return "serial number '" + dev.serial + "' is taken: device '" + other + "' has it";
  }
  if (!MakeDirs(root)) return "cannot create " + root;
  // The first check also passes a root that did not exist; now that there is one, its owner and
  // mode can be examined.
  if (std::string e = RootProblem(root); !e.empty()) return e;
  // A folder without a state file is what a deletion interrupted: reused.
  if (!MakeDir(dir)) return "cannot create " + dir;
  // Declared before the lock so that it is destroyed after it: unlock first, then close.
  Fd fd;
  StateLock lock(fd, dir, true);
  if (!lock.Held()) return "cannot lock " + dir;
  if (StampOf(dir + "/" + kStateFile)) return exists;
  if (!SaveState(dir, dev)) return "cannot write " + dir;
  return "";
}

std::string DeleteDevice(const std::string& root, const std::string& name) {
  if (!ValidDeviceName(name)) return "invalid device name '" + name + "'";
  if (std::string e = RootProblem(root); !e.empty()) return e;
  std::string dir = DeviceDir(root, name);
  {
    // The inner block closes this descriptor before the last RemoveDir runs.
    Fd fd;
    StateLock lock(fd, dir);
    if (lock.Gone()) return NoDevice(name);
    if (!lock.Held()) return "cannot lock " + dir;
    // The state goes first: a process still holding the folder sees no device.
    if (!RemoveFile(dir + "/" + kStateFile)) return NoDevice(name);
    // The result is ignored, as the device is already gone with its state file.
    RemoveFile(dir + "/" + kDevLockFile);
    // Unlinked while held: a waiter finds its file gone and looks again.
    RemoveFile(dir + "/" + kLockFile);
    if (RemoveDir(dir)) return "";
  }
  // On Windows a deleted file stays in its folder until it is closed: the
  // lock file, just now.
  RemoveDir(dir);
  return "";
}

// The load, f and the save share one lock, so no other update is lost in between. An error text
// from f leaves the file untouched. f must not update or delete the same device through these
// functions: they would open the lock file anew and wait for the lock held here.
std::string UpdateDevice(const std::string& root, const std::string& name,
                         const std::function<std::string(DeviceRec&)>& f) {
  if (!ValidDeviceName(name)) return "invalid device name '" + name + "'";
  if (std::string e = RootProblem(root); !e.empty()) return e;
  std::string dir = DeviceDir(root, name);
  Fd fd;
  StateLock lock(fd, dir);
  // Asked before Held, so a deleted device is reported as missing, not as a failed lock.
  if (lock.Gone() || !StampOf(dir + "/" + kStateFile)) return NoDevice(name);
  if (!lock.Held()) return "cannot lock " + dir;
  std::string err;
  auto dev = LoadState(dir, &err);
  if (!dev) return err;
  if (std::string e = f(*dev); !e.empty()) return e;
  // A change that no load would accept is not written.
  if (std::string e = Unsound(*dev); !e.empty()) return e;
  return SaveState(dir, *dev) ? "" : "cannot write " + dir;
}

namespace {

// Hashes the salt, then the PIN. Stored hashes depend on this order; changing it would make
// existing PINs fail.
std::array<std::uint8_t, 32> PinHash(const std::array<std::uint8_t, 16>& salt,
                                     std::string_view pin) {
  std::array<std::uint8_t, 32> md{};
  crypto::Digest h(crypto::DigestAlg::Sha256);
  h.Update(salt.data(), salt.size());
  h.Update(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
  h.Final(md.data());
  return md;
}

}  // namespace

// Each call draws a new salt, so the same PIN set twice gives different hashes. The retry counters
// and isDefault are left to the caller.
void SetPin(PinRec& rec, std::string_view pin) {
  crypto::Random(rec.salt.data(), rec.salt.size());
  rec.hash = PinHash(rec.salt, pin);
}

PinRec MakePin(std::string_view pin, std::uint32_t maxRetry) {
  PinRec rec;
  SetPin(rec, pin);
  rec.maxRetry = maxRetry;
  rec.remaining = maxRetry;
  rec.isDefault = true;
  return rec;
}

// Only compares: remaining is neither checked nor lowered here, so counting failed tries is up to
// the caller.
bool PinMatches(const PinRec& rec, std::string_view pin) {
  auto md = PinHash(rec.salt, pin);
  bool ok = crypto::Equal(md.data(), rec.hash.data(), md.size());
  crypto::Wipe(md.data(), md.size());
  return ok;
}

}  // namespace skfsim
