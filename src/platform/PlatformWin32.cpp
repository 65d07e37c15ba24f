// Win32 implementation of the platform layer.
#include "Platform.h"

#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>
#include <aclapi.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plat {

const char kPathSep = '\\';
const char* const kLibExt = ".dll";

namespace {

// A kernel handle, closed when it goes.
struct Handle {
    HANDLE h;
    explicit Handle(HANDLE v) : h(v) {}
    ~Handle()
    {
        // Some Win32 calls report failure as null (OpenFileMapping) and others as
        // INVALID_HANDLE_VALUE (CreateFile), so Valid rules out both before closing.
        if (Valid())
            CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool Valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

HMODULE SelfModule()
{
    HMODULE self = nullptr;
    // The address of a function in this module identifies the library itself rather than the host
    // program. The unchanged-refcount flag keeps the lookup from adding a reference, which would
    // hold the library loaded after its last FreeLibrary.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&SelfModule), &self);
    return self;
}

// The SID of the account this process runs as, as SDDL text.
std::string UserSidText()
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return {};
    Handle token(raw);
    DWORD size = 0;
    // This first call is expected to fail and only reports the size needed; the second one fills
    // the buffer.
    GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    if (!GetTokenInformation(token.h, TokenUser, buf.data(), size, &size))
        return {};
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
        return {};
    // The text is allocated by the system, so it is copied before LocalFree gives it back.
    std::string sid = text;
    LocalFree(text);
    return sid;
}

// Full control for this user, Administrators and SYSTEM only, inherited
// by what is created inside; nothing from the parent.
class PrivateAcl {
public:
    PrivateAcl()
    {
        std::string sid = UserSidText();
        if (sid.empty())
            return;
        // In this SDDL, P blocks entries inherited from the parent, OICI passes each entry on to
        // files and subfolders, and FA grants full access. BA stands for Administrators and SY for
        // SYSTEM.
        std::string sddl = "D:P(A;OICI;FA;;;" + sid + ")(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";
        if (ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &_sd, nullptr)) {
            _sa.nLength = sizeof _sa;
            _sa.lpSecurityDescriptor = _sd;
            _sa.bInheritHandle = FALSE;
        }
    }
    ~PrivateAcl()
    {
        if (_sd)
            LocalFree(_sd);
    }
    PrivateAcl(const PrivateAcl&) = delete;
    PrivateAcl& operator=(const PrivateAcl&) = delete;
    SECURITY_ATTRIBUTES* get() { return _sd ? &_sa : nullptr; }

private:
    PSECURITY_DESCRIPTOR _sd = nullptr;
    // Points at _sd, so the PrivateAcl object must stay alive until the create call that uses
    // get() has returned.
    SECURITY_ATTRIBUTES _sa{};
};

bool IsReparse(DWORD attrs)
{
    return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens a file without following a reparse point (a link or junction in
// its place is refused).
HANDLE OpenNoReparse(const std::string& path, DWORD access, DWORD disposition, SECURITY_ATTRIBUTES* sa = nullptr)
{
    // The open-reparse-point flag opens a link itself instead of its target, so the attribute
    // check below sees the link and can refuse it. Sharing everything, deletion included, lets
    // other handles use, replace or remove the file meanwhile.
    HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sa,
                           disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || IsReparse(info.dwFileAttributes) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        // Set after CloseHandle, which may change the last error. ReadWholeFile depends on this
        // code to report a link or directory as Failed and not as Missing.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

bool WriteAll(HANDLE h, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // WriteFile takes a 32-bit length, so large buffers go out in pieces of at most 1 GiB; 2.5
        // GiB takes at least three writes.
        DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD done = 0;
        // A successful write of zero bytes also counts as failure, otherwise the loop would never
        // end.
        if (!WriteFile(h, p, chunk, &done, nullptr) || done == 0)
            return false;
        p += done;
        len -= done;
    }
    return true;
}

}  // namespace

std::string ModulePath()
{
    char buf[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(SelfModule(), buf, sizeof buf);
    // A path that does not fit is cut and reported with the full buffer size, so that case gives
    // an empty result instead of a wrong path.
    if (n == 0 || n >= sizeof buf)
        return {};
    return std::string(buf, n);
}

bool ModuleFileVersion(uint16_t version[4])
{
    std::string self = ModulePath();
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(self.c_str(), &ignored);
    if (size == 0)
        return false;
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoA(self.c_str(), 0, size, block.data()))
        return false;
    void* p = nullptr;
    UINT len = 0;
    // Only the presence of the translation table matters here; p and len are overwritten by the
    // next query. A resource without the table counts as having no version.
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &p, &len) || len == 0)
        return false;
    if (!VerQueryValueA(block.data(), "\\", &p, &len) || len < sizeof(VS_FIXEDFILEINFO))
        return false;
    // The pointer leads into block, which must outlive its use.
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
    // Each 32-bit half packs two parts, the higher one first: 0x00020005 and 0x00010003 give 2, 5,
    // 1, 3.
    version[0] = HIWORD(fixed->dwFileVersionMS);
    version[1] = LOWORD(fixed->dwFileVersionMS);
    version[2] = HIWORD(fixed->dwFileVersionLS);
    version[3] = LOWORD(fixed->dwFileVersionLS);
    return true;
}

