// A configuration people got wrong (garbage values, an unreadable or
// missing file, an SKF library that is no library) never crashes the
// module: C_Initialize succeeds with the defaults or fails with a PKCS#11
// error, and the log says what was wrong.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Env.h"
#include "ScopedModule.h"
#include "TempDir.h"

namespace {

enum class File { Written, Unreadable, Missing };

struct Case {
    const char* what;
    File file;
    std::string body;     // the configuration; "@" stands for the case's folder
    CK_RV initialize;     // what C_Initialize answers
    const char* logged;   // a text the logs hold, or nullptr
};

std::string Expand(std::string s, const std::string& dir)
{
    for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + dir.size()))
        s.replace(at, 1, dir);
    return s;
}

// Every log file under dir, in any folder below it.
std::string AllLogs(const std::string& dir)
{
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".log")
            all += testsupport::ReadFile(it->path().string());
    return all;
}

TEST(ConfigInput, BadSettingsGiveDefaultsOrAClearError)
{
    const std::string logs = "[exe_config]\nlogdir=@/logs\nimagedir=@/images\n";
    const std::string binary("\x01\xff\xfe\x00\x7f", 5);
    const Case cases[] = {
        {"non-numeric loglevel", File::Written, logs + "loglevel=loud\n", CKR_OK, "loglevel"},
        {"negative loglevel", File::Written, logs + "loglevel=-7\n", CKR_OK, "loglevel"},
        {"huge loglevel", File::Written, logs + "loglevel=99999999999999999999\n", CKR_OK, "loglevel"},
        {"loglevel of binary bytes", File::Written, logs + "loglevel=" + binary + "\n", CKR_OK, "loglevel"},
        {"overlong logdir", File::Written, "[exe_config]\nlogdir=@/" + std::string(5000, 'x') + "\n", CKR_OK,
         nullptr},
        {"overlong appname", File::Written, logs + "appname=" + std::string(5000, 'a') + "\nloglevel=5\n",
         CKR_OK, nullptr},
        {"binary garbage lines", File::Written, logs + binary + "\n=\n[\n]]]\nloglevel=5\n", CKR_OK, nullptr},
        {"duplicate keys: the first counts", File::Written, logs + "loglevel=5\nloglevel=junk\n", CKR_OK,
         "DLL_PROCESS_ATTACH"},
        {"no section", File::Written, "loglevel=5\nlogdir=@/logs\n", CKR_OK, nullptr},
        {"unreadable file", File::Unreadable, logs, CKR_OK, "cannot be read"},
        {"missing file", File::Missing, "", CKR_OK, nullptr},
        {"skflib names a missing file", File::Written, logs + "skflib=@/nothing-here.so\n", CKR_OK,
         "nothing-here.so"},
        {"skflib names a file that is no library", File::Written, logs + "skflib=@/config.ini\n", CKR_OK,
         "config.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const std::string config = dir.path() + "/config.ini";
        // Defaults land in this folder too, never in the user's own.
        testsupport::SetEnv("XDG_STATE_HOME", dir.path() + "/state");
        testsupport::SetEnv("XDG_DATA_HOME", dir.path() + "/data");
        testsupport::SetEnv("SKFSIM_ROOT", dir.path() + "/skfsim");
        testsupport::SetEnv("ZEMO_DOVI_P11_CONF", config);
        if (c.file != File::Missing)
            std::ofstream(config, std::ios::binary) << Expand(c.body, dir.path());
        // Mode 000 keeps out all but root, for whom a folder stands in.
        if (c.file == File::Unreadable && geteuid() != 0) {
            chmod(config.c_str(), 0);
        } else if (c.file == File::Unreadable) {
            std::filesystem::remove(config);
            std::filesystem::create_directory(config);
        }
        {
            // Loaded afresh: the module reads its settings when it is loaded.
            testsupport::ScopedModule m;
            EXPECT_EQ(m->C_Initialize(nullptr), c.initialize);
            CK_INFO info{};
            EXPECT_EQ(m->C_GetInfo(&info), c.initialize == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED);
            CK_ULONG n = 0;
            if (c.initialize == CKR_OK) {
                EXPECT_EQ(m->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
            }
        }
        if (c.logged) {
            EXPECT_NE(AllLogs(dir.path()).find(c.logged), std::string::npos) << AllLogs(dir.path());
        }
        chmod(config.c_str(), 0600);
    }
    testsupport::UnsetEnv("ZEMO_DOVI_P11_CONF");
    testsupport::UnsetEnv("XDG_STATE_HOME");
    testsupport::UnsetEnv("XDG_DATA_HOME");
}

}  // namespace
#endif
