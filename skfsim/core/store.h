// Where and how device states are kept on disk: one folder per device under
// a root directory, a versioned state file replaced atomically, a per-device
// lock file for the state and one for SKF_LockDev.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "model.h"

namespace skfsim {

inline constexpr const char* kRootEnv = "SKFSIM_ROOT";
inline constexpr const char* kStateFile = "state";
inline constexpr const char* kLockFile = "lock";
inline constexpr const char* kDevLockFile = "devlock";

// SKFSIM_ROOT, else $XDG_DATA_HOME/zemo-dovi-skfsim, else
// ~/.local/share/zemo-dovi-skfsim.
std::string RootDir();

// Device names become folder names: letters, digits, '.', '_' and '-',
// 1 to 64 characters, not starting with '.'.
bool ValidDeviceName(const std::string& name);

std::string DeviceDir(const std::string& root, const std::string& name);

// Creates dir and missing parents with mode 0700.
bool MakeDirs(const std::string& dir);

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Opens (creating with 0600) a lock file of a device folder.
Fd OpenLockFile(const std::string& dir, const char* file);

// flock held for the life of the object.
class FlockGuard {
 public:
  FlockGuard(int fd, int op);  // op: LOCK_EX or LOCK_SH, blocking
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;
  ~FlockGuard();
  bool Held() const { return held_; }

 private:
  int fd_;
  bool held_;
};

// Identity of the state file, to notice a replacement by another process.
struct FileStamp {
  ino_t ino = 0;
  long long mtimeNs = 0;
  off_t size = -1;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> StampOf(const std::string& path);

// Reads a whole file; nullopt when it cannot be read.
std::optional<SecureBytes> ReadWhole(const std::string& path);

// Writes a temporary file beside path, fsyncs it, renames it over path and
// fsyncs the folder: a crash leaves either the old or the new state.
bool WriteAtomic(const std::string& path, const std::uint8_t* p, std::size_t n);

// State-file helpers used with the device lock held.
std::optional<DeviceRec> LoadState(const std::string& dir, std::string* err = nullptr);
bool SaveState(const std::string& dir, const DeviceRec& dev);

// Device folders under root that hold a state file, sorted by name.
std::vector<std::string> ListDeviceNames(const std::string& root);

inline constexpr const char* kDefaultAuthKey = "8642097531864209";

// A fresh device record: random instance and serial number, the default
// device authentication key, label = name, kind 0x11, present.
DeviceRec NewDevice(const std::string& name);

// Management used by the command-line tool and the tests. Each takes the
// device lock. They return an empty string or an error text.
std::string CreateDevice(const std::string& root, const DeviceRec& dev);
std::string DeleteDevice(const std::string& root, const std::string& name);
// Loads, lets f change the record, saves. f returns an error text or "".
std::string UpdateDevice(const std::string& root, const std::string& name,
                         const std::function<std::string(DeviceRec&)>& f);

// Salted SHA-256 of a PIN: cheap on purpose, the caller re-verifies often.
PinRec MakePin(const std::string_view pin, std::uint32_t maxRetry);
void SetPin(PinRec& rec, std::string_view pin);
bool PinMatches(const PinRec& rec, std::string_view pin);

}  // namespace skfsim