bool FileExists(const std::string& path)
{
    DWORD attrs = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string JoinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    char last = dir.back();
    // A directory that already ends in a separator, such as the root "C:\", gets no second one.
    return last == '\\' || last == '/' ? dir + name : dir + kPathSep + name;
}

namespace {
bool IsDrivePath(const std::string& path)
{
    return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}
}  // namespace

bool IsAbsolutePath(const std::string& path)
{
    // A drive ("C:\...") or a share ("\\server\...").
    bool share = path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    return IsDrivePath(path) || share;
}

PathTrust CheckTrustedPath(const std::string& path, PathKind kind, std::string& why)
{
    why.clear();
    if (!IsAbsolutePath(path)) {
        why = "'" + path + "' is not a full path";
        return PathTrust::Refused;
    }
    // No owners and modes to go by here: the kind of the entry only.
    DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        bool gone = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
        why = path + (gone ? " does not exist" : " cannot be examined");
        return gone ? PathTrust::Missing : PathTrust::Refused;
    }
    if (IsReparse(attrs)) {
        why = path + " is a link";
        return PathTrust::Refused;
    }
    bool folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder != (kind == PathKind::Folder)) {
        why = path + (folder ? " is not a regular file" : " is not a folder");
        return PathTrust::Refused;
    }
    return PathTrust::Trusted;
}

PathTrust CheckPrivateDir(const std::string& dir, std::string& why)
{
    // The folders this library creates are private by their access list.
    return CheckTrustedPath(dir, PathKind::Folder, why);
}

bool MakePrivateDirs(const std::string& dir)
{
    if (!IsAbsolutePath(dir))
        return false;
    bool drive = IsDrivePath(dir);
    PrivateAcl acl;
    size_t pos = drive ? 2 : dir.find_first_of("/\\", 2);
    while (pos != std::string::npos) {
        pos = dir.find_first_of("/\\", pos + 1);
        std::string partial = dir.substr(0, pos);
        if (partial.empty() || partial.back() == '\\' || partial.back() == '/')
            continue;
        // Folders this library creates are private; existing ones are kept.
        if (!CreateDirectoryA(partial.c_str(), acl.get()) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    std::string why;
    return CheckPrivateDir(dir, why) == PathTrust::Trusted;
}

std::string GetEnv(const char* name)
{
    char small[512];
    DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
    if (n == 0)
        return {};
    // On success the count excludes the terminating null; when the buffer is too small it is the
    // size needed, null included. A value of 600 characters therefore returns 601 and takes the
    // second path.
    if (n < sizeof small)
        return std::string(small, n);
    std::vector<char> big(n);
    DWORD m = GetEnvironmentVariableA(name, big.data(), n);
    // The variable may have grown or vanished between the two calls; the result is then empty
    // rather than cut.
    return m > 0 && m < n ? std::string(big.data(), m) : std::string();
}

// ---- ini files ---------------------------------------------------------

int IniReadInt(const std::string& file, const char* section, const char* key, int def)
{
    // The call returns an unsigned value; the cast brings back negative numbers.
    return static_cast<int>(GetPrivateProfileIntA(section, key, def, file.c_str()));
}

std::string IniReadString(const std::string& file, const char* section, const char* key,
                          const std::string& def)
{
    char buf[1024];
    // The count excludes the null, so a value longer than 1023 characters comes back cut to that
    // length.
    DWORD n = GetPrivateProfileStringA(section, key, def.c_str(), buf, sizeof buf, file.c_str());
    return std::string(buf, n);
}

// ---- libraries ---------------------------------------------------------

Library::~Library()
{
    Close();
}

bool Library::Open(const std::string& path, std::string& why)
{
    Close();
    why.clear();
    // Never the current directory: a full path loads with its dependencies
    // from its own folder and System32, a bare name from System32 and the
    // application's folder; a relative path with a folder is refused.
    bool full = path.find_first_of("/\\") != std::string::npos;
    if (full) {
        PathTrust trust = CheckTrustedPath(path, PathKind::File, why);
        if (trust == PathTrust::Missing)
            why.clear();  // nothing there: no refusal, the load just fails
        if (trust != PathTrust::Trusted)
            return false;
    }
    DWORD flags = full ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                       : LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR;
    _handle = reinterpret_cast<void*>(LoadLibraryExA(path.c_str(), nullptr, flags));
    return _handle != nullptr;
}

void Library::Close()
{
    if (_handle) {
        FreeLibrary(static_cast<HMODULE>(_handle));
        // Cleared so that a later Close, such as the one in the destructor, does not free the
        // library twice.
        _handle = nullptr;
    }
}

void* Library::Symbol(const char* name) const
{
    if (!_handle)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(_handle), name));
}

