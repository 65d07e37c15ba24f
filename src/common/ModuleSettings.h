// Process-wide values set once at module start-up.
#pragma once

#include <string>

// Path from which the device layer loads the SKF library.
extern char g_dllPath[261];
// The call-trace log of the exported functions.
extern char g_agentLog[256];
// The configuration file read at start-up.
extern char g_configPath[512];

namespace zd {

// The machine-wide configuration an installed module falls back on: the
// environment variable ZEMO_DOVI_P11_SYSTEM_CONF when set (so that tests
// need not touch /etc), else the path the build compiled in.
std::string SystemConfigPath();

// The configuration file to read: the one the environment names (envPath)
// wins; else config.ini beside the module; else the machine-wide one. When
// none of them exists the path beside the module is returned, whose absence
// leaves the built-in defaults in force.
std::string ChooseConfigPath(const std::string& envPath, const std::string& moduleDir,
                             const std::string& systemPath);

// The "loglevel" setting: a whole number from 0 (nothing) to 5 (every
// record). Empty text gives def; anything else that is not such a number
// gives def too, with the reason in problem for the log.
int ParseLogLevel(const std::string& text, int def, std::string& problem);

// Why the configuration file at path is not read, or "" when it is or when
// there is none (the built-in defaults hold then without a word).
std::string ConfigFileProblem(const std::string& path);

}  // namespace zd
