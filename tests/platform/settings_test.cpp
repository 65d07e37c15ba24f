#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "Env.h"
#include "TempDir.h"
#include "common/ModuleSettings.h"

namespace {

// Which configuration file the module reads, for each set of files that
// exist: the environment's choice, beside the module, the machine-wide one.
TEST(ConfigChoice, EnvironmentThenBesideTheModuleThenSystem)
{
    testsupport::TempDir dir;
    const std::string moduleDir = dir.path() + "/lib";
#ifdef _WIN32
    const std::string beside = moduleDir + "\\config.ini";  // the module joins with Windows' separator
#else
    const std::string beside = moduleDir + "/config.ini";
#endif
    const std::string system = dir.path() + "/etc/config.ini";
    const std::string env = dir.path() + "/env.ini";
    std::filesystem::create_directories(moduleDir);
    std::filesystem::create_directories(dir.path() + "/etc");
    struct {
        bool besideExists, systemExists;
        std::string envPath, want;
    } const cases[] = {
        {false, false, "", beside},  // none: the built-in defaults
        {false, true, "", system},
        {true, true, "", beside},
        {true, false, "", beside},
        {true, true, env, env},      // named even when it does not exist
        {false, false, env, env},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(beside);
        std::filesystem::remove(system);
        if (c.besideExists)
            std::ofstream(beside) << "[exe_config]\n";
        if (c.systemExists)
            std::ofstream(system) << "[exe_config]\n";
        EXPECT_EQ(zd::ChooseConfigPath(c.envPath, moduleDir, system), c.want)
            << "beside " << c.besideExists << " system " << c.systemExists << " env '" << c.envPath << "'";
    }
    // A folder in the system file's place is no configuration.
    std::filesystem::remove(system);
    std::filesystem::create_directory(system);
    EXPECT_EQ(zd::ChooseConfigPath("", moduleDir, system), beside);
    EXPECT_EQ(zd::ChooseConfigPath("", moduleDir, ""), beside);
}

TEST(ConfigChoice, SystemPathIsCompiledInUnlessTheTestVariableIsSet)
{
    testsupport::UnsetEnv("ZEMO_DOVI_P11_SYSTEM_CONF");
    EXPECT_EQ(zd::SystemConfigPath(), ZD_SYSTEM_CONFIG);
    testsupport::SetEnv("ZEMO_DOVI_P11_SYSTEM_CONF", "/tmp/elsewhere.ini");
    EXPECT_EQ(zd::SystemConfigPath(), "/tmp/elsewhere.ini");
    testsupport::UnsetEnv("ZEMO_DOVI_P11_SYSTEM_CONF");
}

// The log level as written: only 0 to 5 count; the rest keeps the default
// and says why, showing binary bytes as '.'.
TEST(LogLevelSetting, OnlyLevelsZeroToFiveAreTaken)
{
    struct {
        std::string text;
        int want;
        const char* says;  // part of the problem, or "" for none
    } const cases[] = {
        {"", 5, ""},
        {"0", 0, ""},
        {"3", 3, ""},
        {"5", 5, ""},
        {"6", 5, "loglevel '6' is not a level from 0 to 5; level 5 used"},
        {"-1", 5, "'-1'"},
        {"loud", 5, "'loud'"},
        {"3x", 5, "'3x'"},
        {"99999999999999999999", 5, "'99999999999999999999'"},
        {std::string("\x01\xff", 2), 5, "'..'"},
        {std::string(100, '7'), 5, "..."},
    };
    for (const auto& c : cases) {
        std::string problem = "stale";
        EXPECT_EQ(zd::ParseLogLevel(c.text, 5, problem), c.want) << c.text;
        if (*c.says)
            EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
        else
            EXPECT_EQ(problem, "") << c.text;
    }
}

}  // namespace
