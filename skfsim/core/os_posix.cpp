// The POSIX side of the store: files, flock locks, folders, the default
// storage root and its ownership checks.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_store.h"
#include "store.h"

namespace skfsim {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// write may take only part of the buffer, so the loop goes on from where it stopped. A return of 0
// counts as failure, which keeps the loop from spinning without progress.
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

// Gives "/a/b" for "/a/b/c" and "." for a bare name.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

const char* const kDirSeparators = "/";

// The account database is asked only when HOME is unset or not absolute; if that lookup fails too,
// accountHome stays empty.
RootSources CurrentRootSources() {
  RootSources src{Env(kRootEnv), Env("XDG_DATA_HOME"), Env("HOME"), ""};
  if (!IsAbsolutePath(src.home)) {
    struct passwd pw {}, *found = nullptr;
    char buf[4096];
    // getpwuid_r also returns 0 when there is no entry, and only found tells the two apart. pw_dir
    // points into buf, so it has to be copied before this block ends.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
      src.accountHome = found->pw_dir;
  }
  return src;
}

std::string RootDir() { return ChooseRoot(CurrentRootSources()); }

// An empty answer means no objection. A root that does not exist yet passes.
std::string RootProblem(const std::string& root) {
  if (root.empty())
    return "no storage root: HOME is not set and the account has no home directory; "
           "set SKFSIM_ROOT";
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and the symbolic link test below could
  // never hold.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    // The reason tells a path through a file from one too long or denied.
    return "storage root " + root + " cannot be examined: " + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return "storage root " + root + " is a symbolic link; refused";
  if (!S_ISDIR(st.st_mode)) return "storage root " + root + " is not a directory";
  if (st.st_uid != ::geteuid())
    return "storage root " + root + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to this user (uid " + std::to_string(::geteuid()) + "); refused";
  // Mode 0775 has the group write bit 0020 set and is refused; 0755 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "storage root " + root + " is writable by group or others (mode " + mode +
           "); refused";
  }
  return "";
}

// An existing directory counts as success, an existing file of that name does not. Parents are not
// created.
bool MakeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RemoveDir(const std::string& dir) { return ::rmdir(dir.c_str()) == 0; }

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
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

Fd OpenLockPath(const std::string& path, bool create, bool* missing) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
  // errno must be read before another call can change it. With create set, ENOENT points at the
  // folder, since the file itself would have been made.
  if (missing) *missing = !fd.Valid() && (errno == ENOENT || errno == ENOTDIR);
  return fd;
}

// A flock holds on the opened file, not on its name. If the path was removed or replaced after the
// open, a lock on fd no longer excludes those who open the path anew; comparing device and inode
// shows this.
bool SameFile(const Fd& fd, const std::string& path) {
  struct stat a {}, b {};
  return fd.Valid() && ::fstat(fd.Get(), &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Never waits: a lock held elsewhere gives Busy, any other error but an interruption gives Failed.
LockResult TryLock(const Fd& fd, bool exclusive) {
  for (;;) {
    if (::flock(fd.Get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return LockResult::Locked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
  }
}

bool WaitLock(const Fd& fd, bool exclusive) {
  int r;
  do r = ::flock(fd.Get(), exclusive ? LOCK_EX : LOCK_SH);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

void Unlock(const Fd& fd) { ::flock(fd.Get(), LOCK_UN); }

long ProcessId() { return static_cast<long>(::getpid()); }

// SIGKILL runs no destructors or exit handlers, so files stay just as they were at this point.
void KillProcess() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(128 + SIGKILL);  // not reached: SIGKILL cannot be caught
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The time is in nanoseconds: 5 s and 7 ns become 5000000007.
  return FileStamp{static_cast<std::uint64_t>(st.st_ino),
                   static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                   static_cast<long long>(st.st_size)};
}

// No value means the file could not be opened or read, or is not a regular one; too large a file
// throws TooLong instead.
std::optional<SecureBytes> ReadWhole(const std::string& path, std::size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  // The size is refused before anything is read; the read stops at the
  // limit too, for a file that grows meanwhile.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > max) throw TooLong(max);
  SecureBytes out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[8192];
  WipeOnExit<decltype(buf)> wipe(buf);
  for (;;) {
    ssize_t r = ::read(fd.Get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    // With max 10000, a first read of 8192 bytes fits and a second of 3000 would make 11192, so it
    // throws before appending.
    if (out.size() + static_cast<std::size_t>(r) > max) throw TooLong(max);
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

bool WriteAtomic(const std::string& path, const std::uint8_t* p, std::size_t n) {
  // The temporary file sits beside the target because rename cannot cross file systems. Its name
  // is fixed, so writers of one path must take turns.
  std::string tmp = path + ".tmp";
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.Valid()) return false;
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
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
  // Makes the rename itself last through a power loss. The result is ignored, as the new file is
  // already in place.
  if (dir.Valid()) ::fsync(dir.Get());
  return true;
}

}  // namespace skfsim
