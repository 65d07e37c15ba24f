// The process-wide setting of the device tests that drive CESafeDev
// directly: one configuration and log directory, since the device layer
// reads its settings once.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ModuleLoader.h"
#include "TempDir.h"
#include "common/ModuleSettings.h"
#include "log/Log.h"

// The simulated key's library by its full path. A cross build names it by
// its build machine's path; under Wine that is a path of drive Z:, and a
// full path is what the module loads a library by.
inline std::string SkfLibPath()
{
    const std::string lib = ZD_SKF_LIB;
#ifdef _WIN32
    if (!lib.empty() && lib[0] == '/')
        return "Z:" + lib;
#endif
    return lib;
}

struct DevProcess {
    testsupport::TempDir dir;
    std::string logDir;
    DevProcess()
    {
        logDir = dir.path() + "/logs";
        std::filesystem::create_directory(logDir);
        std::filesystem::permissions(logDir, std::filesystem::perms::owner_all);
        std::string cfg = dir.path() + "/config.ini";
        std::ofstream(cfg) << "[exe_config]\nimagedir=" << dir.path() << "/images\n";
        snprintf(g_configPath, sizeof g_configPath, "%s", cfg.c_str());
        snprintf(g_dllPath, sizeof g_dllPath, "%s", SkfLibPath().c_str());
        LogHere();
    }
    // Other tests of the binary may have pointed the log elsewhere.
    void LogHere() const
    {
        SetLogDefaults((logDir + "/dev.log").c_str(), "pkcs11");
        SetLogLevel(LOG_TRACE);
        SetLogFiles(true);
    }
};

inline DevProcess& Process()
{
    static DevProcess s;
    return s;
}

// A simulated key "key1", made with the given skfsim-ctl arguments, with a
// token initialised through the module (which is finalised again).
inline void InitTestToken(const testsupport::Module& m, const std::string& createArgs)
{
    ASSERT_EQ(m.Ctl("create key1 " + createArgs), 0);
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    std::string so = "12345678", label(32, ' ');
    ASSERT_EQ(m->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                             reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
              CKR_OK);
    ASSERT_EQ(m->C_Finalize(nullptr), CKR_OK);
}
