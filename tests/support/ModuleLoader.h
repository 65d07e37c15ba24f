// Loads the built module as an application does (dlopen or LoadLibraryA,
// C_GetFunctionList) with its own configuration and log directory.
#pragma once

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Env.h"
#include "TempDir.h"
#include "cryptoki.h"

namespace testsupport {

#ifdef _WIN32
// In LibraryWin32.cpp: <windows.h> here would clash with the SKF header's
// own Windows types in the tests that include both.
void* OpenLibrary(const char* path);
void* LibrarySymbol(void* lib, const char* name);
void CloseLibrary(void* lib);
std::string LibraryError();
#else
inline void* OpenLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
inline void* LibrarySymbol(void* lib, const char* name) { return dlsym(lib, name); }
inline void CloseLibrary(void* lib) { dlclose(lib); }
inline std::string LibraryError() { return std::string("dlopen: ") + dlerror(); }
#endif

#ifdef ZD_SKFSIM_CTL
// Runs the simulator's control tool on the devices under root; its exit status.
inline int RunSkfsimCtl(const std::string& root, const std::string& args)
{
#ifdef _WIN32
    // cmd.exe drops the outer quotes of a line that starts with one.
    std::string cmd = "\"\"" ZD_SKFSIM_CTL "\" --root \"" + root + "\" " + args + " >NUL\"";
    return std::system(cmd.c_str());
#else
    std::string cmd = std::string(ZD_SKFSIM_CTL) + " --root '" + root + "' " + args + " >/dev/null";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
}
#endif

// Loads the built module: its function list, its library in handle.
inline CK_FUNCTION_LIST* LoadModule(void*& handle)
{
    handle = OpenLibrary(ZD_MODULE_PATH);
    if (!handle)
        throw std::runtime_error(LibraryError());
    CK_FUNCTION_LIST* list = nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(LibrarySymbol(handle, "C_GetFunctionList"));
    if (!get || get(&list) != CKR_OK)
        throw std::runtime_error("C_GetFunctionList failed");
    return list;
}

// Every object a search with this template finds (none when it fails).
inline std::vector<CK_OBJECT_HANDLE> FindAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_ATTRIBUTE* t,
                                             CK_ULONG count)
{
    std::vector<CK_OBJECT_HANDLE> out;
    if (f->C_FindObjectsInit(s, t, count) != CKR_OK)
        return out;
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    while (f->C_FindObjects(s, h, 16, &n) == CKR_OK && n > 0)
        out.insert(out.end(), h, h + n);
    f->C_FindObjectsFinal(s);
    return out;
}

// The module, loaded with a config.ini of the given lines (section
// exe_config), logging into its own temporary directory.
class Module {
public:
    explicit Module(const std::vector<std::string>& settings = {})
    {
        _config = _dir.path() + "/config.ini";
        std::ofstream cfg(_config);
        cfg << "[exe_config]\n";
        cfg << "logdir=" << logDir() << "\n";
        cfg << "imagedir=" << _dir.path() << "/images\n";
        for (const auto& s : settings)
            cfg << s << "\n";
        cfg.close();
        SetEnv("ZEMO_DOVI_P11_CONF", _config);
        // Simulated devices of this test only.
        SetEnv("SKFSIM_ROOT", skfRoot());
        _list = LoadModule(_handle);
    }
    ~Module()
    {
        if (_list && _list->C_Finalize)
            _list->C_Finalize(nullptr);
        CloseLibrary(_handle);
        UnsetEnv("ZEMO_DOVI_P11_CONF");
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    CK_FUNCTION_LIST* operator->() const { return _list; }
    CK_FUNCTION_LIST* list() const { return _list; }
    void* symbol(const char* name) const { return LibrarySymbol(_handle, name); }
    std::string logDir() const { return _dir.path() + "/logs"; }
    std::string skfRoot() const { return _dir.path() + "/skfsim"; }
    std::string imageDir() const { return _dir.path() + "/images"; }
#ifdef ZD_SKFSIM_CTL
    // Runs the simulator's control tool on this test's devices; its exit status.
    int Ctl(const std::string& args) const { return RunSkfsimCtl(skfRoot(), args); }
#endif
    std::string logs(const std::string& prefix = "") const { return ReadLogs(logDir(), prefix); }
#ifdef ZD_SKFSIM_CTL
    // A simulated key "key1" with an initialised token in slot 1 (SO PIN
    // 12345678, the label blank-padded), and the library initialised.
    void ReadyToken(const std::string& label)
    {
        ASSERT_EQ(Ctl("create key1"), 0);
        ASSERT_EQ(_list->C_Initialize(nullptr), CKR_OK);
        std::string so = "12345678", padded = label + std::string(32 - label.size(), ' ');
        ASSERT_EQ(_list->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                                     reinterpret_cast<CK_UTF8CHAR_PTR>(padded.data())),
                  CKR_OK);
    }
#endif
    // A session on slot 1.
    CK_SESSION_HANDLE Open(bool rw) const
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(_list->C_OpenSession(1, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h),
                  CKR_OK);
        return h;
    }

private:
    TempDir _dir;
    std::string _config;
    void* _handle = nullptr;
    CK_FUNCTION_LIST* _list = nullptr;
};

}  // namespace testsupport
