// POSIX (Linux) implementation of the platform layer.
#include "Platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <mutex>
#include <vector>

namespace plat {

const char kPathSep = '/';
const char* const kLibExt = ".so";

std::string ModulePath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || !info.dli_fname)
        return {};
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved))
        return resolved;
    return info.dli_fname;
}

bool ModuleFileVersion(uint16_t*)
{
    return false;
}

bool FileExists(const std::string& path)
{
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string JoinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    return dir + kPathSep + name;
}

bool IsAbsolutePath(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

namespace {

bool TrustedOwner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

// Why one entry of a path fails the rules ("" when it passes); above: a
// folder above the path's last entry.
std::string EntryProblem(const std::string& shown, const struct stat& st, bool above)
{
    if (!TrustedOwner(st.st_uid))
        return shown + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // Others may add their own entries to a sticky folder, never remove ours.
    bool sticky = above && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky)
        return shown + " may be written by group or others";
    if (above && !S_ISDIR(st.st_mode))
        return shown + " is not a folder";
    return {};
}

// Walks the path from "/" to its last entry, each one as the lookup meets
// it: a link is checked itself and then what it names. last: the last
// entry's own status (what a link there names).
PathTrust CheckChain(const std::string& path, struct stat& last, std::string& why)
{
    std::vector<std::string> names;
    for (size_t pos = 0; pos < path.size();) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        std::string name = path.substr(pos, next - pos);
        if (!name.empty() && name != ".")
            names.push_back(name);
        pos = next + 1;
    }
    std::string prefix = "/";
    for (size_t i = 0; i <= names.size(); ++i) {
        if (i > 0)
            prefix += (i > 1 ? "/" : "") + names[i - 1];
        const bool above = i < names.size();
        struct stat st{};
        if (lstat(prefix.c_str(), &st) != 0) {
            bool gone = errno == ENOENT || errno == ENOTDIR;
            why = prefix + (gone ? " does not exist" : " cannot be examined");
            return gone ? PathTrust::Missing : PathTrust::Refused;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!TrustedOwner(st.st_uid)) {
                why = prefix + " is a link of another user (uid " + std::to_string(st.st_uid) + ")";
                return PathTrust::Refused;
            }
            if (stat(prefix.c_str(), &st) != 0) {
                why = prefix + " links to nothing";
                return PathTrust::Missing;
            }
        }
        why = EntryProblem(prefix, st, above);
        if (!why.empty())
            return PathTrust::Refused;
        last = st;
    }
    return PathTrust::Trusted;
}

}  // namespace

PathTrust CheckTrustedPath(const std::string& path, PathKind kind, std::string& why)
{
    why.clear();
    if (!IsAbsolutePath(path)) {
        why = "'" + path + "' is not a full path";
        return PathTrust::Refused;
    }
    // As named, then as resolved: a link in a folder others may write could
    // be turned elsewhere, and the folders a link leads through count too.
    struct stat st{};
    PathTrust t = CheckChain(path, st, why);
    if (t != PathTrust::Trusted)
        return t;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        why = path + " cannot be resolved";
        return PathTrust::Refused;
    }
    if (path != resolved && (t = CheckChain(resolved, st, why)) != PathTrust::Trusted)
        return t;
    if (kind == PathKind::File ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
        why = path + (kind == PathKind::File ? " is not a regular file" : " is not a folder");
        return PathTrust::Refused;
    }
    return PathTrust::Trusted;
}

PathTrust CheckPrivateDir(const std::string& dir, std::string& why)
{
    PathTrust t = CheckTrustedPath(dir, PathKind::Folder, why);
    if (t != PathTrust::Trusted)
        return t;
    // The folder itself: no link, and this user's, not merely root's.
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = dir + " is a link";
        return PathTrust::Refused;
    }
    if (st.st_uid != geteuid()) {
        why = dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return PathTrust::Refused;
    }
    return PathTrust::Trusted;
}

bool MakePrivateDirs(const std::string& dir)
{
    if (!IsAbsolutePath(dir))
        return false;
    std::string why;
    // Called before every write of a local image: one check when it is there.
    if (CheckPrivateDir(dir, why) == PathTrust::Trusted)
        return true;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return CheckPrivateDir(dir, why) == PathTrust::Trusted;
}

std::string GetEnv(const char* name)
{
    const char* v = getenv(name);
    return v ? v : "";
}

// ---- ini files ---------------------------------------------------------

