// Module start-up: log settings, the readiness table of the exported
// functions, where the SKF library is, and the configured log level.
#include "entry/varnop11.h"

#include <cstdio>
#include <string>

#include "objects/P11Factory.h"
#include "core/P11libObj.h"
#include "log/Log.h"
#include "platform/Platform.h"

namespace {

constexpr const char* kSkfLibName = "ZEMO_DOVI_GMAPI";
constexpr const char* kConfigEnv = "ZEMO_DOVI_P11_CONF";
constexpr const char* kSection = "exe_config";

// Filled at load with the address of each exported function.
void* g_ready[IDX_COUNT] = {};

void Store(char* field, size_t size, const std::string& value)
{
    snprintf(field, size, "%s", value.c_str());
}

// The file the environment names, else the configuration beside the
// library, else the machine-wide one.
std::string ConfigPath(const std::string& modulePath)
{
    return zd::ChooseConfigPath(plat::GetEnv(kConfigEnv), plat::DirName(modulePath), zd::SystemConfigPath());
}

// The log directory: the "logdir" setting, else the per-user default.
std::string LogDir(const std::string& config)
{
    std::string dir = plat::IniReadString(config, kSection, "logdir", "");
    if (dir.empty())
        dir = plat::DefaultLogDir();
    // Records go only into a directory private to this user.
    SetLogFiles(plat::MakePrivateDirs(dir));
    return dir;
}

bool LoadFunc()
{
    static const char* fn = "LoadFunc";
    WriteLog(LOG_TRACE, nullptr, nullptr, "[%s] in (%s:%d)", fn, P11_SRC);
    std::string self = plat::ModulePath();
    if (self.size() > 130)
        self.resize(130);
    WriteLog(LOG_INFO, nullptr, nullptr, "[%s] P11DllName(%s) (%s:%d)", fn, self.c_str(), P11_SRC);
    // Shared objects carry no version resource: there the line is skipped.
    uint16_t v[4];
    if (plat::ModuleFileVersion(v))
        WriteLog(LOG_DEBUG, nullptr, nullptr, "[%s] %s Version[%d.%d.%d.%d] (%s:%d)", fn, self.c_str(), v[0], v[1],
                 v[2], v[3], P11_SRC);
    int i = 0;
#define ZD_READY(name, args) g_ready[i++] = reinterpret_cast<void*>(&name);
    CK_PKCS11_FUNCTIONS(ZD_READY)
#undef ZD_READY
    WriteLog(LOG_TRACE, nullptr, nullptr, "[%s] return (%s:%d)", fn, P11_SRC);
    return true;
}

bool UnloadFunc()
{
    static const char* fn = "UnloadFunc";
    WriteLog(LOG_TRACE, nullptr, nullptr, "[%s] in (%s:%d)", fn, P11_SRC);
    WriteLog(LOG_TRACE, nullptr, nullptr, "[%s] return (%s:%d)", fn, P11_SRC);
    return true;
}

}  // namespace

bool FunctionReady(FunctionIndex idx)
{
    return idx >= 0 && idx < IDX_COUNT && g_ready[idx] != nullptr;
}

bool ModuleProcessAttach()
{
    static const char* fn = "DllMain";
    ConfigureLevelOverride();
    SetLogLevel(5);
    std::string self = plat::ModulePath();
    std::string config = ConfigPath(self);
    Store(g_configPath, sizeof g_configPath, config);
    // Tracing into the host's standard output would corrupt what tools
    // such as pkcs11-tool print there, so the echo is opt-in.
    SetLogStdout(plat::IniReadInt(config, kSection, "logstdout", 0) == 1);
    std::string logDir = LogDir(config);
    Store(g_agentLog, sizeof g_agentLog, plat::JoinPath(logDir, "p11agent.log"));
    SetLogDefaults(g_agentLog, "P11Agent");

    bool ok = LoadFunc();
    RegisterForkHandling();

    if (self.size() > 260)
        self.resize(260);
    WriteLog(LOG_DEBUG, nullptr, nullptr, "[%s] szDllName=%s\n (%s:%d)", fn, self.c_str(), P11_SRC);
    std::string skfName = std::string(kSkfLibName) + plat::kLibExt;
    std::string beside = plat::JoinPath(plat::DirName(self), skfName);
    Store(g_dllPath, sizeof g_dllPath, plat::FileExists(beside) ? beside : skfName);
    WriteLog(LOG_DEBUG, nullptr, nullptr, "[%s] g_dllPath=%s\n (%s:%d)", fn, g_dllPath, P11_SRC);

    std::string levelProblem;
    SetLogLevel(zd::ParseLogLevel(plat::IniReadString(config, kSection, "loglevel", ""), 5, levelProblem));
    SetLogDefaults(plat::JoinPath(logDir, "ZEMO_DOVI_P11.log").c_str(), "pkcs11");
    // Settings that could not be taken as written say so once, at load.
    for (const std::string& problem : {zd::ConfigFileProblem(config), levelProblem})
        if (!problem.empty())
            WriteLog(LOG_ERROR, nullptr, nullptr, "[%s] %s (%s:%d)", fn, problem.c_str(), P11_SRC);
    WriteLog(LOG_INFO, nullptr, nullptr, "[%s] DLL_PROCESS_ATTACH bFlag: %s (%s:%d)", fn,
             ok ? "TRUE" : "FALSE", P11_SRC);
    return ok;
}

bool ModuleProcessDetach(bool releaseLibraries)
{
    // The library object is not finalised here: one the application left
    // open is abandoned with the process.
    bool ok = UnloadFunc();
    CP11libObj::ReleaseUnused();
    if (releaseLibraries)
        CP11Factory::GetInstance()->ReleaseDevLibs();
    WriteLog(LOG_INFO, nullptr, nullptr, "[%s] DLL_PROCESS_DETACH bFlag: %s (%s:%d)", "DllMain",
             ok ? "TRUE" : "FALSE", P11_SRC);
    return ok;
}
