// Where and how device states are kept on disk: one folder per device under
// a root directory, a versioned state file replaced atomically, a per-device
// lock file for the state and one for SKF_LockDev. What differs between
// POSIX and Windows (files, locks, folders, the default root) is in
// os_posix.cpp and os_win32.cpp; the rest is in store.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model.h"

namespace skfsim {

inline constexpr const char* kRootEnv = "SKFSIM_ROOT";
inline constexpr const char* kStateFile = "state";
inline constexpr const char* kLockFile = "lock";
inline constexpr const char* kDevLockFile = "devlock";

// What the storage root is chosen from.
struct RootSources {
  std::string root;         // SKFSIM_ROOT
  std::string xdgDataHome;  // XDG_DATA_HOME
  std::string home;         // HOME
  std::string accountHome;  // the account's home directory (password database)
};

// SKFSIM_ROOT, else $XDG_DATA_HOME/zemo-dovi-skfsim, else
// <home>/.local/share/zemo-dovi-skfsim with HOME or, without it, the
// account's home directory. Relative XDG_DATA_HOME and home values are
// skipped. Empty when there is no home: never a shared folder like /tmp.
std::string ChooseRoot(const RootSources& src);
// The process's environment; the password database is read only when
// HOME does not give an absolute path.
RootSources CurrentRootSources();
// On POSIX ChooseRoot(CurrentRootSources()); on Windows SKFSIM_ROOT, else
// %LOCALAPPDATA%\zemo-dovi-skfsim.
std::string RootDir();

// Why root may not be used, or "" (also for a root that does not exist
// yet). A root must be a folder (not a symbolic link) of this user that
// group and others cannot write: anyone who may write there can plant or
// swap device states.
std::string RootProblem(const std::string& root);

// Device names become folder names: letters, digits, '.', '_' and '-',
// 1 to 64 characters, not starting with '.'.
bool ValidDeviceName(const std::string& name);

std::string DeviceDir(const std::string& root, const std::string& name);

// Creates dir and missing parents with mode 0700 (Windows: the folder's
// inherited access, private under the user's profile).
bool MakeDirs(const std::string& dir);
// Creates one folder; true when it exists as a folder afterwards.
bool MakeDir(const std::string& dir);
bool RemoveFile(const std::string& path);
bool RemoveDir(const std::string& dir);
bool IsRegularFile(const std::string& path);
// Names of the entries of a folder (without "." and "..").
std::vector<std::string> ListDir(const std::string& dir);

// The operating system's file: a descriptor, or a Windows HANDLE's value.
#if defined(_WIN32)
using NativeFile = std::intptr_t;
#else
using NativeFile = int;
#endif
inline constexpr NativeFile kNoFile = -1;

// An open file, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(NativeFile fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  NativeFile Get() const { return fd_; }
  bool Valid() const { return fd_ != kNoFile; }
  NativeFile Release() {
    NativeFile f = fd_;
    fd_ = kNoFile;
    return f;
  }

 private:
  NativeFile fd_ = kNoFile;
};

// Opens (creating with 0600) a lock file of a device folder.
Fd OpenLockFile(const std::string& dir, const char* file);

// True when fd is open on the file that path names now. The open fd keeps
// an unlinked file alive, so its inode number cannot pass to a new file.
bool SameFile(const Fd& fd, const std::string& path);

// Whole-file locks between processes (flock; LockFileEx on Windows).
// TryLock does not wait: Busy when another open file holds a conflicting
// lock.
enum class LockResult { Locked, Busy, Failed };
LockResult TryLock(const Fd& fd, bool exclusive);
bool WaitLock(const Fd& fd, bool exclusive);
void Unlock(const Fd& fd);

// This process's number, to notice a fork.
long ProcessId();
// Ends this process at once, as a kill from outside would: no handler,
// no flush, no destructor runs.
[[noreturn]] void KillProcess();

// The exclusive lock of a device folder's state, held for the life of the
// object on the lock file the folder holds now. fd is kept by the caller
// and reopened when it is not that file (not yet open, or the device was
// deleted and made again): a lock on an unlinked file keeps nobody out.
// The lock file is created only with create (a new device).
class StateLock {
 public:
  StateLock(Fd& fd, const std::string& dir, bool create = false);
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();
  bool Held() const { return held_; }
  // Not held because the folder holds no lock file: no device there.
  bool Gone() const { return gone_; }

 private:
  const Fd* fd_ = nullptr;
  bool held_ = false;
  bool gone_ = false;
};

// Identity of the state file, to notice a replacement by another process.
struct FileStamp {
  std::uint64_t id = 0;  // inode, or Windows file index
  long long mtimeNs = 0;
  long long size = -1;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> StampOf(const std::string& path);

// The largest state file read: twice the largest space a device may claim.
inline constexpr std::size_t kMaxStateFile = 2 * std::size_t{kMaxTotalSpace};

// Reads a whole file of at most max bytes; nullopt when it cannot be read.
// A longer file throws FormatError.
std::optional<SecureBytes> ReadWhole(const std::string& path, std::size_t max);

// Writes a temporary file beside path, fsyncs it, renames it over path and
// fsyncs the folder: a crash leaves either the old or the new state.
bool WriteAtomic(const std::string& path, const std::uint8_t* p, std::size_t n);

// State-file helpers used with the device lock held. LoadState refuses a
// state file larger than kMaxStateFile; WriteState an image that large.
std::optional<DeviceRec> LoadState(const std::string& dir, std::string* err = nullptr);
bool WriteState(const std::string& dir, const SecureBytes& img);
bool SaveState(const std::string& dir, const DeviceRec& dev);

// The one wording of a missing device, for the tool and the tests.
std::string NoDevice(const std::string& name);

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