namespace {

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool SameText(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// Larger files are read only this far.
constexpr size_t kMaxIniSize = 1 << 20;

// Finds key in section; true with its raw value when present.
bool IniLookup(const std::string& file, const char* section, const char* key, std::string& value)
{
    // Read as any file others may plant: a FIFO in its place must not hold
    // the module's load.
    std::string text;
    if (ReadWholeFile(file, text, kMaxIniSize) != FileRead::Ok)
        return false;
    std::istringstream in(text);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        if (t.front() == '[') {
            size_t close = t.find(']');
            inSection = close != std::string::npos && SameText(Trim(t.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection)
            continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            continue;
        if (SameText(Trim(t.substr(0, eq)), key)) {
            value = Trim(t.substr(eq + 1));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return true;
        }
    }
    return false;
}

}  // namespace

int IniReadInt(const std::string& file, const char* section, const char* key, int def)
{
    std::string value;
    if (!IniLookup(file, section, key, value) || value.empty())
        return def;
    // Leading number only, as the Windows reader does; no digits reads as 0.
    errno = 0;
    char* end = nullptr;
    long n = strtol(value.c_str(), &end, 0);
    if (end == value.c_str())
        return 0;
    if (errno == ERANGE || n > INT32_MAX || n < INT32_MIN)
        return n < 0 ? INT32_MIN : INT32_MAX;
    return static_cast<int>(n);
}

std::string IniReadString(const std::string& file, const char* section, const char* key,
                          const std::string& def)
{
    std::string value;
    if (!IniLookup(file, section, key, value))
        return def;
    return value;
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
    // dlopen searches the system path for a bare name and never the current
    // directory, unlike the Windows loader.
    if (path.find('/') == std::string::npos) {
        _handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        return _handle != nullptr;
    }
    // A library's constructors run as the host: only a file that nobody
    // else can have put there or changed is loaded.
    PathTrust trust = CheckTrustedPath(path, PathKind::File, why);
    if (trust == PathTrust::Missing)
        why.clear();  // nothing there: no refusal, the load just fails
    if (trust != PathTrust::Trusted)
        return false;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        why = path + " cannot be resolved";
        return false;
    }
    // The file itself, as it is opened: a regular file nobody else may write.
    int fd = open(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && TrustedOwner(st.st_uid) &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (fd >= 0)
        close(fd);
    if (!ok) {
        why = std::string(resolved) + " changed while it was checked";
        return false;
    }
    _handle = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
    return _handle != nullptr;
}

void Library::Close()
{
    if (_handle) {
        dlclose(_handle);
        _handle = nullptr;
    }
}

void* Library::Symbol(const char* name) const
{
    return _handle ? dlsym(_handle, name) : nullptr;
}

// ---- clocks and identities ----------------------------------------------

WallTime Now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000000)};
}

uint64_t MonotonicMillis()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void OnFork(void (*prepare)(), void (*parent)(), void (*child)())
{
    // glibc drops the handlers of a library that is unloaded.
    pthread_atfork(prepare, parent, child);
}

uint64_t CoarseMillis()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t ProcessId()
{
    return static_cast<uint32_t>(getpid());
}

uint32_t ThreadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

// ---- the level override ---------------------------------------------------

std::string SharedObjectPath(const char* name)
{
    // POSIX shared memory lives in /dev/shm.
    return std::string("/dev/shm/") + name;
}

namespace {
// Why an opened file is not one of root or this user that nobody else may
// write; null when it is.
const char* OwnFileProblem(int fd, bool modeToo, struct stat& st)
{
    if (fstat(fd, &st) != 0)
        return "cannot be examined";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (!TrustedOwner(st.st_uid))
        return "owned by another user";
    if (modeToo && (st.st_mode & (S_IWGRP | S_IWOTH)))
        return "writable by group or others";
    return nullptr;
}
}  // namespace

int32_t ReadLevelOverride(const char* path, const char** refused)
{
    if (refused)
        *refused = nullptr;
    // Opening it read-only is the one system call paid when none exists;
    // non-blocking, so that a FIFO in its place answers at once.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP && refused)
            *refused = "a symbolic link";
        return -1;
    }
    int32_t value = -1;
    // Only root or this user may change what we log: an override that
    // anyone else may write would let any user set everyone's level.
    struct stat st{};
    const char* problem = OwnFileProblem(fd, true, st);
    if (!problem && st.st_size >= static_cast<off_t>(sizeof value)) {
        if (pread(fd, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
            value = -1;
    }
    close(fd);
    if (refused)
        *refused = problem;
    return value;
}

// ---- files ---------------------------------------------------------------

AppendFile::AppendFile(const char* path)
{
    if (!path || !*path)
        return;
    // Non-blocking: a FIFO in the file's place must not stop the writer.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        // ENXIO: a FIFO nobody reads; ELOOP: a link.
        if (errno == ENXIO)
            _refused = "not a regular file";
        else if (errno == ELOOP)
            _refused = "a symbolic link";
        return;
    }
    struct stat st{};
    _refused = OwnFileProblem(fd, false, st);
    if (_refused)
        close(fd);
    else
        _fd = fd;
}

