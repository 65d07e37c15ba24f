// The operating-system services the library needs, behind one small
// interface: every platform difference lives in this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

// Path separator used when the library builds paths.
extern const char kPathSep;
// The platform's extension for shared libraries (".so", ".dll").
extern const char* const kLibExt;

// Full path of the library's own file; empty when it cannot be found.
std::string ModulePath();
// The file version of the library's version resource (most significant
// part first); false where there is none (shared objects carry none).
bool ModuleFileVersion(uint16_t version[4]);
bool FileExists(const std::string& path);
// Directory part of a path (without the trailing separator); "" when none.
std::string DirName(const std::string& path);
// File-name part of a path, after the last separator of either kind.
const char* BaseName(const char* path);
std::string JoinPath(const std::string& dir, const std::string& name);
// A path that names its file whatever the current directory is.
bool IsAbsolutePath(const std::string& path);
// path as it is when absolute, else below dir.
std::string ResolvePath(const std::string& dir, const std::string& path);

// Whether a file or folder found by a path may be trusted: the path is
// absolute; it and every folder above it, as named and with its links
// resolved, belong to root or to this user and neither group nor others may
// write them, except a sticky folder (such as /tmp) above it, where nobody
// can replace an entry of ours. A link must be of root or this user too.
// Windows has no such owners and modes: there only the kind is checked (no
// reparse point, a file or a folder as asked).
enum class PathKind { File, Folder };
enum class PathTrust { Trusted, Missing, Refused };
// why: the reason of a refusal, naming the entry at fault.
PathTrust CheckTrustedPath(const std::string& path, PathKind kind, std::string& why);
// A trusted folder that is this user's own and private to it: where the
// module writes, and reads back only what it may have written.
PathTrust CheckPrivateDir(const std::string& dir, std::string& why);
// Creates the directory and its parents as needed, private to the user;
// true when the directory then passes CheckPrivateDir.
bool MakePrivateDirs(const std::string& dir);

// Environment variable, or "" when unset.
std::string GetEnv(const char* name);

// Private-profile (ini) reading. A missing file, section or key gives the
// default; a key that is present but not a number reads as 0.
int IniReadInt(const std::string& file, const char* section, const char* key, int def);
std::string IniReadString(const std::string& file, const char* section, const char* key,
                          const std::string& def);

// A dynamically loaded library; closed when the object goes.
class Library {
public:
    Library() = default;
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // Loads by full path, or by bare name through the system's library
    // search (never the current directory). A full path is loaded only when
    // CheckTrustedPath trusts the file (else why says what is wrong), from
    // the file it resolves to.
    bool Open(const std::string& path, std::string& why);
    void Close();
    void* Symbol(const char* name) const;
    bool IsOpen() const { return _handle != nullptr; }

private:
    void* _handle = nullptr;
};

// Wall clock: seconds since 1970 (UTC) and the milliseconds of the same moment.
struct WallTime {
    int64_t seconds;
    uint32_t millis;
};
WallTime Now();
uint64_t MonotonicMillis();
// A cheaper monotonic clock of a few milliseconds' resolution, read without
// entering the kernel: for work done "once in a while" on hot paths.
uint64_t CoarseMillis();
// Runs prepare in the forking thread before a fork, then parent in the
// parent and child in the child (POSIX; Windows has no fork).
void OnFork(void (*prepare)(), void (*parent)(), void (*child)());

uint32_t ProcessId();
uint32_t ThreadId();

// Where the machine-wide shared-memory object of this name lives.
std::string SharedObjectPath(const char* name);
// The log level held by the override file at path, or -1 when there is
// none or it cannot be trusted: only a regular file of root or of this user
// that neither group nor others may write counts; anything else there (a
// FIFO among them) is refused before it is read, without waiting, and
// refused says why (a static text; null when nothing was refused). Must
// cost about one system call when absent.
int32_t ReadLevelOverride(const char* path, const char** refused = nullptr);

// Appends one buffer to a file in a single write, creating the file private
// to the user. Never follows a symbolic link, never waits for a FIFO or a
// device in the file's place: only a regular file of root or of this user
// is written, Refusal() says why another was not.
class AppendFile {
public:
    explicit AppendFile(const char* path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    bool IsOpen() const { return _fd >= 0; }
    // A static text, or null when nothing was refused (a failed open is no refusal).
    const char* Refusal() const { return _refused; }
    void Write(const char* data, size_t len);

private:
    intptr_t _fd = -1;  // a descriptor, or a Windows handle
    const char* _refused = nullptr;
};
void WriteStdout(const char* data, size_t len);

// Whole small files, never through a symbolic link: a regular file only
// (anything else fails at once, never waits), cut at maxLen bytes.
enum class FileRead { Ok, Missing, Failed };
FileRead ReadWholeFile(const std::string& path, std::string& out, size_t maxLen);
// An exclusive lock on "<path>.lock", the lock file beside the data file
// (created private to the user), held while the object lives. Other
// processes and other threads of this one wait for it alike.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return _fd >= 0; }

private:
    intptr_t _fd = -1;  // a descriptor, or a Windows handle
};
// Replaces the file atomically: temporary file, fsync, rename, fsync of the
// folder; the file is private to the user. The caller holds its FileLock.
bool WriteFileAtomic(const std::string& path, const void* data, size_t len);
// WriteFileAtomic under the file's lock.
bool ReplaceFile(const std::string& path, const void* data, size_t len);

std::string TempDir();
// Where the daily log files go unless configured otherwise.
std::string DefaultLogDir();
// Per-user directories: state (logs) and data (token images).
std::string UserStateDir();
std::string UserDataDir();

// Fills buf from the operating system's random source; false on failure.
bool OsRandom(void* buf, size_t len);

// A plain mutex for the default locking callbacks.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void Lock();
    void Unlock();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace plat

// Implemented by the module; run by the platform when the library is
// attached to and detached from a process.
bool ModuleProcessAttach();
// releaseLibraries: also unload what the module loaded (the SKF library).
// Not on Windows: FreeLibrary under the loader lock of a detach may run a
// library's detach out of order or deadlock; the SKF library stays loaded
// until the process ends (or is unloaded with it at process exit).
bool ModuleProcessDetach(bool releaseLibraries);