// ---- clocks and identities ----------------------------------------------

WallTime Now()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // 100 ns ticks since 1601-01-01.
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // Ten thousand ticks make a millisecond, and the constant is the milliseconds from 1601 to
    // 1970. 116444736012500000 ticks become 1250 ms, so 1 second and 250 millis.
    uint64_t ms = ticks / 10000u - 11644473600000ull;
    return {static_cast<int64_t>(ms / 1000u), static_cast<uint32_t>(ms % 1000u)};
}

uint64_t MonotonicMillis()
{
    // Counts from system start, so wall clock changes do not move it, and 64 bits keep it from
    // wrapping after 49.7 days.
    return GetTickCount64();
}

void OnFork(void (*)(), void (*)(), void (*)()) {}

uint64_t CoarseMillis()
{
    return GetTickCount64();  // read from shared memory, no system call
}

uint32_t ProcessId()
{
    return GetCurrentProcessId();
}

uint32_t ThreadId()
{
    return GetCurrentThreadId();
}

// ---- the level override ---------------------------------------------------

std::string SharedObjectPath(const char* name)
{
    // A named file mapping: the name is all there is.
    return name;
}

int32_t ReadLevelOverride(const char* path, const char** refused)
{
    if (refused)
        *refused = nullptr;
    // READ_CONTROL: the owner cannot be read without it.
    Handle map(OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, path));
    if (!map.Valid())
        return -1;
    // Only SYSTEM, Administrators or this user may set what we log.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(map.h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &sd) != ERROR_SUCCESS)
        return -1;
    bool trusted = false;
    LPSTR text = nullptr;
    if (owner && ConvertSidToStringSidA(owner, &text)) {
        std::string sid = text;
        LocalFree(text);
        trusted = sid == "S-1-5-18" || sid == "S-1-5-32-544" || sid == UserSidText();
    }
    LocalFree(sd);
    if (!trusted) {
        if (refused)
            *refused = "owned by another user";
        return -1;
    }
    const void* view = MapViewOfFile(map.h, FILE_MAP_READ, 0, 0, sizeof(int32_t));
    if (!view)
        return -1;
    int32_t value;
    memcpy(&value, view, sizeof value);
    UnmapViewOfFile(view);
    return value;
}

// ---- files ---------------------------------------------------------------

AppendFile::AppendFile(const char* path)
{
    if (!path || !*path)
        return;
    PrivateAcl acl;
    HANDLE h = OpenNoReparse(path, FILE_APPEND_DATA, OPEN_ALWAYS, acl.get());
    if (h == INVALID_HANDLE_VALUE)
        return;
    // A disk file only, never a pipe or a device under that name.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        _refused = "not a regular file";
        return;
    }
    _fd = reinterpret_cast<intptr_t>(h);
}

AppendFile::~AppendFile()
{
    // INVALID_HANDLE_VALUE is -1, the same as the initial _fd, so the sign check covers a failed
    // open.
    if (_fd >= 0)
        CloseHandle(reinterpret_cast<HANDLE>(_fd));
}

void AppendFile::Write(const char* data, size_t len)
{
    if (_fd >= 0 && len > 0)
        WriteAll(reinterpret_cast<HANDLE>(_fd), data, len);  // a failed trace write is ignored
}

void WriteStdout(const char* data, size_t len)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // A process without a console may have no output handle at all. The handle belongs to the
    // process, so it is not closed here.
    if (out && out != INVALID_HANDLE_VALUE)
        WriteAll(out, data, len);
}

FileRead ReadWholeFile(const std::string& path, std::string& out, size_t maxLen)
{
    Handle in(OpenNoReparse(path, GENERIC_READ, OPEN_EXISTING));
    if (!in.Valid()) {
        DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? FileRead::Missing : FileRead::Failed;
    }
    // Files on a disk only: never a pipe or a device under that name.
    if (GetFileType(in.h) != FILE_TYPE_DISK)
        return FileRead::Failed;
    out.clear();
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(in.h, buf, sizeof buf, &n, nullptr))
            return FileRead::Failed;
        if (n == 0)
            break;
        out.append(buf, n);
        if (out.size() > maxLen) {
            out.resize(maxLen);
            break;
        }
    }
    return FileRead::Ok;
}

