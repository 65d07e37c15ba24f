// The Windows side of the store: files through CreateFileA, a state
// replaced with MoveFileExA, locks with LockFileEx, the default root under
// %LOCALAPPDATA%. The only file of the simulator that includes windows.h
// (whose ULONG and BOOL differ in type from skf.h's).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "os_store.h"
#include "store.h"

namespace skfsim {

namespace {

HANDLE H(NativeFile f) { return reinterpret_cast<HANDLE>(f); }
NativeFile N(HANDLE h) { return reinterpret_cast<NativeFile>(h); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Other processes may read, write, replace and delete the file while it is
// open here, as POSIX lets them.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Fd Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  HANDLE h = ::CreateFileA(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  return Fd(h == INVALID_HANDLE_VALUE ? kNoFile : N(h));
}

bool InfoOf(const Fd& fd, BY_HANDLE_FILE_INFORMATION& info) {
  return fd.Valid() && ::GetFileInformationByHandle(H(fd.Get()), &info) != 0;
}

bool WholeRange(HANDLE h, DWORD flags) {
  OVERLAPPED ov{};
  return ::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &ov) != 0;
}

std::string SidText(PSID sid) {
  LPSTR text = nullptr;
  if (!sid || !::ConvertSidToStringSidA(sid, &text)) return "";
  std::string out = text;
  ::LocalFree(text);
  return out;
}

// The account this process runs as.
std::string UserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  std::string out;
  if (::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
    out = SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  ::CloseHandle(token);
  return out;
}

// This user, Administrators and SYSTEM: who may own and change the store.
bool Trusted(const std::string& sid, const std::string& user) {
  return sid == user || sid == "S-1-5-32-544" || sid == "S-1-5-18";
}

// Rights that let their holder change what a folder holds.
constexpr DWORD kChangeRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                GENERIC_ALL;

// Why the folder's owner or access list lets someone else change it, or "".
std::string AccessProblem(const std::string& dir) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoA(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return "its access list cannot be read";
  const std::string user = UserSid();
  std::string problem;
  if (!Trusted(SidText(owner), user)) problem = "it belongs to " + SidText(owner) + ", not to this user";
  if (!dacl && problem.empty()) problem = "it has no access list (anyone may change it)";
  for (DWORD i = 0; dacl && problem.empty() && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const std::string who = SidText(const_cast<DWORD*>(&allowed->SidStart));
    if ((allowed->Mask & kChangeRights) && !Trusted(who, user)) problem = who + " may change it";
  }
  ::LocalFree(sd);
  return problem;
}

}  // namespace

const char* const kDirSeparators = "/\\";

RootSources CurrentRootSources() { return RootSources{Env(kRootEnv), "", "", ""}; }

std::string RootDir() {
  std::string root = Env(kRootEnv);
  if (!root.empty()) return root;
  std::string local = Env("LOCALAPPDATA");
  return local.empty() ? "" : local + "\\zemo-dovi-skfsim";
}

