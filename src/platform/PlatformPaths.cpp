// Path text shared by every platform: both separators are understood, as
// Windows paths may reach a POSIX build through configuration and back.
#include "Platform.h"

namespace plat {

const char* BaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

std::string DirName(const std::string& path)
{
    size_t pos = path.find_last_of("/\\");
    if (pos == std::string::npos)
        return {};
    return path.substr(0, pos);
}

std::string ResolvePath(const std::string& dir, const std::string& path)
{
    return path.empty() || IsAbsolutePath(path) ? path : JoinPath(dir, path);
}

}  // namespace plat