FileLock::FileLock(const std::string& path)
{
    PrivateAcl acl;
    // The lock sits on a file of its own because WriteFileAtomic replaces the data file, and a
    // lock on that would stay with the old one.
    HANDLE h = OpenNoReparse(path + ".lock", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, acl.get());
    if (h == INVALID_HANDLE_VALUE)
        return;
    // Zeroed, it means offset 0. The lock covers one byte there, which Windows allows even past
    // the end of an empty file, and the call waits until the range is free.
    OVERLAPPED ov{};
    // Byte-range locks belong to the handle: other handles of this process
    // wait as other processes do.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
        CloseHandle(h);
        return;
    }
    _fd = reinterpret_cast<intptr_t>(h);
}

FileLock::~FileLock()
{
    if (_fd >= 0) {
        HANDLE h = reinterpret_cast<HANDLE>(_fd);
        OVERLAPPED ov{};
        // Offset and length must match those given to LockFileEx. The lock file itself stays on
        // disk for the next holder.
        UnlockFileEx(h, 0, 1, 0, &ov);
        CloseHandle(h);
    }
}

bool WriteFileAtomic(const std::string& path, const void* data, size_t len)
{
    // One temporary name per file (the caller's lock keeps writers apart):
    // a writer killed midway leaves no more than this one behind.
    std::string tmp = path + ".tmp";
    // CREATE_NEW fails if the name exists, so a leftover has to go first; a newly created file is
    // also what makes the private ACL take effect.
    DeleteFileA(tmp.c_str());
    bool ok;
    {
        PrivateAcl acl;
        Handle out(OpenNoReparse(tmp, GENERIC_WRITE, CREATE_NEW, acl.get()));
        // The data is flushed before the move, so the final name does not come to stand for
        // content not yet on disk. The inner block closes the handle before the file is renamed.
        ok = out.Valid() && WriteAll(out.h, data, len) && FlushFileBuffers(out.h);
    }
    if (ok)
        ok = MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    // A failure up to here leaves the earlier file at path as it was; only the temporary one is
    // removed.
    if (!ok)
        DeleteFileA(tmp.c_str());
    return ok;
}

bool ReplaceFile(const std::string& path, const void* data, size_t len)
{
    // Held until the function returns, so the whole write and rename happen under the lock.
    FileLock lock(path);
    return lock.Held() && WriteFileAtomic(path, data, len);
}

std::string TempDir()
{
    char buf[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof buf, buf);
    if (n == 0 || n >= sizeof buf)
        return {};
    std::string dir(buf, n);
    // "C:\Temp\" becomes "C:\Temp", but "C:\" keeps its separator, since "C:" alone means the
    // current directory of that drive.
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/'))
        dir.pop_back();
    return dir;
}

std::string UserStateDir()
{
    std::string local = GetEnv("LOCALAPPDATA");
    if (!local.empty())
        return local;
    std::string profile = GetEnv("USERPROFILE");
    // With neither variable set the result is empty, and callers have to expect that.
    return profile.empty() ? std::string() : profile + "\\AppData\\Local";
}

std::string UserDataDir()
{
    return UserStateDir();
}

std::string DefaultLogDir()
{
    return "C:\\vrsoft";
}

bool OsRandom(void* buf, size_t len)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ULONG chunk = len > 0x10000000u ? 0x10000000u : static_cast<ULONG>(len);
        // The null algorithm handle is allowed only together with the system-preferred flag.
        // Lengths are 32-bit, so requests go in pieces of at most 256 MiB, and on failure the
        // buffer may be partly filled.
        if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            return false;
        p += chunk;
        len -= chunk;
    }
    return true;
}

// ---- mutex -----------------------------------------------------------------

struct Mutex::Impl {
    // This lock is not recursive: a thread that calls Lock twice without Unlock blocks itself. It
    // needs no cleanup, so the default destructor is enough.
    SRWLOCK lock = SRWLOCK_INIT;
};

Mutex::Mutex() : _impl(std::make_unique<Impl>()) {}
Mutex::~Mutex() = default;
void Mutex::Lock()
{
    AcquireSRWLockExclusive(&_impl->lock);
}
void Mutex::Unlock()
{
    ReleaseSRWLockExclusive(&_impl->lock);
}

}  // namespace plat
