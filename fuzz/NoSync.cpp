// Durability is not what the fuzz runs look at (the kill loops do), and the
// module's and the simulated key's fsync calls took most of an input's time:
// in these programs they only check the descriptor. Exported from the
// program so the simulated key, loaded by path, takes them too.
#include <fcntl.h>
#include <unistd.h>

extern "C" int fsync(int fd)
{
    return fcntl(fd, F_GETFD) == -1 ? -1 : 0;
}

extern "C" int fdatasync(int fd)
{
    return fsync(fd);
}
