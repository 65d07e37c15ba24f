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

}  // namespace zd
