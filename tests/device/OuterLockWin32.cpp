// The Windows half of OuterLock.h: a byte-range lock on the file's first
// byte, the one the module's own lock covers.
#include <windows.h>

#include "OuterLock.h"

intptr_t LockFromOutside(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    OVERLAPPED ov{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
        CloseHandle(h);
        return -1;
    }
    return reinterpret_cast<intptr_t>(h);
}

void UnlockFromOutside(intptr_t h)
{
    HANDLE file = reinterpret_cast<HANDLE>(h);
    OVERLAPPED ov{};
    UnlockFileEx(file, 0, 1, 0, &ov);
    CloseHandle(file);
}
