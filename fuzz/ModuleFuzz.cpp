/*
 * Sets up the module for a fuzz run and opens the way to its functions. StartModule writes the
 * configuration, attaches the module and keeps the function list that P11(), InitSimulatedToken
 * and OpenUserSession work with, so it must come first. With the hostile library it also keeps the
 * setter through which SetHostileInput hands over an input. Checks that fail on the way abort the
 * process.
 */
#include "ModuleFuzz.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "entry/varnop11.h"
#include "log/P11Names.h"
#include "platform/Platform.h"
#include "store.h"

namespace fuzz {

namespace {

namespace fs = std::filesystem;

fs::path g_work;
CK_FUNCTION_LIST* g_list = nullptr;
// The hostile library's input setter; the library stays loaded through
// the module's own loads and unloads.
void (*g_setHostile)(const uint8_t*, size_t) = nullptr;

void RemoveWork()
{
    // With an error code remove_all reports a failure there and does not throw it, as an exception
    // leaving an atexit handler would end in terminate.
    std::error_code ec;
    fs::remove_all(g_work, ec);
}

fs::path Private(const fs::path& p)
{
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

}  // namespace

void StartModule(const char* target, Skf skf)
{
    // The process id keeps parallel runs of one target apart.
    g_work = fs::read_symlink("/proc/self/exe").parent_path() /
             (std::string("fuzz-work-") + target + "-" + std::to_string(getpid()));
    Private(g_work);
    // ZD_FUZZ_KEEP=1 replays an input with the full trace and keeps the
    // folder (its logs) for a look.
    const bool keep = getenv("ZD_FUZZ_KEEP") != nullptr;
    // Presence alone counts: ZD_FUZZ_KEEP=0 keeps the folder too.
    if (keep)
        fprintf(stderr, "fuzz: the run's folder stays: %s\n", g_work.c_str());
    else
        atexit(RemoveWork);
    const fs::path root = Private(g_work / "skfsim");
    setenv("SKFSIM_ROOT", root.c_str(), 1);
    const fs::path config = g_work / "config.ini";
    // Level 0: no log records, so an input costs no log writes.
    std::ofstream(config) << "[exe_config]\nloglevel=" << (keep ? 5 : 0) << "\nlogdir=" << Private(g_work / "logs").string()
                          << "\nimagedir=" << Private(g_work / "images").string()
                          << "\nskflib=" << (skf == Skf::Simulated ? ZD_FUZZ_SKFSIM : ZD_FUZZ_HOSTILE) << "\n";
    // Set before the module is attached, so that it is in place whenever the module looks for it.
    setenv("ZEMO_DOVI_P11_CONF", config.c_str(), 1);
    if (skf == Skf::Simulated) {
        std::string err = skfsim::CreateDevice(root.string(), skfsim::NewDevice("key1"));
        Check(err.empty(), "the simulated device could not be made");
    }
    if (skf == Skf::Hostile) {
        // The same path as skflib in the configuration: the loader keeps one instance of a
        // library, so the setter feeds the very reader that the module's SKF calls draw from. The
        // handle is not closed.
        void* lib = dlopen(ZD_FUZZ_HOSTILE, RTLD_NOW | RTLD_LOCAL);
        Check(lib != nullptr, "the hostile SKF library does not load");
        g_setHostile = reinterpret_cast<void (*)(const uint8_t*, size_t)>(dlsym(lib, "FuzzHostile_SetInput"));
        Check(g_setHostile != nullptr, "the hostile SKF library has no input setter");
    }
    Check(ModuleProcessAttach(), "the module did not attach");
    Check(iC_GetFunctionList(&g_list) == CKR_OK, "no function list");
}

CK_FUNCTION_LIST* P11()
{
    return g_list;
}

void InitSimulatedToken()
{
    std::string so = kSoPin, label(32, ' ');
    Check(g_list->C_Initialize(nullptr) == CKR_OK, "C_Initialize failed");
    Check(g_list->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                              reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())) == CKR_OK,
          "C_InitToken failed");
    // OpenUserSession calls C_Initialize itself, which fails on a module still initialised.
    Check(g_list->C_Finalize(nullptr) == CKR_OK, "C_Finalize failed");
}

CK_SESSION_HANDLE OpenUserSession()
{
    Check(g_list->C_Initialize(nullptr) == CKR_OK, "C_Initialize failed");
    CK_SESSION_HANDLE s = 0;
    Check(g_list->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK,
          "C_OpenSession failed");
    std::string pin = kUserPin;
    Check(g_list->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) == CKR_OK,
          "C_Login failed");
    return s;
}

void SetHostileInput(const uint8_t* data, size_t size)
{
    // Needs StartModule with Skf::Hostile first, as the pointer is null until then. The data is
    // not copied and must outlive the calls it feeds.
    g_setHostile(data, size);
}

bool DefinedResult(CK_RV rv)
{
    // CKR_VENDOR_DEFINED is 0x80000000, so a value with the top bit set passes without a look at
    // its name.
    if (rv & CKR_VENDOR_DEFINED)
        return true;  // an SKF code handed on
    return strncmp(ResultName(rv).c_str(), "UNKNOWN", 7) != 0;
}

}  // namespace fuzz
