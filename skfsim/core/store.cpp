#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "crypto.h"

namespace skfsim {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

}  // namespace

std::string ChooseRoot(const RootSources& src) {
  if (!src.root.empty()) return src.root;
  if (Absolute(src.xdgDataHome)) return src.xdgDataHome + "/zemo-dovi-skfsim";
  const std::string& home = Absolute(src.home) ? src.home : src.accountHome;
  if (!Absolute(home)) return "";
  return home + "/.local/share/zemo-dovi-skfsim";
}

RootSources CurrentRootSources() {
  RootSources src{Env(kRootEnv), Env("XDG_DATA_HOME"), Env("HOME"), ""};
  if (!Absolute(src.home)) {
    struct passwd pw {}, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
      src.accountHome = found->pw_dir;
  }
  return src;
}

std::string RootDir() { return ChooseRoot(CurrentRootSources()); }

std::string RootProblem(const std::string& root) {
  if (root.empty())
    return "no storage root: HOME is not set and the account has no home directory; "
           "set SKFSIM_ROOT";
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return "storage root " + root + " cannot be examined";
  }
  if (S_ISLNK(st.st_mode)) return "storage root " + root + " is a symbolic link; refused";
  if (!S_ISDIR(st.st_mode)) return "storage root " + root + " is not a directory";
  if (st.st_uid != ::geteuid())
    return "storage root " + root + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to this user (uid " + std::to_string(::geteuid()) + "); refused";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "storage root " + root + " is writable by group or others (mode " + mode +
           "); refused";
  }
  return "";
}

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
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd OpenLockFile(const std::string& dir, const char* file) {
  return Fd(::open((dir + "/" + file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

bool SameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return fd >= 0 && ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

StateLock::StateLock(Fd& fd, const std::string& dir, bool create) {
  const std::string path = dir + "/" + kLockFile;
  // Every turn of the loop follows a deletion (and maybe a re-creation)
  // between opening and locking; a bound keeps a storm of them finite.
  for (int turn = 0; turn < 64; ++turn) {
    if (!SameFile(fd.Get(), path)) {
      int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
      fd = Fd(::open(path.c_str(), flags, 0600));
      if (!fd.Valid()) {
        gone_ = errno == ENOENT || errno == ENOTDIR;
        return;
      }
    }
    int r;
    do r = ::flock(fd.Get(), LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) return;
    // Checked under the lock: a deletion unlinks the file while holding it.
    if (SameFile(fd.Get(), path)) {
      fd_ = fd.Get();
      held_ = true;
      return;
    }
    ::flock(fd.Get(), LOCK_UN);
  }
}

StateLock::~StateLock() {
  if (held_) ::flock(fd_, LOCK_UN);
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                                  st.st_mtim.tv_nsec,
                   st.st_size};
}

std::optional<SecureBytes> ReadWhole(const std::string& path, std::size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  auto tooLong = [max] {
    return FormatError("larger than " + std::to_string(max) + " bytes; refused");
  };
  // The size is refused before anything is read; the read stops at the
  // limit too, for a file that grows meanwhile.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > max) throw tooLong();
  SecureBytes out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[8192];
  WipeOnExit<decltype(buf)> wipe(buf);
  for (;;) {
    ssize_t r = ::read(fd.Get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    if (out.size() + static_cast<std::size_t>(r) > max) throw tooLong();
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

namespace {

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

bool WriteAtomic(const std::string& path, const std::uint8_t* p, std::size_t n) {
  std::string tmp = path + ".tmp";
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.Valid()) return false;
    if (!WriteAll(fd.Get(), p, n) || ::fsync(fd.Get()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  Fd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) ::fsync(dir.Get());
  return true;
}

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
  DIR* d = ::opendir(root.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!ValidDeviceName(n)) continue;
    struct stat st {};
    if (::stat((root + "/" + n + "/" + kStateFile).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

DeviceRec NewDevice(const std::string& name) {
  DeviceRec dev;
  dev.name = name;
  crypto::Random(reinterpret_cast<std::uint8_t*>(&dev.instanceId), sizeof dev.instanceId);
  dev.label = name.substr(0, kMaxLabel);
  std::uint8_t rnd[7];
  crypto::Random(rnd, sizeof rnd);
  dev.serial = "ZDSIM";
  static const char* hex = "0123456789ABCDEF";
  for (std::uint8_t b : rnd) {
    dev.serial.push_back(hex[b >> 4]);
    dev.serial.push_back(hex[b & 15]);
  }
  const char* key = kDefaultAuthKey;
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
  if (StampOf(dir + "/" + kStateFile)) return exists;
  // Serial numbers tell tokens apart: one device each.
  for (const auto& other : ListDeviceNames(root)) {
    auto o = LoadState(DeviceDir(root, other));
    if (o && o->serial == dev.serial)
      return "serial number '" + dev.serial + "' is taken: device '" + other + "' has it";
  }
  if (!MakeDirs(root)) return "cannot create " + root;
  if (std::string e = RootProblem(root); !e.empty()) return e;
  // A folder without a state file is what a deletion interrupted: reused.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + dir;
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
  Fd fd;
  StateLock lock(fd, dir);
  if (lock.Gone()) return NoDevice(name);
  if (!lock.Held()) return "cannot lock " + dir;
  // The state goes first: a process still holding the folder sees no device.
  if (::unlink((dir + "/" + kStateFile).c_str()) != 0) return NoDevice(name);
  ::unlink((dir + "/" + kDevLockFile).c_str());
  // Unlinked while held: a waiter finds its file gone and looks again.
  ::unlink((dir + "/" + kLockFile).c_str());
  ::rmdir(dir.c_str());
  return "";
}

std::string UpdateDevice(const std::string& root, const std::string& name,
                         const std::function<std::string(DeviceRec&)>& f) {
  if (!ValidDeviceName(name)) return "invalid device name '" + name + "'";
  if (std::string e = RootProblem(root); !e.empty()) return e;
  std::string dir = DeviceDir(root, name);
  Fd fd;
  StateLock lock(fd, dir);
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

bool PinMatches(const PinRec& rec, std::string_view pin) {
  auto md = PinHash(rec.salt, pin);
  bool ok = crypto::Equal(md.data(), rec.hash.data(), md.size());
  crypto::Wipe(md.data(), md.size());
  return ok;
}

}  // namespace skfsim
