#include "common/ModuleSettings.h"

#include "platform/Platform.h"

#ifndef ZD_SYSTEM_CONFIG
#define ZD_SYSTEM_CONFIG "/etc/zemo-dovi/config.ini"
#endif

char g_dllPath[261] = "";
char g_agentLog[256] = "";
char g_configPath[512] = "";

namespace zd {

std::string SystemConfigPath()
{
    std::string env = plat::GetEnv("ZEMO_DOVI_P11_SYSTEM_CONF");
    return env.empty() ? std::string(ZD_SYSTEM_CONFIG) : env;
}

std::string ChooseConfigPath(const std::string& envPath, const std::string& moduleDir,
                             const std::string& systemPath)
{
    if (!envPath.empty())
        return envPath;
    std::string beside = plat::JoinPath(moduleDir, "config.ini");
    // A module installed in a system folder has no writable folder of its
    // own, so its settings live under /etc.
    if (!plat::FileExists(beside) && !systemPath.empty() && plat::FileExists(systemPath))
        return systemPath;
    return beside;
}

namespace {

// A value as the log may show it: short, and only printable characters.
std::string Shown(const std::string& text)
{
    std::string out;
    for (char c : text.substr(0, 32))
        out += (c >= 0x20 && c < 0x7f) ? c : '.';
    return text.size() > 32 ? out + "..." : out;
}

}  // namespace

int ParseLogLevel(const std::string& text, int def, std::string& problem)
{
    problem.clear();
    if (text.empty())
        return def;
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
        return text[0] - '0';
    problem = "loglevel '" + Shown(text) + "' is not a level from 0 to 5; level " + std::to_string(def) + " used";
    return def;
}

std::string ConfigFileProblem(const std::string& path)
{
    std::string bytes;
    // Only whether it reads matters here: one byte is enough.
    if (plat::ReadWholeFile(path, bytes, 1) == plat::FileRead::Failed)
        return "configuration " + path + " cannot be read; the built-in defaults are used";
    return "";
}

}  // namespace zd
