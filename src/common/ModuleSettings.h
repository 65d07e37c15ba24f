// Process-wide values set once at module start-up.
#pragma once

// Path from which the device layer loads the SKF library.
extern char g_dllPath[261];
// The call-trace log of the exported functions.
extern char g_agentLog[256];
// The configuration file read at start-up.
extern char g_configPath[512];
