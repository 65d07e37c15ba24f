#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace skfsim {

std::string RootDir() {
  if (const char* r = std::getenv(kRootEnv); r && *r) return r;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
    return std::string(x) + "/zemo-dovi-skfsim";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/zemo-dovi-skfsim";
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

FlockGuard::FlockGuard(int fd, int op) : fd_(fd), held_(false) {
  if (fd_ < 0) return;
  int r;
  do r = ::flock(fd_, op);
  while (r != 0 && errno == EINTR);
  held_ = r == 0;
}

FlockGuard::~FlockGuard() {
  if (held_) ::flock(fd_, LOCK_UN);
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                                  st.st_mtim.tv_nsec,
                   st.st_size};
}

std::optional<SecureBytes> ReadWhole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  SecureBytes out;
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t r = ::read(fd.Get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      OPENSSL_cleanse(buf, sizeof buf);
      return std::nullopt;
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  OPENSSL_cleanse(buf, sizeof buf);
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
  auto data = ReadWhole(dir + "/" + kStateFile);
  if (!data) {
    if (err) *err = "cannot read " + dir + "/" + kStateFile;
    return std::nullopt;
  }
  try {
    return Parse(data->data(), data->size());
  } catch (const FormatError& e) {
    if (err) *err = dir + "/" + kStateFile + ": " + e.what();
    return std::nullopt;
  }
}

bool SaveState(const std::string& dir, const DeviceRec& dev) {
  SecureBytes img = Serialize(dev);
  return WriteAtomic(dir + "/" + kStateFile, img.data(), img.size());
}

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
  RAND_bytes(reinterpret_cast<unsigned char*>(&dev.instanceId), sizeof dev.instanceId);
  dev.label = name.substr(0, kMaxLabel);
  std::uint8_t rnd[7];
  RAND_bytes(rnd, sizeof rnd);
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

std::string CreateDevice(const std::string& root, const DeviceRec& dev) {
  if (!ValidDeviceName(dev.name)) return "invalid device name '" + dev.name + "'";
  std::string dir = DeviceDir(root, dev.name);
  if (!MakeDirs(root)) return "cannot create " + root;
  if (::mkdir(dir.c_str(), 0700) != 0)
    return errno == EEXIST ? "device '" + dev.name + "' exists" : "cannot create " + dir;
  Fd lock = OpenLockFile(dir, kLockFile);
  FlockGuard g(lock.Get(), LOCK_EX);
  if (!g.Held() || !SaveState(dir, dev)) return "cannot write " + dir;
  return "";
}

std::string DeleteDevice(const std::string& root, const std::string& name) {
  if (!ValidDeviceName(name)) return "invalid device name '" + name + "'";
  std::string dir = DeviceDir(root, name);
  Fd lock = OpenLockFile(dir, kLockFile);
  if (!lock.Valid()) return "no device '" + name + "'";
  FlockGuard g(lock.Get(), LOCK_EX);
  // The state goes first: a process still holding the folder sees no device.
  if (::unlink((dir + "/" + kStateFile).c_str()) != 0) return "no device '" + name + "'";
  ::unlink((dir + "/" + kDevLockFile).c_str());
  ::unlink((dir + "/" + kLockFile).c_str());
  ::rmdir(dir.c_str());
  return "";
}

std::string UpdateDevice(const std::string& root, const std::string& name,
                         const std::function<std::string(DeviceRec&)>& f) {
  if (!ValidDeviceName(name)) return "invalid device name '" + name + "'";
  std::string dir = DeviceDir(root, name);
  struct stat st {};
  if (::stat((dir + "/" + kStateFile).c_str(), &st) != 0) return "no device '" + name + "'";
  Fd lock = OpenLockFile(dir, kLockFile);
  FlockGuard g(lock.Get(), LOCK_EX);
  if (!g.Held()) return "cannot lock " + dir;
  std::string err;
  auto dev = LoadState(dir, &err);
  if (!dev) return err;
  if (std::string e = f(*dev); !e.empty()) return e;
  return SaveState(dir, *dev) ? "" : "cannot write " + dir;
}

namespace {

std::array<std::uint8_t, 32> PinHash(const std::array<std::uint8_t, 16>& salt,
                                     std::string_view pin) {
  std::array<std::uint8_t, 32> md{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) &&
      EVP_DigestUpdate(ctx, salt.data(), salt.size()) &&
      EVP_DigestUpdate(ctx, pin.data(), pin.size()))
    EVP_DigestFinal_ex(ctx, md.data(), &len);
  EVP_MD_CTX_free(ctx);
  return md;
}

}  // namespace

void SetPin(PinRec& rec, std::string_view pin) {
  RAND_bytes(rec.salt.data(), static_cast<int>(rec.salt.size()));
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
  bool ok = CRYPTO_memcmp(md.data(), rec.hash.data(), md.size()) == 0;
  OPENSSL_cleanse(md.data(), md.size());
  return ok;
}

}  // namespace skfsim