AppendFile::~AppendFile()
{
    if (_fd >= 0)
        close(static_cast<int>(_fd));
}

void AppendFile::Write(const char* data, size_t len)
{
    if (_fd >= 0 && len > 0) {
        ssize_t n = write(static_cast<int>(_fd), data, len);
        (void)n;  // a failed trace write is ignored
    }
}

void WriteStdout(const char* data, size_t len)
{
    ssize_t n = write(STDOUT_FILENO, data, len);
    (void)n;
}

FileRead ReadWholeFile(const std::string& path, std::string& out, size_t maxLen)
{
    // Non-blocking, so that a FIFO planted in its place cannot hold the open.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? FileRead::Missing : FileRead::Failed;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return FileRead::Failed;
    }
    out.clear();
    char buf[4096];
    FileRead result = FileRead::Ok;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = FileRead::Failed;
            break;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > maxLen) {
            out.resize(maxLen);
            break;
        }
    }
    close(fd);
    return result;
}

namespace {
// An open descriptor, closed when it goes.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool WriteAll(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

FileLock::FileLock(const std::string& path)
{
    _fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (_fd < 0)
        return;
    struct stat st{};
    if (OwnFileProblem(static_cast<int>(_fd), false, st)) {
        close(static_cast<int>(_fd));
        _fd = -1;
        return;
    }
    int rc;
    do
        rc = flock(static_cast<int>(_fd), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(static_cast<int>(_fd));
        _fd = -1;
    }
}

FileLock::~FileLock()
{
    if (_fd >= 0)
        close(static_cast<int>(_fd));  // the lock goes with its descriptor
}

bool WriteFileAtomic(const std::string& path, const void* data, size_t len)
{
    // One temporary name per file, since the caller's lock keeps writers
    // apart: a writer killed midway leaves this one file, which the next
    // write replaces, not one more file per process.
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    bool ok;
    {
        Fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        ok = out.fd >= 0 && WriteAll(out.fd, data, len) && fsync(out.fd) == 0;
    }
    if (ok)
        ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    // The rename is durable only once the folder is.
    std::string dir = DirName(path);
    if (dir.empty())
        dir = std::string(path[0] == '/' ? "/" : ".");  // a literal assigned here trips GCC 12's -Wrestrict
    Fd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.fd >= 0 && fsync(folder.fd) == 0;
}

bool ReplaceFile(const std::string& path, const void* data, size_t len)
{
    FileLock lock(path);
    return lock.Held() && WriteFileAtomic(path, data, len);
}

std::string TempDir()
{
    std::string t = GetEnv("TMPDIR");
    return t.empty() ? "/tmp" : t;
}

namespace {
// HOME, else the account's home directory; never a shared directory.
std::string HomeDir()
{
    std::string home = GetEnv("HOME");
    if (!home.empty() && home[0] == '/')
        return home;
    struct passwd pw{}, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}
}  // namespace

std::string UserStateDir()
{
    std::string x = GetEnv("XDG_STATE_HOME");
    if (!x.empty() && x[0] == '/')
        return x;
    return HomeDir() + "/.local/state";
}

std::string UserDataDir()
{
    std::string x = GetEnv("XDG_DATA_HOME");
    if (!x.empty() && x[0] == '/')
        return x;
    return HomeDir() + "/.local/share";
}

std::string DefaultLogDir()
{
    return UserStateDir() + "/vrsoft";
}

bool OsRandom(void* buf, size_t len)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// ---- mutex -----------------------------------------------------------------

struct Mutex::Impl {
    std::mutex m;
};

Mutex::Mutex() : _impl(std::make_unique<Impl>()) {}
Mutex::~Mutex() = default;
void Mutex::Lock()
{
    _impl->m.lock();
}
void Mutex::Unlock()
{
    _impl->m.unlock();
}

}  // namespace plat