std::string RootProblem(const std::string& root) {
  if (root.empty()) return "no storage root: LOCALAPPDATA is not set; set SKFSIM_ROOT";
  DWORD attrs = ::GetFileAttributesA(root.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return "";
    return "storage root " + root + " cannot be examined";
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return "storage root " + root + " is a reparse point; refused";
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return "storage root " + root + " is not a directory";
  const std::string access = AccessProblem(root);
  if (!access.empty()) return "storage root " + root + ": " + access + "; refused";
  return "";
}

bool MakeDir(const std::string& dir) {
  // Full control for this user, Administrators and SYSTEM, nothing from
  // the folder above: what 0700 is on POSIX.
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::string sddl = "D:P(A;OICI;FA;;;" + UserSid() + ")(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    sa.lpSecurityDescriptor = sd;
  const bool made = ::CreateDirectoryA(dir.c_str(), sd ? &sa : nullptr) != 0;
  const DWORD error = ::GetLastError();
  if (sd) ::LocalFree(sd);
  if (!made && error != ERROR_ALREADY_EXISTS) return false;
  DWORD attrs = ::GetFileAttributesA(dir.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// A file that another handle has open is only marked for deletion and keeps
// its name until that handle closes: a device made again in the folder
// could not have a file of that name of its own (Wine even opens the doomed
// one, which then vanishes under the new device). Moved to a name of its
// own first, it is out of the way at once.
bool RemoveFile(const std::string& path) {
  static std::atomic<unsigned> serial{0};
  const std::string gone = path + "." + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(serial++) + ".gone";
  if (!::MoveFileExA(path.c_str(), gone.c_str(), 0)) return ::DeleteFileA(path.c_str()) != 0;
  // Everyone opens these files sharing deletion, so this does not fail;
  // the name is free either way.
  ::DeleteFileA(gone.c_str());
  return true;
}

bool RemoveDir(const std::string& dir) { return ::RemoveDirectoryA(dir.c_str()) != 0; }

bool IsRegularFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesA(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA fd;
  HANDLE h = ::FindFirstFileA((dir + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::string n = fd.cFileName;
    if (n != "." && n != "..") names.push_back(n);
  } while (::FindNextFileA(h, &fd));
  ::FindClose(h);
  return names;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (Valid()) ::CloseHandle(H(fd_));
    fd_ = o.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (Valid()) ::CloseHandle(H(fd_));
}

Fd OpenLockPath(const std::string& path, bool create, bool* missing) {
  Fd fd = Open(path, GENERIC_READ | GENERIC_WRITE, create ? OPEN_ALWAYS : OPEN_EXISTING);
  if (missing) {
    DWORD e = fd.Valid() ? 0 : ::GetLastError();
    *missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  return fd;
}

bool SameFile(const Fd& fd, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!InfoOf(fd, a)) return false;
  // No access asked: this open conflicts with nobody.
  Fd other = Open(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  return InfoOf(other, b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

LockResult TryLock(const Fd& fd, bool exclusive) {
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (WholeRange(H(fd.Get()), flags)) return LockResult::Locked;
  return ::GetLastError() == ERROR_LOCK_VIOLATION ? LockResult::Busy : LockResult::Failed;
}

bool WaitLock(const Fd& fd, bool exclusive) {
  return WholeRange(H(fd.Get()), exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
}

void Unlock(const Fd& fd) {
  OVERLAPPED ov{};
  ::UnlockFileEx(H(fd.Get()), 0, MAXDWORD, MAXDWORD, &ov);
}

long ProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

void KillProcess() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  ::_exit(137);
}

std::optional<FileStamp> StampOf(const std::string& path) {
  Fd fd = Open(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!InfoOf(fd, info)) return std::nullopt;
  const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  const std::uint64_t ticks = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                              info.ftLastWriteTime.dwLowDateTime;
  const long long size = static_cast<long long>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  return FileStamp{index, static_cast<long long>(ticks) * 100, size};
}

std::optional<SecureBytes> ReadWhole(const std::string& path, std::size_t max) {
  Fd fd = Open(path, GENERIC_READ, OPEN_EXISTING);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!InfoOf(fd, info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // The size is refused before anything is read; the read stops at the
  // limit too, for a file that grows meanwhile.
  if (size > max) throw TooLong(max);
  SecureBytes out;
  out.reserve(static_cast<std::size_t>(size));
  std::uint8_t buf[8192];
  WipeOnExit<decltype(buf)> wipe(buf);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(H(fd.Get()), buf, sizeof buf, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    if (out.size() + got > max) throw TooLong(max);
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

bool WriteAtomic(const std::string& path, const std::uint8_t* p, std::size_t n) {
  const std::string tmp = path + ".tmp";
  {
    Fd fd = Open(tmp, GENERIC_WRITE, CREATE_ALWAYS);
    if (!fd.Valid()) return false;
    bool ok = true;
    while (ok && n > 0) {
      DWORD put = 0;
      const DWORD chunk = n > 0x100000 ? 0x100000 : static_cast<DWORD>(n);
      ok = ::WriteFile(H(fd.Get()), p, chunk, &put, nullptr) && put > 0;
      p += put;
      n -= put;
    }
    if (!ok || !::FlushFileBuffers(H(fd.Get()))) {
      fd = Fd();
      ::DeleteFileA(tmp.c_str());
      return false;
    }
  }
  // Replaced in one step; WRITE_THROUGH returns after the move is on disk.
  if (!::MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ::DeleteFileA(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace skfsim
