#include "common/ModuleSettings.h"

char g_dllPath[261] = "";
char g_agentLog[256] = "";
char g_configPath[512] = "";
