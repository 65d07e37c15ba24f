// An exclusive lock on a lock file, taken the way another process would
// take it (flock on POSIX, LockFileEx on Windows), independent of the
// module's own locking code.
#pragma once

#include <cstdint>
#include <string>

#ifdef _WIN32
// In OuterLockWin32.cpp: <windows.h> here would clash with the SKF
// header's own Windows types.
intptr_t LockFromOutside(const std::string& path);
void UnlockFromOutside(intptr_t h);
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

inline intptr_t LockFromOutside(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}
inline void UnlockFromOutside(intptr_t fd) { close(static_cast<int>(fd)); }
#endif

// Held from construction until Release() or destruction.
class OuterLock {
public:
    explicit OuterLock(const std::string& path) : _h(LockFromOutside(path)) {}
    ~OuterLock() { Release(); }
    OuterLock(const OuterLock&) = delete;
    OuterLock& operator=(const OuterLock&) = delete;
    bool Held() const { return _h != -1; }
    void Release()
    {
        if (Held())
            UnlockFromOutside(_h);
        _h = -1;
    }

private:
    intptr_t _h;
};
