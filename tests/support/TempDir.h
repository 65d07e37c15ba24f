// Temporary directories and reading back what was logged, for tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#ifdef _WIN32
#include <random>
#endif
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// A private temporary directory, removed with the object.
class TempDir {
public:
    TempDir()
    {
#ifdef _WIN32
        // No mkdtemp: a random name that create_directory makes only if new.
        std::random_device rd;
        for (int attempt = 0; attempt < 100 && _path.empty(); ++attempt) {
            auto p = std::filesystem::temp_directory_path() / ("zdtest-" + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec))
                _path = p.string();
        }
        if (_path.empty())
            throw std::runtime_error("no temporary directory");
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "zdtest-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        _path = buf.data();
#endif
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything the module logged in the directory, all files together.
inline std::string ReadLogs(const std::string& dir, const std::string& prefix = "")
{
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".log" && e.path().filename().string().rfind(prefix, 0) == 0)
            all += ReadFile(e.path().string());
    return all;
}

}  // namespace testsupport
